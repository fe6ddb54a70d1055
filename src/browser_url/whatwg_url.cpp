// The basic URL parser of the URL Standard, state by state. The input is
// handled as UTF-8 bytes: every byte of a non-ASCII character is above 0x7E,
// so each percent-encode set takes it whole, and hosts decode it back.
#include "browser_url/whatwg_url.hpp"

#include <algorithm>
#include <array>

#include <unicode/uidna.h>

#include "common/text.hpp"

namespace quorvy::browser::url {

namespace {

// Lies outside the byte range 0 to 255, so the end of the input differs from every real byte, a
// zero byte included, and can go through the same character tests.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// The cast would turn kEof into an ordinary byte, so it is ruled out on its own.
bool is_hex(int c) { return common::hex_value(static_cast<char>(c)) >= 0 && c != kEof; }

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Tells whether a byte must be percent-encoded in a given part of the URL. Control bytes, 0x7F and
// everything above belong to each set; Query, Path and Userinfo each contain the one before.
// Fragment stands apart: it encodes the backtick but leaves "#" as it is.
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case Set::C0: return false;
        case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        // The apostrophe is encoded only in queries of special schemes, so ?a='b' becomes
        // ?a=%27b%27 under https and stays unchanged under other schemes.
        case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
        case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case Set::Userinfo:
            // The range from "[" to "^" also takes in the backslash and "]".
            return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

// "%" is in none of the sets, so escapes already in the input pass through and are not encoded
// twice: "a b%20c" gives "a%20b%20c".
void encode_into(std::string& out, unsigned char c, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

std::string encode(std::string_view s, Set set) {
    std::string out;
    for (unsigned char c : s) encode_into(out, c, set);
    return out;
}

std::string percent_decode_bytes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must exist and be hexadecimal; otherwise the "%" stays as plain text.
        // "%41%4" decodes to "A%4".
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(common::hex_value(s[i + 1]) * 16 + common::hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// These schemes treat a backslash as a slash and always get a path; except for file, they also
// require a host. The parser asks this at nearly every branch.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
        case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default: return false;
    }
}

// "%" is forbidden here but not in forbidden_host, because a domain has been decoded before the
// test while an opaque host keeps its escapes.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// ---- IPv4 -----------------------------------------------------------------------

// A number of an IPv4 part, or none; capped above 2^32 so that overflow still fails.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // The prefix picks the base: "0x10" is 16, "010" is 8 and "10" is 10. The length test keeps a
    // lone "0" decimal.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // Only the prefix "0x" was there, which counts as zero.
    if (s.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : s) {
        int d;
        if (radix == 16) {
            d = common::hex_value(c);
            if (d < 0) return std::nullopt;
        } else {
            // A digit too large for the base fails the number, so "08" is not read as 8.
            if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
            d = c - '0';
        }
        n = n * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The cap keeps long inputs from overflowing 64 bits, and it is larger than any limit
        // parse_ipv4 allows, so a capped value is still refused there.
        if (n > (1ULL << 33)) n = 1ULL << 33;
    }
    return n;
}

// Gives one part more than there are dots, empty ones included, so the result is never empty and
// back() is valid for the callers.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, [](char c) { return is_digit(c); })) return true;
    return ipv4_number(last).has_value();
}

// Failure, or the address.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ip = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ip += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ip);
}

std::string ipv4_text(std::uint32_t ip) {
    // Takes the bytes from the highest down: 2130706433 prints as 127.0.0.1.
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
           "." + std::to_string(ip & 255);
}

