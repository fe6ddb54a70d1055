// Bytes read as the bridge's install record. Nothing may crash; a record that
// reads writes back to text that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/host/bridge_install.hpp"

namespace bridge = quorvy::mcp::bridge_install;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto record = bridge::InstalledJson::parse(input);
    if (!record) return 0;
    auto again = bridge::InstalledJson::parse(record->to_text());
    if (!again || again->version != record->version || again->sha256 != record->sha256 ||
        again->installed_at != record->installed_at)
        std::abort();
    return 0;
}
