// The vault snapshot file as a restore reads it back: a meta row and its item
// rows. What parses must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_canonical.hpp"
#include "vault/snapshot.hpp"

namespace json = quorvy::common::json;
namespace vault = quorvy::vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::read(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    auto snapshot = vault::snapshot_from_json(*value);
    if (!snapshot) return 0;
    auto bytes = vault::snapshot_bytes(*snapshot);
    if (!bytes) std::abort();
    auto again = json::read(*bytes);
    if (!again) std::abort();
    auto reread = vault::snapshot_from_json(*again);
    if (!reread || reread->meta != snapshot->meta || reread->items != snapshot->items) std::abort();
    return 0;
}
