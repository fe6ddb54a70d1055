/*
 * Keeps each passkey as its own sealed vault item that points to its login through the loginId in
 * its index. Lookups go through that index and decrypt afterwards if the body is needed, while
 * writes meet in write_record, which merges, seals and stores. Passkeys still embedded in login
 * bodies are moved into records by move_embedded, which the sync engine's hook triggers when the
 * vault is unlocked and no remote rows are staged. A separate check on ordinary item writes stops
 * them from altering a login's embedded passkeys. Functions that take a connection and a key rely
 * on the caller to hold the vault lock.
 */
#include "vault/passkey_store.hpp"

#include "ceremony/passkey_entry.hpp"
#include "common/log.hpp"
#include "framework/framework.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/vault_records.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/lock.hpp"
#include "vault/sync_seam.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/merge.hpp"
#include "vault_core/passkey_records.hpp"

namespace quorvy::vault::passkey_store {
namespace {

using Err = std::unexpected<std::string>;
using sync::Statement;

auto log() { return common::logger("quorvy::vault::passkey_store"); }

// Nonce and data must be present; callers test both first. The associated data uses the row's own
// id, so a record opens with the record id and not with that of its login.
std::expected<Json, std::string> open_row(const VaultItemRow& row, std::string_view vault_id, const Dek& key) {
    auto aad = vault_core::aad::item_aad(vault_id, row.id);
    if (!aad) return Err(aad.error());
    return vault_core::item::decrypt_blob(key.bytes(), *aad, *row.nonce, *row.data);
}

// Writes one moved passkey, already checked as a record, merged with a live
// record of the same id, with the login's sync mode.
std::expected<void, std::string> write_record(Connection& conn, const VaultMetaRow& meta, const Dek& key,
                                              const VaultItemRow& login, const std::string& id, Json data) {
    // The lookup can return a deleted row too. Such a row is reused and brought back to life
    // below, which keeps its version counting upwards.
    auto existing = get_item_row(conn, login.workspace_id, id);
    if (!existing) return Err(existing.error());
    VaultItemRow row;
    if (*existing) {
        // Record ids share one table with the other items, so a row of another type under this id
        // is refused instead of overwritten.
        if ((*existing)->item_type != "passkey") return Err("passkey record id " + id + " names another item");
        row = **existing;
        // A stored version 4 is written back as 5, whereas a record seen for the first time starts
        // at 1.
        row.version += 1;
        // A live body is merged with the incoming one so that neither simply replaces the other. A
        // deleted row or one without a payload has nothing to merge, and the incoming data is
        // taken as it is.
        if (!row.deleted && row.nonce && row.data) {
            auto stored = open_row(row, meta.vault_id, key);
            if (!stored) return Err(stored.error());
            auto merged = vault_core::passkey_records::merge_record(*stored, data);
            if (!merged) return Err(merged.error());
            data = std::move(*merged);
        }
    } else {
        row.id = id;
        row.workspace_id = login.workspace_id;
        row.vault_id = meta.vault_id;
        row.created_at = iso8601_now();
        row.version = 1;
    }
    row.item_type = "passkey";
    // Throws if rpId is not a string, so the data must have passed check_record before it gets
    // here.
    row.name = data["rpId"].get<std::string>();
    // The index is stored readable beside the sealed body; records_of and counts_by_login find the
    // owning login in it without the data key.
    row.idx = derive_index("passkey", data).dump();
    row.favorite = false;
    // The login's mode replaces whatever mode an existing record had, so login and passkey sync
    // alike.
    row.sync_mode = login.sync_mode;
    auto aad = vault_core::aad::item_aad(meta.vault_id, id);
    if (!aad) return Err(aad.error());
    auto sealed = encrypt_data(key, std::span<const std::uint8_t>(*aad), data);
    if (!sealed) return Err(sealed.error());
    row.nonce = sealed->first;
    row.data = sealed->second;
    row.updated_at = now_unix_millis();
    row.deleted = false;
    // The key is handed to the upsert only when the change is to be queued for sync; otherwise it
    // gets null.
    const bool queue = vault_core::merge::sync_is_on(row.sync_mode, meta.sync_default) && meta.kdf.has_value();
    return upsert_item_row(conn, row, queue ? &key : nullptr);
}

// Live records as (id, login id); a record whose index does not read has none.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> records_of(Connection& conn,
                                                                                        std::string_view scope) {
    // The CASE keeps json_extract away from malformed text, which would make the query fail. Such
    // a record comes back with an empty login id.
    auto st = Statement::prepare(conn,
                                 "SELECT id, CASE WHEN json_valid(idx) THEN json_extract(idx, '$.loginId') END "
                                 "FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND item_type = 'passkey' "
                                 "ORDER BY rowid");
    if (!st) return Err(st.error());
    if (auto b = st->bind(1, scope); !b) return Err(b.error());
    // Rows are gathered into memory before returning, so callers can change the same table without
    // a read of it still in progress.
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        auto more = st->step();
        if (!more) return Err(more.error());
        if (!*more) break;
        out.emplace_back(st->column_text(0), st->column_is_null(1) ? std::string() : st->column_text(1));
    }
    return out;
}

}  // namespace

