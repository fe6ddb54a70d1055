#pragma once
// The per-vault settings kept in the vault_meta row (columns and the
// settings_extra JSON), their answer form, the patch the page sends and the
// rule that keeps a locked vault from loosening its auto-lock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "vault/rows.hpp"

namespace quorvy::vault {

inline constexpr std::string_view kLooseningRefused = "vault_locked: unlock the Vault to loosen auto-lock";

struct VaultSettings {
    std::string sync_default = "on";
    bool passkeys_enabled = true;
    std::string passkey_approval = "app";
    std::uint32_t lock_timeout_minutes = 60;
    bool lock_timeout_chosen = false;
    bool lock_on_suspend = true;
    bool lock_on_screen_lock = true;
    bool bridge_enabled = false;
    std::optional<std::string> bridge_token_hash;

    bool operator==(const VaultSettings&) const = default;
};

// The defaults; the lock timeout follows the screen-lock flag.
VaultSettings default_settings();
VaultSettings settings_of(const VaultMetaRow& row);
void apply_settings_to_meta(const VaultSettings& settings, VaultMetaRow& row);
// {syncDefault, passkeysEnabled, passkeyApproval}: what other devices get.
common::json::Json syncable_settings(const VaultSettings& settings);
// When the synced settings last changed, in epoch milliseconds: the member
// "syncedSettingsAt" of settings_extra, else the row's updated_at (rows
// written before the stamp existed). Device-only writes leave it alone, so
// they never make older synced settings look newer than a remote change.
std::int64_t synced_settings_stamp(const VaultMetaRow& row);
void set_synced_settings_stamp(VaultMetaRow& row, std::int64_t stamp_ms);

// The answer of both settings commands.
common::json::Json settings_out(const VaultSettings& settings);

// The page's patch: every member optional.
struct VaultSettingsPatch {
    std::optional<std::string> sync_default;
    std::optional<bool> passkeys_enabled;
    std::optional<std::string> passkey_approval;
    std::optional<std::uint32_t> lock_timeout_minutes;
    std::optional<bool> lock_on_suspend;
    std::optional<bool> lock_on_screen_lock;
};

// The first refusal of the patch check, in the members' order.
std::expected<VaultSettingsPatch, std::string> parse_patch(const common::json::Json& patch);
// current with the patch applied; a timeout given marks it chosen.
VaultSettings patched(VaultSettings current, const VaultSettingsPatch& patch);
// Whether next allows more than current: a longer timeout (0 = never), or a
// lock-on switch turned off.
bool loosens(const VaultSettings& current, const VaultSettings& next);

}  // namespace quorvy::vault
