/*
 * Binds the screenshot commands by name and adapts the in-app tool call: it builds a Caller from
 * the optional arguments, runs the tool through agent_code::blocking and flattens a ToolError into
 * one string.
 */
#include "agent_code/agent_code.hpp"
#include "command/command_table.hpp"
#include "screen_capture/screen_capture.hpp"

namespace quorvy::screen_capture {

Result<Json> screen_capture(App app, const std::optional<Json>& args, const std::optional<std::string>& chat_id,
                            const std::optional<std::string>& mode, std::optional<bool> attended,
                            std::optional<bool> child) {
    Caller caller;
    // A missing flag counts as a sub-agent, which also forces attended to false below.
    caller.child = child.value_or(true);
    caller.label = caller.child ? "Quorvy sub-agent" : "Quorvy Agent";
    caller.key = "in-app:" + chat_id.value_or("-");
    caller.chat_id = chat_id;
    caller.mode = mode;
    caller.attended = !caller.child && attended.value_or(false);
    // Missing arguments become an empty object, which parse_request reads as a request for the
    // whole screen.
    Json tool_args = args.value_or(Json::object());
    // The lambda owns copies of the arguments and caller, but holds app as a bare pointer that
    // must outlive the work.
    return agent_code::blocking(app, [app, tool_args = std::move(tool_args), caller] -> Result<Json> {
        auto out = run(*app, tool_args, caller);
        if (out) return std::move(*out);
        if (out.error().code.empty()) return std::unexpected(std::string(kNotReadyText));
        return std::unexpected(out.error().code + ": " + out.error().message);
    });
}

void register_commands(command::CommandTable& table) {
    // The argument names follow the order of the function's parameters.
    table.bind_fn("screen_capture", &screen_capture, {"app", "args", "chatId", "mode", "attended", "child"});
    table.bind_fn("screen_capture_respond", &screen_capture_respond,
                  {"id", "allow", "allowChat", "always", "never", "pick"});
    table.bind_fn("screen_capture_vault_open", &screen_capture_vault_open, {"open"});
    table.bind_fn("screen_capture_chat_modes", &screen_capture_chat_modes, {"modes"});
    table.bind_fn("screen_capture_revoke", &screen_capture_revoke, {"app", "chatId"});
}

}  // namespace quorvy::screen_capture