// Sets loginId before the check, so the record is validated in its final form. The id is derived
// from the login id and the credential id, so writing the same passkey to the same login again
// updates one row. The record is taken by value; a caller that holds a plaintext copy has to wipe
// that copy itself.
std::expected<void, std::string> write_passkey_record(Connection& conn, const VaultMetaRow& meta, const Dek& key,
                                                      const VaultItemRow& login, Json record) {
    record["loginId"] = login.id;
    if (auto ok = ceremony::check_record(record); !ok) return Err(ok.error());
    const auto id = vault_core::passkey_records::record_id(login.id, record["credentialId"].get<std::string>());
    return write_record(conn, meta, key, login, id, std::move(record));
}

// A deleted record still answers true, because the deleted flag is not consulted. An unknown id
// answers false.
std::expected<bool, std::string> is_record(Connection& conn, std::string_view scope, std::string_view id) {
    auto row = get_item_row(conn, scope, id);
    if (!row) return Err(row.error());
    return *row && (*row)->item_type == "passkey";
}

std::expected<std::map<std::string, std::int64_t>, std::string> counts_by_login(Connection& conn,
                                                                                std::string_view scope) {
    auto st = Statement::prepare(conn,
                                 "SELECT CASE WHEN json_valid(idx) THEN json_extract(idx, '$.loginId') END AS login, "
                                 "COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND "
                                 "item_type = 'passkey' GROUP BY login");
    if (!st) return Err(st.error());
    if (auto b = st->bind(1, scope); !b) return Err(b.error());
    std::map<std::string, std::int64_t> out;
    while (true) {
        auto more = st->step();
        if (!more) return Err(more.error());
        if (!*more) break;
        // Records without a readable login id fall into a NULL group, which is left out of the
        // result.
        if (!st->column_is_null(0)) out[st->column_text(0)] = st->column_int(1);
    }
    return out;
}

// Adds stored records to the embedded count already in the index: 2 records and a passkeyCount of
// 1 give 3. Apply it once per envelope, since a second pass would start from 3 and give 5. A login
// without records comes back unchanged.
Json with_record_count(Json envelope, const std::map<std::string, std::int64_t>& counts) {
    if (!envelope.contains("id") || !envelope["id"].is_string()) return envelope;
    auto it = counts.find(envelope["id"].get<std::string>());
    if (it == counts.end() || it->second == 0) return envelope;
    Json& index = envelope["index"];
    if (!index.is_object()) return envelope;
    std::int64_t embedded = 0;
    // A missing, negative or non-integer count is treated as 0.
    if (auto p = index.find("passkeyCount"); p != index.end() && p->is_number_integer() && p->get<std::int64_t>() >= 0)
        embedded = p->get<std::int64_t>();
    index["passkeyCount"] = it->second + embedded;
    return envelope;
}

// Opens no transaction of its own, so a caller that needs the login and its records deleted
// together has to wrap both. Pass a real login id: an empty one would match the records whose
// index could not be read.
std::expected<void, std::string> delete_with_login(Connection& conn, std::string_view scope,
                                                   std::string_view login_id, std::int64_t now_ms, bool queue) {
    auto records = records_of(conn, scope);
    if (!records) return Err(records.error());
    for (const auto& [id, login] : *records)
        if (login == login_id)
            if (auto t = tombstone_item_row(conn, scope, id, now_ms, queue); !t) return Err(t.error());
    return {};
}

