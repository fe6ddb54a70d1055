#pragma once
// The vault's rows in the account database: one vault_meta row per scope (key
// block and settings) and one vault_items row per item. Rows are read and
// written whole, exactly as the caller hands them over; only upsert_item_row
// given the data key and tombstone_item_row with its flag also queue the row
// for the cloud. Every operation runs on a connection lent by
// SyncDb::with_conn, inside the caller's transaction when it opened one.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/db/connection.hpp"
#include "vault_core/dek.hpp"

namespace quorvy::vault {

using Connection = sync::Connection;

struct VaultMetaRow {
    std::string workspace_id;
    std::string vault_id;
    std::int64_t version = 2;
    std::optional<std::string> kdf;
    std::string sync_default = "on";
    bool bridge_enabled = false;
    std::optional<std::string> bridge_token_hash;
    bool passkeys_enabled = true;
    std::string passkey_approval = "app";
    std::string settings_extra = "{}";
    std::int64_t updated_at = 0;
    std::int64_t rev = 0;
    std::int64_t version_ctr = 1;
    std::optional<std::int64_t> server_seq;

    bool operator==(const VaultMetaRow&) const = default;
};

struct VaultItemRow {
    std::string id;
    std::string workspace_id;
    std::string vault_id;
    std::string item_type;
    std::string name;
    std::string idx = "{}";
    bool favorite = false;
    std::string sync_mode = "inherit";
    std::string created_at;
    std::optional<std::string> nonce;
    std::optional<std::string> data;
    std::int64_t updated_at = 0;
    std::int64_t version = 1;
    bool deleted = false;
    std::optional<std::int64_t> server_seq;

    bool operator==(const VaultItemRow&) const = default;
};

// The JSON forms the snapshot files carry: every field by name, in field
// order, absent optionals as null, JSON-holding texts as strings.
common::json::Json to_json(const VaultMetaRow& row);
common::json::Json to_json(const VaultItemRow& row);
std::expected<VaultMetaRow, std::string> meta_row_from_json(const common::json::Json& value);
std::expected<VaultItemRow, std::string> item_row_from_json(const common::json::Json& value);

// Nothing when the text is a JSON object; otherwise the vault_meta.<column> refusal.
std::expected<void, std::string> ensure_json_object(std::string_view column, std::string_view text);

std::expected<std::optional<VaultMetaRow>, std::string> get_vault_meta(Connection& conn, std::string_view scope);
// Inserts or replaces every column; queues nothing (the meta row travels
// through vault sync's own entry).
std::expected<void, std::string> upsert_vault_meta(Connection& conn, const VaultMetaRow& row);
// The scope's row, created (with enrolment marks, in one transaction) when missing.
std::expected<VaultMetaRow, std::string> ensure_vault_meta_row(Connection& conn, std::string_view scope);
std::expected<void, std::string> adopt_meta_bookkeeping(Connection& conn, std::string_view scope,
                                                        std::optional<std::int64_t> version_ctr,
                                                        std::optional<std::int64_t> server_seq);

// Tombstones included.
std::expected<std::optional<VaultItemRow>, std::string> get_item_row(Connection& conn, std::string_view scope,
                                                                     std::string_view id);
// Every row of the scope, tombstones included, ordered by id.
std::expected<std::vector<VaultItemRow>, std::string> item_rows_of(Connection& conn, std::string_view scope);
// Writes the row; given the data key also queues its sync entry. A failure
// after the write leaves the rollback to the caller's transaction.
std::expected<void, std::string> upsert_item_row(Connection& conn, const VaultItemRow& row,
                                                 const vault_core::dek::Dek* key);
// Whether a live row became a tombstone.
std::expected<bool, std::string> tombstone_item_row(Connection& conn, std::string_view scope, std::string_view id,
                                                    std::int64_t now_ms, bool queue);

}  // namespace quorvy::vault
