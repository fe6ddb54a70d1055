#pragma once
// One URL parser and serialiser for the whole program, as the WHATWG URL
// Standard defines them (the basic URL parser, with or without a base URL),
// with its application/x-www-form-urlencoded byte serializer. Hosts of special
// schemes go through UTS #46 (ICU); IPv4 and IPv6 hosts are serialised in
// their canonical forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::browser::url {

struct Url {
    std::string scheme;  // lower case, without the ":"
    std::string username, password;
    std::optional<std::string> host;  // serialised: a domain, an IPv4 address, "[ipv6]" or an opaque host
    std::optional<std::uint16_t> port;  // none also when it is the scheme's default
    std::vector<std::string> path;      // segments, unless the path is opaque
    bool has_opaque_path = false;
    std::string opaque_path;
    std::optional<std::string> query, fragment;

    // http, https, ws, wss, ftp or file.
    bool special() const;
    std::string pathname() const;
    std::string href() const;
    bool operator==(const Url& other) const { return href() == other.href(); }
};

// The URL, or none when the text is not a valid URL (relative to base when one
// is given). Bytes that are not UTF-8 count as U+FFFD.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The scheme's default port: 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The form-urlencoded byte serializer: space is "+", ASCII alphanumerics and
// "*-._" stay, every other byte is "%" and two upper-case hex digits.
std::string form_urlencode(std::string_view bytes);

// UTS #46 ToASCII as the URL Standard asks it (no hyphen checks, no DNS length
// checks, non-transitional); none on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace quorvy::browser::url
