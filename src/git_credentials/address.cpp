// What a remote address may carry and where credentials may go in the clear.
#include <arpa/inet.h>

#include "common/text.hpp"
#include "git_credentials/git_credentials.hpp"

namespace quorvy::git_credentials {
namespace {

// The host of an http:// address, or none for any other scheme.
std::optional<std::string> plain_http_host(std::string_view url) {
    if (url.size() < 7 || !common::ascii_iequals(url.substr(0, 7), "http://")) return std::nullopt;
    std::string_view authority = url.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // An IPv6 host contains colons itself, so it ends at the bracket and not at the last colon:
    // "[::1]:8080" gives "::1".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(authority.substr(0, authority.rfind(':')));
}

bool is_loopback(const std::string& host) {
    if (common::ascii_iequals(host, "localhost")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool url_has_password(std::string_view url) {
    url = common::trim_unicode_space(url);
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view authority = url.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    const auto at = authority.rfind('@');
    return at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
}

std::optional<std::string> clear_text_refusal(std::string_view url) {
    auto host = plain_http_host(common::trim_unicode_space(url));
    // Other schemes give no host and so are not refused here. Names are not resolved; "localhost"
    // is the one name accepted.
    if (!host || is_loopback(*host)) return std::nullopt;
    return "credentials are not sent over plain http to " + *host + ": use an https address";
}

}  // namespace quorvy::git_credentials
