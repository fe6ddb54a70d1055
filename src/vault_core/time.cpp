/*
 * Converts between Unix seconds and UTC stamps with integer arithmetic alone, using no time zone
 * or C library calendar. Both directions count days in 400-year eras of 146097 days whose years
 * start on 1 March, so the leap day falls at the end of a year. The reader cuts the text up by
 * position and passes the first of the month to the day counter; the writer does the inverse steps
 * inline.
 */
#include "vault_core/time.hpp"

#include <charconv>
#include <cstdio>

namespace quorvy::vault_core::time {

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // January and February count as months 10 and 11 of the year before: for 1970-01-01 y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string iso8601_from_unix(std::int64_t s) {
  std::int64_t days = s / 86400;
  std::int64_t rem = s % 86400;
  // Division truncates toward zero, so times before 1970 borrow a day: -1 becomes day -1 with
  // 86399 seconds, 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // civil_from_days
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[64];
  // The year's digits are padded to four; a year before 1 keeps its sign in front.
  std::snprintf(buf, sizeof buf, "%s%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", y < 0 ? "-" : "",
                static_cast<long long>(y < 0 ? -y : y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

namespace {
// A leading sign takes up one of the len characters; a sign alone gives none.
std::optional<std::int64_t> field(std::string_view text, std::size_t at, std::size_t len) {
  std::string_view f = text.substr(at, len);
  bool negative = false;
  if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
    negative = f[0] == '-';
    f.remove_prefix(1);
  }
  if (f.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}
}  // namespace

std::optional<std::int64_t> unix_from_iso8601(std::string_view t) {
  if (t.size() < 20) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t.back() != 'Z')
    return std::nullopt;
  const auto y = field(t, 0, 4), mo = field(t, 5, 2), d = field(t, 8, 2), h = field(t, 11, 2),
             mi = field(t, 14, 2), s = field(t, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // Second 60 passes and runs on into the next minute, so 23:59:60 yields the next day's midnight.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h < 0 || *h > 23 || *mi < 0 || *mi > 59 || *s < 0 || *s > 60)
    return std::nullopt;
  // Days past the month's end count on into the next month.
  const std::int64_t days = days_from_civil(*y, *mo, 1) + (*d - 1);
  return days * 86400 + *h * 3600 + *mi * 60 + *s;
}

}  // namespace quorvy::vault_core::time
