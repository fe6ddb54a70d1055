// The vault's readers of its own files and of what the page sends: the
// snapshot file (read back after a crash or from a backup), the meta row's
// settings text, and the settings patch. A snapshot that reads must write and
// read back to the same rows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_read.hpp"
#include "vault/rows.hpp"
#include "vault/settings.hpp"
#include "vault/snapshot.hpp"

namespace vault = quorvy::vault;
namespace common = quorvy::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    vault::VaultMetaRow row;
    row.settings_extra = std::string(text);
    auto settings = vault::settings_of(row);
    (void)vault::settings_out(settings);

    auto value = common::parse_json(text);
    if (!value) return 0;
    if (auto snapshot = vault::snapshot_from_json(*value)) {
        auto again = vault::snapshot_from_json(vault::to_json(*snapshot));
        if (!again || again->meta != snapshot->meta || again->items != snapshot->items) std::abort();
        (void)vault::snapshot_bytes(*snapshot);
    }
    if (auto patch = vault::parse_patch(*value)) {
        auto next = vault::patched(settings, *patch);
        (void)vault::loosens(settings, next);
        vault::apply_settings_to_meta(next, row);
        (void)vault::syncable_settings(next);
    }
    return 0;
}