// ---- IPv6 -----------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    // Index of the first piece after "::", or none while no "::" has been seen.
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    if (at(p) == ':') {
        // A leading colon is valid only as part of "::".
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The index moves on by one, so "::" stands for at least one zero piece.
        compress = ++piece;
    }
    while (at(p) != kEof) {
        // Eight pieces are filled and text is left over.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave the number of zeros in each gap open.
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(common::hex_value(static_cast<char>(at(p))));
            ++p, ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal were the first decimal octet, so the position
            // goes back to read them again.
            p -= static_cast<std::size_t>(length);
            // A dotted address fills two pieces, so at most six may come before it.
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (seen > 0) {
                    // A dot must stand between octets and may not follow the fourth.
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    // A digit after a leading zero is refused, so "0" is valid and "01" is not.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two octets share one piece: 192 and 168 give 192 * 256 + 168, or 0xC0A8. The
                // piece index moves on after the second and the fourth octet.
                a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4_piece);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            // The inner loop reads to the end of the text, so the dotted form can only be the tail
            // and must have exactly four octets.
            if (seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", has no piece after it.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        a[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces behind "::" to the end and leaves zeros in the gap. For "1::2:3" compress
    // is 2 and piece is 4, so two swaps carry 3 to slot 7 and 2 to slot 6.
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[*compress + swaps - 1]);
            --piece, --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight pieces must be written out.
        return std::nullopt;
    }
    return a;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // The strict comparison keeps the first of two equal runs, and the starting length of 1
        // keeps a lone zero from being compressed.
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // The piece before the run has already written its colon, so a second one is needed
            // only at the start: 1,0,0,2,0,0,0,3 prints as [1:0:0:2::3].
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned v = a[i];
        // Runs at least once, so a zero piece outside the compressed run prints as "0"; leading
        // zeros are not written.
        do {
            piece.insert(piece.begin(), kHex[v & 15]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- hosts --------------------------------------------------------------------

std::optional<std::string> parse_opaque_host(std::string_view s) {
    for (unsigned char c : s)
        if (forbidden_host(c)) return std::nullopt;
    return encode(s, Set::C0);
}

std::optional<std::string> parse_host(std::string_view input, bool not_special) {
    // Brackets mean IPv6 for every scheme; the steps below are for names and IPv4 addresses only.
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return std::nullopt;
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return std::nullopt;
        return ipv6_text(*a);
    }
    if (not_special) return parse_opaque_host(input);
    // Decoded before the checks so that escapes cannot hide a character: "a%2Fb" becomes "a/b" and
    // is refused, while "%65xample.com" is example.com.
    const std::string domain = percent_decode_bytes(input);
    // The decoded bytes must be UTF-8 (the standard's UTF-8 decode without BOM
    // or failure would replace them; a replacement character is not a valid label).
    if (!common::is_valid_utf8(domain)) return std::nullopt;
    auto ascii = domain_to_ascii(domain);
    // Mapping can remove every character, for example a host made of soft hyphens alone.
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain(c)) return std::nullopt;
    // Tested on the mapped name, so digits in other Unicode forms that map to ASCII are read as an
    // address too. "0x7f.1" comes out as 127.0.0.1.
    if (ends_in_number(*ascii)) {
        auto ip = parse_ipv4(*ascii);
        if (!ip) return std::nullopt;
        return ipv4_text(*ip);
    }
    return ascii;
}

// Both "C:" and "C|" count as a drive; with normalized_only just the colon form, which is how the
// Path state stores it.
bool windows_drive_letter(std::string_view s, bool normalized_only = false) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The drive must be a whole segment: "C|/x" and "C|" qualify, "C|x" does not.
bool starts_with_drive_letter(std::string_view rest) {
    if (rest.size() < 2 || !is_alpha(rest[0]) || (rest[1] != ':' && rest[1] != '|')) return false;
    if (rest.size() == 2) return true;
    char c = rest[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The escaped spellings count as dots too, since encode_into leaves "%2e" in the segment as it was
// typed.
bool single_dot(std::string_view s) { return s == "." || common::ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
    auto l = common::ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && windows_drive_letter(url.path[0], true)) return;
    if (!url.path.empty()) url.path.pop_back();
}

// Steps of the loop in parse. One state handles one character and either moves on or steps back so
// that the next state sees the same character.
enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment
};

