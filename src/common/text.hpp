#pragma once
// Small text helpers shared by every module: ASCII case and white space, hex,
// percent-decoding, UTF-8 checks and the quoted form of a text in error messages.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::common {

// 'A'-'Z' become 'a'-'z'; every other byte stays as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// 'a'-'z' become 'A'-'Z'; every other byte stays as it is.
std::string ascii_upper(std::string_view text);
// Equal once both sides are ascii_lower'd.
bool ascii_iequals(std::string_view a, std::string_view b);

// A code point with Unicode's White_Space property.
bool is_unicode_space(char32_t c);
// The text without leading and trailing Unicode white space; bytes that are
// not well-formed UTF-8 count as text.
std::string_view trim_unicode_space(std::string_view text);

// Space, \t, \n, \v, \f or \r.
bool is_ascii_space(char c);
// The text without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// The value of a hex digit (either case), or -1 for any other byte.
int hex_value(char c);
// Two lower-case hex digits per byte.
std::string to_hex(std::string_view bytes);

// "%" and two hex digits (either case) become that byte; a lone "%" and "+"
// stay as they are.
std::string percent_decode(std::string_view text);

// One step of a UTF-8 scan at a position before the end: a well-formed
// character, an ill-formed part, or a character cut off by the end of the bytes.
struct Utf8Step {
    enum class Kind { Valid, IllFormed, Incomplete };
    Kind kind = Kind::Valid;
    // Valid: the character's bytes; IllFormed: the maximal ill-formed subpart
    // (the lead byte and the continuation bytes that still fit it); Incomplete:
    // the bytes present of the cut-off character.
    std::size_t length = 1;
    char32_t code_point = 0;  // Valid only
};
Utf8Step utf8_step(std::string_view bytes, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

// How a lossy decoding replaces what is not well-formed UTF-8 with U+FFFD.
enum class Utf8Replacement {
    PerMaximalSubpart,  // one per maximal ill-formed subpart (and one for a cut-off end), as browsers do
    PerByte,            // one per byte that starts no well-formed character
};
std::string utf8_lossy(std::string_view bytes, Utf8Replacement policy = Utf8Replacement::PerMaximalSubpart);

// Appends the code point's UTF-8 bytes.
void append_utf8(std::string& out, char32_t code_point);

// The text in double quotes with quote, backslash and control bytes escaped
// (\n, \r, \t, \0, \u{..}), as error messages show a value.
std::string debug_quoted(std::string_view text);

}  // namespace quorvy::common
