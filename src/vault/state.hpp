#pragma once
// The vault's one piece of in-memory state: the unlocked data key, the last
// activity, the idle-timeout mirror of the stored lock settings, the lock
// generation and the prepared master-key operations. It lives behind one
// mutex (framework::Shared<VaultState>); no holder does slow work under it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "vault_core/dek.hpp"
#include "vault_core/keyblock.hpp"

namespace quorvy::vault {

using Json = common::json::Json;
using Dek = vault_core::dek::Dek;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kStatePoisoned = "vault state poisoned";
inline constexpr std::string_view kVaultLocked = "vault_locked";
inline constexpr std::string_view kHandleExpired = "handle_expired";
inline constexpr std::int64_t kPendingLifetimeSeconds = 600;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{3600};

enum class PendingKind { set, change, bootstrap, rekey };

// A prepared, uncommitted master-key operation. Its key copy wipes itself.
struct PendingMaster {
    std::string vault_id;
    vault_core::keyblock::VaultKdf kdf;
    std::optional<Json> extra;
    Dek dek;
    std::int64_t expires_at = 0;
    PendingKind kind = PendingKind::set;

    // Expiry is the current unix second + 600.
    static PendingMaster make(PendingKind kind, std::string vault_id, vault_core::keyblock::VaultKdf kdf, Dek dek,
                              std::optional<Json> extra = std::nullopt);
    static PendingMaster bootstrap(std::string vault_id, vault_core::keyblock::VaultKdf kdf, Dek dek);
    static PendingMaster rekey(std::string vault_id, vault_core::keyblock::VaultKdf kdf, Dek dek, Json extra);
};

struct VaultState {
    Instant last_activity = std::chrono::steady_clock::now();
    std::optional<std::chrono::seconds> idle_timeout = kDefaultIdleTimeout;
    bool timeout_is_default = true;
    std::map<std::string, PendingMaster> pending;
    std::uint64_t lock_generation = 0;
    std::optional<Dek> dek;

    bool unlocked() const { return dek.has_value(); }
    void touch(Instant now = std::chrono::steady_clock::now()) { last_activity = now; }
    // Follows the stored lock settings (after an unlock or a settings write).
    void mirror_lock_settings(std::uint32_t lock_timeout_minutes, bool lock_timeout_chosen);

    // Wipes the old key, installs the new one, drops every pending operation
    // and bumps the generation.
    void install_rekeyed_key(const Dek& key);
    // Replaces (and drops) an entry of the same handle.
    void park_pending_master(const std::string& handle, PendingMaster op);
    // Keeps at most one re-key: drops expired entries and every other re-key first.
    void park_rekey(const std::string& handle, PendingMaster op);
    // Drops every entry of one kind (the set and change flows park one at a time).
    void drop_pending_of(PendingKind kind);
};

using SharedVault = common::Guarded<VaultState>;
using Guard = SharedVault::Lock;

// A fresh, locked state.
VaultState init_state();
// The guard, or "vault state poisoned".
std::expected<Guard, std::string> lock_state(SharedVault& shared);
// Wipes and drops the key, drops every pending operation, bumps the
// generation; also when already locked.
void lock_now(VaultState& state);
// Drops every entry whose expiry is not later than now_unix.
void sweep_pending(VaultState& state, std::int64_t now_unix);
void sweep_pending(VaultState& state);
// Takes the entry out after a sweep; "handle_expired" when absent or of
// another kind (that entry is dropped too: the handle is used up).
std::expected<PendingMaster, std::string> take_pending(VaultState& state, std::string_view handle, PendingKind kind);
// "vault_locked" unless the generation is still the captured one.
std::expected<void, std::string> still_unlocked_since(const VaultState& state, std::uint64_t generation);

}  // namespace quorvy::vault
