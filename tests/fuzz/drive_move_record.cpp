// The drive's move record over arbitrary text: a record that parses is two
// absolute paths, a flag and perhaps the new folder's id, and its own text
// parses back to it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "team_drive/host/place.hpp"

namespace place = quorvy::team_drive::place;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = place::parse_move_record(text);
    if (!m) return 0;
    if (!m->from.is_absolute() || !m->to.is_absolute()) std::abort();
    auto again = place::parse_move_record(place::move_record_text(*m));
    if (!again || again->from != m->from || again->to != m->to || again->copied != m->copied || again->to_id != m->to_id) std::abort();
    return 0;
}
