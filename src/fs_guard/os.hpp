#pragma once
// The operating-system calls the guard's checks share (module-internal).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvy::fs_guard::os {

struct Failure {
    int code = 0;
    std::string text;  // the operating system's error text
};

// The real path: every link, "." and ".." resolved.
std::expected<std::filesystem::path, Failure> canonical(const std::filesystem::path& path);
std::string error_text(int code);

// The path without its last component; none for "/", a bare name or "".
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);
bool has_dotdot(const std::filesystem::path& path);
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
bool within_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

}  // namespace quorvy::fs_guard::os
