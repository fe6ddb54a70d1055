#include "vault/rows.hpp"

#include <sqlite3.h>

#include "common/json_canonical.hpp"
#include "common/secret.hpp"
#include "common/uuid.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/vault_records.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/sync_seam.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/item.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_core/wire.hpp"

namespace quorvy::vault {
namespace {

using Err = std::unexpected<std::string>;
using sync::Statement;
using common::json::Json;

constexpr std::string_view kDeletePayload = R"({"v":1})";
constexpr std::string_view kMetaColumns =
    "workspace_id, vault_id, version, kdf, sync_default, bridge_enabled, bridge_token_hash, passkeys_enabled, "
    "passkey_approval, settings_extra, updated_at, rev, version_ctr, server_seq";
constexpr std::string_view kItemColumns =
    "id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode, created_at, nonce, data, updated_at, "
    "version, deleted, server_seq";

std::optional<std::string> opt_text(const Statement& s, int i) {
    return s.column_is_null(i) ? std::nullopt : std::optional(s.column_text(i));
}
std::optional<std::int64_t> opt_int(const Statement& s, int i) {
    return s.column_is_null(i) ? std::nullopt : std::optional(s.column_int(i));
}

std::expected<void, std::string> bind_opt(Statement& s, int i, const std::optional<std::string>& v) {
    return v ? s.bind(i, std::string_view(*v)) : s.bind_null(i);
}
std::expected<void, std::string> bind_opt(Statement& s, int i, const std::optional<std::int64_t>& v) {
    return v ? s.bind(i, *v) : s.bind_null(i);
}

VaultMetaRow meta_from(const Statement& s) {
    VaultMetaRow r;
    r.workspace_id = s.column_text(0);
    r.vault_id = s.column_text(1);
    r.version = s.column_int(2);
    r.kdf = opt_text(s, 3);
    r.sync_default = s.column_text(4);
    r.bridge_enabled = s.column_int(5) != 0;
    r.bridge_token_hash = opt_text(s, 6);
    r.passkeys_enabled = s.column_int(7) != 0;
    r.passkey_approval = s.column_text(8);
    r.settings_extra = s.column_text(9);
    r.updated_at = s.column_int(10);
    r.rev = s.column_int(11);
    r.version_ctr = s.column_int(12);
    r.server_seq = opt_int(s, 13);
    return r;
}

VaultItemRow item_from(const Statement& s) {
    VaultItemRow r;
    r.id = s.column_text(0);
    r.workspace_id = s.column_text(1);
    r.vault_id = s.column_text(2);
    r.item_type = s.column_text(3);
    r.name = s.column_text(4);
    r.idx = s.column_text(5);
    r.favorite = s.column_int(6) != 0;
    r.sync_mode = s.column_text(7);
    r.created_at = s.column_text(8);
    r.nonce = opt_text(s, 9);
    r.data = opt_text(s, 10);
    r.updated_at = s.column_int(11);
    r.version = s.column_int(12);
    r.deleted = s.column_int(13) != 0;
    r.server_seq = opt_int(s, 14);
    return r;
}

std::expected<Statement, std::string> prepared(Connection& conn, const std::string& sql,
                                               std::initializer_list<std::string_view> texts) {
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return stmt;
    int i = 1;
    for (auto t : texts)
        if (auto b = stmt->bind(i++, t); !b) return Err(b.error());
    return stmt;
}

// Overwrites every text of an opened item body before it is released.
void wipe_strings(Json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        common::wipe(text.data(), text.size());
    } else if (value.is_structured()) {
        for (auto& member : value) wipe_strings(member);
    }
}

// The sealed envelope of a row: with the body's summary when the body opens.
std::expected<std::string, std::string> item_payload(const VaultItemRow& row, const vault_core::dek::Dek& key) {
    const Json envelope = row_envelope(row);
    Json padded;
    bool summarised = false;
    if (row.nonce && row.data) {
        auto aad = vault_core::aad::item_aad(row.vault_id, row.id);
        if (!aad) return Err(aad.error());
        if (auto body = vault_core::item::decrypt_blob(key.bytes(), *aad, *row.nonce, *row.data)) {
            padded = vault_core::envelope::with_summary(envelope, *body);
            summarised = true;
            wipe_strings(*body);
        }
    }
    if (!summarised) padded = vault_core::wire::pad_to_block(envelope);
    auto meta_aad = vault_core::aad::meta_aad(row.vault_id, row.id);
    if (!meta_aad) return Err(meta_aad.error());
    auto nonce = vault_key::random_bytes(12);
    if (!nonce) return Err(nonce.error());
    auto sealed = vault_core::item::seal_json(key.bytes(), *meta_aad, padded, *nonce);
    if (!sealed) return Err(sealed.error());
    vault_core::wire::ItemPayload payload{row.nonce.value_or(""), row.data.value_or(""), std::move(sealed->first),
                                          std::move(sealed->second)};
    return payload.encode(row.item_type);
}

}  // namespace

