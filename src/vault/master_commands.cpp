// The front-end commands of the unlock, the master-key status and the
// master-key flows. Each runs on the blocking pool (the table marks them
// async); typed secrets are wiped when the command ends.
#include "vault/master_commands.hpp"
#include "vault/wiped.hpp"

#include <exception>

#include "command/command_table.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "framework/framework.hpp"
#include "framework/state.hpp"
#include "sync/records/notify.hpp"
#include "vault/clock.hpp"
#include "vault/lock.hpp"
#include "vault/master.hpp"
#include "vault/rekey.hpp"
#include "vault/restore.hpp"
#include "vault/snapshot.hpp"
#include "vault/status.hpp"
#include "vault/sync_seam.hpp"
#include "vault/unlock.hpp"

namespace quorvy::vault {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;
using Vault = command::State<framework::Shared<VaultState>>;
using Db = command::State<sync::SyncDb>;
using App = framework::AppHandle*;

auto log() { return common::logger("quorvy::vault::master_commands"); }

// One event serves several operations; listeners tell them apart by the "op" member of the
// payload.
inline constexpr std::string_view kMasterChangedEvent = "vault:master-changed";


// Runs a command body and turns anything it throws into an error result, so exceptions do not
// leave the command. The return type is that of the body, which must therefore be a result type
// that can take a string error.
template <class F>
auto guarded_task(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Err("vault task failed: " + std::string(e.what()));
    } catch (...) {
        // Catches thrown values that do not derive from std::exception and so have no message to
        // pass on.
        return Err(std::string("vault task failed: unknown fault"));
    }
}

// Sends the event with only the operation name. Callers do this after their core call has
// succeeded, so a listener is not told of a change that was refused.
void emit_master_changed(framework::AppHandle& app, std::string_view op) {
    Json payload = Json::object();
    payload["op"] = std::string(op);
    app.emit(std::string(kMasterChangedEvent), payload);
}

// What an unlocked vault reports when its rows cannot be read just now.
Json fallback_status(bool unlocked) {
    VaultStatus status;
    // Callers reach this after an operation that succeeded, so the vault is reported as existing
    // and protected; only the unlocked flag comes from them. The remaining members keep their
    // defaults.
    status.initialized = true;
    status.unlocked = unlocked;
    status.is_protected = true;
    return status.to_json();
}

// The status after a change that is already in force: a failing borrow is
// logged, never answered as the command's failure.
Json status_after(VaultState& state, sync::SyncDb& db, bool refresh_snapshot) {
    // The caller must hold the state lock, since the state is read here without taking it. The
    // refresh and the status share one borrow, so both see the same scope.
    auto status = db.with_conn([&](Connection& conn) -> std::expected<Json, std::string> {
        const std::string scope = scope_of(conn);
        if (refresh_snapshot) refresh_snapshot_for_conn(conn, scope);
        return status_of(state, conn, scope).to_json();
    });
    if (status) return std::move(*status);
    log()->warn("vault: status after the change unavailable ({})", status.error());
    // The unlocked flag comes from memory and is still known when the database cannot be read.
    return fallback_status(state.unlocked());
}

// Callers have already stored their change, so a failure here is logged and not returned;
// returning it would make a finished change look failed.
void refresh_snapshot(sync::SyncDb& db) {
    auto done = db.with_conn([](Connection& conn) -> std::expected<void, std::string> {
        refresh_snapshot_for_conn(conn, scope_of(conn));
        return {};
    });
    if (!done) log()->warn("vault: snapshot refresh failed: {}", done.error());
}

// The view points into the given string and does not own it. The string must outlive the view,
// which is why callers keep the local part in a named variable instead of passing a temporary.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Shared by both unlock commands; without a secret it receives nullopt. One state lock covers the
// unlock, the follow-up work and the status, so the answer describes the state this call produced.
std::expected<Json, std::string> unlock_cmd(framework::AppHandle& app, SharedVault& shared, sync::SyncDb& db,
                                            std::optional<std::string_view> secret) {
    auto guard = lock_state(shared);
    if (!guard) return Err(guard.error());
    VaultState& state = **guard;
    // On failure the command ends here, so on_unlock runs only for a vault that was really opened.
    if (auto ok = unlock_locked(state, db, secret, sync_hooks_of(app)); !ok) return Err(ok.error());
    on_unlock(app, state);
    return status_after(state, db, false);
}

std::expected<Json, std::string> vault_unlock(App app, Vault vault, Db db) {
    return guarded_task([&] { return unlock_cmd(*app, *vault.value, db.value, std::nullopt); });
}

