#pragma once
// Hourly token usage of the user's outside coding agents, read from the
// session logs of Claude Code and Codex in the home folder.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::ai_usage_history {

using Json = common::json::Json;
using Path = std::filesystem::path;
template <class T>
using Result = std::expected<T, std::string>;

namespace parse {

struct Entry {
    std::string hour, model;
    std::uint64_t id_key = 0;
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

// SipHash-1-3 with zero keys over the bytes and one 0xFF byte; 0 becomes 1.
std::uint64_t id_key_of(std::string_view id);
// The 13-byte hour of a line's timestamp, or empty when the rule fails.
std::string hour_of(std::string_view timestamp);

std::optional<Entry> claude_line(std::string_view line);

// One Codex log read in order: the current model and the previous totals.
struct CodexState {
    std::string model = "codex";
    bool has_previous = false;
    std::uint64_t previous[3] = {0, 0, 0};  // input, cached input, output
};
std::optional<Entry> codex_line(std::string_view line, CodexState& state);

// The longest log line read. Lines that carry usage are a few KiB; longer
// ones (tool output, pictures) never do, and are skipped without being held.
inline constexpr std::size_t kLineLimit = std::size_t{8} << 20;

// The entries of one log (Codex's form or Claude Code's) read line by line;
// lines that are not UTF-8 or longer than kLineLimit are skipped.
std::vector<Entry> log_entries(std::istream& in, bool codex);

}  // namespace parse

struct UsageRow {
    std::string hour, agent, model;
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0, turns = 0;
};
Json to_json(const UsageRow& r);

using Clock = std::chrono::system_clock;

struct FileTime {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    bool operator==(const FileTime&) const = default;
};

std::vector<parse::Entry> entries_of(const Path& log, FileTime modified, std::uint64_t length, bool codex);
std::vector<UsageRow> scan(const Path& home, std::uint32_t days, Clock::time_point now);
// The cutoff hour key, YYYY-MM-DDTHH in UTC, of an instant.
std::string hour_key(Clock::time_point at);

// ---- the delegated-run usage log ----------------------------------------------------------

namespace child {

inline constexpr std::string_view kLogFolder = "temp/ai/conversations";
inline constexpr std::string_view kLogFile = "agent-usage.jsonl";

// One usage record a finished run reported.
struct ChildUse {
    std::optional<std::string> model;
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
    std::optional<double> cost;
    bool operator==(const ChildUse&) const = default;
};

// The records of the last usage event of the agent's kind in its output.
std::vector<ChildUse> child_usage(std::string_view agent, std::string_view output);
// One log line per record that reports tokens or a positive cost; "chat" is
// "agent_" and the parent chat's id when there is one.
std::vector<Json> lines(const std::vector<ChildUse>& records, std::uint64_t ts, std::string_view agent,
                        std::string_view started_model, const std::optional<std::string>& parent_chat);
// Appends the lines to <account dir>/temp/ai/conversations/agent-usage.jsonl in one write.
Result<void> append(const Path& account_dir, const std::vector<Json>& lines);

}  // namespace child

Result<Json> ai_usage_history_scan(framework::AppHandle* app, std::uint32_t days);
void register_commands(command::CommandTable& table);

}  // namespace quorvy::ai_usage_history
