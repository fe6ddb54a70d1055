#include "agent_code/orchestrate/child_worktree.hpp"

#include <mutex>
#include <string>

#include "agent_code/processes/exec.hpp"
#include "agent_code/worktree/worktree.hpp"

namespace quorvy::agent_code::orchestrate_run {

bool drop_untouched_worktree(framework::AppHandle& app, std::string_view task_id) {
    std::lock_guard held(worktree_cmds::REGISTRY_LOCK);
    auto wt = worktree_cmds::of_chat(app, task_id);
    if (!wt) return false;
    if (exec::running_under(wt->path)) return false;
    if (!worktree_remove::untouched(*wt)) return false;
    // Marked in the registry first: a removal cut short is finished at the next start.
    return worktree_cmds::remove_registered(app, *wt, true, false).has_value();
}

}  // namespace quorvy::agent_code::orchestrate_run
