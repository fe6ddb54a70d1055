#pragma once
// Handing a downloaded installer to the desktop.
#include <expected>
#include <filesystem>
#include <string>

namespace quorvy::update_launch {

// Opens the installer with the desktop's default application; does not wait
// for it to finish and does not check the path (the caller has).
std::expected<void, std::string> launch_installer(const std::filesystem::path& path);

}  // namespace quorvy::update_launch
