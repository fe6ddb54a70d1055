#pragma once
// Resource helpers shared with the settings file and the installer.
#include <cstdint>
#include <string>

namespace quorvy::mcp::resources {

// 2023-11-14T22:13:20.123Z in UTC, proleptic Gregorian; earlier instants round down.
std::string iso8601_from_ms(std::int64_t ms);

}  // namespace quorvy::mcp::resources
