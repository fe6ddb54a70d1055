/*
 * Turns a request's optional proxy record into client settings and supplies the two stock redirect
 * rules. build_client_builder starts from default settings, checks the target host against the
 * record's exclusion list, and only then assembles and validates a proxy URL. No state is shared:
 * each call works on its own values, and a bad proxy comes back as error text.
 */
#include <curl/curl.h>

#include "common/text.hpp"
#include "http_client/client.hpp"

namespace quorvy::http_request {

namespace {

bool separator(char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// " Example.COM. " becomes "example.com"; a host of only dots and spaces becomes empty.
std::string normalised_host(std::string_view host) {
    while (!host.empty() && common::is_ascii_space(host.front())) host.remove_prefix(1);
    while (!host.empty() && (common::is_ascii_space(host.back()) || host.back() == '.')) host.remove_suffix(1);
    return common::ascii_lower(host);
}

bool bypassed(const std::string& no_proxy, const std::string& target_host) {
    // An empty host is never bypassed, not even by "*".
    if (normalised_host(target_host).empty()) return false;
    std::size_t i = 0;
    while (i < no_proxy.size()) {
        while (i < no_proxy.size() && separator(no_proxy[i])) ++i;
        std::size_t start = i;
        while (i < no_proxy.size() && !separator(no_proxy[i])) ++i;
        std::string_view piece(no_proxy.data() + start, i - start);
        // Only separators left at the end give an empty piece: "a, " yields "a", then nothing.
        if (piece.empty()) continue;
        if (piece == "*") return true;
        if (cert_host_matches(target_host, piece)) return true;
    }
    return false;
}

// The proxy URL must name one of the four schemes and a valid authority.
std::expected<void, std::string> check_proxy_url(const std::string& scheme, const std::string& url) {
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
        return std::unexpected("unknown proxy scheme: " + scheme);
    CURLU* u = curl_url();
    if (!u) return std::unexpected("out of memory");
    // CURLU_NON_SUPPORT_SCHEME lets the parser accept a scheme that libcurl has no transfer
    // handler for; the test above has already limited the choice.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* host = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
    if (host) curl_free(host);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return std::unexpected("invalid proxy URL " + url + ": " + curl_url_strerror(rc));
    return {};
}

}  // namespace

RedirectRule limited_redirects(std::string error_text) {
    return [error_text = std::move(error_text)](std::size_t urls_requested, const std::string& next_url) {
        // The count includes the first URL: at 9 the tenth URL is still requested, at 10 the chain
        // fails, so at most nine redirects are followed.
        if (urls_requested < kMaxRequestedUrls) return RedirectDecision{RedirectDecision::Kind::Follow, {}};
        return RedirectDecision{RedirectDecision::Kind::Fail,
                                error_text.empty()
                                    ? "error following redirect for url (" + next_url + "): too many redirects"
                                    : error_text};
    };
}

RedirectRule no_redirects() {
    return [](std::size_t, const std::string&) { return RedirectDecision{RedirectDecision::Kind::Stop, {}}; };
}

std::expected<ClientSettings, std::string> build_client_builder(const std::optional<ProxyConfig>& proxy,
                                                                const std::string& target_host) {
    ClientSettings settings;
    if (!proxy) return settings;
    bool bypass = proxy->no_proxy && bypassed(*proxy->no_proxy, target_host);
    if (!proxy->enabled || bypass || proxy->proxy_type == "system") return settings;

    std::string url = proxy->proxy_type + "://" + proxy->host + ":" + std::to_string(proxy->port);
    if (auto ok = check_proxy_url(proxy->proxy_type, url); !ok) return std::unexpected(ok.error());
    settings.proxy_mode = ClientSettings::ProxyMode::Explicit;
    settings.proxy.url = std::move(url);
    // Credentials are taken as a pair: a missing password or an empty username drops both, while
    // an empty password is kept.
    if (proxy->username && proxy->password && !proxy->username->empty()) {
        settings.proxy.username = proxy->username;
        settings.proxy.password = proxy->password;
    }
    return settings;
}

}  // namespace quorvy::http_request
