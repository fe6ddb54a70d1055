#include "bin/quorvy_mcp_bridge/bridge.hpp"

#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace quorvy_mcp_bridge {

bool FdOutput::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_line(Output& out, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    try {
        std::lock_guard guard(out.lock);
        return out.write_all(line);
    } catch (const std::system_error&) {
        return false;
    }
}

std::string error_line(const Json& id, int code, std::string_view message) {
    Json line = Json::object();
    line["jsonrpc"] = "2.0";
    line["id"] = id;
    line["error"] = Json::object();
    line["error"]["code"] = code;
    line["error"]["message"] = message;
    return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string refused_text(long status) { return "HTTP " + std::to_string(status) + ": Quorvy refused the request"; }

std::string head_timeout_text(std::chrono::milliseconds limit) {
    const auto seconds = (limit.count() + 999) / 1000;
    return "Quorvy did not answer within " + std::to_string(seconds) + " s";
}

} // namespace quorvy_mcp_bridge
