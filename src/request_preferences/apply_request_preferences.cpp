#include "request_preferences/request_preferences.hpp"

#include <cstdio>

#include "common/text.hpp"

namespace quorvy::request_preferences {

namespace hr = http_request;

namespace {

std::string host_of(const std::string& url) { return hr::target_host(url); }


}  // namespace

std::expected<ClientSettings, std::string> apply_request_preferences(
    ClientSettings settings, std::optional<bool> follow_redirects, const std::optional<std::string>& http_version,
    const std::optional<std::string>& matched_cert_domain) {
    if (follow_redirects == false) {
        settings.redirect_rule = hr::no_redirects();
    } else if (matched_cert_domain) {
        settings.redirect_rule = [domain = *matched_cert_domain](std::size_t urls_requested, const std::string& next) {
            using K = hr::RedirectDecision::Kind;
            if (!hr::cert_host_matches(host_of(next), domain)) return hr::RedirectDecision{K::Stop, {}};
            if (urls_requested < hr::kMaxRequestedUrls) return hr::RedirectDecision{K::Follow, {}};
            return hr::RedirectDecision{K::Fail, "too many redirects"};
        };
    } else {
        settings.redirect_rule = hr::limited_redirects("");
    }

    const std::string v = http_version.value_or("");
    if (v.empty() || v == "auto") settings.http_version = hr::HttpVersionPref::Negotiate;
    else if (v == "1.1") settings.http_version = hr::HttpVersionPref::Http1Only;
    else if (v == "2") settings.http_version = hr::HttpVersionPref::Http2Only;
    else return std::unexpected("Unsupported HTTP version " + common::debug_quoted(v));
    return settings;
}

}  // namespace quorvy::request_preferences
