/*
 * Keeps a running cost total that stops at the type's maximum instead of wrapping, so a huge
 * length cannot look small.
 */
#include "sync/engine/push_budget.hpp"

#include <limits>

namespace quorvy::sync::push_budget {

std::uint64_t op_cost(std::optional<std::int64_t> fields_bytes) {
    const std::int64_t len = fields_bytes.value_or(0);
    return kPerOpBytes + static_cast<std::uint64_t>(len < 0 ? 0 : len);
}

bool Budget::take(std::optional<std::int64_t> fields_bytes) {
    const std::uint64_t cost = op_cost(fields_bytes);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t next = estimate_ > kMax - cost ? kMax : estimate_ + cost;
    // At 2,999,800 an op costing 300 is refused and left uncounted; a total of exactly 3,000,000
    // still fits.
    if (taken_ > 0 && next > kBudgetBytes) return false;
    estimate_ = next;
    ++taken_;
    return true;
}

}  // namespace quorvy::sync::push_budget
