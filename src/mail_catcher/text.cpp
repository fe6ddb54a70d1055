#include "mail_catcher/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorvy::mail_catcher::text {

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

char32_t next_char(std::string_view s, std::size_t& pos) {
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
    pos = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

namespace {
// Start of the character that ends at `end` (exclusive).
std::size_t prev_start(std::string_view s, std::size_t end, char32_t& out) {
    int32_t i = static_cast<int32_t>(end);
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
    out = c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
    return static_cast<std::size_t>(i);
}
}  // namespace

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!is_white_space(next_char(s, next))) break;
        pos = next;
    }
    return s.substr(pos);
}

std::string_view trim(std::string_view s) {
    s = trim_start(s);
    std::size_t end = s.size();
    while (end > 0) {
        char32_t c = 0;
        std::size_t start = prev_start(s, end, c);
        if (!is_white_space(c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t pos = 0, piece = std::string_view::npos;
    while (pos < s.size()) {
        std::size_t at = pos;
        const bool ws = is_white_space(next_char(s, pos));
        if (ws) {
            if (piece != std::string_view::npos) out.push_back(s.substr(piece, at - piece));
            piece = std::string_view::npos;
        } else if (piece == std::string_view::npos) {
            piece = at;
        }
    }
    if (piece != std::string_view::npos) out.push_back(s.substr(piece));
    return out;
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    for (auto piece : split_white_space(s)) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

bool contains_white_space(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size())
        if (is_white_space(next_char(s, pos))) return true;
    return false;
}

std::string lower(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) {
        next_char(s, pos);
        ++n;
    }
    return n;
}

std::string_view take_chars(std::string_view s, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_char(s, pos);
    return s.substr(0, pos);
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t end = max_bytes;
    // Back over continuation bytes to the start of the character the cut would split.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

}  // namespace quorvy::mail_catcher::text
