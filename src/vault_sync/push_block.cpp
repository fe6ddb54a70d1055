/*
 * Works out from local rows what a push has to hold back, and remembers why a push was refused.
 * install_push_hooks hands push_hold and note_refused to the engine. A refusal is reduced to a
 * short reason and stored under one device key, and both storing and reading it first ask
 * meta_queued, so a leftover reason is not reported once the meta upsert has left the queue.
 */
#include "vault_sync/push_block.hpp"

#include "sync/engine/vault_records.hpp"
#include "vault_sync/scope.hpp"
#include "vault_sync/sql.hpp"

namespace quorvy::vault_sync {

namespace vr = sync::vault_records;
using Err = std::unexpected<std::string>;

std::expected<PushHold, std::string> push_hold(vault::Connection& conn) {
    auto meta = vault::get_vault_meta(conn, scope_of(conn));
    if (!meta) return Err(meta.error());
    // Null when the scope has no meta row; the staged rows are then checked without a vault id.
    const vault::VaultMetaRow* row = *meta ? &**meta : nullptr;
    PushHold hold;
    if (needs_newer_build_local(row)) {
        hold.everything = true;
        return hold;
    }
    auto newer = newer_staged(conn, row ? std::optional<std::string_view>(row->vault_id) : std::nullopt);
    if (!newer) return Err(newer.error());
    // A newer staged meta record holds the whole scope, which makes a list of items needless.
    // Otherwise only the items named are held.
    if (newer->meta)
        hold.everything = true;
    else
        hold.item_ids = std::move(newer->item_ids);
    return hold;
}

namespace push_block {

// Matches by substring, so a code is found inside a longer message: "push failed:
// vault_epoch_jump" gives kRekeyed. If codes of both kinds appear, kReauth wins because it is
// tested first.
std::optional<std::string_view> reason_of(std::string_view refusal) {
    auto has = [&](std::string_view part) { return refusal.find(part) != std::string_view::npos; };
    if (has("recent_auth_required") || has("second_factor_required")) return kReauth;
    if (has("vault_rekeyed") || has("vault_epoch_jump")) return kRekeyed;
    return std::nullopt;
}

std::expected<bool, std::string> meta_queued(vault::Connection& conn) {
    auto n = sql::count(conn,
                        "SELECT EXISTS(SELECT 1 FROM outbox WHERE entity_type = ?1 AND entity_id = ?2 AND op = 'upsert')",
                        vr::kEntityType, vr::kMetaItemId);
    if (!n) return Err(n.error());
    return *n != 0;
}

std::expected<void, std::string> note_refused(vault::Connection& conn, std::string_view refusal) {
    const auto reason = reason_of(refusal);
    // A refusal of any other kind leaves an earlier stored reason as it is.
    if (!reason) return {};
    auto queued = meta_queued(conn);
    if (!queued) return Err(queued.error());
    if (!*queued) return {};
    return vr::device_set(conn, kKey, *reason);
}

std::expected<void, std::string> clear(vault::Connection& conn) {
    return sql::run(conn, "DELETE FROM vault_device WHERE key = ?1", kKey);
}

std::expected<std::optional<std::string>, std::string> state(vault::Connection& conn) {
    auto queued = meta_queued(conn);
    if (!queued) return Err(queued.error());
    // The stored value is only hidden here; deleting it is left to clear.
    if (!*queued) return std::optional<std::string>{};
    return vr::device_get(conn, kKey);
}

}  // namespace push_block

void install_push_hooks() {
    sync::neighbours::install_vault_push_hooks(sync::neighbours::VaultPushHooks{
        [](sync::Connection& conn) { return push_hold(conn); },
        [](sync::Connection& conn, std::string_view refusal) { return push_block::note_refused(conn, refusal); },
    });
}

}  // namespace quorvy::vault_sync
