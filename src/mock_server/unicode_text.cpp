/*
 * Trims and upper-cases text by Unicode rules through ICU, with a shortcut in both functions for
 * plain ASCII. Malformed UTF-8 is kept as it came rather than repaired.
 */
#include "mock_server/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "common/text.hpp"

namespace quorvy::mock_server {

namespace {
// ASCII bytes need no lookup: of them only tab to carriage return and the space are White_Space.
bool ascii_white(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string_view trim_white_space(std::string_view text) {
    const auto first = text.empty() ? 0 : static_cast<unsigned char>(text.front());
    const auto last = text.empty() ? 0 : static_cast<unsigned char>(text.back());
    // A byte below 0x80 is a whole character in UTF-8, so two non-white ASCII ends prove there is
    // nothing to trim.
    if (text.empty() || (first < 0x80 && last < 0x80 && !ascii_white(first) && !ascii_white(last))) return text;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < n) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, n, c);
        // c is negative for a malformed sequence, which ends the trim and stays in the result. For
        // the bytes C2 A0 78 20 (no-break space, x, space) begin becomes 2 and end becomes 3,
        // leaving "x".
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = n;
    // Text that is all white space already has begin == n, so this loop is skipped and the view is
    // empty.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string to_upper_unicode(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    // Checked first because fromUTF8 would put U+FFFD in place of the bad bytes.
    if (!common::is_valid_utf8(text)) return std::string(text);
    std::string out;
    // The root locale keeps the result independent of the machine's language; Turkish rules would
    // turn "i" into "İ".
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace quorvy::mock_server
