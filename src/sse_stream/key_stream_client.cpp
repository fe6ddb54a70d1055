#include <algorithm>

#include "common/text.hpp"
#include "sse_stream/sse_stream.hpp"

namespace quorvy::sse_stream {
namespace {

std::string url_scheme(std::string_view url) {
    auto colon = url.find("://");
    return colon == std::string_view::npos ? std::string() : common::ascii_lower(url.substr(0, colon));
}

}  // namespace

std::string url_host(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos) return {};
    std::string_view rest = url.substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string_view::npos) return {};
        return common::ascii_lower(rest.substr(1, close - 1));
    }
    return common::ascii_lower(rest.substr(0, rest.find(':')));
}

bool KeyTarget::accepts(const std::string& url) const {
    const std::string host = url_host(url);
    if (http_request::is_loopback_host(host)) return true;
    return url_scheme(url) == "https" && !host.empty() && host == common::ascii_lower(api_host);
}

http_request::ClientSettings key_stream_client(const KeyTargets& targets, const std::string& url,
                                               bool carries_credential) {
    http_request::ClientSettings s;
    // A stream lasts as long as the provider keeps it open.
    s.total_timeout.reset();
    s.connect_timeout = std::chrono::seconds(30);
    if (!targets.empty()) {
        s.redirect_rule = [targets](std::size_t requested, const std::string& next) {
            using D = http_request::RedirectDecision;
            if (requested >= http_request::kMaxRequestedUrls) return D{D::Kind::Fail, "too many redirects"};
            const bool all = std::all_of(targets.begin(), targets.end(),
                                         [&](const KeyTarget& t) { return t.accepts(next); });
            return all ? D{D::Kind::Follow, {}} : D{D::Kind::Stop, {}};
        };
        if (http_request::is_loopback_host(url_host(url))) s.proxy_mode = http_request::ClientSettings::ProxyMode::Off;
    } else if (carries_credential) {
        s.redirect_rule = http_request::no_redirects();
    }
    return s;
}

}  // namespace quorvy::sse_stream
