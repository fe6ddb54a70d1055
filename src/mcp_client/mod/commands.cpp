#include "command/command_table.hpp"
#include "mcp_client/mcp_client.hpp"

namespace quorvy::mcp_client {
namespace {

std::expected<Json, std::string> connect_command(framework::AppHandle* app, ServerConfig config) {
    return mcp_client_connect(*app, std::move(config));
}

Json connected_command() {
    Json out = Json::array();
    for (auto& id : sessions::ids()) out.push_back(std::move(id));
    return out;
}

Json disconnect_command(std::string server_id) {
    sessions::remove(server_id);
    return Json(nullptr);
}

std::expected<Json, std::string> call_command(std::string server_id, std::string tool,
                                              std::optional<Json> arguments) {
    return call_tool(server_id, tool, arguments.value_or(Json(nullptr)));
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind_fn("mcp_client_connect", &connect_command, {"app", "config"});
    table.bind_fn("mcp_client_connected", &connected_command, {});
    table.bind_fn("mcp_client_disconnect", &disconnect_command, {"serverId"});
    table.bind_fn("mcp_client_call", &call_command, {"serverId", "tool", "arguments"});
}

}  // namespace quorvy::mcp_client
