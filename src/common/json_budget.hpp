#pragma once
// What a parsed JSON value may cost: every value (containers included), the
// bytes of its texts and member names, and its nesting. A parse counts as it
// builds and refuses the moment the count passes, so a peer's answer never
// grows past what its reader means to keep, however small its values are.
// Header only and free of other headers of the program but the JSON value,
// so the bridge program parses by the same rule as every other reader.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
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

// The longest number a peer's JSON may hold: far past any real one, and
// short enough that the parser's error never copies a long one.
inline constexpr std::size_t kMaxJsonNumber = 1024;
// What an error text shows of a peer's token: its start and its length.
inline constexpr std::size_t kShownToken = 32;

namespace budget_detail {

inline std::string screen_error(std::size_t at, std::string_view what) {
    return "JSON parse error at byte " + std::to_string(at) + ": " + std::string(what);
}

inline int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point of the four hex digits at p, or -1.
inline long hex4(const unsigned char* p) {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The length of the UTF-8 sequence at p (n bytes left), 0 when it is none.
inline std::size_t utf8_length(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    auto tail = [&](std::size_t i, unsigned char lo, unsigned char hi) { return i < n && p[i] >= lo && p[i] <= hi; };
    if (c >= 0xC2 && c <= 0xDF) return tail(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return tail(1, lo, hi) && tail(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return tail(1, lo, hi) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

}  // namespace budget_detail

// Why text cannot be JSON, found in one pass without building anything, for
// the faults whose token the parser would copy whole into its error (several
// times over): a string that is not UTF-8, never ends, holds a raw control
// character or a bad escape, and a number longer than kMaxJsonNumber. Nothing
// for text the parser may read (which ends at a NUL byte outside a string).
inline std::optional<std::string> json_screen(std::string_view text) {
    using namespace budget_detail;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t number = 0;  // number characters in a row
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == 0) break;  // the parser ends its input there
        if (c != '"') {
            const bool in_number = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
            number = in_number ? number + 1 : 0;
            if (number > kMaxJsonNumber)
                return screen_error(i - number + 1, "a number longer than " + std::to_string(kMaxJsonNumber) + " characters");
            ++i;
            continue;
        }
        number = 0;
        const std::size_t start = i++;
        for (;;) {
            while (i < n && p[i] >= 0x20 && p[i] < 0x80 && p[i] != '"' && p[i] != '\\') ++i;
            if (i >= n) return screen_error(start, "a string that never ends");
            const unsigned char d = p[i];
            if (d == '"') {
                ++i;
                break;
            }
            if (d < 0x20) return screen_error(i, "a control character in a string");
            if (d >= 0x80) {
                const std::size_t length = utf8_length(p + i, n - i);
                if (length == 0) return screen_error(i, "a string that is not UTF-8");
                i += length;
                continue;
            }
            // An escape.
            if (i + 1 >= n) return screen_error(start, "a string that never ends");
            const unsigned char e = p[i + 1];
            if (e != 'u') {
                if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                    return screen_error(i, "a bad escape in a string");
                i += 2;
                continue;
            }
            const long unit = i + 6 <= n ? hex4(p + i + 2) : -1;
            if (unit < 0) return screen_error(i, "a bad escape in a string");
            if (unit >= 0xDC00 && unit <= 0xDFFF) return screen_error(i, "a lone surrogate in a string");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const long low = i + 12 <= n && p[i + 6] == '\\' && p[i + 7] == 'u' ? hex4(p + i + 8) : -1;
                if (low < 0xDC00 || low > 0xDFFF) return screen_error(i, "a lone surrogate in a string");
                i += 12;
            } else {
                i += 6;
            }
        }
    }
    return std::nullopt;
}

// The parser's error with the peer's token cut to its start and its length,
// and the whole text to a few KiB: a peer's text never reaches an error whole.
inline std::string json_error_text(std::string what, std::string_view token = {}) {
    constexpr std::size_t kMaxError = 1024;
    auto cut_at = [](std::string_view text, std::size_t at) {
        // Back to the start of a character.
        while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
        return at;
    };
    if (token.size() > kShownToken) {
        if (const auto at = what.find(token); at != std::string::npos) {
            const std::string shown = std::string(token.substr(0, cut_at(token, kShownToken))) + "... (" +
                                      std::to_string(token.size()) + " bytes)";
            what.replace(at, token.size(), shown);
        }
    }
    if (what.size() > kMaxError) {
        what.resize(cut_at(what, kMaxError));
        what += "...";
    }
    return what;
}

// Outside JSON (the page, a socket, a server, a file read back) is parsed only
// through this: nesting past the budget's depth is refused before any value is
// built, since copying, comparing and writing a value recurse once per level,
// and values and text past the budget are refused as they are built. A reader
// of a peer passes a budget that fits what it keeps.
// Command arguments refuse an object that names one member twice ("repeated
// key `x`"); other peers' documents keep the last of them.
enum class RepeatedKeys { keep_last, refuse };

// The largest integer a page's numbers hold exactly.
inline constexpr std::uint64_t kMaxExactJsonInteger = (std::uint64_t{1} << 53) - 1;

namespace budget_detail {

// Builds the value from the parser's events in one pass, counting each value,
// text and level as it arrives; answers false (the parse stops) the moment
// the budget is passed. Values land where nlohmann's own builder puts them,
// so a value reads the same as from a plain parse: members in their order,
// a repeated member replaced in place, 1 and 1.0 apart.
class BudgetedBuilder {
public:
    using Json = json::Json;

