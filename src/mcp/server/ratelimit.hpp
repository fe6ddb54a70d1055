#pragma once
// The tool pipeline's five fixed one-minute rate windows; the server resets
// them at every start and stop.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/guarded.hpp"
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::ratelimit {

using Clock = std::chrono::steady_clock;

struct Window {
    Clock::time_point started;
    std::uint32_t count = 0;
};

// The windows by position: any, read, write, destructive, terminal_poll.
enum class Bucket : std::uint8_t { Any, Read, Write, Destructive, TerminalPoll };
std::string_view bucket_name(Bucket bucket);

struct Verdict {
    std::optional<Bucket> over;  // none: allowed
    std::uint64_t retry_seconds = 0;
};

struct Limiter {
    std::array<Window, 5> windows{};
    // The monotonic clock; tests put their own here.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

    Limiter() { reset(); }
    // Every window starts now with nothing counted.
    void reset();
    // Counts the call in each of its windows, refused or not, and names the
    // window over its limit by precedence.
    Verdict check(registry::Surface surface, bool write, bool destructive);
};

using SharedLimiter = common::Guarded<Limiter>;

}  // namespace quorvy::mcp::ratelimit