std::expected<void, std::string> ensure_json_object(std::string_view column, std::string_view text) {
    auto parsed = common::json::read(text);
    if (!parsed)
        return Err("vault_meta." + std::string(column) + " is not valid JSON: " + parsed.error());
    if (!parsed->is_object())
        return Err("vault_meta." + std::string(column) + " must be a JSON object (its DEFAULT is '{}'), got: " +
                   std::string(text));
    return {};
}

std::expected<std::optional<VaultMetaRow>, std::string> get_vault_meta(Connection& conn, std::string_view scope) {
    auto stmt = prepared(conn, "SELECT " + std::string(kMetaColumns) + " FROM vault_meta WHERE workspace_id = ?1",
                         {scope});
    if (!stmt) return Err(stmt.error());
    auto row = stmt->step();
    if (!row) return Err(row.error());
    if (!*row) return std::optional<VaultMetaRow>{};
    return std::optional(meta_from(*stmt));
}

std::expected<void, std::string> upsert_vault_meta(Connection& conn, const VaultMetaRow& row) {
    if (row.kdf)
        if (auto parsed = common::json::read(*row.kdf); !parsed)
            return Err("vault_meta.kdf is not valid JSON: " + parsed.error());
    if (auto ok = ensure_json_object("settings_extra", row.settings_extra); !ok) return ok;
    auto stmt = Statement::prepare(
        conn, "INSERT INTO vault_meta (" + std::string(kMetaColumns) +
                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
                  "ON CONFLICT(workspace_id) DO UPDATE SET vault_id = excluded.vault_id, version = excluded.version, "
                  "kdf = excluded.kdf, sync_default = excluded.sync_default, bridge_enabled = excluded.bridge_enabled, "
                  "bridge_token_hash = excluded.bridge_token_hash, passkeys_enabled = excluded.passkeys_enabled, "
                  "passkey_approval = excluded.passkey_approval, settings_extra = excluded.settings_extra, "
                  "updated_at = excluded.updated_at, rev = excluded.rev, version_ctr = excluded.version_ctr, "
                  "server_seq = excluded.server_seq");
    if (!stmt) return Err(stmt.error());
    std::expected<void, std::string> b;
    if (b = stmt->bind(1, row.workspace_id); !b) return b;
    if (b = stmt->bind(2, row.vault_id); !b) return b;
    if (b = stmt->bind(3, row.version); !b) return b;
    if (b = bind_opt(*stmt, 4, row.kdf); !b) return b;
    if (b = stmt->bind(5, row.sync_default); !b) return b;
    if (b = stmt->bind(6, std::int64_t(row.bridge_enabled)); !b) return b;
    if (b = bind_opt(*stmt, 7, row.bridge_token_hash); !b) return b;
    if (b = stmt->bind(8, std::int64_t(row.passkeys_enabled)); !b) return b;
    if (b = stmt->bind(9, row.passkey_approval); !b) return b;
    if (b = stmt->bind(10, row.settings_extra); !b) return b;
    if (b = stmt->bind(11, row.updated_at); !b) return b;
    if (b = stmt->bind(12, row.rev); !b) return b;
    if (b = stmt->bind(13, row.version_ctr); !b) return b;
    if (b = bind_opt(*stmt, 14, row.server_seq); !b) return b;
    return stmt->run();
}

std::expected<VaultMetaRow, std::string> ensure_vault_meta_row(Connection& conn, std::string_view scope) {
    auto existing = get_vault_meta(conn, scope);
    if (!existing) return Err(existing.error());
    if (*existing) return std::move(**existing);
    auto id = common::uuid_v4();
    if (!id) return Err(id.error());
    VaultMetaRow row;
    row.workspace_id = std::string(scope);
    row.vault_id = std::move(*id);
    row.updated_at = now_unix_millis();
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    if (auto w = upsert_vault_meta(conn, row); !w) return Err(w.error());
    if (auto m = mark_migrated(conn, row.vault_id); !m) return Err(m.error());
    if (auto c = tx->commit(); !c) return Err(c.error());
    return row;
}

std::expected<void, std::string> adopt_meta_bookkeeping(Connection& conn, std::string_view scope,
                                                        std::optional<std::int64_t> version_ctr,
                                                        std::optional<std::int64_t> server_seq) {
    return sync::neighbours::adopt_meta_bookkeeping(conn, scope, version_ctr, server_seq);
}

std::expected<std::optional<VaultItemRow>, std::string> get_item_row(Connection& conn, std::string_view scope,
                                                                     std::string_view id) {
    auto stmt = prepared(conn,
                         "SELECT " + std::string(kItemColumns) +
                             " FROM vault_items WHERE id = ?1 AND workspace_id = ?2",
                         {id, scope});
    if (!stmt) return Err(stmt.error());
    auto row = stmt->step();
    if (!row) return Err(row.error());
    if (!*row) return std::optional<VaultItemRow>{};
    return std::optional(item_from(*stmt));
}

