#pragma once
// Windows paths into a WSL distribution (\\wsl$\<distro>\... and
// \\wsl.localhost\<distro>\...), the project-folder check, and the commands
// that run inside a distribution through wsl.exe (absent on Linux, so starting
// them fails with the missing-file error).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvy::terminal::wsl_path {

struct WslPath {
    std::string distro;
    std::string linux_path;  // always begins with "/"
    bool operator==(const WslPath&) const = default;
};

struct WslCommand {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool null_stdin = true;
};

struct ShOutput {
    int status = -1;
    std::string stdout_text, stderr_text;
};

std::optional<WslPath> parse(std::string_view text);
std::optional<std::string> plain(std::string_view text);
bool usable_project_dir(std::string_view text);
std::optional<std::filesystem::path> installed_path(const std::filesystem::path& path);
WslCommand command_in(std::string_view distro, const std::optional<std::string>& folder);
std::vector<std::string> login_args(std::string_view inner, const std::vector<std::string>& extra);
std::expected<ShOutput, std::string> run_sh(std::string_view distro, std::string_view script,
                                            const std::vector<std::string>& extra,
                                            const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace quorvy::terminal::wsl_path
