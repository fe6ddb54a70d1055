#pragma once
// One-shot delegated runs: a coding task handed to Claude Code or Codex on its
// standard input, and the short summary of what the run printed. Also the
// launch command every agent program is started with.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_code/agent_code.hpp"
#include "agent_code/processes/exec.hpp"
#include "common/local_path.hpp"
#include "common/root_id.hpp"

namespace quorvy::agent_code::delegate {

enum class Agent { ClaudeCode, Codex };

inline constexpr std::string_view kBadAgent = "agent is claude or codex";
inline constexpr std::string_view kBadTask = "task is required (at most 20000 characters)";
inline constexpr std::size_t kMaxTaskChars = 20'000;
inline constexpr std::size_t kLabelChars = 70;
inline constexpr std::size_t kErrorTailChars = 1500;
inline constexpr std::string_view kStillRunningNote =
    "It is still working; read it later with process_output, stop it with process_stop.";
inline constexpr std::string_view kStoppedByUser = "Stopped by the user.";
inline constexpr std::string_view kDelegateTools =
    "mcp__quorvy__boards_list,mcp__quorvy__board_read,mcp__quorvy__documents_tree,mcp__quorvy__document_read";
inline constexpr std::string_view kClaudeNotInstalled =
    "Claude Code is not installed on this computer (https://www.anthropic.com/claude-code).";
inline constexpr std::string_view kCodexNotInstalled =
    "Codex CLI is not installed on this computer (npm install -g @openai/codex).";
inline constexpr std::string_view kClaudeNotSignedIn =
    "Claude Code is not signed in on this computer. Ask the user to run `claude` once in a terminal and sign in.";
inline constexpr std::string_view kCodexNotSignedIn =
    "Codex is not signed in on this computer. Ask the user to run `codex login` in a terminal.";

// "claude" or "claude_code", and "codex", byte for byte.
Result<Agent> parse(std::string_view word);
std::string_view display_name(Agent agent);
std::string_view not_installed(Agent agent);

std::vector<std::string> args(Agent agent, bool allow_commands);
// PATH's folders, then ~/.local/bin and ~/.claude/local, then %APPDATA%/npm.
std::optional<std::filesystem::path> find(Agent agent);

// The output, lower-cased, shows that the program is not signed in. The
// phrases are those of a failed sign-in, not the bare word "authentication",
// which any task about authentication would print.
bool sign_in_failure(std::string_view output);

// The summary of what a run printed so far; never fails.
Json summarize(Agent agent, std::string_view output, std::optional<std::int32_t> exit_code, bool still_running);

// The program with the words as arguments, leading a new process group, in the
// application's own environment.
exec::CommandLine command_with(const std::filesystem::path& program, std::vector<std::string> words);
exec::CommandLine command(const std::filesystem::path& program, Agent agent, bool allow_commands);

}  // namespace quorvy::agent_code::delegate

namespace quorvy::agent_code {

// A failure, the not-installed answer (nothing started), or the started run.
using DelegateOutcome = std::variant<Json, exec::Handle>;
Result<DelegateOutcome> delegate_spawn(App app, const std::string& root_id, const std::string& agent,
                                       const std::string& task, const std::optional<std::string>& cwd,
                                       bool allow_commands);

Result<Json> agent_delegate_run(App app, const common::RootId& root_id, const std::string& agent,
                                const std::string& task, const std::optional<common::LocalPath>& cwd,
                                std::optional<bool> allow_commands, std::optional<std::uint64_t> timeout_min);
Result<Json> agent_delegate_start(App app, const common::RootId& root_id, const std::string& agent,
                                  const std::string& task, const std::optional<common::LocalPath>& cwd,
                                  std::optional<bool> allow_commands);
Result<Json> agent_delegate_result(App app, const std::string& process_id, const std::string& agent);

}  // namespace quorvy::agent_code
