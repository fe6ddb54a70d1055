#pragma once
// One sync cycle of one scope: the vault's opening steps, the drain, the pull,
// up to three access passes, the vault sweep and the closing staged-row check.
#include <string_view>

#include "sync/engine/cloud_target.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync::engine {

inline constexpr int kMaxAccessPasses = 3;

// Success with whether any step changed something, or the first stopping error;
// a drain's held push is returned only after the other steps ran.
TargetResult<bool> cycle(framework::AppHandle& app, std::string_view scope_id, CloudTarget& target, bool vault);

// The post-re-key sweep of the vault scope; whether it queued or cleaned up anything.
bool vault_sweep_run(framework::AppHandle& app, CloudTarget& target);

}  // namespace quorvy::sync::engine
