// Registered creation and the front-end commands of the chat worktrees.
#include <unistd.h>

#include <algorithm>

#include "agent_code/agent_code.hpp"
#include "agent_code/processes/exec.hpp"
#include "agent_code/files/preview.hpp"
#include "agent_code/worktree/git.hpp"
#include "command/command_table.hpp"
#include "common/step_hook.hpp"

namespace quorvy::agent_code::worktree_cmds {

namespace fs = std::filesystem;

// Adds the root id by which the front end addresses the worktree: chat "c7" gives "wt:c7". The
// same id is passed to preview::forget, so the two forms must stay equal.
Json with_root(const Worktree& wt) {
    Json out = worktree::to_json(wt);
    out["rootId"] = "wt:" + wt.chat_id;
    return out;
}

namespace {

void drop(std::vector<Worktree>& records, std::string_view chat_id) {
    std::erase_if(records, [&](const Worktree& w) { return w.chat_id == chat_id; });
}

// Finishes the marked removals of reg and saves what changed. Under the lock.
void finish_marked(const framework::AppHandle& app, Registry& reg, const fs::path& root) {
    if (reg.removing.empty()) return;
    // The loop walks this copy because it erases from reg, and the copy shows at the end whether a
    // save is needed.
    const Registry before = reg;
    for (const auto& r : before.removing) {
        // A record that no longer passes the trust check keeps its folder and
        // loses its mark; once the folder is gone, git's record may be half pruned,
        // and the folder's place right under the root is all there is to check.
        const fs::path folder(r.wt.path);
        std::error_code ec;
        const bool gone = !fs::exists(fs::symlink_status(folder, ec)) && !ec;
        const bool ours = worktree_remove::verify(r.wt, root) ||
                          (gone && folder.filename() == r.wt.name &&
                           worktree_remove::norm(worktree_remove::real_or_same(folder.parent_path())) ==
                               worktree_remove::norm(worktree_remove::real_or_same(root)));
        if (ours) {
            // One that fails again stays marked for the next try.
            if (!worktree_remove::finish(r.wt, r.delete_branch)) continue;
            // Compares the whole record, so a different worktree recorded for the same chat stays.
            std::erase_if(reg.worktrees, [&](const Worktree& w) { return w == r.wt; });
            preview::forget(app, "wt:" + r.wt.chat_id);
        }
        std::erase(reg.removing, r);
    }
    if (reg.removing != before.removing || reg.worktrees != before.worktrees) (void)save(app, reg);
}

// Undoes the creations a stopped process left planned, finishes the removals
// it left marked, and finishes the removal of a record whose folder is gone
// (a removal cut short before its save): none may keep the chat from a new
// worktree. Under the lock.
void settle(const framework::AppHandle& app, Registry& reg, std::string_view chat_id, const fs::path& root) {
    // Runs first so that the copy below already lacks the finished removals, which were saved
    // there.
    finish_marked(app, reg, root);
    const Registry before = reg;
    for (const Worktree& planned : before.pending) {
        // Only what a creation plans: a folder named for it right under the root, and a chat branch.
        const fs::path folder(planned.path);
        // With root /w and name "c7", the path /w/c7 on a branch under "agent/" passes, while
        // /w/x/c7 does not. Parent and root are compared after resolving, so two spellings of one
        // folder still match.
        const bool ours = folder.filename() == planned.name && !planned.name.empty() &&
                          worktree_remove::norm(worktree_remove::real_or_same(folder.parent_path())) ==
                              worktree_remove::norm(worktree_remove::real_or_same(root)) &&
                          planned.branch.starts_with("agent/");
        if (!ours) continue;
        // Confined beneath the recorded repository and the worktrees folder.
        const std::vector<int> worktrees = worktree::worktrees_folder();
        (void)worktree::run_in_chat(
            planned, worktree::ChatSide::Repository, worktree::CodeRepo::Access::Write,
            [&](git_repository* repo) -> Result<void> {
                worktree_remove::rollback(repo, planned.name, planned.path, planned.branch);
                return {};
            },
            worktrees);
        for (int fd : worktrees) ::close(fd);
    }
    // Plans of all chats were gone through, not just this chat's, and those that failed the check
    // are forgotten too, with their folders left alone.
    reg.pending.clear();
    // Links are left out because exists follows them, and one pointing nowhere would look like a
    // missing folder.
    if (const Worktree* existing = reg.find(chat_id); existing && !worktree_remove::is_link(existing->path)) {
        std::error_code ec;
        // An error while looking is not taken for a missing folder. The false keeps the branch, so
        // commits made there stay reachable after the record goes.
        if (!fs::exists(existing->path, ec) && !ec && worktree_remove::remove(*existing, false, true))
            drop(reg.worktrees, chat_id);
    }
    if (reg.pending != before.pending || reg.worktrees != before.worktrees) (void)save(app, reg);
}

}  // namespace

// Removes in a fixed order: check, save a mark, delete, then drop record and mark in one save. A
// stop in between leaves the mark, from which finish_marked completes the work. It does not take
// REGISTRY_LOCK itself, so the caller must hold it, as agent_worktree_remove does.
Result<void> remove_registered(const framework::AppHandle& app, const Worktree& wt, bool delete_branch,
                               bool allow_unmerged) {
    if (auto allowed = worktree_remove::may_remove(wt, delete_branch, allow_unmerged); !allowed) return allowed;
    const Registry::Removal removal{wt, delete_branch};
    bool resumed = false;
    {
        Registry reg = registry(app);
        resumed = std::find(reg.removing.begin(), reg.removing.end(), removal) != reg.removing.end();
        if (!resumed) {
            reg.removing.push_back(removal);
            // Nothing may be deleted before the mark is saved; if the save fails, the worktree is
            // still whole.
            if (auto saved = save(app, reg); !saved) return saved;
        }
    }
    common::step(worktree_remove::kStepRemoveMarked);
    // The refusals were made: what is left is finished at the next start if cut short.
    auto removed = resumed ? worktree_remove::finish(wt, delete_branch) : worktree_remove::remove(wt, delete_branch, true);
    // The mark stays saved on failure, so a later call or finish_removals tries again.
    if (!removed) return removed;
    Registry reg = registry(app);
    drop(reg.worktrees, wt.chat_id);
    std::erase(reg.removing, removal);
    if (auto saved = save(app, reg); !saved) return saved;
    // Comes last, so a removal that could not be recorded keeps its preview.
    preview::forget(app, "wt:" + wt.chat_id);
    return {};
}

// Completes the marked removals of all chats. Without a worktrees root there is nothing to check
// folders against, so it does nothing.
void finish_removals(const framework::AppHandle& app) {
    auto root = worktree::worktrees_root();
    if (!root) return;
    std::lock_guard held(REGISTRY_LOCK);
    Registry reg = registry(app);
    finish_marked(app, reg, *root);
}

// Gives the chat its worktree, making one only if none is recorded, so a repeated call returns the
// same one. The lock is held from the lookup to the last save, so two calls for one chat cannot
// both create.
Result<Worktree> create_for(const framework::AppHandle& app, const fs::path& code_root, std::string_view chat_id,
                            std::string_view title) {
    auto root = worktree::worktrees_root();
    if (!root) return std::unexpected(root.error());
    std::lock_guard held(REGISTRY_LOCK);
    Registry current = registry(app);
    // Must precede the lookup: a record whose folder is gone would otherwise be returned as a
    // usable worktree.
    settle(app, current, chat_id, *root);
    if (const Worktree* existing = current.find(chat_id)) return *existing;
    // Saves name, path and branch as a plan, which is what settle needs to roll back if the
    // process stops during the creation. A failed save is returned to create as an error.
    auto made = worktree::create(code_root, *root, chat_id, title, [&](const Worktree& planned) -> Result<void> {
        Registry reg = registry(app);
        reg.pending.push_back(planned);
        if (auto saved = save(app, reg); !saved) return saved;
        common::step(worktree::kStepCreatePlanned);
        return {};
    });
    if (!made) {
        // The undo ran; the plan goes with it.
        Registry reg = registry(app);
        const std::size_t planned = reg.pending.size();
        drop(reg.pending, chat_id);
        // The count differs only if the plan had been saved, so a creation that failed earlier
        // causes no write.
        if (reg.pending.size() != planned) (void)save(app, reg);
        return std::unexpected(made.error());
    }
    Registry reg = registry(app);
    // Plan and record change places in one save, so the saved registry does not show the worktree
    // as both planned and made.
    drop(reg.pending, chat_id);
    reg.put(*made);
    // A worktree without a record could not be found by its chat again, so it is removed along
    // with its new branch, and the save error is returned.
    if (auto saved = save(app, reg); !saved) {
        (void)worktree_remove::remove(*made, true, true);
        return std::unexpected(saved.error());
    }
    return *made;
}

Result<Json> agent_worktree_create(App app, const common::RootId& root_id, const std::string& chat_id,
                                   const std::optional<std::string>& title) {
    // A worktree is not made from another worktree; the prefix is the one with_root adds.
    if (root_id.starts_with("wt:")) return std::unexpected(std::string(kAlreadyWorktree));
    auto opened = open_root(*app, root_id);
    if (!opened) return std::unexpected(opened.error());
    // libgit2 reaches the checked root through its descriptor, never its name.
    auto folder = std::make_shared<fs_guard::ReadFile>(std::move(*opened));
    return blocking(app, [app, folder, chat_id, title = title.value_or("")]() -> Result<Json> {
        auto wt = create_for(*app, folder->bound_path(), chat_id, title);
        if (!wt) return std::unexpected(worktree::changed_root(wt.error(), *folder));
        return with_root(*wt);
    });
}

Result<Json> agent_git_probe(App app, const common::RootId& root_id) {
    auto opened = open_root(*app, root_id);
    if (!opened) return std::unexpected(opened.error());
    auto folder = std::make_shared<fs_guard::ReadFile>(std::move(*opened));
    return blocking(app, [folder]() -> Result<Json> {
        auto found = worktree::code_repo(folder->bound_path(), worktree::CodeRepo::Access::Read);
        // These three failures are reported as errors, because a repository that was refused or
        // changed is not the same as none. Other failures simply answer isRepo false.
        if (!found && (found.error() == worktree::kRepoChanged || worktree::is_refused_read(found.error()) ||
                       worktree::is_refused_link(found.error())))
            return std::unexpected(worktree::changed_root(found.error(), *folder));
        if (!found) return Json{{"isRepo", false}};
        Json out;
        auto ran = found->run([&](git_repository* repo) -> Result<void> {
            git_reference* raw = nullptr;
            // Fails in a new repository without commits, where HEAD names a branch that does not
            // exist yet; raw then stays null and hasCommits is false.
            const bool has_commits = git_repository_head(&raw, repo) == 0;
            worktree::Reference head(raw);
            out = Json{{"isRepo", true}, {"branch", worktree::head_short_name(repo)}, {"hasCommits", has_commits}};
            return {};
        });
        if (!ran) return std::unexpected(worktree::changed_root(ran.error(), *folder));
        return out;
    });
}

Result<Json> agent_worktree_status(App app, const std::string& chat_id) {
    auto wt = of_chat(*app, chat_id);
    if (!wt) return std::unexpected(wt.error());
    return blocking(app, [wt = *wt]() -> Result<Json> {
        auto s = worktree_git::status(wt);
        if (!s) return std::unexpected(s.error());
        Json out = worktree_git::to_json(*s);
        // The same test makes agent_worktree_remove refuse, so the front end can tell beforehand.
        out["busy"] = exec::running_under(wt.path);
        return out;
    });
}

Result<Json> agent_worktree_commit(App app, const std::string& chat_id, const std::string& message) {
    auto wt = of_chat(*app, chat_id);
    if (!wt) return std::unexpected(wt.error());
    return blocking(app, [wt = *wt, message]() -> Result<Json> {
        auto id = worktree_git::commit(wt, message);
        if (!id) return std::unexpected(id.error());
        // A success without a commit id is answered as null, not as an error.
        return Json{{"commit", *id ? Json(**id) : Json(nullptr)}};
    });
}

Result<Json> agent_worktree_push(App app, const std::string& chat_id) {
    auto wt = of_chat(*app, chat_id);
    if (!wt) return std::unexpected(wt.error());
    return blocking(app, [wt = *wt]() -> Result<Json> {
        auto output = worktree_git::push(wt);
        if (!output) return std::unexpected(output.error());
        return Json{{"output", *output}};
    });
}

Result<Json> agent_worktree_remove(App app, const std::string& chat_id, std::optional<bool> delete_branch,
                                   std::optional<bool> force, std::optional<bool> allow_unmerged) {
    // Flags left out take the cautious value: keep the branch, refuse uncommitted changes, refuse
    // unmerged work.
    return blocking(app, [app, chat_id, delete_branch = delete_branch.value_or(false), force = force.value_or(false),
                          allow_unmerged = allow_unmerged.value_or(false)]() -> Result<Json> {
        // Taken before the lookup, so the record cannot change between the checks and the removal.
        std::lock_guard held(REGISTRY_LOCK);
        auto wt = of_chat(*app, chat_id);
        if (!wt) return std::unexpected(wt.error());
        // Not lifted by force: the folder is not deleted under a running command.
        if (exec::running_under(wt->path)) return std::unexpected(std::string(worktree_remove::kBusy));
        // A removal already under way was asked for and checked before.
        const Registry reg = registry(*app);
        const bool under_way = std::ranges::any_of(reg.removing, [&](const auto& r) { return r.wt == *wt; });
        // A first try that was cut short may have deleted some files, which would look like
        // uncommitted changes and block each retry without force. For the same reason under_way
        // also stands in for allow_unmerged below.
        if (!force && !under_way && worktree_remove::is_dirty(*wt))
            return std::unexpected(std::string(worktree_remove::kDirty));
        if (auto removed = remove_registered(*app, *wt, delete_branch, allow_unmerged || under_way); !removed)
            return std::unexpected(removed.error());
        // wt is a copy of the record, so repo and branch can still be reported after the record is
        // gone.
        return Json{{"removed", true}, {"repo", wt->repo}, {"branch", wt->branch}};
    });
}

// Also installs the worktree resolver, so it does more than fill the table. The turn commands take
// a rootId, while status, commit, push and remove find their worktree by chatId.
void register_commands(command::CommandTable& table) {
    set_resolver(&resolve_worktree);
    table.bind_fn("agent_worktree_create", &agent_worktree_create, {"app", "rootId", "chatId", "title"});
    table.bind_fn("agent_git_probe", &agent_git_probe, {"app", "rootId"});
    table.bind_fn("agent_worktree_status", &agent_worktree_status, {"app", "chatId"});
    table.bind_fn("agent_worktree_commit", &agent_worktree_commit, {"app", "chatId", "message"});
    table.bind_fn("agent_worktree_push", &agent_worktree_push, {"app", "chatId"});
    table.bind_fn("agent_worktree_remove", &agent_worktree_remove,
                  {"app", "chatId", "deleteBranch", "force", "allowUnmerged"});
    table.bind_fn("agent_turn_snapshot", &snapshot::agent_turn_snapshot, {"app", "rootId"});
    table.bind_fn("agent_turn_diff", &snapshot::agent_turn_diff, {"app", "rootId", "before", "after"});
    table.bind_fn("agent_turn_diff_count", &snapshot::agent_turn_diff_count, {"app", "rootId", "before", "after"});
}

}  // namespace quorvy::agent_code::worktree_cmds
