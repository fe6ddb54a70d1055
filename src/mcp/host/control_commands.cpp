/*
 * Binds the MCP commands to their names and adapts the server's functions to the command
 * interface. Most are thin: they call into the lifecycle, turn its McpStatus into Json and pass an
 * error text through. The others switch the sign-in requirement, write a new token hash to the
 * settings, hand an answer to a waiting call, or drain the usage tally.
 */
#include <chrono>

#include "command/command_table.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "mcp/host/bridge_install.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server/resources.hpp"
#include "mcp/server/settings.hpp"
#include "mcp/host/settings_page.hpp"
#include "mcp/server/transport.hpp"
#include "mcp/server/usage_tally.hpp"

namespace quorvy::mcp {

namespace {

using App = framework::AppHandle*;
using State = command::State<SharedState>;

std::expected<Json, std::string> answer(std::expected<McpStatus, std::string> status) {
    if (!status) return std::unexpected(status.error());
    return status->to_json();
}

std::expected<Json, std::string> status_now(const SharedState& state) {
    auto locked = lock(*state);
    if (!locked) return std::unexpected(locked.error());
    return status_of(*locked).to_json();
}

std::expected<Json, std::string> mcp_start(App app, State state) { return answer(start_server(*app, state.value)); }

std::expected<Json, std::string> mcp_stop(State state) { return answer(stop_server(state.value)); }

std::expected<Json, std::string> mcp_status(State state) { return status_now(state.value); }

// The flag is set before the stop, so a later start is refused, while one already past its check
// finishes first and is then stopped, as both hold the lifecycle lock. Clearing the flag starts
// the server only if it had been set, and a start that fails does not fail this command.
std::expected<Json, std::string> mcp_set_sign_in_required(App app, State state, bool required) {
    const bool before = SIGN_IN_REQUIRED.exchange(required);
    if (required) return answer(stop_server(state.value));
    if (before) autostart(*app);
    return status_now(state.value);
}

// 32 random bytes become 64 hex characters. The settings receive only the SHA-256 of that text,
// replacing the previous hash, so this return value is the one place the plain token appears.
std::expected<std::string, std::string> mcp_generate_token(App app) {
    auto bytes = common::random_bytes(32);
    if (!bytes) return std::unexpected("OS RNG failed: " + bytes.error());
    std::string token = common::to_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    common::wipe(bytes->data(), bytes->size());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    auto saved = settings::update(*app, [&](settings::McpSettings& s) {
        s.token_hash = transport::hex_of_sha256(token);
        s.token_created_at = resources::iso8601_from_ms(ms < 0 ? 0 : ms);
    });
    if (!saved) {
        common::wipe(token.data(), token.size());
        return std::unexpected(saved.error());
    }
    return token;
}

std::expected<Json, std::string> mcp_respond(State state, std::uint64_t req_id, bool ok, std::optional<Json> result,
                                            std::optional<Json> error) {
    // Only the pointer is copied under the state lock; respond then works on the shared map
    // without blocking status queries.
    std::shared_ptr<PendingMap> pending;
    {
        auto locked = lock(*state.value);
        if (!locked) return std::unexpected(locked.error());
        pending = (*locked)->pending;
    }
    return respond(*pending, req_id, ok, std::move(result), std::move(error));
}

Json mcp_usage_drain() {
    Json out = Json::array();
    for (auto& key : usage_tally::drain()) out.push_back(std::move(key));
    return out;
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind_fn("mcp_start", &mcp_start, {"app", "state"});
    table.bind_fn("mcp_stop", &mcp_stop, {"state"});
    table.bind_fn("mcp_status", &mcp_status, {"state"});
    table.bind_fn("mcp_set_sign_in_required", &mcp_set_sign_in_required, {"app", "state", "required"});
    table.bind_fn("mcp_generate_token", &mcp_generate_token, {"app"});
    table.bind_fn("mcp_respond", &mcp_respond, {"state", "reqId", "ok", "result", "error"});
    table.bind_fn("mcp_usage_drain", &mcp_usage_drain, {});
    register_settings_page_commands(table);
    bridge_install::register_commands(table);
}

}  // namespace quorvy::mcp