std::string preprocess(std::string_view raw) {
    // Replaces malformed UTF-8 first, so the parser and the host mapping work on valid text.
    std::string s = common::utf8_lossy(raw);
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    std::string out;
    out.reserve(e - b);
    // Tabs and line breaks vanish anywhere in the text, not only at the ends, so an address
    // wrapped over two lines still parses. Spaces inside are kept for the later states to encode.
    for (std::size_t i = b; i < e; ++i)
        if (s[i] != '\t' && s[i] != '\n' && s[i] != '\r') out += s[i];
    return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
    if (has_opaque_path) return opaque_path;
    std::string out;
    // Segments are stored without slashes, so a trailing slash shows up as an empty last segment:
    // {"a", ""} gives "/a/".
    for (const auto& seg : path) out += "/" + seg;
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
        // Without this, a path whose first segment is empty would start with "//" and be read back
        // as a host: the segments "" and "p" under scheme x print as "x:/.//p".
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    const bool ascii = std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string lower = common::ascii_lower(domain);
        // Plain ASCII names need only lower case. A label that starts with "xn--" goes through ICU
        // as well, since its encoded content has to be validated.
        bool punycode = lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos;
        if (!punycode) return lower;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Opened once, on first use, and kept for the life of the process. If opening fails, the
    // pointer stays null and every name that needs ICU is refused.
    static UIDNA* idna = [] {
        UErrorCode s = U_ZERO_ERROR;
        return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &s);
    }();
    if (!idna) return std::nullopt;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    std::string out(std::max<std::size_t>(domain.size() * 4 + 64, 256), '\0');
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // ICU reports the length it needs in n, so the second call fits. The status must be cleared
    // first, because ICU functions return at once when handed a failure code.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.resize(static_cast<std::size_t>(n));
        info = UIDNA_INFO_INITIALIZER;
        n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Hyphen placement and DNS lengths are not checked by the URL Standard.
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                             UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Problems with the name itself are reported in info.errors while status still says success,
    // so both have to be checked.
    if (info.errors & ~ignored) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string form_urlencode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        // A space becomes "+", so a real plus must be escaped to stay distinct: "a b+c" gives
        // "a+b%2Bc".
        if (c == ' ')
            out += '+';
        else if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Reads the input once from left to right, filling url and switching states, and returns none at
