#pragma once
// Small text helpers shared by every module: percent-decoding, UTF-8 checks
// and the quoted form of a text in error messages.
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::common {

// "%" and two hex digits (either case) become that byte; a lone "%" and "+"
// stay as they are.
std::string percent_decode(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid part.
std::string utf8_lossy(std::string_view bytes);

// Appends the code point's UTF-8 bytes.
void append_utf8(std::string& out, char32_t code_point);

// The text in double quotes with quote, backslash and control bytes escaped
// (\n, \r, \t, \0, \u{..}), as error messages show a value.
std::string debug_quoted(std::string_view text);

}  // namespace quorvy::common
