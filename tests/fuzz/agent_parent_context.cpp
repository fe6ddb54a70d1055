// The parent chat context a page hands over: the turns reader over any JSON
// text, then the excerpt and the clip with a budget from the first byte. Both
// keep well-formed text well-formed (no character split), the clip keeps its
// budget once that leaves room for the notice, and an excerpt without the
// left-out note fits its budget unless it is one opening line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_code/orchestrate/orchestrate_context.hpp"
#include "agent_code/files/unicode.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace ctx = quorvy::agent_code::orchestrate_context;
using quorvy::agent_code::unicode::char_count;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t budget = static_cast<std::size_t>(data[0]) * 8;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string valid = quorvy::common::utf8_lossy(text);
    const std::string clipped = ctx::clip(valid, budget);
    if (!quorvy::common::is_valid_utf8(clipped)) std::abort();
    const std::size_t n = char_count(valid);
    if (n <= budget && clipped != valid) std::abort();
    if (n > budget && budget >= 120 && char_count(clipped) > budget) std::abort();

    auto json = quorvy::common::parse_json(text);
    if (!json) return 0;
    auto turns = quorvy::common::read_json<std::vector<ctx::Turn>>(*json);
    if (!turns) return 0;
    for (auto& t : *turns) t.text = quorvy::common::utf8_lossy(t.text);
    const std::string excerpt = ctx::slice(*turns, budget);
    if (!quorvy::common::is_valid_utf8(excerpt)) std::abort();
    std::size_t shown = 0;
    for (const auto& t : *turns) shown += quorvy::agent_code::unicode::trim(t.text).empty() ? 0 : 1;
    if (shown == 0 && !excerpt.empty()) std::abort();
    const bool noted = excerpt.find(" earlier messages left out; ask the parent") != std::string::npos;
    if (!noted && shown > 1 && char_count(excerpt) > budget) std::abort();
    ctx::trim_turns(*turns);
    return 0;
}
