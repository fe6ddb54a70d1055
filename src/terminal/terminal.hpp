#pragma once
// Local terminals: sessions on pseudo-terminals running the user's shell or a
// planned program, their output and exit events, process trees and stopping,
// the shell list, program detection, the settings file and the commands.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/local_path.hpp"
#include "terminal/launch.hpp"
#include "terminal/pty.hpp"
#include "terminal/session.hpp"
#include "terminal/utf8_carry.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::terminal {

using Json = common::json::Json;
template <class T>
using Result = std::expected<T, std::string>;
using App = framework::AppHandle*;

// The managed state, created once at start-up.
SharedTerminalState init_state();

// ---- sessions ------------------------------------------------------------------

// {"id": "term-<n>"} plus "mcp" when the launch plan reported a status.
Result<Json> terminal_create(App app, const std::optional<common::LocalPath>& cwd, std::optional<std::uint16_t> cols,
                             std::optional<std::uint16_t> rows, const std::optional<std::string>& shell,
                             const std::optional<launch::LaunchSpec>& launch, std::optional<bool> kill_tree);
Result<void> terminal_write(App app, const std::string& id, const std::string& data);
Result<void> terminal_resize(App app, const std::string& id, std::uint16_t cols, std::uint16_t rows);

// The terminal-exit payload: {"id", "code"}, code null when unknown.
Json exit_payload(std::string_view id, std::optional<int> code);

namespace shell_env {
// ("LANG", "en_US.UTF-8") when none of LC_ALL, LC_CTYPE and LANG is set to a
// non-blank text; else nothing, and the child inherits the user's locale.
std::optional<std::pair<std::string, std::string>> locale_fallback();
}  // namespace shell_env

// ---- shells --------------------------------------------------------------------

struct ShellInfo {
    std::string key, label, path;
};
std::vector<ShellInfo> enumerate_shells();
// TERM, COLORTERM and TERM_PROGRAM, then the locale fallback when it applies.
EnvPairs terminal_env();
// The user's shell (or the one named), without arguments, as a plain
// interactive shell in cwd when it is usable, else in the home folder.
PtyCommand build_shell_command(const std::optional<std::string>& cwd, const std::optional<std::string>& shell);
Json terminal_list_shells();

// ---- stopping ------------------------------------------------------------------

Result<void> terminal_kill(App app, const std::string& id);
// Takes every session out, stops their trees together (waiting up to the grace
// period), kills the children and answers the number of sessions.
std::size_t stop_all_trees(const SharedTerminalState& state);
std::size_t stop_all_trees(framework::AppHandle& app);
// The same on a thread of its own (a reload of the front end must not wait).
void stop_all_trees_in_background(framework::AppHandle& app);
// At exit, after stop_all_trees: asks the subsystem's threads to stop and
// joins them.
void join_threads(framework::AppHandle& app);

// ---- detection, settings -------------------------------------------------------

Json terminal_detect_programs(const std::vector<std::string>& names);
Result<Json> terminal_config_load(App app);
Result<void> terminal_config_save(App app, const Json& config);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::terminal
