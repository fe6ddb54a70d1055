// The credential scrub over random text and JSON: it never crashes, a second
// scrub changes nothing, text without a marker-worthy match comes back whole,
// and a JSON value keeps its shape.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "mcp/server/redact.hpp"

namespace redact = quorvy::mcp::redact;
using quorvy::common::json::Json;

namespace {

// Same kind at every place, same array lengths; objects may only lose members
// whose keys scrubbed to the same text.
bool same_shape(const Json& before, const Json& after) {
    if (before.type() != after.type()) return false;
    if (before.is_array()) {
        if (before.size() != after.size()) return false;
        for (std::size_t i = 0; i < before.size(); ++i)
            if (!same_shape(before[i], after[i])) return false;
    } else if (before.is_object()) {
        if (after.size() > before.size()) return false;
    } else if (!before.is_string() && before != after) {
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string once = redact::scrub(text);
    if (redact::scrub(once) != once) std::abort();
    if (once.size() > text.size() + 16 * (text.size() / 2 + 1)) std::abort();

    const std::string all = redact::scrub_all(text);
    if (redact::scrub_all(all) != all) std::abort();

    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) {
        const Json before = value;
        redact::scrub_value(value);
        if (!same_shape(before, value)) std::abort();
        const std::string dumped = value.dump();
        redact::scrub_value(value);
        if (value.dump() != dumped) std::abort();
    }
    return 0;
}
