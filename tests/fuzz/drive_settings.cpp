// The drive settings reader over arbitrary bytes: it answers a record or an
// error, and every record it gives survives the writer and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "team_drive/host/settings.hpp"

namespace settings = quorvy::team_drive::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = settings::parse(text);
    if (!parsed) return 0;
    auto written = settings::to_text(*parsed);
    if (!written) std::abort();
    auto again = settings::parse(*written);
    if (!again || !(*again == *parsed)) std::abort();
    for (const auto& [id, team] : parsed->teams)
        if (settings::folder_of(team, id).empty()) std::abort();
    return 0;
}