// Returns decrypted bodies, which the caller has to wipe. A record without a payload is skipped,
// but one that fails to decrypt fails the whole load. Records with an empty login id are included
// too.
std::expected<std::vector<Record>, std::string> load_all(Connection& conn, std::string_view scope,
                                                         std::string_view vault_id, const Dek& key) {
    auto records = records_of(conn, scope);
    if (!records) return Err(records.error());
    std::vector<Record> out;
    for (const auto& [id, login] : *records) {
        auto row = get_item_row(conn, scope, id);
        if (!row) return Err(row.error());
        if (!*row || !(*row)->nonce || !(*row)->data) continue;
        auto aad = vault_core::aad::item_aad(vault_id, id);
        if (!aad) return Err(aad.error());
        auto data = vault_core::item::decrypt_blob(key.bytes(), *aad, *(*row)->nonce, *(*row)->data);
        if (!data) return Err(data.error());
        out.push_back(Record{id, login, std::move(*data)});
    }
    return out;
}

// The records must already be filtered to this login; they are passed on here without comparing
// their login id.
std::expected<Json, std::string> combined_body(std::string_view login_id, const Json& login_data,
                                               const std::vector<Record>& records) {
    std::vector<Json> bodies;
    bodies.reserve(records.size());
    for (const auto& r : records) bodies.push_back(r.data);
    return vault_core::passkey_records::login_with_records(login_id, login_data, bodies);
}

// Changes the mode column alone. The sealed body is kept, as its associated data covers the vault
// id and item id but not the mode.
std::expected<void, std::string> follow_sync_mode(Connection& conn, std::string_view scope, std::string_view vault_id,
                                                  const Dek& key, std::string_view login_id,
                                                  std::string_view sync_mode) {
    (void)vault_id;
    auto records = records_of(conn, scope);
    if (!records) return Err(records.error());
    auto meta = get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string(kVaultLocked));
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    for (const auto& [id, login] : *records) {
        if (login != login_id) continue;
        auto row = get_item_row(conn, scope, id);
        if (!row) return Err(row.error());
        if (!*row || (*row)->sync_mode == sync_mode) continue;
        VaultItemRow r = **row;
        r.sync_mode = std::string(sync_mode);
        // Judged by the new mode, so switching a login to sync queues its records, provided the
        // vault has key derivation settings.
        const bool queue =
            vault_core::merge::sync_is_on(r.sync_mode, (*meta)->sync_default) && (*meta)->kdf.has_value();
        if (auto w = upsert_item_row(conn, r, queue ? &key : nullptr); !w) return Err(w.error());
    }
    if (auto c = tx->commit(); !c) return Err(c.error());
    return {};
}

// The setting is stored per scope: scope "a" is kept under "passkey_records:a" as "1" or "0".
std::expected<void, std::string> set_records_on(Connection& conn, std::string_view scope, bool on) {
    return sync::vault_records::device_set(conn, "passkey_records:" + std::string(scope), on ? "1" : "0");
}

// Moves the embedded passkeys of all live logins in one transaction and returns the number of
// logins changed. Content that cannot be read skips that login, while a database or sealing error
// ends the run before the commit.
std::expected<std::int64_t, std::string> move_embedded(const VaultState& state, Connection& conn) {
    if (!state.dek) return Err(std::string(kVaultLocked));
    const Dek& key = *state.dek;
    const std::string scope = scope_of(conn);
    auto meta = get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string(kVaultLocked));
    auto rows = item_rows_of(conn, scope);
    if (!rows) return Err(rows.error());
    const std::string now = iso8601_now();
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    std::int64_t moved = 0;
    for (const VaultItemRow& login : *rows) {
        if (login.deleted || login.item_type != "password" || !login.nonce || !login.data) continue;
        // A login that does not open, or whose passkeys do not read as
        // records, keeps them where they are; the others still move.
        auto data = open_row(login, (*meta)->vault_id, key);
        // Starts out as an error carrying the decryption failure, so a login that did not open
        // reaches the same refusal path as one whose plan failed.
        std::expected<std::optional<vault_core::passkey_records::MovePlan>, std::string> plan =
            std::unexpected(data ? std::string() : data.error());
        if (data) plan = vault_core::passkey_records::plan_move(login.id, *data, now);
        std::string refusal = plan ? std::string() : plan.error();
        // All records of the login are checked before the first is written. With one bad passkey
        // out of three, none of the three moves and the login body stays as it was.
        if (plan && *plan)
            for (const auto& [id, record] : (*plan)->records)
                if (auto ok = ceremony::check_record(record); !ok && refusal.empty()) refusal = ok.error();
        if (!refusal.empty()) {
            log()->warn("passkeys: login {} keeps its embedded passkeys ({})", login.id, refusal);
            continue;
        }
        // An empty plan means there is nothing to move for this login, so it is neither rewritten
        // nor counted.
        if (!*plan) continue;
        for (auto& [id, record] : (*plan)->records)
            if (auto w = write_record(conn, **meta, key, login, id, std::move(record)); !w) return Err(w.error());
        // The login is rewritten after its records are stored, using the body from the plan. Both
        // writes sit in the same transaction, so a failure between them does not commit a
        // half-moved login.
        PutItem update;
        update.id = login.id;
        update.type = login.item_type;
        update.name = login.name;
        update.data = std::move((*plan)->login_data);
        if (auto w = put_item_locked(state, conn, update, login.name, true); !w) return Err(w.error());
        // Counts logins, not passkeys: a login with three passkeys adds 1.
        ++moved;
    }
    if (auto c = tx->commit(); !c) return Err(c.error());
    return moved;
}

