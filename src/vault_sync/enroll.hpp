#pragma once
// Enrolment: the device vault, kept under "vault:local" until then, moves
// into the signed-in account's vault scope "vault:<userId>" and every item
// that syncs is queued for push. The migration mark, the invalidation of a
// scope's sync state and the queueing of all items live here too.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/db/db.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"
#include "vault/sync_seam.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::sync::engine {
class EngineState;
}

namespace quorvy::vault_sync {

inline constexpr std::string_view kInvalidInput = "invalid_input";
inline constexpr std::string_view kNotSignedInUser = "invalid_input: userId is not the signed-in account";
inline constexpr std::string_view kNotProtected = "vault_not_protected";
inline constexpr std::string_view kNotMigrated = "vault_not_migrated";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kVaultIdConflict = "vault_id_conflict";
inline constexpr std::string_view kUpdateRequired = "vault_update_required";

// Whether the device value "migrated_from" is this vault id.
std::expected<bool, std::string> is_migrated(vault::Connection& conn, std::string_view vault_id);
using vault::mark_migrated;
// "on" syncs, "off" does not, anything else follows the vault's default;
// nothing syncs before the vault has a key block.
bool item_syncs(const vault::VaultItemRow& row, const vault::VaultMetaRow& meta);
// Drops the sync state of the current scope (its queued rows, every staged
// row, its cursors, the migration mark).
std::expected<void, std::string> invalidate_in(vault::Connection& conn);
// Writes every live item of the scope back, queueing those that sync; the
// number queued. Runs inside the caller's transaction.
std::expected<std::uint64_t, std::string> enqueue_all_in_db(vault::Connection& conn, std::string_view scope,
                                                            const vault::VaultMetaRow& meta, const vault::Dek& key);
// Nothing when the cloud vault meta record lets enrolment go on, else the
// refusal code.
std::optional<std::string_view> enroll_vault_id_check(const common::json::Json& record, std::string_view vault_id);

// vault_sync_enroll: {scopeId, vaultId, adoptedRemoteVaultId}. The scope is
// the signed-in session's own user id; `user_id` must name that account.
std::expected<common::json::Json, std::string> vault_sync_enroll(framework::AppHandle& app, sync::SyncDb& db,
                                                                 vault::SharedVault& shared,
                                                                 sync::engine::EngineState& engine,
                                                                 std::string_view user_id);
// vault_sync_migrate: always {"state":"already","items":0,"tombstones":0,"backupPath":null}.
common::json::Json vault_sync_migrate();

}  // namespace quorvy::vault_sync
