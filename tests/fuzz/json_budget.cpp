// The budgeted JSON parse against nlohmann's plain parse, under a budget
// taken from the input's first two bytes: whatever the budgeted parse reads
// the plain one reads the same, within the budget's values, text and depth;
// an unbounded budget reads whatever the plain parse reads within the depth
// (and without a number past kMaxJsonNumber). The screen refuses nothing else
// the plain parse reads, and no error holds a long token.
// The bridge's answer scan names the id the built value holds.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/text.hpp"
#include "common/json_budget.hpp"

namespace c = quorvy::common;
using Json = c::json::Json;

namespace {

std::size_t depth_of(const Json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Json*, std::size_t>> open{{&value, 1}};
    while (!open.empty()) {
        auto [v, depth] = open.back();
        open.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const auto& element : *v) open.emplace_back(&element, depth + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
    const c::JsonBudget budget{.values = data[0] == 255 ? kAny : data[0] * 4u,
                               .text_bytes = data[0] == 255 ? kAny : data[0] * 8u,
                               .depth = 1u + data[1] % 64u};
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    const Json plain = Json::parse(text, nullptr, false);
    const auto screened = c::json_screen(text);
    if (screened && !plain.is_discarded() && screened->find("a number longer") == std::string::npos) std::abort();
    for (auto repeated : {c::RepeatedKeys::keep_last, c::RepeatedKeys::refuse}) {
        auto budgeted = c::parse_json(text, budget, repeated);
        if (budgeted) {
            if (plain.is_discarded() || *budgeted != plain) std::abort();
            const auto cost = c::json_cost(*budgeted);
            if (cost.values > budget.values || cost.text_bytes > budget.text_bytes) std::abort();
            if (depth_of(*budgeted) > budget.depth) std::abort();
        } else if (budgeted.error().size() > 4096) {
            std::abort();
        } else if (!plain.is_discarded() && data[0] == 255 && repeated == c::RepeatedKeys::keep_last &&
                   depth_of(plain) <= budget.depth && !screened) {
            std::abort();
        }
    }
    // Read as sent: only a value the plain parse reads the same, and one whose
    // own writing reads back as sent again.
    if (auto as_sent = c::parse_json_as_sent(text, budget); as_sent && *as_sent) {
        if (plain.is_discarded() || **as_sent != plain) std::abort();
        auto again = c::parse_json_as_sent((*as_sent)->dump(), c::JsonBudget{});
        if (!again || !*again || **again != **as_sent) std::abort();
    } else if (!as_sent && as_sent.error().size() > 4096) {
        std::abort();
    }
    // The answer scan agrees with the built value wherever one was built.
    if (!plain.is_discarded() && depth_of(plain) <= c::kMaxJsonDepth) {
        const auto id = quorvy_mcp_bridge::text::answer_id(text);
        const bool answer = plain.is_object() && plain.contains("id") && !plain.contains("method");
        if (answer != id.has_value()) std::abort();
        if (id && !quorvy_mcp_bridge::same_json(*id, plain["id"])) std::abort();
    }
    return 0;
}
