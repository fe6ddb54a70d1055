#pragma once
// Launch plans: a chosen program, checked against fixed limits, optionally
// pointed at the local MCP endpoint, run through the user's login shell.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_read.hpp"
#include "terminal/pty.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::terminal::launch {

inline constexpr std::size_t kMaxArgs = 64;
inline constexpr std::size_t kMaxEnv = 64;
inline constexpr std::size_t kMaxArgBytes = 8192;
inline constexpr std::string_view kTokenEnv = "QUORVY_MCP_TOKEN";
// Runs its positional parameters: neither the program nor an argument is ever
// parsed by the shell.
inline constexpr std::string_view kExecScript = "exec \"$@\"";

struct EnvPair {
    std::string name, value;
};

struct LaunchSpec {
    std::string program;
    std::vector<std::string> args;
    std::vector<EnvPair> env;
    std::optional<std::string> mcp_attach;
    std::optional<std::string> profile_id;
};

struct Planned {
    std::string program;
    std::vector<std::string> args;
    EnvPairs env;
};

bool valid_env_name(std::string_view name);
// SHELL, or "/bin/sh" when it is unset or not valid UTF-8.
std::string login_shell();
// The shell that wraps a launch: the login shell when it speaks sh
// (sh, bash, zsh, dash, ksh), else /bin/bash, else /bin/sh.
std::string wrapper_shell(const std::string& login);
bool cmd_safe_arg(std::string_view text);

std::expected<Planned, std::string> plan_launch(const LaunchSpec& spec, const std::string& program_path,
                                                const std::string& shell);
PtyCommand to_command(Planned planned, const std::optional<std::string>& cwd);

}  // namespace quorvy::terminal::launch

namespace quorvy::terminal {

struct LaunchCommand {
    PtyCommand command;
    std::optional<std::string> mcp;  // "attached", "server_off", "unsafe_path"
};

std::expected<LaunchCommand, std::string> build_launch_command(framework::AppHandle& app,
                                                               const launch::LaunchSpec& spec,
                                                               const std::optional<std::string>& cwd,
                                                               const std::string& terminal_id);

}  // namespace quorvy::terminal

template <>
struct quorvy::common::FromJson<quorvy::terminal::launch::EnvPair> {
    static constexpr std::string_view expecting = "struct EnvPair";
    static Result<quorvy::terminal::launch::EnvPair> read(const Json& v);
};

template <>
struct quorvy::common::FromJson<quorvy::terminal::launch::LaunchSpec> {
    static constexpr std::string_view expecting = "struct LaunchSpec";
    static Result<quorvy::terminal::launch::LaunchSpec> read(const Json& v);
};
