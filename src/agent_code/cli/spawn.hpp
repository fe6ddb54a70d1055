#pragma once
// Starting one outside coding-agent program as a tracked agent process: its
// command line, the MCP attachment and its variables, how the first prompt
// reaches it, and what is undone when the run ends or fails to start.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_code/agent_code.hpp"
#include "agent_code/cli/chat_cli.hpp"
#include "agent_code/processes/exec.hpp"

namespace quorvy::agent_code {

struct CliStarted {
    exec::Handle proc;
    // Why the application's own tools are not connected to this run.
    std::optional<std::string> notice;
};

// "[Quorvy note for this turn: " + notice + ... + "]\n\n".
std::string turn_note(std::string_view notice);

// prefix + a fresh version-4 UUID.
std::string run_key(std::string_view prefix);

Result<CliStarted> spawn_cli(framework::AppHandle& app, chat_cli::ChatCli kind, const std::filesystem::path& program,
                             std::string_view mode, std::string_view model,
                             const std::optional<std::string>& session_id, const exec::Cwd& cwd,
                             std::string display, std::string_view prompt, std::string_view session_key);

// interactive: standard input stays open for the chat input channel; else the
// text is written and the input closed.
Result<CliStarted> spawn_claude_attached(framework::AppHandle& app, const std::filesystem::path& program,
                                         const std::vector<std::string>& words, const exec::Cwd& cwd,
                                         std::string display, std::string_view prompt, bool interactive,
                                         std::string_view session_key);

// Drops the session's browser-owner binding once the run has ended.
void forget_browser_when_done(std::string session_key, exec::Handle proc);

}  // namespace quorvy::agent_code
