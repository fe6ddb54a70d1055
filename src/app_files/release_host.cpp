/*
 * Decides whether a download address may be used and returns its normalised form. The text is
 * cleaned, parsed by libcurl, and its host turned to ASCII by ICU and written back into the parsed
 * address. The host compared with the allowed ones is therefore the host in the returned href.
 * Callers should fetch that href, not the text they passed in.
 */
#include <memory>

#include <curl/curl.h>
#include <unicode/uidna.h>

#include "app_files/downloads.hpp"
#include "common/text.hpp"

namespace quorvy::app_files {

namespace {

constexpr std::string_view kInvalid = "Invalid download URL";

// The comparison is exact, so the scheme must come in lower case; both callers lower it first.
bool is_special(std::string_view scheme) {
    for (std::string_view s : {"http", "https", "ws", "wss", "ftp", "file"})
        if (scheme == s) return true;
    return false;
}

// The URL Standard's input clean-up: outer controls and spaces trimmed, tabs
// and line breaks dropped, and for special schemes "\" read as "/" before the
// query, so the host this gate sees is the host any URL-Standard reader sees.
std::string clean_input(std::string_view url) {
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    std::string out;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    auto colon = out.find(':');
    if (colon != std::string::npos && is_special(common::ascii_lower(out.substr(0, colon)))) {
        auto end = out.find_first_of("?#");
        for (std::size_t i = colon; i < std::min(end, out.size()); ++i)
            if (out[i] == '\\') out[i] = '/';
    }
    return out;
}

// The scheme an address starts with: a letter, then letters, digits, "+", "-" or ".", then ":".
std::optional<std::string> scheme_prefix(std::string_view input) {
    auto colon = input.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = input[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // The first character must be a letter: "a1:" has a scheme, "1a:" has none.
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
    }
    return common::ascii_lower(input.substr(0, colon));
}

// Bytes that would end or split a host inside an address, plus controls, space and DEL. The
// parameter is unsigned so that bytes from 0x80 up do not compare as negative and fall under the
// first test.
bool forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    return std::string_view("#/:<>?@[\\]^|%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Host to its ASCII form by UTS #46 as the URL Standard applies it.
std::optional<std::string> domain_to_ascii(const std::string& host) {
    if (host.starts_with('[')) return common::ascii_lower(host);  // IPv6 literal, already checked by the parser
    // Decoding comes first so that an escaped letter is mapped like a plain one: "%61bc" is
    // treated as "abc".
    std::string decoded = common::percent_decode(host);
    UErrorCode status = U_ZERO_ERROR;
    // The smart pointer closes the ICU handle on each return below.
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status),
        &uidna_close);
    if (U_FAILURE(status)) return std::nullopt;
    // If the result needs more room than this, ICU sets a failing status and the host is refused,
    // not cut short.
    std::string out(decoded.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna.get(), decoded.data(), static_cast<int32_t>(decoded.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // Length and hyphen findings are tolerated, as the URL Standard's non-strict processing does.
    // Any other finding, such as a disallowed character or broken Punycode, refuses the host.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (info.errors & ~kIgnored) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return std::nullopt;
    // Decoding and mapping can produce delimiters that were not visible before: "a%2Fb" becomes
    // "a/b" and is refused here, before it could be written back as a host.
    for (unsigned char c : out)
        if (forbidden_domain_byte(c)) return std::nullopt;
    return out;
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl allocates the text, so it is copied and then released with curl_free. A part the address
// lacks gives nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

// Errors come in a fixed order: unreadable address, then a scheme other than https, then a host or
// path that is not allowed. On success scheme, host and href are all filled in.
std::expected<DownloadUrl, std::string> release_host_allowed(std::string_view url,
                                                             const std::vector<std::string>& extra_hosts,
                                                             const ReleaseHosts& hosts) {
    std::string input = clean_input(url);
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    // The flag lets libcurl accept schemes it cannot transfer, so these reach the HTTPS message
    // below and are not reported as invalid.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        // Addresses of other schemes (mailto:, data:) parse by the URL Standard without a host.
        auto scheme = scheme_prefix(input);
        if (scheme && !is_special(*scheme)) return std::unexpected(std::string("Download URL must use HTTPS"));
        return std::unexpected(std::string(kInvalid));
    }
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    if (!scheme) return std::unexpected(std::string(kInvalid));
    DownloadUrl out;
    out.scheme = common::ascii_lower(*scheme);
    std::optional<std::string> raw_host = part(u.get(), CURLUPART_HOST);
    // Only https hosts are converted; other schemes are refused further down whatever their host.
    if (out.scheme == "https") {
        if (!raw_host) return std::unexpected(std::string(kInvalid));
        auto ascii = domain_to_ascii(*raw_host);
        // Writing the ASCII host back must come before the href is read, or the href would still
        // carry the host as it was typed.
        if (!ascii || curl_url_set(u.get(), CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK)
            return std::unexpected(std::string(kInvalid));
        out.host = *ascii;
    }
    auto href = part(u.get(), CURLUPART_URL);
    if (!href) return std::unexpected(std::string(kInvalid));
    out.href = *href;
    if (out.scheme != "https") return std::unexpected(std::string("Download URL must use HTTPS"));

    // Whole hosts are compared: an allowed "a.b" does not admit "x.a.b". The extra hosts can only
    // widen the choice.
    bool allowed = out.host == hosts.storage || out.host == hosts.cdn;
    for (const auto& extra : extra_hosts) allowed = allowed || out.host == extra;
    if (!allowed) return std::unexpected(std::string("Download URL must be from the official release server"));
    // The bundles host gets this far only through extra_hosts, unless it equals the storage or cdn
    // host. In the first case its path must also start with the configured prefix; in the second
    // no path rule applies.
    if (out.host == hosts.bundles && out.host != hosts.storage && out.host != hosts.cdn) {
        auto path = part(u.get(), CURLUPART_PATH);
        if (!path || !path->starts_with(hosts.bundles_path_prefix))
            return std::unexpected(std::string("Download URL must be from the official release server"));
    }
    return out;
}

}  // namespace quorvy::app_files
