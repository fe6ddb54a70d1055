#pragma once
// Run configurations. This build keeps only the plain path form that other
// subsystems share; launch files are not read or written.
#include <filesystem>
#include <string>

namespace quorvy::run_config {

// The path as a plain local path text (read as UTF-8, U+FFFD for invalid
// bytes): a WSL share path in its plain form, "\\?\C:\..." without the
// verbatim prefix, every other path unchanged. Never fails.
std::string plain_path(const std::filesystem::path& path);

}  // namespace quorvy::run_config
