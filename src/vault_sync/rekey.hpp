#pragma once
// How a staged key block relates to this device's: the keys this device can
// open for its scope (the local key ring), whether the local key block was
// made here and still waits for the server, and the class of a remote block.
// Nothing here writes; every operation runs on the caller's connection under
// the SyncDb lock.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "vault/rows.hpp"
#include "vault_core/rekey.hpp"
#include "vault_core/wire.hpp"

namespace quorvy::vault_sync::rekey {

using common::json::Json;
using vault::Connection;
using Dek = vault_core::dek::Dek;
using vault_core::rekey::KeyRing;

enum class RemoteKeyClass { Same, Known, Adoptable, Unverified, NotRekey };

std::string_view to_string(RemoteKeyClass c);

// The ring opened from the scope's key block with the current key; a chain
// that does not open leaves the current key alone (logged).
std::expected<KeyRing, std::string> local_ring(Connection& conn, std::string_view scope, const Dek& key);
// A queued meta upsert of the scope pushes a key block with that key check.
std::expected<bool, std::string> own_rekey_unacked(Connection& conn, std::string_view scope,
                                                   std::string_view key_check);
RemoteKeyClass classify(std::string_view vault_id, const Json& local_block, const KeyRing& ring,
                        const Json& remote_block, bool own_rekey_unacked);
// The payload's synced settings, opened with the first ring key that fits.
std::optional<Json> open_settings(const KeyRing& ring, std::string_view vault_id,
                                  const vault_core::wire::MetaPayload& payload);
// Adopts the latest staged key block when the typed secret opens it and it
// descends from this vault's key (held: the key the vault holds unlocked):
// rewrites the block, re-seals every item, merges the synced settings,
// clears the staged meta rows and re-queues the pending upserts under the new
// key, in one transaction. The new key; none when there is nothing this
// secret can adopt.
std::expected<std::optional<Dek>, std::string> adopt_with_secret(Connection& conn, std::string_view scope,
                                                                 std::string_view secret, const Dek* held);
// None, "pending" (locked), "verified" or "unverified" (unlocked).
std::expected<std::optional<std::string>, std::string> rekey_state(Connection& conn, std::string_view scope,
                                                                   const Dek* key);

}  // namespace quorvy::vault_sync::rekey
