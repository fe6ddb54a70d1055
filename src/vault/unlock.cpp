#include "vault/unlock.hpp"

#include "common/log.hpp"
#include "vault/key_block.hpp"
#include "vault/settings.hpp"
#include "vault_core/vault_key.hpp"

namespace quorvy::vault {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;

auto log() { return common::logger("quorvy::vault::unlock"); }

constexpr std::int64_t kNewestMetaVersion = 2;

// Steps up to the opened key, all under one database borrow.
std::expected<Dek, std::string> open_locked(sync::SyncDb& db, std::optional<std::string_view> secret,
                                            const VaultSyncHooks* hooks) {
    return db.with_conn([&](Connection& conn) -> std::expected<Dek, std::string> {
        const std::string scope = scope_of(conn);
        auto row = get_vault_meta(conn, scope);
        if (!row) return Err(row.error());
        if (!*row) return Err(std::string(kNeedsBootstrap));
        if ((*row)->version > kNewestMetaVersion) {
            log()->error("vault: meta is version {} but this build understands at most {}", (*row)->version,
                         kNewestMetaVersion);
            return Err(std::string("vault_needs_upgrade"));
        }
        auto opened = resolve_dek(conn, scope, **row, secret);
        if (opened) {
            if (secret)
                if (auto up = upgrade_weak_wrap(conn, scope, **row, opened->dek, opened->source, *secret); !up)
                    log()->warn("vault: could not re-wrap at the stronger KDF params ({}); will retry next unlock",
                                up.error());
            return std::move(opened->dek);
        }
        if (opened.error() != kBadPassphrase || !secret) return Err(opened.error());
        auto adopted = adopt_with_secret(hooks, conn, scope, *secret, nullptr);
        if (!adopted) return Err(adopted.error());
        if (!*adopted) return Err(std::string(kBadPassphrase));
        return std::move(**adopted);
    });
}

}  // namespace

Json MasterStatus::to_json() const {
    Json o = Json::object();
    o["mode"] = is_protected ? "protected" : "unset";
    o["unlocked"] = unlocked;
    o["epoch"] = epoch;
    o["kdfMsEstimate"] = kdf_ms_estimate;
    o["keyMissing"] = key_missing;
    o["backupAvailable"] = backup_available;
    o["kdfCorrupt"] = kdf_corrupt;
    o["updateRequired"] = update_required;
    return o;
}

std::expected<void, std::string> unlock_locked(VaultState& state, sync::SyncDb& db,
                                               std::optional<std::string_view> secret, const VaultSyncHooks* hooks) {
    if (!state.dek) {
        auto key = open_locked(db, secret, hooks);
        if (!key) return Err(key.error());
        state.dek = std::move(*key);
    }
    auto settings = db.with_conn([](Connection& conn) -> std::expected<VaultSettings, std::string> {
        auto row = ensure_vault_meta_row(conn, scope_of(conn));
        if (!row) return Err(row.error());
        return settings_of(*row);
    });
    if (!settings) {
        // The key is held: the vault is unlocked whatever the refresh says.
        log()->warn("vault: unlocked, but the lock settings could not be refreshed ({})", settings.error());
        state.touch();
        return {};
    }
    state.mirror_lock_settings(settings->lock_timeout_minutes, settings->lock_timeout_chosen);
    return {};
}

std::expected<MasterStatus, std::string> master_status_core(const VaultState& state, Connection& conn,
                                                            std::string_view scope) {
    MasterStatus status;
    status.unlocked = state.unlocked();
    auto row = get_vault_meta(conn, scope);
    if (!row) return Err(row.error());
    if (!*row) return status;
    auto block = kdf_of(**row);
    if (!block) {
        status.is_protected = true;
        if (block.error() == kUpdateRequired) {
            status.update_required = true;
        } else {
            log()->error(
                "vault: master_status_core treating this scope as protected-but-corrupt rather than failing the "
                "command outright ({})",
                block.error());
            status.kdf_corrupt = true;
        }
        return status;
    }
    if (*block) {
        status.is_protected = true;
        status.epoch = (*block)->epoch;
        if (auto pass = (*block)->wrap(kPassSlot); pass && *pass)
            status.kdf_ms_estimate =
                vault_key::kdf_ms_estimate(vault_key::probe_ms(), (*pass)->m_cost_kib, (*pass)->t_cost);
        return status;
    }
    if (!status.unlocked) {
        auto items = has_encrypted_items(conn, scope);
        status.key_missing = items && *items;
    }
    return status;
}

std::expected<bool, std::string> verify_secret_blocking(SharedVault* shared, sync::SyncDb& db,
                                                        std::string_view secret) {
    if (shared)
        if (auto guard = lock_state(*shared)) (*guard)->touch();
    return db.with_conn([&](Connection& conn) -> std::expected<bool, std::string> {
        const std::string scope = scope_of(conn);
        auto row = get_vault_meta(conn, scope);
        if (!row) return Err(row.error());
        if (!*row) return Err(std::string(kNeedsBootstrap));
        auto opened = resolve_dek(conn, scope, **row, secret);
        if (!opened) return false;
        opened->dek.wipe();
        return true;
    });
}

}  // namespace quorvy::vault
