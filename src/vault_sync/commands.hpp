#pragma once
// The front-end commands of vault sync, and its start-up step.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "sync/db/db.hpp"
#include "vault/state.hpp"

namespace quorvy::command {
class CommandTable;
}
namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault_sync {

// vault_sync_drain: drops the parked rows of the items named in `discard`
// (each must be parked), then drains; the report's JSON form, with
// `discarded` (rows dropped) when items were named.
std::expected<common::json::Json, std::string> vault_sync_drain(vault::SharedVault& shared, sync::SyncDb& db,
                                                                const std::vector<std::string>& discard = {});
// The parked groups for the status: [{itemId, reason, rows, parkedAt, attempts, retryAt}].
std::expected<common::json::Json, std::string> parked_rows(sync::SyncDb& db);

void register_commands(command::CommandTable& table);
// Hands the sync engine the drain for its vault cycles and the push hold,
// and the vault its post-unlock sequence.
void start(framework::AppHandle& app);

}  // namespace quorvy::vault_sync
