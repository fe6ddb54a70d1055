#include "vault_sync/commands.hpp"

#include <exception>

#include "command/command_table.hpp"
#include "framework/app_handle.hpp"
#include "framework/state.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/vault_parked.hpp"
#include "vault/sync_seam.hpp"
#include "vault/wiped.hpp"
#include "vault_sync/cloud_copy.hpp"
#include "vault_sync/cold_start.hpp"
#include "vault_sync/drain.hpp"
#include "vault_sync/enroll.hpp"
#include "vault_sync/keep_local.hpp"
#include "vault_sync/push_block.hpp"
#include "vault_sync/reconcile.hpp"
#include "vault_sync/rekey.hpp"
#include "vault_sync/scope.hpp"
#include "vault_sync/status.hpp"
#include "vault_sync/sweep.hpp"

namespace quorvy::vault_sync {
namespace {

using Err = std::unexpected<std::string>;
using Json = common::json::Json;
using Vault = command::State<framework::Shared<vault::VaultState>>;
using Db = command::State<sync::SyncDb>;
using Engine = command::State<sync::engine::EngineState>;
using App = framework::AppHandle*;
using Ids = std::vector<std::string>;

// A fault inside a body fails its command instead of the runtime.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Err("vault sync task failed: " + std::string(e.what()));
    } catch (...) {
        return Err(std::string("vault sync task failed: unknown fault"));
    }
}

template <class T>
std::expected<Json, std::string> as_json(std::expected<T, std::string> r) {
    if (!r) return Err(r.error());
    if constexpr (std::is_void_v<T>)
        return Json(nullptr);
    else
        return Json(std::move(*r));
}

std::expected<Json, std::string> drain_cmd(Vault vault, Db db, std::optional<Ids> discard) {
    return guarded([&] { return vault_sync_drain(*vault.value, db.value, discard.value_or(Ids{})); });
}
std::expected<Json, std::string> enroll_cmd(App app, Db db, Vault vault, Engine engine, std::string user_id) {
    return guarded([&] { return vault_sync_enroll(*app, db.value, *vault.value, engine.value, user_id); });
}
std::expected<Json, std::string> migrate_cmd() { return vault_sync_migrate(); }
std::expected<Json, std::string> reconcile_cmd(Vault vault, Db db) {
    return guarded([&] { return vault_sync_reconcile(*vault.value, db.value); });
}
std::expected<Json, std::string> status_cmd(Vault vault, Db db) {
    return guarded([&] { return vault_sync_status(*vault.value, db.value); });
}
std::expected<Json, std::string> pending_count_cmd(Db db) {
    return guarded([&] { return as_json(vault_sync_pending_count(db.value)); });
}
std::expected<Json, std::string> disenroll_cmd(Db db) {
    return guarded([&] { return as_json(vault_sync_disenroll(db.value)); });
}
std::expected<Json, std::string> forget_cloud_cmd(Db db) {
    return guarded([&] { return as_json(vault_sync_forget_cloud(db.value)); });
}
std::expected<Json, std::string> delete_everywhere_cmd(App app, Db db, Vault vault, std::string id, bool confirm) {
    return guarded([&] { return as_json(vault_sync_delete_everywhere(*app, db.value, *vault.value, id, confirm)); });
}
std::expected<Json, std::string> keep_on_device_cmd(App app, Db db, Vault vault, Ids ids) {
    return guarded([&] { return as_json(vault_keep_local::vault_keep_on_device(*app, db.value, *vault.value, ids)); });
}
std::expected<Json, std::string> upload_kept_cmd(App app, Db db, Vault vault) {
    return guarded([&] { return as_json(vault_keep_local::vault_upload_kept(*app, db.value, *vault.value)); });
}
std::expected<Json, std::string> cap_kept_count_cmd(Db db) {
    return guarded([&] { return as_json(vault_keep_local::vault_cap_kept_count(db.value)); });
}

std::expected<Json, std::string> cold_start_probe_cmd(Db db, Engine engine) {
    return guarded([&] { return vault_cold_start_probe(db.value, engine.value); });
}
std::expected<Json, std::string> cold_start_unlock_cmd(App app, Vault vault, Db db, Engine engine,
                                                       std::string secret) {
    vault::Wiped wiped{&secret};
    return guarded([&] { return vault_cold_start_unlock(*app, *vault.value, db.value, engine.value, secret); });
}

}  // namespace

std::expected<Json, std::string> vault_sync_drain(vault::SharedVault& shared, sync::SyncDb& db,
                                                  const std::vector<std::string>& discard) {
    auto guard = lock_vault(shared);
    if (!guard) return Err(guard.error());
    const vault::VaultState& state = **guard;
    return db.with_conn([&](vault::Connection& conn) -> std::expected<Json, std::string> {
        std::int64_t discarded = 0;
        for (const auto& id : discard) {
            auto n = sync::vault_records::discard_parked(conn, id);
            if (!n) return Err(n.error() + ": " + id);
            discarded += *n;
        }
        auto report = drain_incoming(conn, state);
        if (!report) return Err(report.error());
        Json out = report->to_json();
        if (!discard.empty()) out["discarded"] = discarded;
        return out;
    });
}

std::expected<Json, std::string> parked_rows(sync::SyncDb& db) {
    return db.with_conn([](vault::Connection& conn) -> std::expected<Json, std::string> {
        auto groups = sync::vault_records::parked_groups(conn);
        if (!groups) return Err(groups.error());
        return sync::vault_records::parked_to_json(*groups);
    });
}

void register_commands(command::CommandTable& table) {
    table.bind_fn("vault_sync_drain", &drain_cmd, {"state", "db", "discard"});
    table.bind_fn("vault_sync_enroll", &enroll_cmd, {"app", "db", "state", "engine", "userId"});
    table.bind_fn("vault_sync_migrate", &migrate_cmd, {});
    table.bind_fn("vault_sync_reconcile", &reconcile_cmd, {"state", "db"});
    table.bind_fn("vault_sync_status", &status_cmd, {"state", "db"});
    table.bind_fn("vault_sync_pending_count", &pending_count_cmd, {"db"});
    table.bind_fn("vault_sync_disenroll", &disenroll_cmd, {"db"});
    table.bind_fn("vault_sync_forget_cloud", &forget_cloud_cmd, {"db"});
    table.bind_fn("vault_sync_delete_everywhere", &delete_everywhere_cmd, {"app", "db", "state", "id", "confirm"});
    table.bind_fn("vault_cold_start_probe", &cold_start_probe_cmd, {"db", "engine"});
    table.bind_fn("vault_cold_start_unlock", &cold_start_unlock_cmd, {"app", "state", "db", "engine", "secret"});
    table.bind_fn("vault_keep_on_device", &keep_on_device_cmd, {"app", "db", "state", "ids"});
    table.bind_fn("vault_upload_kept", &upload_kept_cmd, {"app", "db", "state"});
    table.bind_fn("vault_cap_kept_count", &cap_kept_count_cmd, {"db"});
}

void start(framework::AppHandle& app) {
    app.manage(sync::neighbours::VaultDrainHook{[](framework::AppHandle& a) { drain_on_engine_cycle(a); }});
    app.manage(vault::VaultSyncHooks{
        [](framework::AppHandle& a, vault::VaultState& s) { vault_sync::on_unlock(a, s); },
        [](vault::Connection& conn, std::string_view scope, std::string_view secret, const vault::Dek* held) {
            return rekey::adopt_with_secret(conn, scope, secret, held);
        }});
    sweep::install(app);
    install_push_hooks();
}

}  // namespace quorvy::vault_sync
