// Which SSH host and port a remote address names, so its host key can be
// checked against the known-hosts store.
#include <array>
#include <charconv>

#include "common/text.hpp"
#include "git_credentials/git_credentials.hpp"

namespace quorvy::git_credentials {
namespace {

// Decimal digits with one optional leading "+", within 16 bits; else 22.
std::uint16_t port_or_default(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // The one allowed sign is already gone, so a second one gives the default: "+2222" is 2222,
    // but "++2222" is 22.
    if (text.empty() || text.front() == '+' || text.front() == '-') return 22;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the end is compared as well:
    // "2222x" gives 22, and so does 70000.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return 22;
    return static_cast<std::uint16_t>(value);
}

// Takes the text after the scheme: "u@h:2222/r" gives host "h" and port 2222, and "[::1]:2222/r"
// gives "::1" and 2222.
SshEndpoint from_authority(std::string_view rest) {
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
        authority.remove_prefix(1);
        const auto close = authority.find(']');
        // Without a closing bracket the remaining text becomes the host as a whole, with port 22.
        if (close == std::string_view::npos) return {std::string(authority), 22};
        std::string_view after = authority.substr(close + 1);
        return {std::string(authority.substr(0, close)),
                after.starts_with(':') ? port_or_default(after.substr(1)) : std::uint16_t{22}};
    }
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return {std::string(authority), 22};
    return {std::string(authority.substr(0, colon)), port_or_default(authority.substr(colon + 1))};
}

}  // namespace

// Built on ssh_address, so the host-key check and the transport read the same host and port from
// an address.
std::optional<SshEndpoint> ssh_endpoint(std::string_view url) {
    auto address = ssh_address(url);
    if (!address) return std::nullopt;
    return std::move(address->endpoint);
}

std::optional<SshAddress> ssh_address(std::string_view url) {
    const std::string_view text = common::trim_unicode_space(url);
    // libgit2 reads SSH schemes in any case, so the host-key check must too.
    static constexpr std::array<std::string_view, 3> kSchemes{"ssh://", "ssh+git://", "git+ssh://"};
    for (std::string_view scheme : kSchemes)
        if (text.size() >= scheme.size() && common::ascii_iequals(text.substr(0, scheme.size()), scheme)) {
            const std::string_view rest = text.substr(scheme.size());
            const auto slash = rest.find('/');
            const std::string_view authority = rest.substr(0, slash);
            const auto at = authority.rfind('@');
            // Split at the last "@" first and decoded afterwards, so an encoded "@" stays in the
            // name: "a%40b@h" gives user "a@b".
            std::string user = at == std::string_view::npos ? std::string() : common::percent_decode(authority.substr(0, at));
            std::string path = slash == std::string_view::npos ? std::string("/") : common::percent_decode(rest.substr(slash));
            return SshAddress{from_authority(rest), std::move(user), std::move(path)};
        }
    if (text.find("://") != std::string_view::npos) return std::nullopt;
    // In the short form "git@h:team/r.git" the first colon ends the host, giving user "git", host
    // "h" and path "team/r.git". Nothing is decoded, and the port is 22 since this form has no
    // place for one.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    std::string user;
    if (auto at = host.rfind('@'); at != std::string_view::npos) {
        user = std::string(host.substr(0, at));
        host.remove_prefix(at + 1);
    }
    if (host.empty()) return std::nullopt;
    return SshAddress{SshEndpoint{std::string(host), 22}, std::move(user), std::string(text.substr(colon + 1))};
}

}  // namespace quorvy::git_credentials
