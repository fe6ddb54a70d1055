/*
 * Two host name checks that ignore case: whether a host falls under a pattern, and whether it
 * names the local machine.
 */
#include "http_client/client.hpp"

#include "common/text.hpp"

namespace quorvy::http_request {

bool cert_host_matches(std::string_view host, std::string_view pattern) {
    pattern = common::trim(pattern);
    while (pattern.starts_with("*.")) pattern.remove_prefix(2);
    while (pattern.starts_with('.')) pattern.remove_prefix(1);
    while (pattern.ends_with('.')) pattern.remove_suffix(1);
    // An empty pattern matches nothing.
    if (pattern.empty()) return false;
    std::string p = common::ascii_lower(pattern);

    host = common::trim(host);
    while (host.ends_with('.')) host.remove_suffix(1);
    std::string h = common::ascii_lower(host);

    if (h == p) return true;
    // "*.example.com" is reduced to "example.com", which matches itself and "a.b.example.com". The
    // dot check rejects "badexample.com".
    return h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.';
}

bool is_loopback_host(std::string_view host) {
    std::string h = common::ascii_lower(host);
    // Removes the brackets of an IPv6 literal: "[::1]" becomes "::1".
    if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
    if (h == "localhost" || h.ends_with(".localhost") || h == "::1") return true;
    // 127.0.0.0/8 in dotted form.
    if (!h.starts_with("127.")) return false;
    // Digits only, so "127.0.0.1.example.com" is refused.
    int dots = 0;
    for (char c : h) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

}  // namespace quorvy::http_request
