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

std::expected<Json, std::string> sign_in_command(framework::AppHandle* app, ServerConfig config,
                                                 std::optional<std::vector<std::string>> also) {
    return mcp_client_sign_in(*app, std::move(config), also.value_or(std::vector<std::string>{}));
}

std::expected<Json, std::string> sign_out_command(framework::AppHandle* app, std::string server_id,
                                                  std::optional<std::string> connector) {
    return mcp_client_sign_out(*app, std::move(server_id), std::move(connector));
}

Json signed_in_command(framework::AppHandle* app, std::string server_id, std::optional<std::string> connector) {
    return Json(mcp_client_signed_in(*app, std::move(server_id), std::move(connector)));
}

Json google_gate_command(framework::AppHandle* app, bool allowed, std::optional<bool> forget,
                         std::optional<std::vector<std::string>> server_ids) {
    return mcp_client_google_gate(*app, allowed, forget.value_or(false),
                                  server_ids.value_or(std::vector<std::string>{}));
}

std::expected<Json, std::string> account_command(framework::AppHandle* app, std::optional<std::string> connector) {
    return mcp_client_account(*app, std::move(connector));
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind_fn("mcp_client_connect", &connect_command, {"app", "config"});
    table.bind_fn("mcp_client_connected", &connected_command, {});
    table.bind_fn("mcp_client_disconnect", &disconnect_command, {"serverId"});
    table.bind_fn("mcp_client_call", &call_command, {"serverId", "tool", "arguments"});
    table.bind_fn("mcp_client_sign_in", &sign_in_command, {"app", "config", "also"});
    table.bind_fn("mcp_client_sign_out", &sign_out_command, {"app", "serverId", "connector"});
    table.bind_fn("mcp_client_signed_in", &signed_in_command, {"app", "serverId", "connector"});
    table.bind_fn("mcp_client_google_gate", &google_gate_command, {"app", "allowed", "forget", "serverIds"});
    table.bind_fn("mcp_client_account", &account_command, {"app", "connector"});
}

}  // namespace quorvy::mcp_client
