#pragma once
// The recent-activity record of the tool pipeline: for now the two times the
// status shows, the last accepted and the last refused token.
#include <cstdint>
#include <optional>

#include "common/guarded.hpp"

namespace quorvy::mcp::activity {

struct ActivityLog {
    std::optional<std::int64_t> last_agent_at;     // Unix milliseconds
    std::optional<std::int64_t> last_rejected_at;  // Unix milliseconds

    void note_auth(bool accepted);
};

using SharedActivity = common::Guarded<ActivityLog>;

}  // namespace quorvy::mcp::activity
