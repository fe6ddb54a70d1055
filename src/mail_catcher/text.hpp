#pragma once
// Unicode text rules the mail catcher applies to what clients send: White_Space
// trimming and splitting, full lower-casing, character counts and cuts at
// character boundaries. Inputs are UTF-8; invalid bytes count as one character.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace quorvy::mail_catcher::text {

bool is_white_space(char32_t c);
bool is_lowercase(char32_t c);
bool is_uppercase(char32_t c);
bool is_alphabetic(char32_t c);

// Decodes the code point at `pos` and moves past it; an invalid byte gives U+FFFD.
char32_t next_char(std::string_view s, std::size_t& pos);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
// The non-empty pieces between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view s);
// The pieces joined by one space.
std::string collapse_white_space(std::string_view s);
bool contains_white_space(std::string_view s);

// Full Unicode lower-casing (root locale).
std::string lower(std::string_view s);
using common::ascii_iequals;
using common::ascii_lower;
using common::ascii_upper;

std::size_t char_count(std::string_view s);
// The first n characters.
std::string_view take_chars(std::string_view s, std::size_t n);
// The longest prefix of at most max_bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);

}  // namespace quorvy::mail_catcher::text
