#include "vault_sync/cloud_copy.hpp"

#include "common/text.hpp"
#include "sync/engine/vault_records.hpp"
#include "sync/records/notify.hpp"
#include "sync/records/store.hpp"
#include "vault_sync/enroll.hpp"
#include "vault_sync/facts.hpp"
#include "vault_sync/scope.hpp"
#include "vault_sync/sql.hpp"

namespace quorvy::vault_sync {
namespace {

using Err = std::unexpected<std::string>;
namespace vr = sync::vault_records;

constexpr std::string_view kDeletePayload = R"({"v":1})";

std::expected<void, std::string> forget_scope_id(vault::Connection& conn) {
    return sql::run(conn, "DELETE FROM vault_device WHERE key = ?1", std::string_view("scope_id"));
}

}  // namespace

std::expected<void, std::string> disenroll_db(vault::Connection& conn) {
    const std::string scope = scope_of(conn);
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    if (auto r = vr::restamp_scope_in(conn, scope, vault::kLocalScope); !r) return r;
    if (auto r = forget_scope_id(conn); !r) return r;
    if (auto r = facts::forget(conn); !r) return r;
    return tx->commit();
}

namespace cloud_copy {

std::expected<void, std::string> forget_cloud_db(vault::Connection& conn) {
    const std::string scope = scope_of(conn);
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    if (auto r = sql::run(conn, "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2", scope,
                          vr::kEntityType);
        !r)
        return r;
    if (auto r = sql::run(conn, "UPDATE vault_items SET server_seq = NULL WHERE workspace_id = ?1", scope); !r)
        return r;
    if (auto r = sql::run(conn, "UPDATE vault_meta SET server_seq = NULL WHERE workspace_id = ?1", scope); !r) return r;
    if (auto r = sql::run(conn, "DELETE FROM sync_state WHERE workspace_id = ?1", scope); !r) return r;
    if (scope != vault::kLocalScope) {
        if (auto r = vr::restamp_scope_in(conn, scope, vault::kLocalScope); !r) return r;
        if (auto r = forget_scope_id(conn); !r) return r;
    }
    if (auto r = facts::forget(conn); !r) return r;
    return tx->commit();
}

}  // namespace cloud_copy

std::expected<void, std::string> delete_everywhere_precondition_db(vault::Connection& conn, std::string_view scope,
                                                                   std::string_view id, bool confirm) {
    if (!confirm) return Err(std::string(kConfirmationRequired));
    // The meta row carries the key block: deleting it everywhere would leave
    // no device a vault to open.
    if (common::trim_unicode_space(id).empty() || id == vr::kMetaItemId) return Err(std::string(kInvalidInput));
    auto row = vault::get_item_row(conn, scope, id);
    if (!row) return Err(row.error());
    if (*row && !(*row)->deleted) return Err(std::string(kItemStillLive));
    return {};
}

std::expected<void, std::string> vault_sync_disenroll(sync::SyncDb& db) {
    return db.with_conn([](vault::Connection& conn) { return disenroll_db(conn); });
}

std::expected<void, std::string> vault_sync_forget_cloud(sync::SyncDb& db) {
    return db.with_conn([](vault::Connection& conn) { return cloud_copy::forget_cloud_db(conn); });
}

std::expected<void, std::string> vault_sync_delete_everywhere(framework::AppHandle& app, sync::SyncDb& db,
                                                              vault::SharedVault& shared, std::string_view id,
                                                              bool confirm) {
    // Held until the engine is woken; no key is needed.
    auto guard = lock_vault(shared);
    if (!guard) return Err(guard.error());
    auto scope = db.with_conn([&](vault::Connection& conn) -> std::expected<std::string, std::string> {
        const std::string scope = scope_of(conn);
        auto meta = vault::get_vault_meta(conn, scope);
        if (!meta) return Err(meta.error());
        if (!*meta) return Err(std::string(kNotMigrated));
        if (auto ok = delete_everywhere_precondition_db(conn, scope, id, confirm); !ok) return Err(ok.error());
        auto tx = sync::store::Transaction::begin(conn);
        if (!tx) return Err(tx.error());
        if (auto r = vr::enqueue(conn, scope, id, "delete", (*meta)->vault_id, kDeletePayload, std::nullopt); !r)
            return Err(r.error());
        if (auto c = tx->commit(); !c) return Err(c.error());
        return scope;
    });
    if (!scope) return Err(scope.error());
    sync::engine::notify_outbox(app, *scope);
    return {};
}

}  // namespace quorvy::vault_sync
