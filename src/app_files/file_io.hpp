#pragma once
// File steps the commands share (module-internal).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::app_files::io {

// The whole file as UTF-8 text; none when it (or a folder above it) is missing.
// The error is the operating system's text.
std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& file);
// Creates or truncates the file and writes the bytes to it.
std::expected<void, std::string> write_straight(const std::filesystem::path& file, std::string_view bytes,
                                                unsigned mode = 0644);
std::expected<void, std::string> create_folders(const std::filesystem::path& dir);
// Modification time in epoch milliseconds, 0 when it cannot be told.
std::uint64_t modified_ms(const std::filesystem::path& entry);
std::string errno_text();
// Text with Unicode white space trimmed from both ends.
std::string trim_unicode(const std::string& text);

}  // namespace quorvy::app_files::io
