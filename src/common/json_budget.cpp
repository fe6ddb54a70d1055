/*
 * Measures JSON values and adds up their cost against a budget of values and text bytes. json_cost
 * walks a finished value, and its result can go to JsonSpend::add, which keeps a running total.
 * Once add has answered false, error turns that total into a message, which json_over_budget
 * recognises by its opening words.
 */
#include "common/json_budget.hpp"

#include <vector>

namespace quorvy::common {

JsonCost json_cost(const json::Json& value) {
    // Depth-first without recursion: a value built elsewhere may be deep.
    JsonCost cost;
    std::vector<const json::Json*> open{&value};
    while (!open.empty()) {
        const json::Json* v = open.back();
        open.pop_back();
        // Containers count as well: {"a":[1,"xy"]} comes to 4 values and 3 bytes of text, 1 for
        // the name and 2 for the string.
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

bool JsonSpend::add(const JsonCost& cost) {
    // Saturating, so that a huge count cannot wrap below the budget.
    const auto sum = [](std::size_t a, std::size_t b) {
        return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
    };
    // The sums are stored even when they pass the budget, so later calls keep answering false and
    // error() can tell which limit was passed.
    spent_.values = sum(spent_.values, cost.values);
    spent_.text_bytes = sum(spent_.text_bytes, cost.text_bytes);
    return spent_.values <= budget_.values && spent_.text_bytes <= budget_.text_bytes;
}

namespace {
constexpr std::string_view kHoldsMore = "JSON holds more than ";
}  // namespace

std::string JsonSpend::error() const {
    if (spent_.values > budget_.values) return std::string(kHoldsMore) + std::to_string(budget_.values) + " values";
    if (spent_.text_bytes > budget_.text_bytes)
        return std::string(kHoldsMore) + std::to_string(budget_.text_bytes) + " bytes of text";
    return {};
}

bool json_over_budget(std::string_view error) { return error.starts_with(kHoldsMore); }

std::string json_depth_error(std::size_t depth) {
    return "JSON nested deeper than " + std::to_string(depth) + " levels";
}

}  // namespace quorvy::common
