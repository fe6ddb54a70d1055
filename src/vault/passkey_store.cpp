#include "vault/passkey_store.hpp"

#include "sync/records/store.hpp"
#include "vault/sync_seam.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/merge.hpp"
#include "vault_core/passkey_records.hpp"

namespace quorvy::vault::passkey_store {
namespace {

using Err = std::unexpected<std::string>;
using sync::Statement;

// Live records as (id, login id); a record whose index does not read has none.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> records_of(Connection& conn,
                                                                                        std::string_view scope) {
    auto st = Statement::prepare(conn,
                                 "SELECT id, CASE WHEN json_valid(idx) THEN json_extract(idx, '$.loginId') END "
                                 "FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND item_type = 'passkey' "
                                 "ORDER BY rowid");
    if (!st) return Err(st.error());
    if (auto b = st->bind(1, scope); !b) return Err(b.error());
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
        if (!st->column_is_null(0)) out[st->column_text(0)] = st->column_int(1);
    }
    return out;
}

Json with_record_count(Json envelope, const std::map<std::string, std::int64_t>& counts) {
    if (!envelope.contains("id") || !envelope["id"].is_string()) return envelope;
    auto it = counts.find(envelope["id"].get<std::string>());
    if (it == counts.end() || it->second == 0) return envelope;
    Json& index = envelope["index"];
    if (!index.is_object()) return envelope;
    std::int64_t embedded = 0;
    if (auto p = index.find("passkeyCount"); p != index.end() && p->is_number_integer() && p->get<std::int64_t>() >= 0)
        embedded = p->get<std::int64_t>();
    index["passkeyCount"] = it->second + embedded;
    return envelope;
}

std::expected<void, std::string> delete_with_login(Connection& conn, std::string_view scope,
                                                   std::string_view login_id, std::int64_t now_ms, bool queue) {
    auto records = records_of(conn, scope);
    if (!records) return Err(records.error());
    for (const auto& [id, login] : *records)
        if (login == login_id)
            if (auto t = tombstone_item_row(conn, scope, id, now_ms, queue); !t) return Err(t.error());
    return {};
}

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

std::expected<Json, std::string> combined_body(std::string_view login_id, const Json& login_data,
                                               const std::vector<Record>& records) {
    std::vector<Json> bodies;
    bodies.reserve(records.size());
    for (const auto& r : records) bodies.push_back(r.data);
    return vault_core::passkey_records::login_with_records(login_id, login_data, bodies);
}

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
        const bool queue =
            vault_core::merge::sync_is_on(r.sync_mode, (*meta)->sync_default) && (*meta)->kdf.has_value();
        if (auto w = upsert_item_row(conn, r, queue ? &key : nullptr); !w) return Err(w.error());
    }
    if (auto c = tx->commit(); !c) return Err(c.error());
    return {};
}

}  // namespace quorvy::vault::passkey_store

namespace quorvy::vault {

std::expected<void, std::string> apply_passkey_provenance(Connection& conn, std::string_view scope,
                                                          std::string_view vault_id, const Dek& key, PutItem& item) {
    using Err = std::unexpected<std::string>;
    if (!item.data.is_object()) return Err(std::string("data must be a JSON object"));
    if (!item.id) return {};
    auto row = get_item_row(conn, scope, *item.id);
    if (!row) return Err(row.error());
    if (!*row || (*row)->deleted || !(*row)->nonce || !(*row)->data) return Err(std::string(kItemNotFound));
    auto aad = vault_core::aad::item_aad(vault_id, *item.id);
    if (!aad) return Err(aad.error());
    auto stored = vault_core::item::decrypt_blob(key.bytes(), *aad, *(*row)->nonce, *(*row)->data);
    if (!stored) return Err(stored.error());
    for (std::string_view name : {"passkeys", "passkeysDeleted"}) {
        const Json kept = stored->is_object() && stored->contains(name) ? (*stored)[std::string(name)] : Json::array();
        auto it = item.data.find(name);
        if (it != item.data.end()) {
            if (*it != kept) return Err(std::string("passkeys_not_writable"));
        } else if (stored->is_object() && stored->contains(name)) {
            item.data[std::string(name)] = kept;
        }
    }
    return {};
}

}  // namespace quorvy::vault
