/*
 * Stamps authentication results with wall-clock time and restarts the rate windows on the
 * monotonic clock.
 */
#include <chrono>

#include "mcp/activity.hpp"
#include "mcp/ratelimit.hpp"

namespace quorvy::mcp {

namespace activity {

namespace {
std::int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 is stored as 0.
    return ms < 0 ? 0 : ms;
}
}  // namespace

void ActivityLog::note_auth(bool accepted) {
    (accepted ? last_agent_at : last_rejected_at) = now_ms();
}

}  // namespace activity

namespace ratelimit {

void Limiter::reset() {
    // One reading is shared, so all five windows start at the same instant.
    const auto now = std::chrono::steady_clock::now();
    for (auto& w : windows) w = Window{now, 0};
}

}  // namespace ratelimit

}  // namespace quorvy::mcp
