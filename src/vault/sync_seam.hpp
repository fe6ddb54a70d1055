#pragma once
// The few services of vault sync that the vault's own rows need: the scope of
// the open database, the plaintext row envelope, the enrolment marks and the
// meta row's sync entry.
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "vault/rows.hpp"

namespace quorvy::vault {

inline constexpr std::string_view kLocalScope = "vault:local";

// The device value "scope_id", or "vault:local" when missing or unreadable.
std::string scope_of(Connection& conn);
// {type, name, rev, createdAt, sync, favorite}.
common::json::Json row_envelope(const VaultItemRow& row);
// Device values "migrated_from" = vault id and "migrated_at" = now in ms.
std::expected<void, std::string> mark_migrated(Connection& conn, std::string_view vault_id);
// Seals the synced settings under the data key and queues the "__meta__"
// upsert of the scope, inside the caller's transaction.
std::expected<void, std::string> enqueue_meta_wire_db(Connection& conn, std::string_view scope,
                                                      std::string_view vault_id, const vault_core::dek::Dek& key,
                                                      const VaultMetaRow& row);

}  // namespace quorvy::vault
