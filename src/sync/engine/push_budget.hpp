#pragma once
// The size estimate that bounds one push request: a fixed cost per op plus
// the byte length of its fields text. A batch stops before the op that would
// take it over the budget, but always holds at least one op.
#include <cstdint>
#include <optional>

namespace quorvy::sync::push_budget {

inline constexpr std::uint64_t kBudgetBytes = 3'000'000;
inline constexpr std::uint64_t kPerOpBytes = 300;

// 300 plus the fields length; a missing or negative length counts as 0.
std::uint64_t op_cost(std::optional<std::int64_t> fields_bytes);

class Budget {
public:
    // Whether the op fits; when it does, its cost is counted.
    bool take(std::optional<std::int64_t> fields_bytes);
    std::uint64_t estimate() const { return estimate_; }
    std::uint64_t taken() const { return taken_; }

private:
    std::uint64_t estimate_ = 0;
    std::uint64_t taken_ = 0;
};

}  // namespace quorvy::sync::push_budget
