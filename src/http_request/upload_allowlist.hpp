#pragma once
// Files the user picked with the file picker since start-up: the only files a
// multipart part may read from disk.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "common/guarded.hpp"
#include "common/local_path.hpp"

namespace quorvy::http_request {

using UploadAllowlist = std::set<std::filesystem::path>;

// The process-wide list.
common::Guarded<UploadAllowlist>& upload_allowlist();

inline constexpr std::string_view kUploadAllowlistUnavailable = "Upload allowlist unavailable";

std::expected<std::filesystem::path, std::string> canonical_upload_path(const std::string& path);
// The canonical path when it is on the list; the caller holds the list's lock.
std::optional<std::filesystem::path> allowed_upload_path(const UploadAllowlist& set, const std::string& path);

// Command: adds the picked file and answers its canonical path.
std::expected<std::string, std::string> register_upload_path(common::LocalPath path);

}  // namespace quorvy::http_request
