/*
 * Builds the status record for the front end and counts the staged items. The status first copies
 * the data key under the vault lock, lets that lock go, and then gathers everything else inside
 * one with_conn call, so the two locks are not held together here. The rows and counts read there
 * are turned into JSON at the end, with null standing for what is absent.
 */
#include "vault_sync/status.hpp"

#include <limits>

#include "common/json_canonical.hpp"
#include "sync/engine/vault_parked.hpp"
#include "sync/engine/vault_records.hpp"
#include "vault/clock.hpp"
#include "vault_sync/facts.hpp"
#include "vault_sync/push_block.hpp"
#include "vault_sync/rekey.hpp"
#include "vault_sync/scope.hpp"
#include "vault_sync/sql.hpp"

namespace quorvy::vault_sync {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;
namespace vr = sync::vault_records;

// Clamps instead of overflowing. Subtracting a negative b can only overflow upwards, so it gives
// the maximum; any other overflow gives the minimum. INT64_MAX minus -1 stays INT64_MAX.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// A missing row, a NULL column and a text that parse_decimal finds no value in all read as 0; only
// a failing statement is an error.
std::expected<std::int64_t, std::string> pull_cursor(vault::Connection& conn, std::string_view scope) {
    auto stmt = sync::Statement::prepare(conn,
                                         "SELECT pull_cursor FROM sync_state WHERE workspace_id = ?1 AND target = 'cloud'");
    if (!stmt) return Err(stmt.error());
    if (auto b = stmt->bind_all(scope); !b) return Err(b.error());
    auto row = stmt->step();
    if (!row) return Err(row.error());
    if (!*row || stmt->column_is_null(0)) return 0;
    return facts::parse_decimal(stmt->column_text(0)).value_or(0);
}

template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::expected<Json, std::string> vault_sync_status(vault::SharedVault& shared, sync::SyncDb& db) {
    // Stays empty while the vault is locked, which later selects "vault_locked" and hands
    // rekey_state a null key.
    std::optional<vault::Dek> key;
    {
        // The inner block drops the guard before the database is asked for, so a slow query does
        // not keep the vault state locked.
        auto guard = lock_vault(shared);
        if (!guard) return Err(guard.error());
        if ((*guard)->dek) key = *(*guard)->dek;
    }
    return db.with_conn([&](vault::Connection& conn) -> std::expected<Json, std::string> {
        const std::string scope = scope_of(conn);
        auto meta = vault::get_vault_meta(conn, scope);
        if (!meta) return Err(meta.error());
        // Null when the scope has no vault row. It points into meta, so meta must stay alive and
        // unchanged while row is used.
        const vault::VaultMetaRow* row = *meta ? &**meta : nullptr;
        auto update_required = needs_newer_build(conn, row);
        if (!update_required) return Err(update_required.error());
        const facts::KeyFacts key_facts = facts::key_facts(row);
        // The first obstacle wins: a vault without a kdf reports "vault_not_protected" even when
        // the key is absent too. A reason still null after the chain is what makes the vault
        // eligible.
        Json reason = nullptr;
        if (!row)
            reason = "vault_absent";
        else if (!row->kdf)
            reason = "vault_not_protected";
        else if (!key)
            reason = "vault_locked";

        // Counts outbox rows of the scope, not distinct items.
        auto pending = sql::count(conn, "SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2",
                                  scope, vr::kEntityType);
        if (!pending) return Err(pending.error());
        auto cursor = pull_cursor(conn, scope);
        if (!cursor) return Err(cursor.error());
        auto oversize = vr::oversize_map(conn);
        if (!oversize) return Err(oversize.error());
        Json oversize_items = Json::array();
        for (const auto& [id, bytes] : oversize->items()) {
            Json item = Json::object();
            item["id"] = id;
            // A size that does not read as an integer shows as 0 rather than failing the whole
            // status.
            item["bytes"] = common::json::as_i64(bytes).value_or(0);
            oversize_items.push_back(std::move(item));
        }
        auto transport_error = vr::device_get(conn, "last_transport_error");
        if (!transport_error) return Err(transport_error.error());
        Json last_error = nullptr;
        // An oversize item hides a stored transport error. Only the first one is named in the
        // text; the full list goes out in oversizeItems.
        if (!oversize_items.empty()) {
            const Json& first = oversize_items.front();
            last_error = first["id"].get<std::string>() + " is " + std::to_string(first["bytes"].get<std::int64_t>()) +
                         " bytes, over the " + std::to_string(vr::kPayloadCap) +
                         "-byte limit \u2014 it is NOT syncing";
        } else if (*transport_error) {
            last_error = **transport_error;
        }
        auto migrated = vr::device_get(conn, "migrated_from");
        if (!migrated) return Err(migrated.error());
        auto enrolled = vr::device_get(conn, "scope_id");
        if (!enrolled) return Err(enrolled.error());
        auto mirror = vr::mirror_count(conn, scope);
        if (!mirror) return Err(mirror.error());
        auto staged = vr::staged_count(conn);
        if (!staged) return Err(staged.error());
        auto oldest = vr::staged_oldest_received_at(conn);
        if (!oldest) return Err(oldest.error());
        // These three results are not checked here as the earlier reads are: a failure turns rekey
        // and rekeyPush into null and parked into an empty list, and the rest of the record still
        // reaches the front end.
        auto rekey_state = rekey::rekey_state(conn, scope, key ? &*key : nullptr);
        auto rekey_push = push_block::state(conn);
        auto parked = vr::parked_groups(conn);

        Json out = Json::object();
        out["eligible"] = reason.is_null();
        out["ineligibleReason"] = reason;
        out["migrated"] = migrated->has_value();
        out["enrolled"] = enrolled->has_value();
        out["scopeId"] = scope;
        out["vaultId"] = row ? Json(row->vault_id) : Json(nullptr);
        out["mirrorRows"] = *mirror;
        out["staged"] = *staged;
        // With the clock at 5000 and the oldest row received at 2000 the age is 3000. A receipt
        // time ahead of the clock gives a negative age.
        out["stagedOldestAgeMs"] = *oldest ? Json(saturating_sub(vault::now_unix_millis(), **oldest)) : Json(nullptr);
        out["pending"] = *pending;
        out["pullCursor"] = *cursor;
        // Moved out only now, because the lastError text above is built from its first element.
        out["oversizeItems"] = std::move(oversize_items);
        out["lastError"] = std::move(last_error);
        out["lastSyncedAt"] = or_null(facts::last_synced(conn));
        out["keyEpoch"] = or_null(key_facts.key_epoch);
        out["passphraseSetAt"] = or_null(key_facts.passphrase_set_at);
        out["updateRequired"] = *update_required;
        out["rekey"] = rekey_state ? or_null(*rekey_state) : Json(nullptr);
        out["rekeyPush"] = rekey_push ? or_null(*rekey_push) : Json(nullptr);
        // Groups that can never apply as they are, each discardable through
        // vault_sync_drain's discard list.
        out["parked"] = parked ? vr::parked_to_json(*parked) : Json::array();
        return out;
    });
}

std::expected<std::uint64_t, std::string> vault_sync_pending_count(sync::SyncDb& db) {
    return db.with_conn([](vault::Connection& conn) -> std::expected<std::uint64_t, std::string> {
        auto ids = vr::staged_item_ids(conn);
        if (!ids) return Err(ids.error());
        std::uint64_t n = 0;
        // The meta row is staged among the items, so it is left out here: two items and the meta
        // row count as 2.
        for (const auto& id : *ids)
            if (id != vr::kMetaItemId) ++n;
        return n;
    });
}

}  // namespace quorvy::vault_sync
