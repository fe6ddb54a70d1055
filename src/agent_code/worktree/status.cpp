// Where a chat worktree stands, and committing its work.
#include "agent_code/worktree/git.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_code {

namespace fs = std::filesystem;
using worktree::git_text;
using worktree::Reference;

namespace worktree_remove {

using worktree::ChatSide;
using worktree::CodeRepo;

// Staged, unstaged and untracked changes count. Ignored files do not, as their flag is not set.
bool dirty_in(git_repository* repo) {
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
    git_status_list* raw = nullptr;
    // A status that cannot be read answers dirty, so a failure is not mistaken for a worktree with
    // nothing to lose.
    if (git_status_list_new(&raw, repo, &options) < 0) return true;
    worktree::StatusList list(raw);
    return git_status_list_entrycount(list.get()) > 0;
}

// Walks back from the branch tip with the base and the pushed tip hidden, and counts what is left.
// With five commits on top of the base and the first three pushed, the answer is 2. A branch that
// does not exist locally holds nothing and gives 0.
Result<std::uint64_t> unmerged_in(git_repository* r, const Worktree& wt) {
    auto tip = worktree::target_of(worktree::local_branch(r, wt.branch).get());
    if (!tip) return 0;
    git_revwalk* raw = nullptr;
    if (int rc = git_revwalk_new(&raw, r); rc < 0) return std::unexpected(git_text(rc));
    worktree::Revwalk walk(raw);
    if (int rc = git_revwalk_push(walk.get(), &*tip); rc < 0) return std::unexpected(git_text(rc));

    // The base branch is read where it stands now, so work merged into it since the worktree was
    // made drops out of the count. The commit recorded in wt.base serves only when that branch is
    // unnamed or gone.
    const auto base_tip = wt.base_branch.empty()
                              ? std::nullopt
                              : worktree::target_of(worktree::local_branch(r, wt.base_branch).get());
    if (base_tip) {
        if (int rc = git_revwalk_hide(walk.get(), &*base_tip); rc < 0) return std::unexpected(git_text(rc));
    } else if (git_oid base{}; wt.base.size() == GIT_OID_HEXSZ && git_oid_fromstr(&base, wt.base.c_str()) == 0) {
        (void)git_revwalk_hide(walk.get(), &base);
    }
    // This looks at the local tracking ref and does not contact the remote. A branch without one
    // hides nothing more.
    git_reference* raw_remote = nullptr;
    const std::string tracking = "refs/remotes/origin/" + wt.branch;
    if (git_reference_lookup(&raw_remote, r, tracking.c_str()) == 0) {
        Reference remote(raw_remote);
        if (auto pushed = worktree::target_of(remote.get()))
            if (int rc = git_revwalk_hide(walk.get(), &*pushed); rc < 0) return std::unexpected(git_text(rc));
    }
    std::uint64_t n = 0;
    git_oid next{};
    for (;;) {
        const int rc = git_revwalk_next(&next, walk.get());
        if (rc == GIT_ITEROVER) break;
        // Counted before the error check, so a walk that breaks after two good commits gives 3: an
        // error can add to the count but never turns it into 0.
        ++n;
        // A broken item still counts; the walk cannot go on past it.
        if (rc < 0) break;
    }
    return n;
}

bool is_dirty(const Worktree& wt) {
    // Stays true unless the callback runs and finds otherwise.
    bool dirty = true;
    auto ran = worktree::run_in_chat(wt, ChatSide::Worktree, CodeRepo::Access::Read, [&](git_repository* repo) {
        dirty = dirty_in(repo);
        return Result<void>{};
    });
    if (!ran) {
        std::error_code ec;
        return fs::exists(wt.path, ec);
    }
    return dirty;
}

// A failed count comes back through the callback's error, so n is returned only after a finished
// walk.
Result<std::uint64_t> unmerged(const Worktree& wt) {
    std::uint64_t n = 0;
    auto ran = worktree::run_in_chat(wt, ChatSide::Repository, CodeRepo::Access::Read,
                                     [&](git_repository* repo) -> Result<void> {
        auto counted = unmerged_in(repo, wt);
        if (!counted) return std::unexpected(counted.error());
        n = *counted;
        return {};
    });
    if (!ran) return std::unexpected(ran.error());
    return n;
}

}  // namespace worktree_remove

