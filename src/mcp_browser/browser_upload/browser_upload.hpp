#pragma once
// Rules for local files handed to a page or a chat, and the texts the upload
// tool shows for them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::mcp::browser_upload {

inline constexpr std::string_view kCredentialFolder = "a key or credential folder";
inline constexpr std::string_view kCredentialFile = "a key or credential file";
inline constexpr std::string_view kEnvironmentFile = "an environment file with secrets";
inline constexpr std::string_view kKeyStore = "a key, certificate or password store";

// Why a file must never be handed out (one of the four texts above), or
// nothing. Looks only at the path's names; reads no file.
std::optional<std::string_view> secret_reason(const std::filesystem::path& path);

// "1023 B", "1.0 KB", "1024.0 KB", "2.0 MB", "5120.0 GB".
std::string size_text(std::uint64_t bytes);

// The path as text (invalid UTF-8 replaced), without a Windows extended-length
// prefix.
std::string display_path(const std::filesystem::path& path);

}  // namespace quorvy::mcp::browser_upload
