#include "vault/state.hpp"

#include <iterator>

#include "vault/clock.hpp"

namespace quorvy::vault {

PendingMaster PendingMaster::make(PendingKind kind, std::string vault_id, vault_core::keyblock::VaultKdf kdf, Dek dek,
                                  std::optional<Json> extra) {
    PendingMaster op;
    op.vault_id = std::move(vault_id);
    op.kdf = std::move(kdf);
    op.extra = std::move(extra);
    op.dek = std::move(dek);
    op.expires_at = now_unix() + kPendingLifetimeSeconds;
    op.kind = kind;
    return op;
}

PendingMaster PendingMaster::bootstrap(std::string vault_id, vault_core::keyblock::VaultKdf kdf, Dek dek) {
    return make(PendingKind::bootstrap, std::move(vault_id), std::move(kdf), std::move(dek));
}

PendingMaster PendingMaster::rekey(std::string vault_id, vault_core::keyblock::VaultKdf kdf, Dek dek, Json extra) {
    return make(PendingKind::rekey, std::move(vault_id), std::move(kdf), std::move(dek), std::move(extra));
}

void VaultState::mirror_lock_settings(std::uint32_t lock_timeout_minutes, bool lock_timeout_chosen) {
    if (lock_timeout_minutes == 0)
        idle_timeout.reset();
    else
        idle_timeout = std::chrono::seconds(std::int64_t(lock_timeout_minutes) * 60);
    timeout_is_default = !lock_timeout_chosen;
    touch();
}

void VaultState::install_rekeyed_key(const Dek& key) {
    if (dek) dek->wipe();
    dek = key;
    pending.clear();
    ++lock_generation;
}

void VaultState::park_pending_master(const std::string& handle, PendingMaster op) {
    pending.insert_or_assign(handle, std::move(op));
}

void VaultState::park_rekey(const std::string& handle, PendingMaster op) {
    sweep_pending(*this);
    drop_pending_of(PendingKind::rekey);
    pending.insert_or_assign(handle, std::move(op));
}

void VaultState::drop_pending_of(PendingKind kind) {
    std::erase_if(pending, [kind](const auto& entry) { return entry.second.kind == kind; });
}

VaultState init_state() { return VaultState{}; }

std::expected<Guard, std::string> lock_state(SharedVault& shared) {
    auto guard = shared.lock("vault state");
    if (!guard) return std::unexpected(std::string(kStatePoisoned));
    return std::move(*guard);
}

void lock_now(VaultState& state) {
    if (state.dek) state.dek->wipe();
    state.dek.reset();
    state.pending.clear();
    ++state.lock_generation;
}

void sweep_pending(VaultState& state, std::int64_t now) {
    std::erase_if(state.pending, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

void sweep_pending(VaultState& state) { sweep_pending(state, now_unix()); }

std::expected<PendingMaster, std::string> take_pending(VaultState& state, std::string_view handle,
                                                       PendingKind kind) {
    sweep_pending(state);
    auto it = state.pending.find(std::string(handle));
    if (it == state.pending.end()) return std::unexpected(std::string(kHandleExpired));
    PendingMaster op = std::move(it->second);
    state.pending.erase(it);
    if (op.kind != kind) return std::unexpected(std::string(kHandleExpired));
    return op;
}

std::expected<void, std::string> still_unlocked_since(const VaultState& state, std::uint64_t generation) {
    if (state.lock_generation != generation) return std::unexpected(std::string(kVaultLocked));
    return {};
}

}  // namespace quorvy::vault
