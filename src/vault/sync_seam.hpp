#pragma once
// The few services of vault sync that the vault's own rows need: the scope of
// the open database, the plaintext row envelope, the enrolment marks, the
// meta row's sync entry and the version gate. What vault sync does at an
// unlock (draining staged rows, adopting another device's re-key) reaches the
// vault through VaultSyncHooks, which vault sync registers as managed state;
// without it an unlock does nothing more and adopts nothing.
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}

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

// Newer-build limits, read from the JSON "v" (a non-negative integer only):
// an item payload of version 3 or more, a meta payload of version 2 or more
// or carrying a key block of version 3 or more.
bool staged_payload_is_newer(bool meta, std::string_view payload);
// The change's "payload" member, when a string, judged as a meta payload.
bool remote_payload_is_newer(const common::json::Json& change);

struct NewerStaged {
    std::set<std::string> item_ids;
    bool meta = false;
};
// Staged rows that are not deletions and hold a newer payload; with a vault
// id, rows of another vault do not count.
std::expected<NewerStaged, std::string> newer_staged(Connection& conn, std::optional<std::string_view> vault_id);
// The row's key block is of version 3 or more, or newer_staged finds a row.
std::expected<bool, std::string> needs_newer_build(Connection& conn, const VaultMetaRow* row);
// The row's key block alone.
bool needs_newer_build_local(const VaultMetaRow* row);

struct VaultSyncHooks {
    // Runs with the vault state held; must not take its mutex. Never fails.
    std::function<void(framework::AppHandle&, VaultState&)> on_unlock;
    // A staged re-key that the secret opens, installed locally: its data key.
    std::function<std::expected<std::optional<Dek>, std::string>(Connection&, std::string_view scope,
                                                                 std::string_view secret, const Dek* held)>
        adopt_with_secret;
};

// The registered hooks, or null.
const VaultSyncHooks* sync_hooks_of(const framework::AppHandle& app);
void on_unlock(framework::AppHandle& app, VaultState& state);
// Nothing without registered hooks.
std::expected<std::optional<Dek>, std::string> adopt_with_secret(const VaultSyncHooks* hooks, Connection& conn,
                                                                 std::string_view scope, std::string_view secret,
                                                                 const Dek* held);

}  // namespace quorvy::vault