    // `as_sent`: the parse stops at the first value that would not print back
    // as it was sent (see parse_json_as_sent).
    BudgetedBuilder(const JsonBudget& budget, RepeatedKeys repeated, bool as_sent = false)
        : budget_(budget), values_left_(budget.values), text_left_(budget.text_bytes),
          refuse_repeats_(repeated == RepeatedKeys::refuse), as_sent_(as_sent) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(Json::number_integer_t v) {
        if (as_sent_ && (v > static_cast<std::int64_t>(kMaxExactJsonInteger) || v < -static_cast<std::int64_t>(kMaxExactJsonInteger)))
            return differs();
        return scalar(v);
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        if (as_sent_ && v > kMaxExactJsonInteger) return differs();
        return scalar(v);
    }
    bool number_float(Json::number_float_t v, const Json::string_t& sent) {
        if (as_sent_ && !prints_as(v, sent)) return differs();
        return scalar(v);
    }
    bool string(Json::string_t& v) {
        if (!value() || !text(v.size())) return false;
        // The parser's own buffer, cleared before its next token.
        put(std::move(v));
        return true;
    }
    bool binary(Json::binary_t&) { return refuse("JSON holds binary data"); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(Json::string_t& name) {
        if (!text(name.size())) return false;
        auto& members = *open_.back().object;
        const std::size_t before = members.size();
        member_ = &members[name];
        if (members.size() == before) {
            if (as_sent_) return differs();
            if (refuse_repeats_ && !repeated_) repeated_ = name;
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }
    template <class Exception>
    bool parse_error(std::size_t, const std::string& token, const Exception& e) {
        if (as_sent_ && e.id == 406) return differs();  // a number past a double's range, such as 1e400
        return refuse(json_error_text(e.what(), token));
    }

    // Whether the parse stopped at a value the document would not show as sent.
    bool differed() const { return differed_; }

    // The value read, or why none was.
    std::expected<Json, std::string> take(bool parsed) {
        if (!error_.empty()) return std::unexpected(std::move(error_));
        if (!parsed) return std::unexpected(std::string("JSON parse stopped"));
        if (repeated_) return std::unexpected("repeated key `" + *repeated_ + "`");
        return std::move(root_);
    }

private:
    // An open container: its elements or its members.
    struct Open {
        Json::array_t* array;
        Json::object_t* object;
    };

    // The counts run down from the budget: one compare per value.
    bool value() {
        if (values_left_ == 0) return refuse(std::string(kHoldsMore) + std::to_string(budget_.values) + " values");
        --values_left_;
        return true;
    }
    bool text(std::size_t bytes) {
        if (bytes > text_left_)
            return refuse(std::string(kHoldsMore) + std::to_string(budget_.text_bytes) + " bytes of text");
        text_left_ -= bytes;
        return true;
    }
    template <class V>
    Json* put(V&& v) {
        if (open_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        if (auto* elements = open_.back().array) {
            elements->emplace_back(std::forward<V>(v));
            return &elements->back();
        }
        *member_ = Json(std::forward<V>(v));
        return member_;
    }
    template <class V>
    bool scalar(V&& v) {
        if (!value()) return false;
        put(std::forward<V>(v));
        return true;
    }
    bool open(Json::value_t kind) {
        if (open_.size() >= budget_.depth) return refuse(json_depth_error(budget_.depth));
        if (!value()) return false;
        Json* made = put(kind);
        if (kind == Json::value_t::array) open_.push_back({&made->get_ref<Json::array_t&>(), nullptr});
        else open_.push_back({nullptr, &made->get_ref<Json::object_t&>()});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
    bool refuse(std::string why) {
        error_ = std::move(why);
        return false;
    }
    bool differs() {
        differed_ = true;
        return false;
    }
    // Whether the number prints back as the very text it was read from.
    static bool prints_as(double v, std::string_view sent) {
        char printed[64];
        const char* end = nlohmann::detail::to_chars(printed, printed + sizeof printed, v);
        return std::isfinite(v) && std::string_view(printed, static_cast<std::size_t>(end - printed)) == sent;
    }

    JsonBudget budget_;
    std::size_t values_left_;
    std::size_t text_left_;
    bool refuse_repeats_;
    bool as_sent_;
    bool differed_ = false;
    Json root_;
    std::vector<Open> open_;
    Json* member_ = nullptr;
    std::optional<std::string> repeated_;
    std::string error_;
};

}  // namespace budget_detail

inline std::expected<json::Json, std::string> parse_json(std::string_view text, const JsonBudget& budget,
                                                         RepeatedKeys repeated = RepeatedKeys::keep_last) {
    if (auto bad = json_screen(text)) return std::unexpected(std::move(*bad));
    budget_detail::BudgetedBuilder builder(budget, repeated);
    try {
        const bool parsed = json::Json::sax_parse(text, &builder);
        return builder.take(parsed);
    } catch (const std::exception& e) {
        return std::unexpected(json_error_text(e.what()));
    }
}

inline std::expected<json::Json, std::string> parse_json(std::string_view text,
                                                         RepeatedKeys repeated = RepeatedKeys::keep_last) {
    return parse_json(text, JsonBudget{}, repeated);
}

// A stored document read so that it shows exactly as the peer holds it: the
// value, or none when the value would not print back as sent (a number a
// double or the page's numbers do not hold digit for digit, such as a 21-digit
// integer, 1e400 or 1.50, or a member named twice); the caller then carries
// the document as its text. The parse stops at the first such value.
inline std::expected<std::optional<json::Json>, std::string> parse_json_as_sent(std::string_view text,
                                                                                const JsonBudget& budget) {
    if (auto bad = json_screen(text)) return std::unexpected(std::move(*bad));
    budget_detail::BudgetedBuilder builder(budget, RepeatedKeys::keep_last, true);
    try {
        const bool parsed = json::Json::sax_parse(text, &builder);
        if (builder.differed()) return std::optional<json::Json>();
        auto value = builder.take(parsed);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::optional<json::Json>(std::move(*value));
    } catch (const std::exception& e) {
        return std::unexpected(json_error_text(e.what()));
    }
}

}  // namespace quorvy::common
