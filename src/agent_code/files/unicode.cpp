#include "agent_code/files/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/text.hpp"

namespace quorvy::agent_code::unicode {

namespace {
bool ascii_only(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The code point at i (U+FFFD for an ill-formed part) and its length.
std::pair<char32_t, std::size_t> at(std::string_view s, std::size_t i) {
    auto step = common::utf8_step(s, i);
    if (step.kind != common::Utf8Step::Kind::Valid) return {0xFFFD, step.length ? step.length : 1};
    return {step.code_point, step.length};
}
}  // namespace

std::string lower(std::string_view utf8) {
    if (ascii_only(utf8)) return common::ascii_lower(utf8);
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool has_upper(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        auto [cp, len] = at(utf8, i);
        if (u_isUUppercase(static_cast<UChar32>(cp))) return true;
        i += len;
    }
    return false;
}

std::string_view trim(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        auto [cp, len] = at(utf8, begin);
        if (!u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
        begin += len;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        auto [cp, len] = at(utf8, start);
        if (start + len != end || !u_isUWhiteSpace(static_cast<UChar32>(cp))) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view first_chars(std::string_view utf8, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < utf8.size() && count < n; ++count) i += at(utf8, i).second;
    return utf8.substr(0, i);
}

}  // namespace quorvy::agent_code::unicode
