/*
 * Prepares a delegated run of Claude Code or Codex: parse picks the agent, find locates its
 * program, and command joins that path with the words from args.
 */
#include "agent_code/cli/delegate.hpp"

#include <cstdlib>

#include "agent_code/cli/chat_cli.hpp"

namespace quorvy::agent_code::delegate {

namespace fs = std::filesystem;

Result<Agent> parse(std::string_view word) {
    // The accepted words differ from those of chat_cli: "claude_code" is valid here, but
    // "claudecode" is not.
    if (word == "claude" || word == "claude_code") return Agent::ClaudeCode;
    if (word == "codex") return Agent::Codex;
    return std::unexpected(std::string(kBadAgent));
}

std::string_view display_name(Agent agent) { return agent == Agent::Codex ? "Codex" : "Claude Code"; }

std::string_view not_installed(Agent agent) {
    return agent == Agent::Codex ? kCodexNotInstalled : kClaudeNotInstalled;
}

std::vector<std::string> args(Agent agent, bool allow_commands) {
    // allow_commands has no effect on Codex, which gets the same sandbox either way.
    if (agent == Agent::Codex) return {"exec", "-s", "workspace-write", "--skip-git-repo-check", "--json", "-"};
    std::string tools(kDelegateTools);
    // The tool list is one comma-separated argument, so Bash is joined to it and not pushed as a
    // separate word.
    if (allow_commands) tools += ",Bash";
    return {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "acceptEdits",
            "--allowedTools", tools};
}

std::optional<fs::path> find(Agent agent) {
    // PATH is searched first, as in chat_cli, but with a shorter list of extra folders.
    std::vector<fs::path> folders = chat_cli::path_folders();
    if (const char* home = std::getenv("HOME")) {
        folders.push_back(fs::path(home) / ".local/bin");
        folders.push_back(fs::path(home) / ".claude/local");
    }
    if (const char* appdata = std::getenv("APPDATA")) folders.push_back(fs::path(appdata) / "npm");
    return chat_cli::find_in(folders, agent == Agent::Codex ? "codex" : "claude");
}

exec::CommandLine command_with(const fs::path& program, std::vector<std::string> words) {
    return exec::CommandLine{program.string(), std::move(words), std::nullopt, true};
}

exec::CommandLine command(const fs::path& program, Agent agent, bool allow_commands) {
    return command_with(program, args(agent, allow_commands));
}

}  // namespace quorvy::agent_code::delegate
