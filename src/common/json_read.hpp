#pragma once
// Reading typed values out of JSON with one set of error texts for the whole
// program: "invalid type: string \"x\", expected a boolean", "missing field `id`",
// "unknown variant `x`, expected one of `a`, `b`". Commands and records both use it.
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_budget.hpp"

namespace quorvy::common {


using Json = json::Json;

template <class T>
using Result = std::expected<T, std::string>;

// How a found value is named in error texts: `string "x"`, "integer `5`", "map".
std::string describe_json(const Json& v);
std::string invalid_type(const Json& found, std::string_view expected);
std::string invalid_value(const Json& found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& allowed);

// FromJson<T>::read converts one JSON value; FromJson<T>::expecting names T.
// Records specialise it (see read_field below).
template <class T, class = void>
struct FromJson;

template <>
struct FromJson<bool> {
    static constexpr std::string_view expecting = "a boolean";
    static Result<bool> read(const Json& v) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, expecting));
        return v.get<bool>();
    }
};

template <>
struct FromJson<std::string> {
    static constexpr std::string_view expecting = "a string";
    static Result<std::string> read(const Json& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, expecting));
        return v.get<std::string>();
    }
};

// The reader of a text under its own type (a local path, a path as text):
// the string reader's error texts; the type names itself in `expecting`.
template <class T>
struct TextReader {
    static Result<T> read(const Json& v) {
        auto text = FromJson<std::string>::read(v);
        if (!text) return std::unexpected(std::move(text.error()));
        return T(std::move(*text));
    }
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
struct FromJson<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr std::string_view expecting = integer_name<T>();
    static Result<T> read(const Json& v) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(invalid_value(v, expecting));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto s = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return std::unexpected(invalid_value(v, expecting));
                return static_cast<T>(s);
            } else {
                if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return std::unexpected(invalid_value(v, expecting));
                return static_cast<T>(s);
            }
        }
        return std::unexpected(invalid_type(v, expecting));
    }
};

template <>
struct FromJson<double> {
    static constexpr std::string_view expecting = "f64";
    static Result<double> read(const Json& v) {
        if (!v.is_number()) return std::unexpected(invalid_type(v, expecting));
        return v.get<double>();
    }
};

template <>
struct FromJson<Json> {
    static constexpr std::string_view expecting = "any valid JSON value";
    static Result<Json> read(const Json& v) { return v; }
};

template <class T>
struct FromJson<std::optional<T>> {
    static constexpr std::string_view expecting = FromJson<T>::expecting;
    static Result<std::optional<T>> read(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto r = FromJson<T>::read(v);
        if (!r) return std::unexpected(r.error());
        return std::optional<T>(std::move(*r));
    }
};

template <class T>
struct FromJson<std::vector<T>> {
    static constexpr std::string_view expecting = "a sequence";
    static Result<std::vector<T>> read(const Json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, expecting));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) {
            auto r = FromJson<T>::read(e);
            if (!r) return std::unexpected(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    }
};

template <class T>
struct FromJson<std::map<std::string, T>> {
    static constexpr std::string_view expecting = "a map";
    static Result<std::map<std::string, T>> read(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto r = FromJson<T>::read(it.value());
            if (!r) return std::unexpected(r.error());
            out.emplace(it.key(), std::move(*r));
        }
        return out;
    }
};

template <class T>
Result<T> read_json(const Json& v) {
    return FromJson<T>::read(v);
}

template <class T, class = void>
struct has_expecting : std::false_type {};
template <class T>
struct has_expecting<T, std::void_t<decltype(FromJson<T>::expecting)>> : std::true_type {};

// Describing what a reader reads. While a trace runs on this thread,
// read_field reads nothing: it reports the field's dotted key and what its
// type expects, descends into records ("struct ..." readers run on an empty
// object) and answers a default value. So the fields a record reader reads
// with read_field or read_fields are listed from the reader itself.
struct TracedField {
    std::string key;  // dotted below the traced value, empty for the value itself
    std::string_view expecting;
};
template <class T>
std::vector<TracedField> trace_fields();

namespace detail {
struct FieldTrace {
    std::vector<std::string_view> keys;
    std::vector<std::string_view> open;  // records being described, against recursion
    std::vector<TracedField> found;
};
FieldTrace*& active_trace();
std::string dotted(const std::vector<std::string_view>& keys);

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class T>
void trace_type(FieldTrace& trace);
}  // namespace detail

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A record's field: missing (or, for optional fields, null) is handled here.
template <class T>
Result<T> read_field(const Json& obj, std::string_view name) {
    if (auto* trace = detail::active_trace()) {
        trace->keys.push_back(name);
        detail::trace_type<T>(*trace);
        trace->keys.pop_back();
        if constexpr (std::is_default_constructible_v<T>)
            return T{};
        else
            return std::unexpected(std::string("traced"));
    }
    auto it = obj.find(name);
    if (it == obj.end()) {
        if constexpr (is_optional<T>::value)
            return T{};
        else
            return std::unexpected(missing_field(name));
    }
    return FromJson<T>::read(*it);
}

// For a reader that finds a field by hand instead of with read_field: true
// while a trace runs, once the field is reported; the reader then skips it.
template <class T>
bool traced_field(std::string_view name) {
    if (!detail::active_trace()) return false;
    (void)read_field<T>(Json::object(), name);
    return true;
}

// One field of a record and the member it is read into (see read_fields).
template <class T>
struct FieldInto {
    std::string_view name;
    T& out;
};
template <class T>
FieldInto<T> field_into(std::string_view name, T& out) {
    return {name, out};
}

// Reads a record's fields in order, each with read_field by its member's type;
// the first error ends the reading and is returned.
//   if (auto ok = read_fields(v, field_into("url", r.url), field_into("sha256", r.sha256)); !ok)
//       return std::unexpected(ok.error());
template <class... T>
std::expected<void, std::string> read_fields(const Json& obj, FieldInto<T>... fields) {
    std::expected<void, std::string> ok;
    auto one = [&](auto& field) {
        auto value = read_field<std::remove_cvref_t<decltype(field.out)>>(obj, field.name);
        if (!value) {
            ok = std::unexpected(std::move(value.error()));
            return false;
        }
        field.out = std::move(*value);
        return true;
    };
    (one(fields) && ...);
    return ok;
}

namespace detail {
template <class T>
void trace_type(FieldTrace& trace) {
    if constexpr (is_optional<T>::value || is_vector<T>::value) {
        trace_type<typename T::value_type>(trace);
    } else if constexpr (is_string_map<T>::value) {
        trace_type<typename T::mapped_type>(trace);
    } else {
        std::string_view expecting;
        if constexpr (has_expecting<T>::value) expecting = FromJson<T>::expecting;
        trace.found.push_back({dotted(trace.keys), expecting});
        if (!expecting.starts_with("struct ")) return;
        for (auto open : trace.open)
            if (open == expecting) return;
        trace.open.push_back(expecting);
        try {
            (void)FromJson<T>::read(Json::object());
        } catch (...) {
        }
        trace.open.pop_back();
    }
}
}  // namespace detail

template <class T>
std::vector<TracedField> trace_fields() {
    detail::FieldTrace trace;
    detail::FieldTrace* outer = std::exchange(detail::active_trace(), &trace);
    detail::trace_type<T>(trace);
    detail::active_trace() = outer;
    return std::move(trace.found);
}

// A text that must be one of a fixed set of names.
Result<std::string> read_variant(const Json& v, const std::vector<std::string_view>& allowed);

}  // namespace quorvy::common
