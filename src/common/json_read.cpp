#include "common/json_read.hpp"
#include "common/text.hpp"

#include <cmath>
#include <optional>
#include <set>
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
        std::snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}
}  // namespace

namespace detail {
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

Result<std::string> read_variant(const Json& v, const std::vector<std::string_view>& allowed) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "string or map"));
    auto s = v.get<std::string>();
    for (auto a : allowed)
        if (a == s) return s;
    return std::unexpected(unknown_variant(s, allowed));
}

Result<Json> parse_json(std::string_view text, const JsonBudget& budget, RepeatedKeys repeated) {
    // Brackets inside strings do not count; escapes inside strings are skipped.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > budget.depth) return std::unexpected(json_depth_error(budget.depth));
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    const bool unbounded = budget.values == JsonBudget{}.values && budget.text_bytes == JsonBudget{}.text_bytes;
    struct Refused {
        std::string text;
    };
    try {
        if (unbounded && repeated == RepeatedKeys::keep_last) return Json::parse(text);
        // The parser reports values and keys in document order as it builds
        // them; one name set per open object.
        JsonSpend spend(budget);
        std::vector<std::set<std::string>> open;
        std::optional<std::string> twice;
        auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
            using E = Json::parse_event_t;
            bool within = true;
            switch (event) {
                case E::object_start:
                    within = spend.value();
                    if (repeated == RepeatedKeys::refuse) open.emplace_back();
                    break;
                case E::object_end:
                    if (!open.empty()) open.pop_back();
                    break;
                case E::array_start: within = spend.value(); break;
                case E::array_end: break;
                case E::key: {
                    const auto& name = parsed.get_ref<const std::string&>();
                    within = spend.text(name.size());
                    if (!open.empty() && !twice && !open.back().insert(name).second) twice = name;
                    break;
                }
                case E::value:
                    within = spend.value() && (!parsed.is_string() || spend.text(parsed.get_ref<const std::string&>().size()));
                    break;
            }
            if (!within) throw Refused{spend.error()};
            return true;
        };
        auto value = Json::parse(text, watch);
        if (twice) return std::unexpected("repeated key `" + *twice + "`");
        return value;
    } catch (const Refused& refused) {
        return std::unexpected(refused.text);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace quorvy::common