std::expected<Json, std::string> vault_unlock_with_secret(App app, Vault vault, Db db, std::string secret) {
    // Declared outside the guarded body, so the secret outlives the view passed inside and is
    // wiped on the error paths as well.
    Wiped wiped{&secret};
    return guarded_task([&] { return unlock_cmd(*app, *vault.value, db.value, std::string_view(secret)); });
}

std::expected<Json, std::string> vault_verify_secret(App app, Db db, std::string secret) {
    Wiped wiped{&secret};
    return guarded_task([&]() -> std::expected<Json, std::string> {
        // This command has no vault state among its parameters and gets it through the app handle.
        // The outcome of the check is returned as the answer; only a check that could not be
        // carried out becomes an error.
        auto ok = verify_secret_blocking(vault_of(*app), db.value, secret);
        if (!ok) return Err(ok.error());
        return Json(*ok);
    });
}

std::expected<Json, std::string> vault_master_status(App app, Vault vault, Db db) {
    return guarded_task([&]() -> std::expected<Json, std::string> {
        // Takes the state lock before borrowing the connection, the same order the core functions
        // use, so that two commands do not wait on each other.
        auto guard = lock_state(*vault.value);
        if (!guard) return Err(guard.error());
        const VaultState& state = **guard;
        auto status = db.value.with_conn([&](Connection& conn) { return master_status_core(state, conn, scope_of(conn)); });
        if (!status) return Err(status.error());
        // Filled in afterwards because it depends on the app handle, which the core status
        // function is not given.
        status->backup_available = snapshot_backup_exists(*app);
        return status->to_json();
    });
}

std::expected<Json, std::string> vault_master_prepare(Vault vault, Db db, std::string passphrase, std::string confirm,
                                                      std::optional<std::string> account_email) {
    Wiped wiped{&passphrase, &confirm};
    return guarded_task([&]() -> std::expected<Json, std::string> {
        // Only the part of the address before the at sign is passed on, for the passphrase check.
        // A missing address stays nullopt throughout.
        const auto local = email_local_part(view_of(account_email));
        auto prepared = master_prepare_core(*vault.value, db.value, passphrase, confirm, view_of(local));
        if (!prepared) return Err(prepared.error());
        // The answer carries the handle and the new recovery words; nothing protects the vault
        // until vault_master_commit is called with that handle.
        return prepared->to_json();
    });
}

std::expected<Json, std::string> vault_master_commit(App app, Vault vault, Db db, std::string handle) {
    return guarded_task([&]() -> std::expected<Json, std::string> {
        // The core function takes the state lock itself, so this command acquires it only after
        // the call has returned.
        if (auto ok = master_commit_core(*vault.value, db.value, handle); !ok) return Err(ok.error());
        // Sent before the status is read, so listeners learn of the new passphrase even if the
        // status turns out to be unavailable.
        emit_master_changed(*app, "set");
        auto guard = lock_state(*vault.value);
        // The passphrase is already stored, so a failing lock gives a fallback answer instead of
        // an error. It reports the vault as locked, since the real state cannot be read.
        if (!guard) {
            log()->warn("vault: passphrase set, but the status is unavailable ({})", guard.error());
            return fallback_status(false);
        }
        on_unlock(*app, **guard);
        // Asks for a snapshot refresh too, because the stored key block has just changed.
        return status_after(**guard, db.value, true);
    });
}

std::expected<Json, std::string> vault_master_cancel(Vault vault, std::string handle) {
    return guarded_task([&]() -> std::expected<Json, std::string> {
        // An unknown or already dropped handle also succeeds, so the front end may cancel without
        // checking first.
        if (auto ok = master_cancel(*vault.value, handle); !ok) return Err(ok.error());
        return Json(nullptr);
    });
}

std::expected<Json, std::string> vault_bootstrap_prepare(Vault vault, Db db, std::string passphrase,
                                                         std::string confirm,
                                                         std::optional<std::string> account_email) {
    Wiped wiped{&passphrase, &confirm};
    return guarded_task([&]() -> std::expected<Json, std::string> {
        const auto local = email_local_part(view_of(account_email));
        // Takes the same input as vault_master_prepare and gives the same kind of answer, but for
        // a vault that has no protection yet. Its handle belongs to vault_bootstrap_commit.
        auto prepared = master_bootstrap_prepare(*vault.value, db.value, passphrase, confirm, view_of(local));
        if (!prepared) return Err(prepared.error());
        return prepared->to_json();
    });
}

