#include "bin/quorvy_mcp_bridge/bridge.hpp"

#include <algorithm>
#include <cctype>

namespace quorvy_mcp_bridge {
namespace {

struct Authority {
    std::size_t begin = 0, end = 0;  // of the authority in the URL
    std::size_t host_end = 0;        // the host is [begin, host_end)
};

constexpr std::string_view SCHEME = "http://";

std::optional<Authority> authority_of(std::string_view url) {
    if (url.size() < SCHEME.size() || !url.starts_with(SCHEME)) return std::nullopt;
    Authority a;
    a.begin = SCHEME.size();
    a.end = url.find_first_of("/?#", a.begin);
    if (a.end == std::string_view::npos) a.end = url.size();
    const std::string_view authority = url.substr(a.begin, a.end - a.begin);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    a.host_end = a.end;
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        a.host_end = a.begin + colon;
    }
    return a;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

Arguments scan_arguments(const std::vector<std::string>& args) {
    Arguments result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-h" || args[i] == "--help") {
            result.help = true;
            return result;
        }
        if (args[i] == "--url" && i + 1 < args.size()) result.url = args[++i];
    }
    return result;
}

std::string help_text() {
    return "quorvy-mcp-bridge [--url " + std::string(DEFAULT_URL) +
           "]\n"
           "Reads one JSON-RPC message per line on stdin and forwards it to Quorvy's local MCP endpoint.\n"
           "The access token is read from QUORVY_MCP_TOKEN and is only ever sent to 127.0.0.1 / localhost.\n";
}

bool url_allowed(std::string_view url) {
    const auto a = authority_of(url);
    if (!a) return false;
    const std::string host = lower_ascii(url.substr(a->begin, a->host_end - a->begin));
    return host == "127.0.0.1" || host == "localhost";
}

std::string canonical_url(std::string_view url) {
    const auto a = authority_of(url);
    if (!a) return std::string(url);
    return std::string(url.substr(0, a->begin)) + lower_ascii(url.substr(a->begin, a->host_end - a->begin)) +
           std::string(url.substr(a->host_end));
}

std::string refusal_text(std::string_view url) {
    return "quorvy-mcp-bridge: refusing --url " + std::string(url) +
           ": only http://127.0.0.1 and http://localhost are allowed. The access token is never sent anywhere else.\n";
}

} // namespace quorvy_mcp_bridge
