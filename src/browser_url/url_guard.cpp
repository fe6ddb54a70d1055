/*
 * Decides which addresses may open and turns typed text into a URL. from_input tries the text as a
 * full address, then as a bare host that host_address completes with a scheme, and last as a web
 * search. What it builds from typed addresses and hosts must pass allowed; the search address is
 * shared state behind a mutex.
 */
#include "browser_url/url_guard.hpp"

#include <arpa/inet.h>

#include <mutex>

#include "common/text.hpp"

namespace quorvy::browser::url_guard {

namespace {
std::mutex g_search_mutex;
std::string g_search{kDefaultSearchAddress};

bool strict_ipv4(const std::string& text) {
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// Every character of the text white space? Any one of them is enough here.
bool has_unicode_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto step = common::utf8_step(text, i);
        if (step.kind == common::Utf8Step::Kind::Valid && common::is_unicode_space(step.code_point)) return true;
        i += step.length;
    }
    return false;
}

bool web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https" || scheme == "about"; }

std::optional<url::Url> host_address(std::string_view text) {
    const auto host = text.substr(0, std::min(text.find_first_of("/?:#"), text.size()));
    // Local and test names and plain IPv4 addresses get http, everything else https.
    const bool plain = host == "localhost" || (host.size() > 9 && host.ends_with(".localhost")) ||
                       (host.size() >= 5 && host.ends_with(".test")) || strict_ipv4(std::string(host));
    auto parsed = url::parse(std::string(plain ? "http" : "https") + "://" + std::string(text));
    if (!parsed || !allowed(*parsed)) return std::nullopt;
    // Text such as mailto:a@b.example reads as user info before a host: it
    // names no host the user typed, so it is refused rather than opened.
    if (!parsed->username.empty() || !parsed->password.empty()) return std::nullopt;
    return parsed;
}
}  // namespace

std::string search_address() {
    std::lock_guard lock(g_search_mutex);
    return g_search;
}

bool set_search_address(std::string_view address) {
    auto parsed = url::parse(address);
    if (!parsed || parsed->scheme != "https" || !address.ends_with("/?q=")) return false;
    std::lock_guard lock(g_search_mutex);
    g_search = std::string(address);
    return true;
}

bool allowed(const url::Url& url) {
    if (url.scheme == "about") return url.href() == "about:blank";
    if (url.scheme != "http" && url.scheme != "https") return false;
    if (!url.host) return false;
    // Trailing dots and letter case name the same host, so "IPC.localhost." is compared as
    // "ipc.localhost".
    std::string host = *url.host;
    while (host.ends_with('.')) host.pop_back();
    host = common::ascii_lower(host);
    if (host.empty()) return true;
    for (auto reserved : kReservedHosts)
        if (host == reserved) return false;
    return true;
}

bool looks_like_host(std::string_view text) {
    if (has_unicode_space(text)) return false;
    auto host = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
    // Only an all-digit tail is cut off as a port: "localhost:3000" is tested as "localhost".
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        auto port = host.substr(colon + 1);
        if (std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) host = host.substr(0, colon);
    }
    if (host == "localhost") return true;
    return !host.empty() && host.find('.') != std::string_view::npos && !host.starts_with('.') && !host.ends_with('.');
}

std::optional<url::Url> from_input(std::string_view raw) {
    const auto text = common::trim_unicode_space(raw);
    if (text.empty()) return std::nullopt;
    if (auto parsed = url::parse(text)) {
        if (web_scheme(parsed->scheme)) {
            if (!allowed(*parsed)) return std::nullopt;
            return parsed;
        }
        // "example.com:8080" parses as a URL with scheme "example.com", so a foreign scheme gets a
        // second chance as a host with a port. "mailto:bob" has no dot and is refused, not
        // searched.
        if (!looks_like_host(text)) return std::nullopt;
        return host_address(text);
    }
    if (looks_like_host(text)) return host_address(text);
    // "c++ tutorial" is neither address nor host and ends as q=c%2B%2B+tutorial.
    return url::parse(search_address() + url::form_urlencode(text));
}

}  // namespace quorvy::browser::url_guard
