// Removing a chat worktree: the unmerged-work refusal, the folder with its
// links, libgit2's record and, when asked, the branch.
#include <sys/stat.h>

#include "agent_code/worktree/git.hpp"

namespace quorvy::agent_code::worktree_remove {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentBranches = "agent/";

// The branch a removal may delete: the one git's worktree record checks out,
// or, once that record is gone, one of the chat branches.
bool may_delete_branch(git_repository* repo, const Worktree& wt) {
    if (!worktree::has_worktree(repo, wt.name)) return wt.branch.starts_with(kAgentBranches);
    git_reference* raw = nullptr;
    if (git_repository_head_for_worktree(&raw, repo, wt.name.c_str()) < 0) return false;
    worktree::Reference head(raw);
    return git_reference_name(head.get()) == "refs/heads/" + wt.branch;
}

}  // namespace

bool untouched(const Worktree& wt) {
    auto repo = worktree::open_at(wt.repo);
    if (!repo) return false;
    auto branch = worktree::local_branch(repo->get(), wt.branch);
    if (is_dirty(wt)) return false;
    auto tip = worktree::target_of(branch.get());
    return tip && worktree::oid_hex(*tip) == wt.base;
}

Result<void> remove(const Worktree& wt, bool delete_branch, bool allow_unmerged) {
    auto repo = worktree::open_at(wt.repo);
    if (!repo) return std::unexpected(repo.error());
    if (delete_branch && !may_delete_branch(repo->get(), wt)) return std::unexpected(std::string(kUntrusted));
    if (delete_branch && !allow_unmerged) {
        auto lost = unmerged(wt);
        if (!lost) return std::unexpected(lost.error());
        if (*lost > 0) return std::unexpected(std::string(kUnmerged));
    }
    struct stat st {};
    if (::lstat(wt.path.c_str(), &st) == 0) {
        const fs::path link = fs::path(wt.path) / "node_modules";
        if (is_link(link))
            if (auto gone = unlink(link); !gone) return gone;
        if (auto gone = remove_tree(wt.path); !gone) return gone;
    }
    if (auto pruned = prune(repo->get(), wt.name); !pruned) return pruned;
    if (delete_branch) {
        if (auto ref = worktree::local_branch(repo->get(), wt.branch))
            if (int rc = git_branch_delete(ref.get()); rc < 0) return std::unexpected(worktree::git_text(rc));
    }
    return {};
}

}  // namespace quorvy::agent_code::worktree_remove
