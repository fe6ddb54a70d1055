#pragma once
// The vault's ISO-8601 UTC time stamps (YYYY-MM-DDTHH:MM:SSZ).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::vault_core::time {

std::string iso8601_from_unix(std::int64_t seconds);
// Lenient reader: fixed field positions, fraction before the "Z" ignored,
// day not checked against the month's length.
std::optional<std::int64_t> unix_from_iso8601(std::string_view text);

// Days since 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d);

}  // namespace quorvy::vault_core::time
