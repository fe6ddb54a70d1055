#pragma once
// The one result shape of every SQL query, and the rules by which a column
// value becomes a JSON cell.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvy::db_common {

using Json = common::json::Json;

struct DbQueryResult {
    std::vector<std::string> columns;
    std::vector<Json> rows;  // each a JSON array of cells
    std::uint64_t affected_rows = 0;
    std::optional<std::uint64_t> last_insert_id;
    bool truncated = false;
};
// {"columns", "rows", "affectedRows", "lastInsertId", "truncated"} in that order;
// the rows are moved into the answer, not copied.
Json to_json(DbQueryResult&& result);
// A JSON array of them.
Json to_json(std::vector<DbQueryResult>&& results);

// Integers beyond ±(2^53 − 1) become decimal strings.
Json json_i64(std::int64_t value);
Json json_u64(std::uint64_t value);
// NaN and infinities become null; a float is widened exactly first.
Json json_f64(double value);
Json json_f32(float value);
// {"__type": "bytes", "len": n, "b64": standard Base64}.
Json json_bytes(std::string_view bytes);
// The bytes of a tagged-bytes object; none for anything else.
std::optional<std::string> bytes_from_tag(const Json& value);
// {"__undecoded": type name}.
Json json_undecoded(std::string_view type_name);
// A string when the bytes are UTF-8 without control characters other than
// tab, line feed and carriage return; tagged bytes otherwise.
Json text_or_bytes(std::string bytes);

// Text forms of calendar values. A fraction is written only when not zero: 3,
// 6 or 9 digits, the fewest that hold it.
std::string date_form(std::int64_t year, unsigned month, unsigned day);
std::string time_form(unsigned hour, unsigned minute, unsigned second, std::uint32_t nanos);
// Days since 1970-01-01 to a date form.
std::string date_from_days(std::int64_t days);
// Microseconds since 1970-01-01 00:00 (no zone) to "date time".
std::string datetime_from_micros(std::int64_t micros);
// Microseconds since the epoch, UTC, to RFC 3339 with "+00:00".
std::string instant_from_micros(std::int64_t micros);

}  // namespace quorvy::db_common
