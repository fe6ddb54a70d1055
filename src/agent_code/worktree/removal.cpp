// Removing a chat worktree: the unmerged-work refusal, the folder with its
// links, libgit2's record and, when asked, the branch.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "agent_code/worktree/git.hpp"
#include "common/bounded_read.hpp"
#include "common/step_hook.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_code::worktree_remove {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentBranches = "agent/";

// The branch a removal may delete: the one git's worktree record checks out,
// or, once that record is gone, one of the chat branches.
bool may_delete_branch(git_repository* repo, const Worktree& wt) {
    if (!worktree::has_worktree(repo, wt.name)) return wt.branch.starts_with(kAgentBranches);
    // Read from git's record itself: libgit2 will not open a worktree whose folder is gone.
    const char* common_dir = git_repository_commondir(repo);
    if (!common_dir) return false;
    fs_guard::RegularFileStream in(fs::path(common_dir) / "worktrees" / wt.name / "HEAD", 8192);
    std::string head;
    if (common::read_line(in, head, 4096) != common::LineRead::Line) return false;
    return common::trim(head) == "ref: refs/heads/" + wt.branch;
}

}  // namespace

bool untouched(const Worktree& wt) {
    std::optional<git_oid> tip;
    auto ran = worktree::run_in_chat(wt, worktree::ChatSide::Repository, worktree::CodeRepo::Access::Read,
                                     [&](git_repository* repo) -> Result<void> {
        tip = worktree::target_of(worktree::local_branch(repo, wt.branch).get());
        return {};
    });
    if (!ran) return false;
    if (is_dirty(wt)) return false;
    return tip && worktree::oid_hex(*tip) == wt.base;
}

Result<void> may_remove(const Worktree& wt, bool delete_branch, bool allow_unmerged) {
    return worktree::run_in_chat(wt, worktree::ChatSide::Repository, worktree::CodeRepo::Access::Read,
                                 [&](git_repository* repo) -> Result<void> {
        if (delete_branch && !may_delete_branch(repo, wt)) return std::unexpected(std::string(kUntrusted));
        if (delete_branch && !allow_unmerged) {
            auto lost = unmerged_in(repo, wt);
            if (!lost) return std::unexpected(lost.error());
            if (*lost > 0) return std::unexpected(std::string(kUnmerged));
        }
        return {};
    });
}

namespace {

// A plain name of one component.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The steps after the refusals. Resuming a removal a run cut short, libgit2's
// record may be half pruned (its folder is then removed like the worktree's)
// and the chat branch's lock that the cut-short deletion left is removed.
Result<void> remove_checked(git_repository* repo, const Worktree& wt, bool delete_branch, bool resuming) {
    struct stat st {};
    if (::lstat(wt.path.c_str(), &st) == 0) {
        const fs::path link = fs::path(wt.path) / "node_modules";
        if (is_link(link)) {
            if (auto gone = unlink(link); !gone) return gone;
            common::step(kStepRemoveLinkGone);
        }
        if (auto gone = remove_tree(wt.path); !gone) return gone;
    }
    common::step(kStepRemoveTreeGone);
    const char* common_dir = git_repository_commondir(repo);
    auto pruned = prune(repo, wt.name);
    if (!pruned && !resuming) return pruned;
    // A record half pruned is no worktree to libgit2, yet its folder keeps the name from a new one.
    if (resuming && common_dir && plain_name(wt.name)) {
        const fs::path record = fs::path(common_dir) / "worktrees" / wt.name;
        if (::lstat(record.c_str(), &st) == 0)
            if (auto gone = remove_tree(record); !gone) return pruned ? gone : pruned;
    } else if (!pruned) {
        return pruned;
    }
    common::step(kStepRemovePruned);
    if (delete_branch) {
        if (resuming) remove_branch_lock(repo, wt.branch);
        if (auto ref = worktree::local_branch(repo, wt.branch))
            if (int rc = git_branch_delete(ref.get()); rc < 0) return std::unexpected(worktree::git_text(rc));
    }
    common::step(kStepRemoveDone);
    return {};
}

// The steps on a thread confined beneath the repository's folders and the
// worktrees folder, which holds the worktree's own.
Result<void> remove_confined(const Worktree& wt, bool delete_branch, bool resuming) {
    const std::vector<int> folder = worktree::worktrees_folder();
    auto removed = worktree::run_in_chat(
        wt, worktree::ChatSide::Repository, worktree::CodeRepo::Access::Write,
        [&](git_repository* repo) { return remove_checked(repo, wt, delete_branch, resuming); }, folder);
    for (int fd : folder) ::close(fd);
    return removed;
}

}  // namespace

Result<void> remove(const Worktree& wt, bool delete_branch, bool allow_unmerged) {
    if (auto allowed = may_remove(wt, delete_branch, allow_unmerged); !allowed) return allowed;
    return remove_confined(wt, delete_branch, false);
}

Result<void> finish(const Worktree& wt, bool delete_branch) {
    // Its refusals were made before it was marked; only a chat branch is ever deleted.
    return remove_confined(wt, delete_branch && wt.branch.starts_with("agent/"), true);
}

}  // namespace quorvy::agent_code::worktree_remove
