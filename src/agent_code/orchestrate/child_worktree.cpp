#include "agent_code/orchestrate/child_worktree.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "agent_code/processes/exec.hpp"
#include "agent_code/files/preview.hpp"
#include "agent_code/worktree/worktree.hpp"

namespace quorvy::agent_code::orchestrate_run {

bool drop_untouched_worktree(framework::AppHandle& app, std::string_view task_id) {
    std::lock_guard held(worktree_cmds::REGISTRY_LOCK);
    auto wt = worktree_cmds::of_chat(app, task_id);
    if (!wt) return false;
    if (exec::running_under(wt->path)) return false;
    if (!worktree_remove::untouched(*wt)) return false;
    if (!worktree_remove::remove(*wt, true, false)) return false;
    auto registry = worktree_cmds::registry(app);
    std::erase_if(registry.worktrees, [&](const worktree::Worktree& w) { return w.chat_id == task_id; });
    if (!worktree_cmds::save(app, registry)) return false;
    preview::forget(app, "wt:" + std::string(task_id));
    return true;
}

}  // namespace quorvy::agent_code::orchestrate_run
