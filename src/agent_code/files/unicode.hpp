#pragma once
// Unicode case and white space (ICU) for the agent file tools.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvy::agent_code::unicode {

// Full lower case in the root locale; ASCII text takes a fast path.
std::string lower(std::string_view utf8);
// Some code point is upper case.
bool has_upper(std::string_view utf8);
// Without Unicode white space at either end.
std::string_view trim(std::string_view utf8);
// The number of code points (bytes that do not continue a character).
std::size_t char_count(std::string_view utf8);
// The first n code points.
std::string_view first_chars(std::string_view utf8, std::size_t n);

}  // namespace quorvy::agent_code::unicode