namespace worktree_git {

Json to_json(const Status& s) {
    Json out = Json::object();
    out["branch"] = s.branch;
    out["baseBranch"] = s.base_branch;
    out["dirty"] = s.dirty;
    out["commits"] = s.commits;
    out["unmerged"] = s.unmerged;
    out["remote"] = s.remote;
    return out;
}

// Uses dirty_in and unmerged_in on one open repository instead of is_dirty and unmerged, which
// would each open their own. A worktree that cannot be opened is an error here, whereas is_dirty
// still gives an answer.
Result<Status> status(const Worktree& wt) {
    Status s;
    auto ran = worktree::run_in_chat(wt, worktree::ChatSide::Worktree, worktree::CodeRepo::Access::Read,
                                     [&](git_repository* repo) -> Result<void> {
        git_oid head{};
        const bool has_head = git_reference_name_to_id(&head, repo, "HEAD") == 0;
        git_oid base{};
        // The length is checked first because git_oid_fromstr reads just the leading 40 digits and
        // would accept a longer text.
        const bool has_base = wt.base.size() == GIT_OID_HEXSZ && git_oid_fromstr(&base, wt.base.c_str()) == 0;
        std::size_t ahead = 0, behind = 0;
        // Counts commits reachable from HEAD but not from the recorded base, pushed or not: two
        // commits, both pushed, give commits 2 and unmerged 0. It stays 0 when HEAD has no commit
        // yet or the base cannot be read.
        if (has_head && has_base && git_graph_ahead_behind(&ahead, &behind, repo, &head, &base) == 0)
            s.commits = ahead;
        s.remote = git_sync::remote_url(repo, "origin");
        s.dirty = worktree_remove::dirty_in(repo);
        auto lost = worktree_remove::unmerged_in(repo, wt);
        if (!lost) return std::unexpected(lost.error());
        s.unmerged = *lost;
        return {};
    });
    if (!ran) return std::unexpected(ran.error());
    s.branch = wt.branch;
    s.base_branch = wt.base_branch;
    return s;
}

Result<std::optional<std::string>> commit(const Worktree& wt, std::string_view message) {
    const std::string text(common::trim_unicode_space(message));
    // The limit is in bytes after trimming: 10000 pass, 10001 do not. A message of spaces alone
    // counts as empty, and both cases give the same error.
    if (text.empty() || text.size() > kMaxMessageBytes) return std::unexpected(std::string(kCommitMessageRequired));
    auto found = worktree::chat_repo(wt, worktree::ChatSide::Worktree, worktree::CodeRepo::Access::Write);
    if (!found) return std::unexpected(found.error());
    auto lock = git_sync::repo_lock(wt.path);
    // Held until the function returns, so the whole commit runs under the lock for this worktree
    // path. The guard is declared after the lock it refers to and is therefore released first.
    std::lock_guard held(*lock);
    std::optional<std::string> made;
    auto ran = found->run([&](git_repository* repo) -> Result<void> {
        git_signature* raw = nullptr;
        git_sync::Signature who;
        // Fails when git's configuration lacks user.name or user.email; the fallback signature
        // then takes its place, so a missing identity alone does not end the commit.
        if (git_signature_default(&raw, repo) == 0) {
            who.reset(raw);
        } else {
            auto fallback = git_sync::signature("", "");
            if (!fallback) return std::unexpected(fallback.error());
            who = std::move(*fallback);
        }
        auto id = git_sync::commit_all_in(repo, text, who.get());
        if (!id) return std::unexpected(id.error());
        made = *id;
        return {};
    });
    if (!ran) {
        // The bare marker for a changed repository becomes a text made from the repository path;
        // other errors pass through as they are.
        if (ran.error() == worktree::kRepoChanged) return std::unexpected(fs_guard::root_changed_text(wt.repo));
        return std::unexpected(ran.error());
    }
    return made;
}

}  // namespace worktree_git

}  // namespace quorvy::agent_code