// the first fatal error. base is needed only for relative references and may be null; it is read,
// not changed.
std::optional<Url> parse(std::string_view raw, const Url* base) {
    const std::string input = preprocess(raw);
    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    // Used by the Authority and Host states only: whether an "@" was met, whether the position is
    // inside an IPv6 bracket, and whether the colon before the password has passed.
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    std::size_t p = 0;
    const std::size_t n = input.size();
    auto c_at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : kEof; };
    auto rest = [&](std::size_t i) { return i < n ? std::string_view(input).substr(i) : std::string_view(); };

    // A state that runs --p cancels this ++p, so the next state gets the same character. At
    // position 0 the unsigned index wraps round and comes back to 0.
    for (;; ++p) {
        const int c = c_at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer += static_cast<char>(common::ascii_lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += static_cast<char>(common::ascii_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (url.special() && base && base->scheme == url.scheme) {
                        // With a base of the same scheme, "https:page" is relative to that base;
                        // without one it names the host "page".
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url.special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (c_at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        // Skips the first slash; the next state looks at what may be the second,
                        // which would start a host.
                        ++p;
                    } else {
                        // No slash follows the scheme, as in "mailto:ann", so the rest is one
                        // undivided path.
                        url.has_opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // The text had no scheme after all. The loop's ++p brings this back to 0, and
                    // the input is read again from its first character.
                    p = static_cast<std::size_t>(-1);
                }
                break;

            case State::NoScheme:
                // Without a base a relative reference has no meaning, and a base with an opaque
                // path can only take a new fragment.
                if (!base || (base->has_opaque_path && c != '#')) return std::nullopt;
                if (base->has_opaque_path && c == '#') {
                    url.scheme = base->scheme;
                    url.has_opaque_path = true;
                    url.opaque_path = base->opaque_path;
                    url.query = base->query;
                    url.fragment = "";
                    state = State::Fragment;
                } else if (base->scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && c_at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                // Set before the tests below, because special() looks at the scheme.
                url.scheme = base->scheme;
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (url.special() && c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    // Starts as a copy of the base without its fragment, which is what an empty
                    // reference resolves to.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        // A new path drops the base's query and last segment: "c" against /a/b?q
                        // gives /a/c.
                        url.query.reset();
                        shorten_path(url);
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                if (url.special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && c_at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                // Any number of extra slashes and backslashes is skipped before the host.
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // An earlier "@" turns out to belong to the user info and is put back in
                    // escaped form: "a@b@host" has the user name "a%40b" and the host "host".
                    if (at_sign_seen) buffer = "%40" + buffer;
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        // Only the first colon separates name and password; later ones are
                        // encoded, so "a:b:c@" gives the password "b%3Ac".
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_into(password_token_seen ? url.password : url.username, b, Set::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return std::nullopt;
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                // A colon inside brackets belongs to an IPv6 address and does not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !url.special());
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    --p;
                    // Special schemes need a host here; for others an empty one is kept. File URLs
                    // do not come through this state.
                    if (url.special() && buffer.empty()) return std::nullopt;
                    auto host = parse_host(buffer, !url.special());
                    if (!host) return std::nullopt;
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Tested per digit, so the value cannot overflow however many digits
                            // follow.
                            if (port > 65535) return std::nullopt;
                        }
                        if (default_port(url.scheme) == port)
                            url.port.reset();
                        else
                            url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;

            case State::File:
                url.scheme = "file";
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        if (!starts_with_drive_letter(rest(p)))
                            shorten_path(url);
                        else
                            url.path.clear();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_drive_letter(rest(p)) && !base->path.empty() &&
                            windows_drive_letter(base->path[0], true))
                            url.path.push_back(base->path[0]);
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (windows_drive_letter(buffer)) {
                        state = State::Path;  // the buffer is the path's first segment
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::nullopt;
                        // For file URLs "localhost" means this machine and is stored as an empty
                        // host.
                        url.host = *host == "localhost" ? std::string() : std::move(*host);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                if (url.special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (url.special() && c == '\\');
                    if (double_dot(buffer)) {
                        shorten_path(url);
                        // A final ".." leaves a directory, so the empty segment keeps the slash:
                        // "/a/b/.." gives "/a/". A final "." does the same below.
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(buffer) && !slash) {
                        url.path.emplace_back();
                    } else if (!single_dot(buffer)) {
                        // Only the first segment of a file path can be a drive, and "C|" is stored
                        // as "C:".
                        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer))
                            buffer[1] = ':';
                        // Empty segments are kept, so "/a//b" has three.
                        url.path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    // Encoded on the way in; the dot and drive tests above therefore see the
                    // encoded segment.
                    encode_into(buffer, static_cast<unsigned char>(c), Set::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    encode_into(url.opaque_path, static_cast<unsigned char>(c), Set::C0);
                }
                break;

            case State::Query:
                // The query is collected whole and encoded at its end, with a set that depends on
                // the scheme. A "?" inside it is ordinary text.
                if (c == '#' || c == kEof) {
                    *url.query += encode(buffer, url.special() ? Set::SpecialQuery : Set::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Fragment:
                if (c != kEof) encode_into(*url.fragment, static_cast<unsigned char>(c), Set::Fragment);
                break;
        }
        // At the end unless a state stepped back to look at the end again.
        if (c == kEof && p == n) break;
    }
    return url;
}

}  // namespace quorvy::browser::url
