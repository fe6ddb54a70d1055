/*
 * Forwards the vault lock, and turns the scope read from the open database into a wake-up of the
 * sync task; a missing database or a failed scope read ends that quietly.
 */
#include "vault_sync/scope.hpp"

#include "framework/app_handle.hpp"
#include "sync/db/db.hpp"
#include "sync/records/notify.hpp"

namespace quorvy::vault_sync {

std::expected<vault::Guard, std::string> lock_vault(vault::SharedVault& shared) { return vault::lock_state(shared); }

void notify_vault_outbox(framework::AppHandle& app) {
    auto* db = app.try_state<sync::SyncDb>();
    if (!db) return;
    auto scope = db->with_conn([](Connection& conn) -> std::expected<std::string, std::string> { return scope_of(conn); });
    if (!scope) return;
    sync::engine::notify_outbox(app, *scope);
}

}  // namespace quorvy::vault_sync
