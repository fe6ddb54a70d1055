// A palette entry's stored meta on any bytes: whenever the plain reader takes
// the text as a flat object of strings, the JSON reader reads the same
// object, with the same members and values in the same order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_read.hpp"
#include "palette_index/search.hpp"

namespace search = quorvy::palette_index::search;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto flat = search::flat_string_members(text);
    if (!flat) return 0;
    const auto parsed = quorvy::common::parse_json(text);
    if (!parsed || !parsed->is_object() || parsed->size() != flat->size()) std::abort();
    std::size_t i = 0;
    for (const auto& [key, value] : parsed->items()) {
        if (key != (*flat)[i].first || !value.is_string() || value.get<std::string>() != (*flat)[i].second)
            std::abort();
        ++i;
    }
    return 0;
}
