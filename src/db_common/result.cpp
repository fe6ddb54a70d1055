/*
 * Turns query results and single column values into JSON that a reader holding numbers as doubles
 * can take without loss. Integers, floats and byte strings each have a function that falls back to
 * another JSON form when the plain one cannot carry the value. Calendar values go through a chain:
 * an instant is built from a datetime, which splits microseconds into a day count and a time of
 * day, and the day count becomes a civil date. The functions share no state.
 */
#include "db_common/result.hpp"

#include <cmath>
#include <cstdio>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace quorvy::db_common {
namespace {

constexpr std::int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1

// Proleptic Gregorian civil date of a day count (Howard Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01, so that the leap day falls at the end of a counted year. Day 0
    // gives era 4, doe 135080, yoe 369 and doy 306, then mp 10, which is January 1; the last step
    // raises 1969 to 1970.
    z += 719468;
    // Division truncates toward zero, so a negative z is shifted first to round down; doe then
    // stays within 0 to 146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

// Rounds toward minus infinity: -1 over a day's microseconds gives -1 where plain division gives
// 0. This keeps the time of day non-negative before 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Json to_json(DbQueryResult&& result) {
    Json out = common::json::object_with_room(5);
    Json columns = Json::array();
    for (auto& c : result.columns) columns.push_back(std::move(c));
    out["columns"] = std::move(columns);
    out["rows"] = Json(std::move(result.rows));  // the row list becomes the array as it is
    out["affectedRows"] = result.affected_rows;
    out["lastInsertId"] = result.last_insert_id ? Json(*result.last_insert_id) : Json(nullptr);
    out["truncated"] = result.truncated;
    return out;
}

Json to_json(std::vector<DbQueryResult>&& results) {
    Json list = Json::array();
    for (auto& one : results) list.push_back(to_json(std::move(one)));
    return list;
}

Json json_i64(std::int64_t value) {
    // Both ends are included: 9007199254740991 stays a number and 9007199254740992 becomes a
    // string.
    if (value >= -kMaxSafe && value <= kMaxSafe) return value;
    return std::to_string(value);
}

Json json_u64(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(kMaxSafe)) return value;
    return std::to_string(value);
}

Json json_f64(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

Json json_f32(float value) { return json_f64(static_cast<double>(value)); }

Json json_bytes(std::string_view bytes) {
    Json out = Json::object();
    out["__type"] = "bytes";
    // The count of raw bytes, not the length of the Base64 text.
    out["len"] = bytes.size();
    out["b64"] = common::base64::encode(bytes);
    return out;
}

std::optional<std::string> bytes_from_tag(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto tag = value.find("__type");
    // The tag's type is tested before get_ref, which throws on a mismatch. "len" is not read on
    // the way back.
    if (tag == value.end() || !tag->is_string() || tag->get_ref<const std::string&>() != "bytes") return std::nullopt;
    auto b64 = value.find("b64");
    if (b64 == value.end() || !b64->is_string()) return std::nullopt;
    auto decoded = common::base64::decode(b64->get_ref<const std::string&>());
    if (!decoded) return std::nullopt;
    return std::string(decoded->begin(), decoded->end());
}

Json json_undecoded(std::string_view type_name) {
    Json out = Json::object();
    out["__undecoded"] = std::string(type_name);
    return out;
}

// One bad sequence or control character turns the whole value into tagged bytes, never a part of
// it. Empty input stays an empty string.
Json text_or_bytes(std::string bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const auto step = common::utf8_step(bytes, at);
        if (step.kind != common::Utf8Step::Kind::Valid) return json_bytes(bytes);
        const char32_t c = step.code_point;
        // Tested on the code point, since 0x80 to 0x9F take two bytes in UTF-8 and those byte
        // values also occur inside ordinary characters.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (control && c != '\t' && c != '\n' && c != '\r') return json_bytes(bytes);
        at += step.length;
    }
    return Json(std::move(bytes));
}

std::string date_form(std::int64_t year, unsigned month, unsigned day) {
    char buf[48];
    // Years outside four digits carry a sign, which counts toward the width of five: 10000 becomes
    // +10000 and -1 becomes -0001.
    if (year >= 0 && year <= 9999)
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
    else
        std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02u", static_cast<long long>(year), month, day);
    return buf;
}

std::string time_form(unsigned hour, unsigned minute, unsigned second, std::uint32_t nanos) {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", hour, minute, second);
    if (nanos != 0) {
        // Tries the shortest form first: 120000000 gives .120, 1500000 gives .001500 and 1500
        // gives .000001500.
        if (nanos % 1'000'000 == 0)
            std::snprintf(buf + n, sizeof buf - n, ".%03u", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            std::snprintf(buf + n, sizeof buf - n, ".%06u", nanos / 1'000);
        else
            std::snprintf(buf + n, sizeof buf - n, ".%09u", nanos);
    }
    return buf;
}

std::string date_from_days(std::int64_t days) {
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    return date_form(y, m, d);
}

std::string datetime_from_micros(std::int64_t micros) {
    // For -1 this gives day -1 and 86399999999 within the day, so the text is 1969-12-31
    // 23:59:59.999999.
    const std::int64_t days = floor_div(micros, 86'400'000'000LL);
    const std::int64_t in_day = micros - days * 86'400'000'000LL;
    const auto secs = static_cast<unsigned>(in_day / 1'000'000);
    const auto frac = static_cast<std::uint32_t>(in_day % 1'000'000) * 1000;
    return date_from_days(days) + " " + time_form(secs / 3600, secs / 60 % 60, secs % 60, frac);
}

std::string instant_from_micros(std::int64_t micros) {
    std::string text = datetime_from_micros(micros);
    // The datetime text has exactly one space, between date and time, so find cannot fail here.
    text[text.find(' ')] = 'T';
    return text + "+00:00";
}

}  // namespace quorvy::db_common
