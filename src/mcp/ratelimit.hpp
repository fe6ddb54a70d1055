#pragma once
// The tool pipeline's rate windows; the server resets them at every start and stop.
#include <array>
#include <chrono>
#include <cstdint>

#include "common/guarded.hpp"

namespace quorvy::mcp::ratelimit {

struct Window {
    std::chrono::steady_clock::time_point started;
    std::uint32_t count = 0;
};

struct Limiter {
    std::array<Window, 5> windows{};

    Limiter() { reset(); }
    // Every window starts now with nothing counted.
    void reset();
};

using SharedLimiter = common::Guarded<Limiter>;

}  // namespace quorvy::mcp::ratelimit
