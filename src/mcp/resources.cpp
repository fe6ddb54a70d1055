/*
 * Turns a Unix millisecond count into a UTC timestamp string by splitting it into a calendar day
 * and the time within that day.
 */
#include "mcp/resources.hpp"

#include <chrono>
#include <cstdio>

namespace quorvy::mcp::resources {

std::string iso8601_from_ms(std::int64_t ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds{ms}};
    // floor, unlike a truncating cast, keeps the time of day non-negative: -1 gives
    // 1969-12-31T23:59:59.999Z.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> tod{t - day};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
    return buf;
}

}  // namespace quorvy::mcp::resources