std::expected<Json, std::string> vault_bootstrap_commit(Vault vault, Db db, std::string handle) {
    return guarded_task([&]() -> std::expected<Json, std::string> {
        // The scope is looked up in a borrow of its own, which ends before the commit starts,
        // because the commit takes the scope as an argument and borrows the database itself.
        auto scope = db.value.with_conn([](Connection& conn) -> std::expected<std::string, std::string> {
            return scope_of(conn);
        });
        if (!scope) return Err(scope.error());
        if (auto ok = master_bootstrap_commit(*vault.value, db.value, *scope, handle); !ok) return Err(ok.error());
        // Answers null without a status or an event. A key held in memory is wiped by the commit,
        // so the caller has to unlock afterwards.
        return Json(nullptr);
    });
}

std::expected<Json, std::string> vault_master_change(App app, Vault vault, Db db, std::string current,
                                                     std::string next, std::string confirm, bool rotate_recovery,
                                                     std::optional<std::string> account_email) {
    // All three typed texts are covered, including the confirmation, which normally equals the new
    // passphrase.
    Wiped wiped{&current, &next, &confirm};
    return guarded_task([&]() -> std::expected<Json, std::string> {
        const auto local = email_local_part(view_of(account_email));
        auto changed =
            master_change_core(*vault.value, db.value, current, next, confirm, rotate_recovery, view_of(local));
        if (!changed) return Err(changed.error());
        // The snapshot is refreshed before the event goes out, so a listener that reacts at once
        // finds the refresh already attempted.
        refresh_snapshot(db.value);
        emit_master_changed(*app, "change");
        // A success can still carry recoveryRefused: the passphrase has changed but the requested
        // new phrase was not kept. The front end has to look at that member as well.
        return changed->to_json();
    });
}

std::expected<Json, std::string> vault_master_recovery_commit(App app, Vault vault, Db db, std::string handle) {
    return guarded_task([&]() -> std::expected<Json, std::string> {
        // Second half of a change with rotation: the handle comes from the answer of
        // vault_master_change. Until this succeeds, the earlier recovery phrase remains the valid
        // one.
        if (auto ok = master_recovery_commit_core(*vault.value, db.value, handle); !ok) return Err(ok.error());
        refresh_snapshot(db.value);
        emit_master_changed(*app, "rotateRecovery");
        return Json(nullptr);
    });
}

std::expected<Json, std::string> vault_restore_backup(App app, Vault vault, Db db, std::string secret) {
    Wiped wiped{&secret};
    return guarded_task([&]() -> std::expected<Json, std::string> {
        {
            // The restore needs the state lock for its whole run. The inner block releases it
            // before the event is sent, so a listener that calls back into the vault does not find
            // it still held here.
            auto guard = lock_state(*vault.value);
            if (!guard) return Err(guard.error());
            if (auto ok = restore_backup_core(*app, db.value, **guard, secret); !ok) return Err(ok.error());
        }
        emit_master_changed(*app, "restore");
        auto guard = lock_state(*vault.value);
        // The lock is taken a second time just for the status. By now the restore is done, so a
        // failure gives the fallback answer, as it does after setting a passphrase.
        if (!guard) {
            log()->warn("vault: restored, but the status is unavailable ({})", guard.error());
            return fallback_status(false);
        }
        return status_after(**guard, db.value, false);
    });
}

// Gives a view into the token without copying the secret. The token has to stay alive during the
// call, so both re-key commands hold it in a local variable.
std::optional<std::string_view> token_view(const std::optional<common::SecretBytes>& token) {
    return token ? std::optional<std::string_view>(token->view()) : std::nullopt;
}

// Wakes the vault scope's sync task so the re-keyed rows go out at once.
void notify_vault_outbox(framework::AppHandle& app, sync::SyncDb& db) {
    auto scope = db.with_conn([](Connection& conn) -> std::expected<std::string, std::string> {
        return scope_of(conn);
    });
    // If the scope cannot be read, the wake-up is simply left out. The re-key is already stored,
    // so this is no reason to fail.
    if (scope) sync::engine::notify_outbox(app, *scope);
}

std::expected<Json, std::string> vault_master_rekey_prepare(App app, Vault vault, Db db, std::string current,
                                                            std::string next, std::string confirm,
                                                            std::optional<std::string> account_email) {
    Wiped wiped{&current, &next, &confirm};
    return guarded_task([&]() -> std::expected<Json, std::string> {
        const auto local = email_local_part(view_of(account_email));
        // The token is fetched before the core call and may be absent; the core function then
        // receives nullopt and decides what that means.
        const auto token = vault_rekey::token_of(*app);
        auto prepared = vault_rekey::prepare_core(*vault.value, db.value, current, next, confirm, view_of(local),
                                                  token_view(token), now_unix());
        if (!prepared) return Err(prepared.error());
        return prepared->to_json();
    });
}

