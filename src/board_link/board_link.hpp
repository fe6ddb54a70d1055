#pragma once
// Checks and decoding for the ids of board links.
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::board_link {

// 1 to 128 characters of A-Z, a-z, 0-9, "-", "_" and ".".
bool valid_id(std::string_view text);

// The percent-decoded segment, or the segment unchanged when the decoded bytes
// are not valid UTF-8.
std::string decode(std::string_view segment);

// Percent-decoding shared by the link forms: "%" and two hex digits become that
// byte; anything else (a lone "%", "+") stays. Nullopt when the result is not
// valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

}  // namespace quorvy::board_link
