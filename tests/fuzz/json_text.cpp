// The order-keeping JSON reader and the two writers: whatever the reader
// accepts, the writers write, and the compact form reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_canonical.hpp"

namespace json = quorvy::common::json;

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
    return 0;
}
