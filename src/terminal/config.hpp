#pragma once
// The per-account terminal settings file: a JSON object with "v": 1 that the
// front end owns; stored pretty-printed, bounded in size, replaced atomically.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::terminal::config {

inline constexpr std::size_t kMaxBytes = 262144;
extern std::atomic<std::uint64_t> WRITE_SEQ;

std::expected<std::filesystem::path, std::string> config_path(const framework::AppHandle& app);
std::expected<std::string, std::string> encode(const common::json::Json& value);
common::json::Json read_from(const std::filesystem::path& path);
std::expected<void, std::string> write_to(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvy::terminal::config