void move_on_engine_cycle(framework::AppHandle& app) {
    auto* db = app.try_state<sync::SyncDb>();
    SharedVault* shared = vault_of(app);
    if (!db || !shared) return;
    // Does not wait for the vault lock. If it is busy, this cycle does nothing and a later call
    // can try again.
    auto guard = shared->try_lock();
    if (!guard) return;
    const VaultState& state = **guard;
    if (!state.unlocked()) return;
    // Staged remote rows, or rows that cannot be counted, wait for the drain first.
    auto moved = db->with_conn([&](Connection& conn) -> std::expected<std::int64_t, std::string> {
        // Returns 0 rather than an error, so postponing the move takes the quiet exit below and
        // logs no warning.
        auto staged = sync::vault_records::staged_count(conn);
        if (!staged || *staged > 0) return 0;
        return move_embedded(state, conn);
    });
    if (!moved) {
        log()->warn("passkeys: embedded passkeys not moved ({})", moved.error());
        return;
    }
    if (*moved == 0) return;
    log()->info("passkeys: moved the embedded passkeys of {} login(s) into records", *moved);
    // Sent with a null id because the move may have touched several logins. Cycles that moved
    // nothing return earlier and announce nothing.
    announce_local_change(app, Json(nullptr), "put");
}

// Hands the engine two entry points: the hook that moves embedded passkeys during a cycle and the
// function that stores the per-scope setting.
void install(framework::AppHandle& app) {
    app.manage(sync::neighbours::PasskeyMoveHook{[](framework::AppHandle& a) { move_on_engine_cycle(a); }});
    sync::neighbours::install_passkey_records_setting(&set_records_on);
}

}  // namespace quorvy::vault::passkey_store

namespace quorvy::vault {

// Guards the passkey fields on an item write. New items need only well-formed passkeys; for an
// update, the stored body is decrypted and the incoming lists must equal the stored ones. May add
// omitted lists to item.data, so it has to run before that data is sealed.
std::expected<void, std::string> apply_passkey_provenance(Connection& conn, std::string_view scope,
                                                          std::string_view vault_id, const Dek& key, PutItem& item) {
    using Err = std::unexpected<std::string>;
    if (!item.data.is_object()) return Err(std::string("data must be a JSON object"));
    if (auto it = item.data.find("passkeys"); it != item.data.end())
        if (auto ok = ceremony::check_passkeys(*it); !ok) return Err(ok.error());
    // Without an id there is no stored body to compare with, so the shape check above is the whole
    // test.
    if (!item.id) return {};
    auto row = get_item_row(conn, scope, *item.id);
    if (!row) return Err(row.error());
    if (!*row || (*row)->deleted || !(*row)->nonce || !(*row)->data) return Err(std::string(kItemNotFound));
    auto aad = vault_core::aad::item_aad(vault_id, *item.id);
    if (!aad) return Err(aad.error());
    auto stored = vault_core::item::decrypt_blob(key.bytes(), *aad, *(*row)->nonce, *(*row)->data);
    if (!stored) return Err(stored.error());
    for (std::string_view name : {"passkeys", "passkeysDeleted"}) {
        // A list missing from the stored body counts as empty: sending [] is then accepted, while
        // sending one entry is refused.
        const Json kept = stored->is_object() && stored->contains(name) ? (*stored)[std::string(name)] : Json::array();
        auto it = item.data.find(name);
        if (it != item.data.end()) {
            if (*it != kept) return Err(std::string("passkeys_not_writable"));
        } else if (stored->is_object() && stored->contains(name)) {
            // A caller that leaves the list out gets the stored one put back; without this, saving
            // an edited user name would drop the login's embedded passkeys.
            item.data[std::string(name)] = kept;
        }
    }
    return {};
}

}  // namespace quorvy::vault
