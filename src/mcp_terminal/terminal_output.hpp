#pragma once
// The clamp that keeps a run's output within an agent's context.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quorvy::mcp::terminal_output {

inline constexpr std::size_t CLAMP_THRESHOLD = 16384;
inline constexpr std::size_t CLAMP_HEAD = 10922;
inline constexpr std::size_t CLAMP_TAIL = 5462;

struct Clamped {
    std::string stdout_text;
    std::string stderr_text;
    bool truncated = false;
};

// The text, or its head and tail around a notice, counted in characters; and whether it was cut.
std::pair<std::string, bool> clamp(std::string_view text);
Clamped clamp_result(std::string_view out, std::string_view err, bool truncated);

}  // namespace quorvy::mcp::terminal_output
