/*
 * Decides whether a certificate entry's domain covers a host, ignoring ASCII case, outer
 * whitespace and trailing dots. A leading "*." is dropped, so "*.example.com" covers example.com
 * itself as well as its subdomains.
 */
#include "http_request/client/client.hpp"

namespace quorvy::http_request {

namespace {

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool cert_host_matches(std::string_view host, std::string_view pattern) {
    pattern = trim(pattern);
    while (pattern.starts_with("*.")) pattern.remove_prefix(2);
    while (pattern.starts_with('.')) pattern.remove_prefix(1);
    while (pattern.ends_with('.')) pattern.remove_suffix(1);
    if (pattern.empty()) return false;
    std::string p = lower(pattern);

    host = trim(host);
    while (host.ends_with('.')) host.remove_suffix(1);
    std::string h = lower(host);

    if (h == p) return true;
    // The dot check keeps to whole labels: for "example.com" (11), "api.example.com" (15) has '.'
    // at index 3 and matches, while "badexample.com" has 'd' at 2.
    return h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.';
}

}  // namespace quorvy::http_request
