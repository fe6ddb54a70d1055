#pragma once
// Turning a folded remote view into the row written to vault_items (merged
// with the live local row, or adopted), the new vault_meta row of a meta
// merge, and the commits that write them together with the server's
// bookkeeping and the removal of the group's staged rows, one transaction each.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "sync/engine/vault_records.hpp"
#include "vault/rows.hpp"
#include "vault/sync_seam.hpp"

namespace quorvy::vault_sync {

using common::json::Json;
using sync::vault_records::StagedChange;
using vault::Connection;
using vault::Dek;
using vault::VaultItemRow;
using vault::VaultMetaRow;

using vault::enqueue_meta_wire_db;
using vault::row_envelope;

// "password", "passkey", "note", "sftp", "custom", "authHeader", "dbConnection".
bool is_known_item_type(std::string_view type);

// The local row with the merged envelope's fields (known values only), the
// merged data's index and the data sealed anew under the key.
std::expected<VaultItemRow, std::string> merged_row(std::string_view vault_id, const Dek& key,
                                                    const VaultItemRow& local, const Json& envelope,
                                                    const Json& data);
// A row for an item this device does not have, from the remote side alone.
VaultItemRow adopted_row(std::string_view item_id, std::string_view scope, std::string_view vault_id,
                         const Json& envelope, const Json& data, std::string nonce, std::string ciphertext);
// The local meta row with the adopted key block (if any) and the merged
// synced settings; one revision on.
std::expected<VaultMetaRow, std::string> merged_meta_row(const VaultMetaRow& local, const std::optional<Json>& kdf,
                                                         const Json& settings);

// The write step of an item commit.
struct UpsertStep {
    VaultItemRow row;
    // Given, the written row is queued for upload again.
    const Dek* requeue_key = nullptr;
};
struct DeletionStep {
    std::string scope;
};
struct BookkeepingStep {};
using WriteStep = std::variant<UpsertStep, DeletionStep, BookkeepingStep>;

// The write step, the newest staged row's version and server_seq, the
// removal of the group's rows, in one transaction. True for an upsert,
// whether a live row became a tombstone for a deletion, false otherwise.
std::expected<bool, std::string> commit_drain(Connection& conn, std::string_view item_id,
                                              const std::vector<std::int64_t>& seqs, const StagedChange& newest,
                                              const WriteStep& step);
// The new meta row (none: bookkeeping only), the bookkeeping and the removal
// of the group's rows, in one transaction. Queues nothing.
std::expected<void, std::string> commit_meta(Connection& conn, std::string_view scope,
                                             const std::vector<std::int64_t>& seqs, const StagedChange& newest,
                                             const std::optional<VaultMetaRow>& row);

}  // namespace quorvy::vault_sync
