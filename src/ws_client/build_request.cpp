/*
 * Turns a WebSocket URL and the caller's headers into what the connection needs: host and port to
 * dial, Host header, request target and a checked header list. The URL is cut from the outside in:
 * scheme, then authority and tail, then host and port. open calls this before it resolves a name,
 * so a bad URL or header is reported without network traffic.
 */
#include <charconv>

#include "common/text.hpp"
#include "ws_client/ws_client.hpp"

namespace quorvy::ws_client {
namespace {

bool token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::unexpected<std::string> bad_url(std::string_view why) {
    return std::unexpected("Invalid WebSocket URL: " + std::string(why));
}

}  // namespace

std::expected<HandshakeRequest, std::string> build_request(const std::string& url, const HeaderMap& headers) {
    HandshakeRequest r;
    const auto sep = url.find("://");
    if (sep == std::string::npos) return bad_url("relative URL without a base");
    const std::string scheme = common::ascii_lower(url.substr(0, sep));
    if (scheme == "wss") {
        r.secure = true;
    } else if (scheme != "ws") {
        return bad_url("URL scheme not supported");
    }
    std::string_view rest = std::string_view(url).substr(sep + 3);
    const auto path_start = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_start);
    std::string_view tail = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    // The fragment is not part of a request: "/a?b#c" becomes "/a?b".
    tail = tail.substr(0, tail.find('#'));
    // Drops user info up to the last "@"; it is not turned into a header. This comes before the
    // port search, since user info may hold a colon of its own.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port_text;
    // IPv6 hosts are kept without brackets for the resolver: "[::1]:8080" gives host "::1" and
    // port text "8080". After the bracket only a colon may follow.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return bad_url("invalid IPv6 address");
        r.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad_url("invalid IPv6 address");
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        r.host = common::ascii_lower(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (r.host.empty()) return bad_url("empty host");
    r.port = r.secure ? 443 : 80;
    // An empty port, as in "host:", keeps the scheme's default.
    if (!port_text.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // from_chars stops at the first character that is no digit, so the end must be reached
        // too: "80x" and 65536 are refused, 65535 passes.
        if (ec != std::errc() || p != port_text.data() + port_text.size() || value > 65535)
            return bad_url("invalid port number");
        r.port = static_cast<std::uint16_t>(value);
    }
    const bool v6 = r.host.find(':') != std::string::npos;
    r.host_header = v6 ? "[" + r.host + "]" : r.host;
    if (!port_text.empty()) r.host_header += ":" + std::string(port_text);
    // The target must begin with a slash: an empty tail becomes "/", and "?x=1" becomes "/?x=1".
    r.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);

    static constexpr std::string_view kOwn[] = {"host",
                                                "upgrade",
                                                "connection",
                                                "sec-websocket-key",
                                                "sec-websocket-accept",
                                                "sec-websocket-version",
                                                "sec-websocket-extensions"};
    for (const auto& [raw_name, raw_value] : headers) {
        const std::string_view name = common::trim(raw_name);
        if (name.empty()) continue;
        const std::string low = common::ascii_lower(name);
        // Headers the handshake sets itself are dropped without an error. The comparison uses the
        // lower-case name, while the header list keeps the caller's spelling.
        if (std::find(std::begin(kOwn), std::end(kOwn), low) != std::end(kOwn)) continue;
        for (char c : name)
            if (!token_char(c)) return std::unexpected("Invalid header name: " + std::string(name));
        const std::string_view value = common::trim(raw_value);
        for (char c : value) {
            // Without the unsigned cast, bytes from 0x80 up could turn negative and be refused as
            // control characters. Carriage return and line feed are refused because they would
            // start a new header line.
            const auto b = static_cast<unsigned char>(c);
            if ((b < 0x20 && b != '\t') || b == 0x7F)
                return std::unexpected("Invalid value for header " + std::string(name));
        }
        r.headers.emplace_back(std::string(name), std::string(value));
    }
    return r;
}

}  // namespace quorvy::ws_client
