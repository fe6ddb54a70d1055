#pragma once
// Paths as text and as component lists, the way the path guard and the file
// commands compare and show them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::fs_guard {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
std::string path_text(const std::filesystem::path& path);
bool is_valid_utf8(std::string_view bytes);

// Components as text: "/" for the root, "." dropped, ".." kept, names lossy;
// lower-cased (full Unicode) when asked.
std::vector<std::string> component_strings(const std::filesystem::path& path, bool lower = false);

// The last normal component (none for "", "/", "." or a path ending in "..").
std::optional<std::string> file_name_of(const std::filesystem::path& path);
// The part of a file name after its last dot; none without a dot or for a
// name that only begins with one (".json").
std::optional<std::string> extension_of(std::string_view file_name);
// The file name without that extension (the whole name when it has none).
std::string stem_of(std::string_view file_name);

}  // namespace quorvy::fs_guard
