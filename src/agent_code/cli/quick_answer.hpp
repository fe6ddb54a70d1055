#pragma once
// One short question to Claude Code in print mode, cut off from tools, MCP
// servers and saved sessions, answered with one text and the time it took.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_code/agent_code.hpp"

namespace quorvy::agent_code::quick_answer {

inline constexpr std::string_view kFolder = "quorvy-quick-answer";
inline constexpr std::string_view kBadPrompt = "prompt is required (at most 20000 characters)";
inline constexpr std::string_view kNotInstalled =
    "Claude Code is not installed on this computer (https://docs.claude.com/en/docs/claude-code/setup).";
inline constexpr std::string_view kDefaultModel = "haiku";
inline constexpr std::size_t kMaxPromptChars = 20'000;
inline constexpr std::size_t kMaxErrorChars = 300;
// How long the output may stay open after the program ended (a grandchild may hold it).
inline constexpr auto kReadAfterExit = std::chrono::seconds(2);

// The answer text of print mode's JSON output: the last line that begins with
// "{" decides; a failure is the message the command answers.
Result<std::string> read_answer(std::string_view output);

// Seconds: none 30, else clamped to 5..120.
std::chrono::seconds timeout_of(std::optional<std::uint64_t> timeout_s);
// A usable model id, else "haiku".
std::string model_of(const std::optional<std::string>& model);

// The working folder: under the user's local data, 0700, a real folder of this user.
Result<std::filesystem::path> folder(const framework::AppHandle& app);

// Runs the program in folder and reads its answer: {text, ms}.
Result<Json> answer(const std::filesystem::path& folder, const std::filesystem::path& program,
                    std::string_view prompt, std::string_view model, std::chrono::milliseconds timeout);

}  // namespace quorvy::agent_code::quick_answer

namespace quorvy::agent_code {
Result<Json> claude_quick_answer(App app, const std::string& prompt, const std::optional<std::string>& model,
                                 std::optional<std::uint64_t> timeout_s);
}  // namespace quorvy::agent_code
