#include <algorithm>

#include "sse_stream/sse_stream.hpp"

namespace quorvy::sse_stream {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string url_scheme(std::string_view url) {
    auto colon = url.find("://");
    return colon == std::string_view::npos ? std::string() : lower(url.substr(0, colon));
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
        return lower(rest.substr(1, close - 1));
    }
    return lower(rest.substr(0, rest.find(':')));
}

bool is_loopback(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return lower(host) == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool KeyTarget::accepts(const std::string& url) const {
    const std::string host = url_host(url);
    if (is_loopback(host)) return true;
    return url_scheme(url) == "https" && !host.empty() && host == lower(api_host);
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
        if (is_loopback(url_host(url))) s.proxy_mode = http_request::ClientSettings::ProxyMode::Off;
    } else if (carries_credential) {
        s.redirect_rule = http_request::no_redirects();
    }
    return s;
}

}  // namespace quorvy::sse_stream
