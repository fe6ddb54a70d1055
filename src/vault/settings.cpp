/*
 * Converts the vault's settings between the stored row, the VaultSettings struct and the JSON
 * shown to the user or shared by sync. Some settings have their own columns, while the lock rules
 * and the sync stamp share the JSON text settings_extra, so its writers change their own members
 * and keep the rest. A change passes through parse_patch, which checks it, and patched, which lays
 * it over the current settings; loosens compares the two states and apply_settings_to_meta puts
 * the result in the row. Loading and saving the row is left to the callers.
 */
#include "vault/settings.hpp"

#include "common/json_canonical.hpp"
#include "vault/platform_lock.hpp"

namespace quorvy::vault {

using common::json::Json;

namespace {

// One day. Stored and patched values share this limit: 1440 passes, 1441 does not.
constexpr std::uint32_t kMaxMinutes = 1440;
constexpr std::string_view kSyncedStampMember = "syncedSettingsAt";

// Where the platform reports screen locks, that signal can lock the vault and the default is 0, no
// timeout; elsewhere it is 60 minutes.
std::uint32_t platform_default_minutes() { return platform_lock::status().screen_lock ? 0 : 60; }

// Missing or wrongly typed members read as true, the stricter side; just an explicit false
// switches a lock rule off.
bool bool_or_true(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() || !it->is_boolean() || it->get<bool>();
}

// 0 = never, so it outlasts every number of minutes.
std::uint64_t limit_of(std::uint32_t minutes) { return minutes == 0 ? UINT64_MAX : minutes; }

}  // namespace

VaultSettings default_settings() {
    VaultSettings s;
    s.lock_timeout_minutes = platform_default_minutes();
    return s;
}

// Reads damaged timeout data as a chosen 60 minutes and not as the platform default, which may be
// 0 and would leave the vault without a timeout.
VaultSettings settings_of(const VaultMetaRow& row) {
    VaultSettings s;
    s.sync_default = row.sync_default;
    s.passkeys_enabled = row.passkeys_enabled;
    s.passkey_approval = row.passkey_approval;
    s.bridge_enabled = row.bridge_enabled;
    s.bridge_token_hash = row.bridge_token_hash;

    // The reader allows surrounding white space; only a blank text needs a stand-in.
    const bool blank = row.settings_extra.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
    auto extra = common::json::read(blank ? std::string_view("{}") : std::string_view(row.settings_extra));
    // The return skips the members below, so both lock flags keep the struct's initial values.
    if (!extra || !extra->is_object()) {
        s.lock_timeout_minutes = 60;
        s.lock_timeout_chosen = true;
        return s;
    }
    const std::uint32_t fallback = platform_default_minutes();
    auto chosen_it = extra->find("lockTimeoutChosen");
    const bool chosen = chosen_it != extra->end() && chosen_it->is_boolean() && chosen_it->get<bool>();
    auto minutes_it = extra->find("lockTimeoutMinutes");
    // No number but the chosen flag set gives 60; without the flag the platform default applies.
    if (minutes_it == extra->end()) {
        s.lock_timeout_chosen = chosen;
        s.lock_timeout_minutes = chosen ? 60 : fallback;
    } else if (auto m = common::json::as_u64(*minutes_it); m && *m <= kMaxMinutes) {
        // A bare 60 does not count as a choice: 60 without the flag becomes the platform default,
        // 60 with it stays. Any other valid number, such as 15 or 0, counts as chosen even without
        // the flag.
        s.lock_timeout_chosen = chosen || *m != 60;
        s.lock_timeout_minutes = s.lock_timeout_chosen ? static_cast<std::uint32_t>(*m) : fallback;
    } else {
        // Reached by a number over the limit, such as 5000, or a value that is no unsigned
        // integer.
        s.lock_timeout_chosen = true;
        s.lock_timeout_minutes = 60;
    }
    s.lock_on_suspend = bool_or_true(*extra, "lockOnSuspend");
    s.lock_on_screen_lock = bool_or_true(*extra, "lockOnScreenLock");
    return s;
}

// Writes the settings into the row in memory. Members of settings_extra that it does not know, the
// sync stamp among them, survive; a text that is not an object is replaced by a new one.
void apply_settings_to_meta(const VaultSettings& s, VaultMetaRow& row) {
    row.sync_default = s.sync_default;
    row.bridge_enabled = s.bridge_enabled;
    row.bridge_token_hash = s.bridge_token_hash;
    row.passkeys_enabled = s.passkeys_enabled;
    row.passkey_approval = s.passkey_approval;

    auto parsed = common::json::read(row.settings_extra);
    Json extra = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    if (s.lock_timeout_chosen) {
        extra["lockTimeoutMinutes"] = s.lock_timeout_minutes;
        extra["lockTimeoutChosen"] = true;
    } else {
        // An unchosen timeout is not written, so each reader applies its own platform's default. A
        // stored 0 would read back as chosen.
        common::json::remove_member(extra, "lockTimeoutMinutes");
        common::json::remove_member(extra, "lockTimeoutChosen");
    }
    extra["lockOnSuspend"] = s.lock_on_suspend;
    extra["lockOnScreenLock"] = s.lock_on_screen_lock;
    // An object read by the strict reader always writes back.
    row.settings_extra = common::json::write_compact(extra).value_or("{}");
}

// The lock rules and the bridge settings stay out, so they are not part of what is shared.
Json syncable_settings(const VaultSettings& s) {
    Json o = Json::object();
    o["syncDefault"] = s.sync_default;
    o["passkeysEnabled"] = s.passkeys_enabled;
    o["passkeyApproval"] = s.passkey_approval;
    return o;
}

// Falls back to the row's own update time if the stamp is missing, unreadable or negative.
std::int64_t synced_settings_stamp(const VaultMetaRow& row) {
    auto extra = common::json::read(row.settings_extra);
    if (!extra || !extra->is_object()) return row.updated_at;
    auto it = extra->find(kSyncedStampMember);
    if (it == extra->end()) return row.updated_at;
    auto stamp = common::json::as_i64(*it);
    return stamp && *stamp >= 0 ? *stamp : row.updated_at;
}

// Changes this one member and leaves updated_at as it is.
void set_synced_settings_stamp(VaultMetaRow& row, std::int64_t stamp_ms) {
    auto parsed = common::json::read(row.settings_extra);
    Json extra = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
    extra[std::string(kSyncedStampMember)] = stamp_ms;
    row.settings_extra = common::json::write_compact(extra).value_or("{}");
}

// Adds the platform's present signals to the settings, so a reader can tell whether the two lock
// rules have an event to act on.
Json settings_out(const VaultSettings& s) {
    const auto flags = platform_lock::status();
    Json o = Json::object();
    o["syncDefault"] = s.sync_default;
    o["passkeysEnabled"] = s.passkeys_enabled;
    // A stored text other than "browser" is shown as "app".
    o["passkeyApproval"] = s.passkey_approval == "browser" ? "browser" : "app";
    o["lockTimeoutMinutes"] = s.lock_timeout_minutes;
    o["lockOnSuspend"] = s.lock_on_suspend;
    o["lockOnScreenLock"] = s.lock_on_screen_lock;
    o["lockTimeoutChosen"] = s.lock_timeout_chosen;
    o["screenLockSignal"] = flags.screen_lock;
    o["suspendSignal"] = flags.suspend;
    return o;
}

// Stops at the first bad member, so no partly checked patch gets out. Unknown members are ignored;
// a null counts as present and fails the type test.
std::expected<VaultSettingsPatch, std::string> parse_patch(const Json& patch) {
    using Err = std::unexpected<std::string>;
    if (!patch.is_object()) return Err(std::string("patch must be a JSON object"));
    VaultSettingsPatch p;
    auto member = [&](std::string_view key) -> const Json* {
        auto it = patch.find(key);
        return it == patch.end() ? nullptr : &*it;
    };
    if (auto* v = member("syncDefault")) {
        if (!v->is_string()) return Err(std::string("syncDefault must be a string"));
        p.sync_default = v->get<std::string>();
    }
    if (auto* v = member("passkeysEnabled")) {
        if (!v->is_boolean()) return Err(std::string("passkeysEnabled must be a boolean"));
        p.passkeys_enabled = v->get<bool>();
    }
    if (auto* v = member("passkeyApproval")) {
        if (!v->is_string() || (*v != "app" && *v != "browser"))
            return Err(std::string(R"(passkeyApproval must be "app" or "browser")"));
        p.passkey_approval = v->get<std::string>();
    }
    if (auto* v = member("lockTimeoutMinutes")) {
        auto m = common::json::as_u64(*v);
        // The range is tested before the cast to 32 bits, where 4294967297 would otherwise turn
        // into 1.
        if (!m || *m > kMaxMinutes) return Err(std::string("lockTimeoutMinutes must be an integer 0-1440 (0 = never)"));
        p.lock_timeout_minutes = static_cast<std::uint32_t>(*m);
    }
    if (auto* v = member("lockOnSuspend")) {
        if (!v->is_boolean()) return Err(std::string("lockOnSuspend must be a boolean"));
        p.lock_on_suspend = v->get<bool>();
    }
    if (auto* v = member("lockOnScreenLock")) {
        if (!v->is_boolean()) return Err(std::string("lockOnScreenLock must be a boolean"));
        p.lock_on_screen_lock = v->get<bool>();
    }
    return p;
}

// Works on its own copy, so the caller still has the old settings to pass to loosens.
VaultSettings patched(VaultSettings s, const VaultSettingsPatch& p) {
    if (p.sync_default) s.sync_default = *p.sync_default;
    if (p.passkeys_enabled) s.passkeys_enabled = *p.passkeys_enabled;
    if (p.passkey_approval) s.passkey_approval = *p.passkey_approval;
    if (p.lock_timeout_minutes) {
        s.lock_timeout_minutes = *p.lock_timeout_minutes;
        // Naming a timeout makes it a choice, even if the number equals the default.
        s.lock_timeout_chosen = true;
    }
    if (p.lock_on_suspend) s.lock_on_suspend = *p.lock_on_suspend;
    if (p.lock_on_screen_lock) s.lock_on_screen_lock = *p.lock_on_screen_lock;
    return s;
}

// True if the new settings keep the vault open longer or drop a lock rule; the other settings do
// not count.
bool loosens(const VaultSettings& current, const VaultSettings& next) {
    // A timeout nobody chose is measured as 60: going to 30 does not loosen, going to 120 or 0
    // does. From a chosen 0 no number loosens.
    const std::uint64_t now_limit = current.lock_timeout_chosen ? limit_of(current.lock_timeout_minutes) : 60;
    if (limit_of(next.lock_timeout_minutes) > now_limit) return true;
    if (current.lock_on_suspend && !next.lock_on_suspend) return true;
    return current.lock_on_screen_lock && !next.lock_on_screen_lock;
}

}  // namespace quorvy::vault
