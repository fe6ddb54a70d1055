/*
 * Walks two JSON trees in step and stops at the first difference. Numbers are settled first by
 * their written text, then types must match before containers are compared recursively.
 */
#include "common/json_compare.hpp"

#include "common/json_canonical.hpp"

namespace quorvy::common::json {

bool deep_equal(const Json& a, const Json& b) {
    // This comes before the type check because equal numbers can be stored under different types,
    // such as 5 as signed and as unsigned.
    if (is_number(a) || is_number(b)) {
        if (!is_number(a) || !is_number(b)) return false;
        return number_lexeme(a) == number_lexeme(b);
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                // Lookup by name ignores member order; with equal sizes and unique names, no extra
                // member in b goes unnoticed.
                auto other = b.find(it.key());
                if (other == b.end() || !deep_equal(it.value(), *other)) return false;
            }
            return true;
        }
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!deep_equal(a[i], b[i])) return false;
            return true;
        }
        default:
            return a == b;
    }
}

}  // namespace quorvy::common::json
