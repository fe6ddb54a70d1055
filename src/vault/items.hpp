#pragma once
// Vault items: the write record, names, the plaintext search index, the
// summary envelope, sealing, the caps and the put, delete, list, search and
// get transactions. Every transaction runs on a connection lent by
// SyncDb::with_conn while the caller holds the vault state.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault {

inline constexpr std::string_view kItemNotFound = "item not found";
inline constexpr std::string_view kVaultFull = "vault_full";
inline constexpr std::string_view kItemTooLarge = "item_too_large";
inline constexpr std::string_view kBrowserItem = "__browser__";
// Secure-storage records: readable and writable only through secure storage.
inline constexpr std::string_view kSecretItemPrefix = "__secret_";
inline constexpr std::string_view kChangedEvent = "vault:changed";
inline constexpr std::size_t kMaxItemBytes = 65536;
inline constexpr std::int64_t kMaxLiveItems = 5000;
inline constexpr std::int64_t kMaxRows = 25000;

// The record of one write.
struct PutItem {
    std::optional<std::string> id;
    std::string type;
    std::string name;
    std::optional<std::string> sync;
    std::optional<bool> favorite;
    Json data;
};

// Reads the record's members (others ignored, a member given twice refused).
std::expected<PutItem, std::string> put_item_from_json(const Json& value);

// "password", "note", "sftp", "custom", "authHeader", "dbConnection".
bool is_writable_type(std::string_view type);
bool is_sync_mode(std::string_view mode);

// Trimmed of Unicode white space, 1 to 200 scalar values.
std::expected<std::string, std::string> validate_item_name(std::string_view name);
std::expected<void, std::string> reject_reserved_item_name(std::string_view name);
bool is_secret_item_name(std::string_view name);
// The checks of the front-end write, in order; the name to store.
std::expected<std::string, std::string> check_put_item(const PutItem& item);

// The plaintext search index of one item.
Json derive_index(std::string_view type, const Json& data);
std::uint16_t port_from(const Json& data, std::uint16_t fallback);
std::optional<std::string> lenient_host(std::string_view text);
Json item_envelope(const VaultItemRow& row);
// query is already trimmed and lower-cased.
bool matches_query(std::string_view name, const Json& index, std::string_view query);
// The search query as the filter wants it.
std::string normalize_query(std::string_view query);

// (base64 nonce, base64 ciphertext) under a fresh nonce.
std::expected<std::pair<std::string, std::string>, std::string> encrypt_data(const Dek& key,
                                                                            std::optional<std::span<const std::uint8_t>> aad,
                                                                            const Json& value);

std::expected<Json, std::string> put_item_locked(const VaultState& state, Connection& conn, const PutItem& item,
                                                 std::string_view name, bool allow_passkey_drop);
std::expected<Json, std::string> put_internal_item_locked(const VaultState& state, Connection& conn,
                                                          std::optional<std::string> id, std::string_view type,
                                                          std::string_view name, const Json& data,
                                                          std::string_view sync_mode);

// A committed write, and the failure of a step that followed its commit.
struct PutOutcome {
    Json envelope;
    std::optional<std::string> later_error;
};

// The front-end write and delete; both need the vault held. Once the item is
// committed the snapshot is refreshed, whatever follows.
std::expected<PutOutcome, std::string> put_transaction(const VaultState& state, Connection& conn, const PutItem& item,
                                                       std::string_view name);
std::expected<void, std::string> delete_transaction(Connection& conn, std::string_view id);

std::expected<Json, std::string> list_read(Connection& conn);
std::expected<Json, std::string> search_read(Connection& conn, std::string_view normalized_query);
std::expected<Json, std::string> item_with_stripped_data(Connection& conn, std::string_view scope,
                                                         std::string_view vault_id, const Dek& key,
                                                         std::string_view id);
std::expected<Json, std::string> get_read(Connection& conn, const Dek& key, std::string_view id);

// Emits vault:changed {id, op} and wakes the scope's outbox.
void announce_local_change(framework::AppHandle& app, const Json& id, std::string_view op);
void announce_local_change(framework::AppHandle& app, std::string_view id, std::string_view op);

}  // namespace quorvy::vault

namespace quorvy::vault_site_keys {
inline constexpr std::size_t kMaxHosts = 2000;
common::json::Json vault_site_keys(const std::vector<std::string>& hosts);
}  // namespace quorvy::vault_site_keys
