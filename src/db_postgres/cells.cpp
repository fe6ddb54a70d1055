/*
 * Turns the text form of PostgreSQL values into JSON cells. cell_kind maps a column's type OID to
 * a kind, and decode_text picks the reader for that kind. Text that a reader cannot make sense of
 * becomes a marker carrying the type's name, so one odd value does not fail the row. Running out
 * of the result budget is a separate outcome, returned as no value at all. The small parsers pass
 * along the text they did not consume, and decode_text checks that nothing unexpected remains.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "db_common/result.hpp"
#include "db_postgres/execute.hpp"

namespace quorvy::db_postgres {
namespace {

using db_common::Json;

// Reads a whole string as a signed 64-bit integer or returns nothing. An empty string, a lone
// minus, trailing characters as in "12x" and a value out of range such as 9223372036854775808 are
// all refused.
std::optional<std::int64_t> parse_int(std::string_view text) {
    std::int64_t v = 0;
    // The server's own form, digits after an optional minus, read at once.
    if (!text.empty() && ((text.front() >= '0' && text.front() <= '9') || text.front() == '-')) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return v;
    }
    // strtoll's other forms: leading blanks, an optional sign, decimal digits, nothing after.
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
        text.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is removed by hand. What follows must then
    // not be a minus, or "+-5" would read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// "2024-05-01" with an optional " BC"; the rest after the date is left in `rest`.
bool parse_date(std::string_view text, std::int64_t& y, unsigned& m, unsigned& d, std::string_view& rest) {
    // A missing dash refuses "infinity" and a dash in first place refuses "-infinity"; both end up
    // as markers. Month and day are not checked against the calendar.
    const auto dash1 = text.find('-');
    if (dash1 == std::string_view::npos || dash1 == 0) return false;
    const auto dash2 = text.find('-', dash1 + 1);
    // Two characters must follow the second dash, since the day is read as exactly two.
    if (dash2 == std::string_view::npos || dash2 + 3 > text.size()) return false;
    auto year = parse_int(text.substr(0, dash1));
    auto month = parse_int(text.substr(dash1 + 1, dash2 - dash1 - 1));
    auto day = parse_int(text.substr(dash2 + 1, 2));
    if (!year || !month || !day) return false;
    y = *year;
    m = static_cast<unsigned>(*month);
    d = static_cast<unsigned>(*day);
    rest = text.substr(dash2 + 3);
    // The suffix comes at the very end, after any time and zone, so it is cut from `rest` and the
    // time parser does not meet it. Years are counted with a year zero: 1 BC becomes 0 and 44 BC
    // becomes -43.
    if (rest.ends_with(" BC")) {
        y = 1 - y;
        rest.remove_suffix(3);
    }
    return true;
}

// "13:45:00" with an optional fraction; what follows is left in `rest`.
bool parse_time(std::string_view text, unsigned& h, unsigned& mi, unsigned& s, std::uint32_t& nanos,
                std::string_view& rest) {
    // Works on fixed positions: two characters each for hour, minute and second, with colons at 2
    // and 5. Ranges are not checked.
    if (text.size() < 8 || text[2] != ':' || text[5] != ':') return false;
    auto hh = parse_int(text.substr(0, 2)), mm = parse_int(text.substr(3, 2)), ss = parse_int(text.substr(6, 2));
    if (!hh || !mm || !ss) return false;
    h = static_cast<unsigned>(*hh), mi = static_cast<unsigned>(*mm), s = static_cast<unsigned>(*ss);
    nanos = 0;
    std::size_t at = 8;
    if (at < text.size() && text[at] == '.') {
        // The first digit after the point is worth 100,000,000 ns and each later one a tenth of
        // that: ".25" gives 200,000,000 + 50,000,000. From the tenth digit on the scale is 0, so
        // extra digits are consumed but add nothing.
        std::uint32_t scale = 100'000'000;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            nanos += static_cast<std::uint32_t>(text[at] - '0') * scale;
            scale /= 10;
        }
    }
    rest = text.substr(at);
    return true;
}

// Reads the server's hex form: \x4869 has six characters and gives the two bytes "Hi", and \x
// alone gives an empty string. A missing prefix, an odd length or a character that is not a hex
// digit is refused.
std::optional<std::string> hex_bytes(std::string_view text) {
    if (!text.starts_with("\\x") || text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve((text.size() - 2) / 2);
    for (std::size_t i = 2; i < text.size(); i += 2) {
        const int hi = common::hex_value(text[i]), lo = common::hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// The two failures are kept apart because decode_text answers `refused` with a marker and
// `over_budget` with no value.
enum class ArrayRead { made, refused, over_budget };

// A one-dimensional array literal into `out`, each element taken from the
// budget as it is made: `refused` for NULL elements, nested arrays and
// integers that do not read.
ArrayRead array_cells(std::string_view text, bool integers, db_common::ResultBudget& budget, Json& out) {
    // Also refuses arrays with explicit bounds, such as [0:1]={5,6}, because they do not start
    // with a brace.
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return ArrayRead::refused;
    out = Json::array();
    // Refers to the array inside `out`, so `out` must not be reassigned while elements are added.
    // After a refusal it can hold the elements read so far, which the caller drops.
    auto& list = out.get_ref<Json::array_t&>();
    const std::string_view body = text.substr(1, text.size() - 2);
    if (body.empty()) return ArrayRead::made;
    auto put = [&](std::string item) {
        // Charged before the element is stored, so a huge array stops at the limit and is not
        // built in full first.
        if (!budget.take_values(1)) return ArrayRead::over_budget;
        if (!integers) {
            list.emplace_back(std::move(item));
            return ArrayRead::made;
        }
        auto v = parse_int(item);
        if (!v) return ArrayRead::refused;
        list.push_back(db_common::json_i64(*v));
        return ArrayRead::made;
    };
    std::size_t at = 0;
    for (;;) {
        std::string item;
        // A quoted element skips the NULL test below: "NULL" in quotes is a four-letter string,
        // while bare NULL is a missing value.
        if (at < body.size() && body[at] == '"') {
            for (++at; at < body.size() && body[at] != '"'; ++at) {
                // A backslash makes the next byte literal, so an escaped quote does not end the
                // element.
                if (body[at] == '\\' && at + 1 < body.size()) ++at;
                item.push_back(body[at]);
            }
            if (at >= body.size()) return ArrayRead::refused;
            ++at;
        } else {
            const auto end = body.find(',', at);
            item = std::string(body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
            if (item == "NULL" || item.starts_with("{")) return ArrayRead::refused;
            at = end == std::string_view::npos ? body.size() : end;
        }
        if (const auto made = put(std::move(item)); made != ArrayRead::made) return made;
        if (at >= body.size()) return ArrayRead::made;
        // After a closing quote, only a comma or the end of the body may follow.
        if (body[at] != ',') return ArrayRead::refused;
        ++at;
    }
}

}  // namespace

// The numbers are the fixed OIDs of the server's built-in types. Any other type is named by its
// number: 600 gives "OID 600".
std::string type_name(Oid oid) {
    switch (oid) {
        case 16: return "BOOL";
        case 17: return "BYTEA";
        case 18: return "CHAR";
        case 19: return "NAME";
        case 20: return "INT8";
        case 21: return "INT2";
        case 23: return "INT4";
        case 25: return "TEXT";
        case 26: return "OID";
        case 114: return "JSON";
        case 700: return "FLOAT4";
        case 701: return "FLOAT8";
        case 1042: return "BPCHAR";
        case 1043: return "VARCHAR";
        case 1082: return "DATE";
        case 1083: return "TIME";
        case 1114: return "TIMESTAMP";
        case 1184: return "TIMESTAMPTZ";
        case 1700: return "NUMERIC";
        case 2950: return "UUID";
        case 3802: return "JSONB";
        case 1003: return "NAME[]";
        case 1005: return "INT2[]";
        case 1007: return "INT4[]";
        case 1009: return "TEXT[]";
        case 1014: return "BPCHAR[]";
        case 1015: return "VARCHAR[]";
        case 1016: return "INT8[]";
        default: return "OID " + std::to_string(oid);
    }
}

// Types without a case here are passed on as text. This list is separate from the one in
// type_name, so a new type with its own reader belongs in both.
CellKind cell_kind(Oid oid) {
    switch (oid) {
        case 16: return CellKind::boolean;
        case 20:
        case 21:
        case 23:
        case 26: return CellKind::integer;
        case 700: return CellKind::float4;
        case 701: return CellKind::float8;
        case 1700: return CellKind::numeric;
        case 1082: return CellKind::date;
        case 1083: return CellKind::time;
        case 1114: return CellKind::timestamp;
        case 1184: return CellKind::timestamptz;
        case 114:
        case 3802: return CellKind::json;
        case 17: return CellKind::bytea;
        case 1005:
        case 1007:
        case 1016: return CellKind::int_array;
        case 1003:
        case 1009:
        case 1014:
        case 1015: return CellKind::text_array;
        default: return CellKind::text;
    }
}

// No value means that the budget ran out. Numbers, dates and plain text are not charged here; byte
// strings and array elements are.
std::optional<Json> decode_text(std::string_view text, CellKind kind, Oid oid, db_common::ResultBudget& budget) {
    auto marker = [oid] { return db_common::json_undecoded(type_name(oid)); };
    switch (kind) {
        case CellKind::boolean: return text == "t" ? Json(true) : text == "f" ? Json(false) : marker();
        case CellKind::integer: {
            auto v = parse_int(text);
            return v ? db_common::json_i64(*v) : marker();
        }
        // strtof needs a terminated string, which a view does not promise, hence the copy. Reading
        // straight to float rounds once; going through double could round twice.
        case CellKind::float4: return db_common::json_f32(std::strtof(std::string(text).c_str(), nullptr));
        case CellKind::float8: return db_common::json_f64(std::strtod(std::string(text).c_str(), nullptr));
        // Stays a string because a JSON number read as a double would lose digits of a long
        // numeric.
        case CellKind::numeric: return Json(std::string(text));
        case CellKind::date:
        case CellKind::timestamp:
        case CellKind::timestamptz: {
            std::int64_t y;
            unsigned m, d;
            std::string_view rest;
            if (!parse_date(text, y, m, d, rest)) return marker();
            std::string out = db_common::date_form(y, m, d);
            if (kind == CellKind::date) return rest.empty() ? Json(std::move(out)) : marker();
            unsigned h, mi, s;
            std::uint32_t nanos;
            // `rest` is both source and target here. That works because parse_time receives its
            // text as a view by value, so writing `rest` does not disturb the parsing. For
            // "2024-05-01 13:45:00+00" it goes from " 13:45:00+00" to "+00".
            if (rest.size() < 1 || rest[0] != ' ' || !parse_time(rest.substr(1), h, mi, s, nanos, rest)) return marker();
            out += kind == CellKind::timestamp ? ' ' : 'T';
            out += db_common::time_form(h, mi, s, nanos);
            if (kind == CellKind::timestamp) return rest.empty() ? Json(std::move(out)) : marker();
            return rest == "+00" ? Json(out + "+00:00") : marker();  // the session's zone is UTC
        }
        case CellKind::time: {
            unsigned h, mi, s;
            std::uint32_t nanos;
            std::string_view rest;
            if (!parse_time(text, h, mi, s, nanos, rest) || !rest.empty()) return marker();
            return db_common::time_form(h, mi, s, nanos);
        }
        case CellKind::json: return db_common::document_cell(text, type_name(oid), budget);
        // The size is charged from the text length before anything is decoded. \x4869 has 6
        // characters: 6 / 2 + 2 is 5, 5 / 3 is 1, times 4 is 4 Base64 characters. The prefix
        // counts as one byte, so the charge can be 4 too high but never too low.
        case CellKind::bytea: {
            // The tagged object's three members and its Base64 text.
            if (!budget.take_values(3) || !budget.take((text.size() / 2 + 2) / 3 * 4)) return std::nullopt;
            auto bytes = hex_bytes(text);
            return bytes ? db_common::json_bytes(*bytes) : marker();
        }
        case CellKind::int_array:
        case CellKind::text_array: {
            Json out;
            switch (array_cells(text, kind == CellKind::int_array, budget, out)) {
                case ArrayRead::made: return out;
                // Budget taken for elements read before the refusal is not given back.
                case ArrayRead::refused: return marker();
                case ArrayRead::over_budget: return std::nullopt;
            }
            return marker();
        }
        case CellKind::text: break;
    }
    // JSON strings must be UTF-8, so text in another encoding becomes a marker.
    if (!common::is_valid_utf8(text)) return marker();
    return Json(std::string(text));
}

}  // namespace quorvy::db_postgres
