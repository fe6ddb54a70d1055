/*
 * Locale-independent text helpers: ASCII case and trimming, hex and percent decoding, and UTF-8
 * checking, repair and encoding. utf8_step() classifies one sequence at a given index, and
 * validation, lossy conversion and Unicode trimming advance by the length it returns. Validation
 * and lossy conversion first jump over ASCII runs with skip_ascii().
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quorvy::common {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The index of the first byte at or after i that is not ASCII (or the size),
// eight bytes at a time.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, sizeof word);
        // A set top bit in any of the eight bytes means non-ASCII. The byte loop below then finds
        // the exact place, so byte order does not matter.
        if (word & 0x8080808080808080ull) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}
}  // namespace

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Bytes outside ASCII must be identical; no Unicode folding takes place.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        // Different bytes match only as the two cases of one ASCII letter.
        const unsigned folded = x | 0x20u;
        // The letter range check matters because setting bit 0x20 also joins other pairs, such as
        // '@' and '`'.
        if (folded != (y | 0x20u) || folded < 'a' || folded > 'z') return false;
    }
    return true;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Malformed bytes count as text and are never trimmed.
std::string_view trim_unicode_space(std::string_view text) {
    auto space_at = [&](std::size_t at, std::size_t& len) {
        const auto step = utf8_step(text, at);
        len = step.length;
        return step.kind == Utf8Step::Kind::Valid && is_unicode_space(step.code_point);
    };
    std::size_t begin = 0, len = 0;
    while (begin < text.size() && space_at(begin, len)) begin += len;
    std::size_t end = begin;
    // Sequences are decoded forwards, so the end is found by moving it past each non-space
    // character. For a no-break space (two bytes) followed by "a b ", begin is 2 and end stops at
    // 5, leaving "a b".
    for (std::size_t at = begin; at < text.size(); at += len)
        if (!space_at(at, len)) end = at + len;
    return text.substr(begin, end - begin);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// Decodes in one pass and copies incomplete or non-hex escapes unchanged: "a%2Fb%2" gives "a/b%2",
// and "%2541" gives "%41". The result may hold any byte, including zero or invalid UTF-8.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Needs i < s.size(). The length returned is at least 1, so callers that add it always move on.
Utf8Step utf8_step(std::string_view s, std::size_t i) {
    using Kind = Utf8Step::Kind;
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {Kind::Valid, 1, b0};
    std::size_t need;
    char32_t cp;
    // The narrowed limits apply to the second byte only: after E0 and F0 they exclude overlong
    // forms, after ED surrogates, and after F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms of ASCII, so they fall through to ill-formed.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {Kind::IllFormed, 1, 0};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The text ended inside a sequence that was well formed so far; k is the number of bytes
        // present.
        if (i + k >= s.size()) return {Kind::Incomplete, k, 0};
        const auto b = static_cast<unsigned char>(s[i + k]);
        // The offending byte is not counted, since it may start a character of its own.
        if (b < lo || b > hi) return {Kind::IllFormed, k, 0};
        cp = (cp << 6) | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {Kind::Valid, need + 1, cp};
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; (i = skip_ascii(s, i)) < s.size();) {
        const Utf8Step step = utf8_step(s, i);
        if (step.kind != Utf8Step::Kind::Valid) return false;
        i += step.length;
    }
    return true;
}

// Valid text is copied in runs, from run up to the next bad sequence. For E2 82 followed by 'A',
// utf8_step() reports length 2: PerByte writes two replacement characters, the other policy one,
// and the 'A' survives in both.
std::string utf8_lossy(std::string_view s, Utf8Replacement policy) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, run = 0;
    while ((i = skip_ascii(s, i)) < s.size()) {
        const Utf8Step step = utf8_step(s, i);
        if (step.kind == Utf8Step::Kind::Valid) {
            i += step.length;
            continue;
        }
        out.append(s.substr(run, i - run));
        out += kReplacement;
        i += policy == Utf8Replacement::PerByte ? 1 : step.length;
        run = i;
    }
    out.append(s.substr(run));
    return out;
}

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace quorvy::common
