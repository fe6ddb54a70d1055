#pragma once
// The recent-activity record of the tool pipeline: the last twenty noted tool
// calls, and the two times the status shows, the last accepted and the last
// refused token. Lives in the MCP state for the life of the process.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json.hpp"

namespace quorvy::mcp::activity {

inline constexpr std::size_t MAX_ENTRIES = 20;
inline constexpr std::size_t MAX_TOOL_NAME = 128;

struct ActivityEntry {
    std::int64_t at = 0;  // Unix milliseconds
    std::string tool;     // at most 128 bytes of the name sent
    bool allowed = false;
    std::optional<std::string> reason;

    // {at, tool, allowed, reason}
    common::json::Json to_json() const;
};

struct ActivityLog {
    std::optional<std::int64_t> last_agent_at;     // Unix milliseconds
    std::optional<std::int64_t> last_rejected_at;  // Unix milliseconds
    std::deque<ActivityEntry> entries;             // oldest first

    void note_auth(bool accepted);
    // Drops the oldest row when twenty are held.
    void record(std::string_view tool, bool allowed, std::optional<std::string_view> reason);
};

using SharedActivity = common::Guarded<ActivityLog>;

}  // namespace quorvy::mcp::activity
