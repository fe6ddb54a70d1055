#pragma once
// What a parsed JSON value may cost: every value (containers included), the
// bytes of its texts and member names, and its nesting. A parse counts as it
// builds and refuses the moment the count passes, so a peer's answer never
// grows past what its reader means to keep, however small its values are.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quorvy::common {

inline constexpr std::size_t kMaxJsonDepth = 256;

struct JsonBudget {
    std::size_t values = std::numeric_limits<std::size_t>::max();
    std::size_t text_bytes = std::numeric_limits<std::size_t>::max();
    std::size_t depth = kMaxJsonDepth;
};

// What a value holds, as a parse counts it.
struct JsonCost {
    std::size_t values = 0;
    std::size_t text_bytes = 0;
};
JsonCost json_cost(const json::Json& value);

// The running count of one parse (or of what a reader keeps over several)
// against a budget. Each call answers false once the budget is passed;
// error() then names what passed it.
class JsonSpend {
public:
    explicit JsonSpend(const JsonBudget& budget) : budget_(budget) {}
    bool value() { return add({1, 0}); }
    bool text(std::size_t bytes) { return add({0, bytes}); }
    bool add(const JsonCost& cost);
    const JsonCost& spent() const { return spent_; }
    std::string error() const;

private:
    JsonBudget budget_;
    JsonCost spent_;
};

std::string json_depth_error(std::size_t depth);
// Whether a parse's error is JsonSpend's: the text was JSON as far as it was
// read, but held more than the budget allows.
bool json_over_budget(std::string_view error);

}  // namespace quorvy::common
