/*
 * Chooses a back-end host by tool name and forwards the call, passing the caller on to the agent
 * and browser hosts but not to the media and terminal hosts.
 */
#include "mcp/server/native.hpp"

namespace quorvy::mcp::native {

std::expected<Json, NativeError> NativeHosts::call_from(std::string_view tool, Json args, const ToolCaller& caller) {
    if (tool == "task_result" || tool == "task_cancel" || tool == "delegate_task" || tool == "agents_available" ||
        tool == "chat_attach_file") {
        if (!agents_) return std::unexpected(NativeError::not_ready());
        return agents_->call_from(tool, std::move(args), caller);
    }
    if (tool.starts_with("media_")) {
        if (!media_) return std::unexpected(NativeError::not_ready());
        return media_->call(tool, std::move(args));
    }
    if (tool.starts_with("browser_") || tool == "screen_capture") {
        if (!browser_) return std::unexpected(NativeError::not_ready());
        return browser_->call_from(tool, std::move(args), caller);
    }
    // Names not claimed above end here, unknown ones included, so a new tool of another host needs
    // its own test above.
    if (!terminal_) return std::unexpected(NativeError::not_ready());
    return terminal_->call(tool, std::move(args));
}

}  // namespace quorvy::mcp::native
