#pragma once
// Finding a program the way the user's terminal would: the login shell, then
// the application's PATH, then a fixed list of per-user install folders.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::terminal::detect {

inline constexpr std::chrono::milliseconds kProbeTimeout{4000};
inline constexpr std::chrono::milliseconds kProbeInterval{40};
inline constexpr std::size_t kMaxNames = 32;
inline constexpr std::size_t kProbeOutputLimit = std::size_t{1} << 20;

struct Found {
    std::string path;
    std::string via;  // "absolute", "login-shell", "path", "extra-dir"
};

std::optional<Found> resolve(std::string_view name);
std::optional<std::string> find_in_dirs(std::string_view name, const std::vector<std::string>& dirs);
std::vector<std::string> extra_dirs();
// "folder" or "app" for a name that names a folder; else nothing.
std::optional<std::string> path_problem(std::string_view name);
// The login shell's `command -v` for a bare name, killed after the time-out
// or once it has printed more than output_limit bytes.
std::optional<std::string> ask_login_shell(std::string_view name,
                                           std::chrono::milliseconds timeout = kProbeTimeout,
                                           std::size_t output_limit = kProbeOutputLimit);

}  // namespace quorvy::terminal::detect