std::expected<std::vector<VaultItemRow>, std::string> item_rows_of(Connection& conn, std::string_view scope) {
    auto stmt = prepared(conn,
                         "SELECT " + std::string(kItemColumns) +
                             " FROM vault_items WHERE workspace_id = ?1 ORDER BY id",
                         {scope});
    if (!stmt) return Err(stmt.error());
    std::vector<VaultItemRow> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return Err(more.error());
        if (!*more) break;
        rows.push_back(item_from(*stmt));
    }
    return rows;
}

std::expected<void, std::string> upsert_item_row(Connection& conn, const VaultItemRow& row,
                                                 const vault_core::dek::Dek* key) {
    auto idx = common::json::read(row.idx);
    if (!idx || !idx->is_object()) return Err("vault_items.idx must be a JSON object, got: " + row.idx);

    auto prev = prepared(conn, "SELECT version, server_seq FROM vault_items WHERE id = ?1", {row.id});
    if (!prev) return Err(prev.error());
    auto found = prev->step();
    if (!found) return Err(found.error());
    std::optional<std::int64_t> base_version;
    if (*found && !prev->column_is_null(1)) base_version = prev->column_int(0);

    auto stmt = Statement::prepare(
        conn, "INSERT INTO vault_items (" + std::string(kItemColumns) +
                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                  "ON CONFLICT(id) DO UPDATE SET workspace_id = excluded.workspace_id, vault_id = excluded.vault_id, "
                  "item_type = excluded.item_type, name = excluded.name, idx = excluded.idx, "
                  "favorite = excluded.favorite, sync_mode = excluded.sync_mode, created_at = excluded.created_at, "
                  "nonce = excluded.nonce, data = excluded.data, updated_at = excluded.updated_at, "
                  "version = excluded.version, deleted = excluded.deleted, server_seq = excluded.server_seq");
    if (!stmt) return Err(stmt.error());
    std::expected<void, std::string> b;
    if (b = stmt->bind(1, row.id); !b) return b;
    if (b = stmt->bind(2, row.workspace_id); !b) return b;
    if (b = stmt->bind(3, row.vault_id); !b) return b;
    if (b = stmt->bind(4, row.item_type); !b) return b;
    if (b = stmt->bind(5, row.name); !b) return b;
    if (b = stmt->bind(6, row.idx); !b) return b;
    if (b = stmt->bind(7, std::int64_t(row.favorite)); !b) return b;
    if (b = stmt->bind(8, row.sync_mode); !b) return b;
    if (b = stmt->bind(9, row.created_at); !b) return b;
    if (b = bind_opt(*stmt, 10, row.nonce); !b) return b;
    if (b = bind_opt(*stmt, 11, row.data); !b) return b;
    if (b = stmt->bind(12, row.updated_at); !b) return b;
    if (b = stmt->bind(13, row.version); !b) return b;
    if (b = stmt->bind(14, std::int64_t(row.deleted)); !b) return b;
    if (b = bind_opt(*stmt, 15, row.server_seq); !b) return b;
    if (b = stmt->run(); !b) return b;

    if (!key) return {};
    std::string op = "delete";
    std::string payload(kDeletePayload);
    if (!row.deleted) {
        auto sealed = item_payload(row, *key);
        if (!sealed) return Err(sealed.error());
        op = "upsert";
        payload = std::move(*sealed);
    }
    return sync::vault_records::enqueue(conn, row.workspace_id, row.id, op, row.vault_id, payload, base_version);
}

std::expected<bool, std::string> tombstone_item_row(Connection& conn, std::string_view scope, std::string_view id,
                                                    std::int64_t now_ms, bool queue) {
    auto read = prepared(conn,
                         "SELECT vault_id, version, server_seq FROM vault_items "
                         "WHERE id = ?1 AND workspace_id = ?2 AND deleted = 0",
                         {id, scope});
    if (!read) return Err(read.error());
    auto seen = read->step();
    if (!seen) return Err(seen.error());
    std::string vault_id;
    std::optional<std::int64_t> base_version;
    if (*seen) {
        vault_id = read->column_text(0);
        if (!read->column_is_null(2)) base_version = read->column_int(1);
    }

    auto update = prepared(conn,
                           "UPDATE vault_items SET nonce = NULL, data = NULL, deleted = 1, updated_at = ?3, "
                           "version = version + 1 WHERE id = ?1 AND workspace_id = ?2 AND deleted = 0",
                           {id, scope});
    if (!update) return Err(update.error());
    if (auto b = update->bind(3, now_ms); !b) return Err(b.error());
    if (auto r = update->run(); !r) return Err(r.error());
    const bool changed = sqlite3_changes64(conn.handle()) > 0;
    if (!queue || !changed) return changed;
    if (!*seen) return Err(std::string("tombstone_item_row: row vanished between read and write"));
    if (auto q = sync::vault_records::enqueue(conn, scope, id, "delete", vault_id, kDeletePayload, base_version); !q)
        return Err(q.error());
    return true;
}

}  // namespace quorvy::vault
