// The order-keeping JSON reader and the two writers: whatever the reader
// accepts, the writers write, and the compact form reads back to itself. Both
// parsers hold to a budget taken from the input's first byte: a value that
// costs no more than the budget reads the same within it, a dearer one is
// refused with the budget's text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_canonical.hpp"
#include "common/json_read.hpp"

namespace c = quorvy::common;
namespace json = quorvy::common::json;

namespace {

bool within(const c::JsonCost& cost, const c::JsonBudget& budget) {
    return cost.values <= budget.values && cost.text_bytes <= budget.text_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool refuse : {true, false}) {
        auto value = json::read(text, {.refuse_duplicates = refuse, .budget = {.depth = 64}});
        if (!value) continue;
        auto compact = json::write_compact(*value);
        auto canonical = json::write_canonical(*value);
        if (!compact || !canonical) std::abort();
        auto again = json::read(*compact, {.refuse_duplicates = refuse, .budget = {.depth = 64}});
        if (!again) std::abort();
        auto compact2 = json::write_compact(*again);
        if (!compact2 || *compact2 != *compact) std::abort();
        auto canonical2 = json::write_canonical(*again);
        if (!canonical2 || *canonical2 != *canonical) std::abort();
    }
    if (size == 0) return 0;
    const c::JsonBudget budget{.values = data[0] % 32u, .text_bytes = data[0] / 8u};
    const auto check = [&](const auto& whole, const auto& budgeted) {
        if (!whole) return;
        if (within(c::json_cost(*whole), budget)) {
            if (!budgeted || *budgeted != *whole) std::abort();
        } else if (budgeted || !c::json_over_budget(budgeted.error())) {
            std::abort();
        }
    };
    // Repeated members are refused: a member replaced by a later one was counted but is not kept.
    text.remove_prefix(1);
    check(json::read(text), json::read(text, {.budget = budget}));
    check(c::parse_json(text, c::RepeatedKeys::refuse), c::parse_json(text, budget, c::RepeatedKeys::refuse));
    return 0;
}
