#pragma once
// The application's own MCP endpoint attached to one Claude Code or Codex run:
// a launch token bound to the run's session key (carried only in the
// environment), the client configuration and words that point the program at
// the endpoint, the outside servers the user connected, and the text put
// before the first prompt. Also Grok's prompt files.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_code/agent_code.hpp"
#include "agent_code/processes/exec.hpp"
#include "common/secret.hpp"
#include "mcp_client/passthrough.hpp"

namespace quorvy::agent_code::app_mcp {

inline constexpr std::string_view kPromptFolder = "cli-prompts";
inline constexpr std::string_view kAttachedPrefix = "mcp__quorvy_app__";
inline constexpr std::string_view kClaudeNoticeStart =
    "Quorvy's tools (boards, documents, the Browser) aren't connected to Claude Code. ";
inline constexpr std::string_view kFolderReason =
    "Its settings folder path has characters a command line cannot carry.";
inline constexpr std::string_view kBatchPromptReason =
    "The app's data folder path has characters a command line cannot carry.";

using Passthrough = mcp_client::PassthroughServer;

// A variable name and its value; the value is a secret.
struct EnvVar {
    std::string name;
    common::SecretBytes value;
};

struct Attached {
    std::vector<std::string> args;
    std::vector<EnvVar> env;
    std::optional<common::SecretBytes> token;
    std::optional<std::string> unavailable;
    std::optional<std::string> preamble;
};

// The Claude Code notice start and the reason, or with "Codex" in place of "Claude Code".
std::string claude_notice(std::string_view reason);
std::string codex_notice(std::string_view reason);

// The preamble of an attached Claude Code run, with the note on the connected servers.
std::string preamble(const std::vector<Passthrough>& servers);
// The tools an attached Claude Code run may not use.
std::vector<std::string> disallowed_tools(const std::vector<Passthrough>& servers);
// The words with the attached server's tool names, then the configuration and the refusals.
std::vector<std::string> attached_words(const std::vector<std::string>& words, const std::string& config_path,
                                        const std::vector<Passthrough>& servers);

// The path as text when a command line can carry it unquoted.
std::optional<std::string> plain_path(const std::filesystem::path& path);

Attached attach(framework::AppHandle& app, std::string_view session_key, const std::vector<std::string>& words);
Attached attach_with(framework::AppHandle& app, std::string_view session_key, const std::vector<std::string>& words,
                     std::vector<Passthrough> servers);
Attached attach_codex(framework::AppHandle& app, std::string_view session_key);

// <local data>/cli-prompts, made 0700.
Result<std::filesystem::path> prompt_folder(const framework::AppHandle& app);
// A new file, readable by the user alone, holding exactly the prompt's bytes.
Result<std::filesystem::path> prompt_file(const framework::AppHandle& app, const std::filesystem::path& program,
                                          std::string_view prompt);
// Deletes the ".txt" files an earlier run left in the prompt folder.
void clean_prompt_files(const framework::AppHandle& app);

// A thread that looks every period whether the run still runs; once it does
// not (or its lock is poisoned), or the application ends, calls done and ends.
void when_done(exec::Handle proc, std::function<void()> done);
// Exit: every run-end thread does its work at once and is joined.
void finish_watchers();
void remove_when_done(std::filesystem::path file, exec::Handle proc);
void revoke_when_done(framework::AppHandle& app, std::string session_key, exec::Handle proc);

// How often the run-end threads look (2 s); tests may shorten it.
std::chrono::milliseconds done_poll();
void set_done_poll(std::chrono::milliseconds period);

}  // namespace quorvy::agent_code::app_mcp