std::expected<Json, std::string> vault_master_rekey_commit(App app, Vault vault, Db db, std::string handle) {
    return guarded_task([&]() -> std::expected<Json, std::string> {
        const auto token = vault_rekey::token_of(*app);
        // Token and time are read afresh rather than kept from the prepare step, because the user
        // may take a while between the two calls.
        auto report = vault_rekey::commit_core(*vault.value, db.value, handle, token_view(token), now_unix());
        if (!report) return Err(report.error());
        // The re-key is in force from here on: what follows never fails it.
        auto refreshed = db.value.with_conn([](Connection& conn) -> std::expected<void, std::string> {
            const std::string scope = scope_of(conn);
            refresh_snapshot_for_conn(conn, scope);
            refresh_snapshot_for_conn(conn, scope);
            return {};
        });
        // Only logged, because the new key is already in force and an error would suggest that the
        // old one still is.
        if (!refreshed) log()->warn("vault: re-keyed, but the snapshot refresh failed: {}", refreshed.error());
        // Built here instead of through emit_master_changed, because this event also carries the
        // new key epoch.
        Json payload = Json::object();
        payload["op"] = "rekey";
        payload["keyEpoch"] = report->key_epoch;
        app->emit(std::string(kMasterChangedEvent), payload);
        notify_vault_outbox(*app, db.value);
        return report->to_json();
    });
}

std::expected<Json, std::string> vault_adopt_rekey(App app, Vault vault, Db db, std::string secret) {
    Wiped wiped{&secret};
    return guarded_task([&]() -> std::expected<Json, std::string> {
        // Takes over a re-key with the typed secret. Event and wake-up follow only on success; a
        // refusal leaves through the error return.
        if (auto ok = vault_rekey::adopt_core(*vault.value, db.value, sync_hooks_of(*app), secret); !ok)
            return Err(ok.error());
        emit_master_changed(*app, "adopt");
        notify_vault_outbox(*app, db.value);
        return Json(nullptr);
    });
}

}  // namespace

// Binds each command name to its function. The listed names stand for the parameters by position,
// so adding, removing or moving a parameter means changing its list too. In vault_master_change,
// for example, eight parameters face eight names, and swapping "current" and "next" would hand
// over the wrong secret without a type error, since both are strings.
void register_master_commands(command::CommandTable& table) {
    table.bind_fn("vault_unlock", &vault_unlock, {"app", "state", "db"});
    table.bind_fn("vault_unlock_with_secret", &vault_unlock_with_secret, {"app", "state", "db", "secret"});
    table.bind_fn("vault_verify_secret", &vault_verify_secret, {"app", "db", "secret"});
    table.bind_fn("vault_master_status", &vault_master_status, {"app", "state", "db"});
    table.bind_fn("vault_master_prepare", &vault_master_prepare,
                  {"state", "db", "passphrase", "confirm", "accountEmail"});
    table.bind_fn("vault_master_commit", &vault_master_commit, {"app", "state", "db", "handle"});
    // Cancelling touches only the state in memory, so neither the app handle nor the database is
    // requested.
    table.bind_fn("vault_master_cancel", &vault_master_cancel, {"state", "handle"});
    table.bind_fn("vault_bootstrap_prepare", &vault_bootstrap_prepare,
                  {"state", "db", "passphrase", "confirm", "accountEmail"});
    table.bind_fn("vault_bootstrap_commit", &vault_bootstrap_commit, {"state", "db", "handle"});
    table.bind_fn("vault_master_change", &vault_master_change,
                  {"app", "state", "db", "current", "next", "confirm", "rotateRecovery", "accountEmail"});
    table.bind_fn("vault_master_recovery_commit", &vault_master_recovery_commit, {"app", "state", "db", "handle"});
    table.bind_fn("vault_restore_backup", &vault_restore_backup, {"app", "state", "db", "secret"});
    table.bind_fn("vault_master_rekey_prepare", &vault_master_rekey_prepare,
                  {"app", "state", "db", "current", "next", "confirm", "accountEmail"});
    table.bind_fn("vault_master_rekey_commit", &vault_master_rekey_commit, {"app", "state", "db", "handle"});
    table.bind_fn("vault_adopt_rekey", &vault_adopt_rekey, {"app", "state", "db", "secret"});
}

}  // namespace quorvy::vault
