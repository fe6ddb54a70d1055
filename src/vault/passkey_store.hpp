#pragma once
// The passkey records beside their logins: items of type "passkey" whose
// index names the login (loginId) and the relying party (rpId). Only what the
// item writes and reads need of them.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vault/items.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault::passkey_store {

std::expected<bool, std::string> is_record(Connection& conn, std::string_view scope, std::string_view id);
// Live records per login id, from one grouped query.
std::expected<std::map<std::string, std::int64_t>, std::string> counts_by_login(Connection& conn,
                                                                                std::string_view scope);
Json with_record_count(Json envelope, const std::map<std::string, std::int64_t>& counts);
// Tombstones every live record of the login; queues the deletes when asked.
std::expected<void, std::string> delete_with_login(Connection& conn, std::string_view scope,
                                                   std::string_view login_id, std::int64_t now_ms, bool queue);
struct Record {
    std::string id;
    std::string login_id;
    Json data;
};
std::expected<std::vector<Record>, std::string> load_all(Connection& conn, std::string_view scope,
                                                         std::string_view vault_id, const Dek& key);
std::expected<Json, std::string> combined_body(std::string_view login_id, const Json& login_data,
                                               const std::vector<Record>& records);
// Writes one passkey of the login as its record (merged with a live record
// of the same id), queued when the login syncs.
std::expected<void, std::string> write_passkey_record(Connection& conn, const VaultMetaRow& meta, const Dek& key,
                                                      const VaultItemRow& login, Json record);
// Gives the login's records the sync mode, in a transaction of its own.
std::expected<void, std::string> follow_sync_mode(Connection& conn, std::string_view scope, std::string_view vault_id,
                                                  const Dek& key, std::string_view login_id,
                                                  std::string_view sync_mode);

// Whether the server keeps passkey records for the scope: the device-local
// setting "passkey_records:<scope>", "1" or "0".
std::expected<void, std::string> set_records_on(Connection& conn, std::string_view scope, bool on);

// Moves the passkeys still embedded in the scope's logins into records, in
// one transaction; the number of logins changed.
std::expected<std::int64_t, std::string> move_embedded(const VaultState& state, Connection& conn);
// The engine cycle's move: skipped while the vault is locked or busy, or
// while staged remote rows wait; announces a move, logs a failure.
void move_on_engine_cycle(framework::AppHandle& app);

// Hands the engine its two passkey hooks.
void install(framework::AppHandle& app);

}  // namespace quorvy::vault::passkey_store

namespace quorvy::vault {
// Keeps the stored passkeys and passkeysDeleted of a login: a record that
// changes them is refused, one that leaves them out gets the stored ones.
std::expected<void, std::string> apply_passkey_provenance(Connection& conn, std::string_view scope,
                                                          std::string_view vault_id, const Dek& key, PutItem& item);
}  // namespace quorvy::vault
