#pragma once
// The debug form of a text or path in messages: double-quoted, with \\ \" \t
// \r \n \0 escaped, other control characters as \u{hex} and bytes that are
// not UTF-8 as \xHH.
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvy::sync {

std::string debug_form(std::string_view text);
std::string debug_form(const std::filesystem::path& path);
inline std::string debug_form(const std::string& text) { return debug_form(std::string_view(text)); }
inline std::string debug_form(const char* text) { return debug_form(std::string_view(text)); }

// The text with every byte that starts no UTF-8 character replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvy::sync
