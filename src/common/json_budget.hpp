#pragma once
// What a parsed JSON value may cost: every value (containers included), the
// bytes of its texts and member names, and its nesting. A parse counts as it
// builds and refuses the moment the count passes, so a peer's answer never
// grows past what its reader means to keep, however small its values are.
// Header only and free of other headers of the program but the JSON value,
// so the bridge program parses by the same rule as every other reader.
#include <cstddef>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvy::common {

inline constexpr std::size_t kMaxJsonDepth = 256;

struct JsonBudget {
    std::size_t values = std::numeric_limits<std::size_t>::max();
    std::size_t text_bytes = std::numeric_limits<std::size_t>::max();
    std::size_t depth = kMaxJsonDepth;
};

// What one MCP message may hold once parsed, at either end (the MCP client,
// the bridge program): far more than any answer needs (a tool's result
// included), far less than the 64 MiB a message may be would build as tiny values.
inline constexpr JsonBudget kMcpMessageBudget{.values = std::size_t{1} << 19, .text_bytes = std::size_t{64} << 20};

// What a value holds, as a parse counts it.
struct JsonCost {
    std::size_t values = 0;
    std::size_t text_bytes = 0;
};

inline JsonCost json_cost(const json::Json& value) {
    // Depth-first without recursion: a value built elsewhere may be deep.
    JsonCost cost;
    std::vector<const json::Json*> open{&value};
    while (!open.empty()) {
        const json::Json* v = open.back();
        open.pop_back();
        ++cost.values;
        if (v->is_string()) {
            cost.text_bytes += v->get_ref<const std::string&>().size();
        } else if (v->is_object()) {
            for (const auto& [key, member] : v->get_ref<const json::Json::object_t&>()) {
                cost.text_bytes += key.size();
                open.push_back(&member);
            }
        } else if (v->is_array()) {
            for (const auto& element : v->get_ref<const json::Json::array_t&>()) open.push_back(&element);
        }
    }
    return cost;
}

namespace budget_detail {
inline constexpr std::string_view kHoldsMore = "JSON holds more than ";
}  // namespace budget_detail

// The running count of one parse (or of what a reader keeps over several)
// against a budget. Each call answers false once the budget is passed;
// error() then names what passed it.
class JsonSpend {
public:
    explicit JsonSpend(const JsonBudget& budget) : budget_(budget) {}
    bool value() { return add({1, 0}); }
    bool text(std::size_t bytes) { return add({0, bytes}); }
    bool add(const JsonCost& cost) {
        // Saturating, so that a huge count cannot wrap below the budget.
        const auto sum = [](std::size_t a, std::size_t b) {
            return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
        };
        spent_.values = sum(spent_.values, cost.values);
        spent_.text_bytes = sum(spent_.text_bytes, cost.text_bytes);
        return spent_.values <= budget_.values && spent_.text_bytes <= budget_.text_bytes;
    }
    const JsonCost& spent() const { return spent_; }
    std::string error() const {
        using budget_detail::kHoldsMore;
        if (spent_.values > budget_.values) return std::string(kHoldsMore) + std::to_string(budget_.values) + " values";
        if (spent_.text_bytes > budget_.text_bytes)
            return std::string(kHoldsMore) + std::to_string(budget_.text_bytes) + " bytes of text";
        return {};
    }

private:
    JsonBudget budget_;
    JsonCost spent_;
};

inline std::string json_depth_error(std::size_t depth) {
    return "JSON nested deeper than " + std::to_string(depth) + " levels";
}
// Whether a parse's error is JsonSpend's: the text was JSON as far as it was
// read, but held more than the budget allows.
inline bool json_over_budget(std::string_view error) { return error.starts_with(budget_detail::kHoldsMore); }

// Outside JSON (the page, a socket, a server, a file read back) is parsed only
// through this: nesting past the budget's depth is refused before any value is
// built, since copying, comparing and writing a value recurse once per level,
// and values and text past the budget are refused as they are built. A reader
// of a peer passes a budget that fits what it keeps.
// Command arguments refuse an object that names one member twice ("repeated
// key `x`"); other peers' documents keep the last of them.
enum class RepeatedKeys { keep_last, refuse };

inline std::expected<json::Json, std::string> parse_json(std::string_view text, const JsonBudget& budget,
                                                         RepeatedKeys repeated = RepeatedKeys::keep_last) {
    using Json = json::Json;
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

inline std::expected<json::Json, std::string> parse_json(std::string_view text,
                                                         RepeatedKeys repeated = RepeatedKeys::keep_last) {
    return parse_json(text, JsonBudget{}, repeated);
}

}  // namespace quorvy::common
