#pragma once
// A delegated child's own worktree, taken down when the child left it as it was made.
#include <string_view>

#include "framework/app_handle.hpp"

namespace quorvy::agent_code::orchestrate_run {

// Under the worktree registry lock: removes the worktree registered under the
// task id, with its branch and registry entry, when no tracked process runs in
// it and it has no changes or commits of its own. True when it was removed.
bool drop_untouched_worktree(framework::AppHandle& app, std::string_view task_id);

}  // namespace quorvy::agent_code::orchestrate_run
