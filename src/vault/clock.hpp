#pragma once
// The wall-clock stamps vault rows and sync records carry; all three read 0
// (or unix time 0) when the system clock lies before 1970.
#include <cstdint>
#include <functional>
#include <string>

namespace quorvy::vault {

std::int64_t now_unix();
std::int64_t now_unix_millis();
// YYYY-MM-DDTHH:MM:SSZ.
std::string iso8601_now();

// Replaces the wall clock behind now_unix and iso8601_now (unix seconds);
// an empty function restores the system clock. Lets tests move time.
void set_unix_clock(std::function<std::int64_t()> clock);

}  // namespace quorvy::vault
