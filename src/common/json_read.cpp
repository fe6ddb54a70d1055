/*
 * Builds the error texts that the typed JSON readers return, and holds the per-thread slot that
 * switches those readers into tracing. A found value is first put into words by describe_json, and
 * invalid_type and invalid_value wrap that with what was expected. read_variant either hands back
 * the matched string or one of these texts.
 */
#include "common/json_read.hpp"
#include "common/text.hpp"

#include <cmath>
#include <optional>
#include <vector>
#include <cstdio>

namespace quorvy::common {

namespace {

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    // Shortest form that reads back the same value.
    for (int prec = 1; prec <= 17; ++prec) {
        // Seventeen significant digits identify any finite double, so the loop ends with an exact
        // text at the latest there; 0.1 already stops at precision 1.
        std::snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string s = buf;
    // Keeps a whole double distinct from an integer: 1.0 prints as "1" and becomes "1.0", while
    // "1e+20" stays as it is.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}
}  // namespace

namespace detail {
// Returns a reference so that trace_fields can swap in its own trace and put the outer one back
// afterwards. Null means read_field reads normally. The slot owns nothing; it points at a local of
// trace_fields.
FieldTrace*& active_trace() {
    thread_local FieldTrace* trace = nullptr;
    return trace;
}
std::string dotted(const std::vector<std::string_view>& keys) {
    std::string out;
    for (auto k : keys) {
        if (!out.empty()) out += '.';
        out += k;
    }
    return out;
}
}  // namespace detail

std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string: return "string " + debug_quoted(v.get<std::string>());
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "bytes";
    }
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + describe_json(found) + ", expected " + std::string(expected);
}

// For a value of the right kind but out of range: 300 read as u8 gives "invalid value: integer
// `300`, expected u8".
std::string invalid_value(const Json& found, std::string_view expected) {
    return "invalid value: " + describe_json(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& allowed) {
    std::string out = "unknown variant `" + std::string(value) + "`, expected ";
    if (allowed.empty()) return out + "nothing";
    if (allowed.size() == 1) return out + "`" + std::string(allowed[0]) + "`";
    if (allowed.size() == 2)
        return out + "`" + std::string(allowed[0]) + "` or `" + std::string(allowed[1]) + "`";
    out += "one of ";
    for (size_t i = 0; i < allowed.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(allowed[i]) + "`";
    }
    return out;
}

// Matching is exact and case-sensitive. A non-string fails as a type error, an unlisted string as
// an unknown variant.
Result<std::string> read_variant(const Json& v, const std::vector<std::string_view>& allowed) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "string or map"));
    auto s = v.get<std::string>();
    for (auto a : allowed)
        if (a == s) return s;
    return std::unexpected(unknown_variant(s, allowed));
}

}  // namespace quorvy::common
