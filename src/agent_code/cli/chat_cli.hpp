#pragma once
// The six outside coding-agent programs: the words that name them, where each
// is looked for, and the complete command line of a chat or sub-agent run.
// Nothing here starts a program.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_code/agent_code.hpp"

namespace quorvy::agent_code::chat_cli {

enum class ChatCli { ClaudeCode, Codex, Cursor, GrokCli, Copilot, Antigravity };

// Every kind, in the order of every list and JSON object over all kinds.
inline constexpr std::array<ChatCli, 6> kAll{ChatCli::ClaudeCode, ChatCli::Codex,   ChatCli::Cursor,
                                             ChatCli::GrokCli,    ChatCli::Copilot, ChatCli::Antigravity};

inline constexpr std::string_view kBadKind = "cli is claudecode, codex, cursor, grokcli, copilot or antigravity";
inline constexpr std::string_view kBadSessionId = "bad session id";
inline constexpr std::string_view kBadModelId = "bad model id";
inline constexpr std::string_view kGrokNeedsPromptFile = "Grok needs its prompt file";

// Claude Code's allowed tools by mode, under the application's own MCP prefix.
inline constexpr std::string_view kToolPrefix = "mcp__quorvy__";
inline constexpr std::string_view kPlanTools =
    "mcp__quorvy__boards_list,mcp__quorvy__board_read,mcp__quorvy__documents_tree,mcp__quorvy__document_read";
inline constexpr std::string_view kManualTools =
    "mcp__quorvy__boards_list,mcp__quorvy__board_read,mcp__quorvy__documents_tree,mcp__quorvy__document_read,"
    "mcp__quorvy__schedule_list,mcp__quorvy__schedule_create,mcp__quorvy__schedule_update,"
    "mcp__quorvy__screen_capture";
inline constexpr std::string_view kEditsTools =
    "mcp__quorvy__boards_list,mcp__quorvy__board_read,mcp__quorvy__documents_tree,mcp__quorvy__document_read,"
    "mcp__quorvy__browser_tabs_list,mcp__quorvy__browser_read_page,mcp__quorvy__browser_wait,"
    "mcp__quorvy__browser_screenshot,mcp__quorvy__schedule_list,mcp__quorvy__schedule_create,"
    "mcp__quorvy__schedule_update,mcp__quorvy__screen_capture";

// "claudecode", "codex", "cursor", "grokcli", "copilot", "antigravity".
std::string_view word(ChatCli kind);
// "Claude Code", "Codex", "Cursor", "Grok Build", "GitHub Copilot", "Gemini (Antigravity)".
std::string_view display_name(ChatCli kind);
// "claude", "codex", "cursor-agent", "grok", "copilot", "agy".
std::string_view program_name(ChatCli kind);

// The six kind words and "claude", "grok", "agy", compared byte for byte.
Result<ChatCli> parse(std::string_view text);

// 1 to 80 bytes, each an ASCII letter or digit or one of "-", ".", ":", "_";
// never beginning with "-", so no id can pass for an option.
bool valid_id(std::string_view text);

// PATH's entries in order; an empty entry is the current folder.
std::vector<std::filesystem::path> path_folders();
// The folders find searches, built from the environment at the moment of the call.
std::vector<std::filesystem::path> search_folders(ChatCli kind);
// The first folder joined with the file name that names a regular file (links
// followed), as it was joined; the execute bit is not checked.
std::optional<std::filesystem::path> find_in(const std::vector<std::filesystem::path>& folders,
                                             std::string_view file_name);
std::optional<std::filesystem::path> find(ChatCli kind);

// The words after the program. extra: Codex's MCP words; prompt_file: Grok's.
Result<std::vector<std::string>> args(ChatCli kind, std::string_view mode, std::string_view model,
                                      const std::optional<std::string>& session_id,
                                      const std::vector<std::string>& extra,
                                      const std::optional<std::string>& prompt_file);

// {"event":"user","message":{"content":prompt}} and a line feed.
std::string stream_json_prompt(std::string_view prompt);

// {claudecode: found, codex: found, ...} in kind order.
Json availability();

}  // namespace quorvy::agent_code::chat_cli
