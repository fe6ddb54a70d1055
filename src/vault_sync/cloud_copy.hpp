#pragma once
// Leaving the cloud vault: disenrolling turns the enrolled vault back into
// this device's ("vault:local", its queued pushes and cursors kept);
// forgetting the cloud copy also drops what this device knows of the cloud
// (queued pushes, server order, cursors); deleting everywhere queues the
// delete of one item that is gone here so that every device drops it.
#include <expected>
#include <string>
#include <string_view>

#include "sync/db/db.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault_sync {

inline constexpr std::string_view kConfirmationRequired = "confirmation_required";
inline constexpr std::string_view kItemStillLive = "item_still_live";

namespace cloud_copy {
// The transaction of vault_sync_forget_cloud.
std::expected<void, std::string> forget_cloud_db(vault::Connection& conn);
}  // namespace cloud_copy

// The transaction of vault_sync_disenroll.
std::expected<void, std::string> disenroll_db(vault::Connection& conn);
// Nothing when the delete may be queued: confirmed, and no live row of that id.
std::expected<void, std::string> delete_everywhere_precondition_db(vault::Connection& conn, std::string_view scope,
                                                                   std::string_view id, bool confirm);

std::expected<void, std::string> vault_sync_disenroll(sync::SyncDb& db);
std::expected<void, std::string> vault_sync_forget_cloud(sync::SyncDb& db);
std::expected<void, std::string> vault_sync_delete_everywhere(framework::AppHandle& app, sync::SyncDb& db,
                                                              vault::SharedVault& shared, std::string_view id,
                                                              bool confirm);

}  // namespace quorvy::vault_sync
