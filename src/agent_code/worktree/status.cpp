// Where a chat worktree stands, and committing its work.
#include "agent_code/worktree/git.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code {

namespace fs = std::filesystem;
using worktree::git_text;
using worktree::Reference;

namespace worktree_remove {

bool is_dirty(const Worktree& wt) {
    auto repo = worktree::open_at(wt.path);
    if (!repo) {
        std::error_code ec;
        return fs::exists(wt.path, ec);
    }
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
    git_status_list* raw = nullptr;
    if (git_status_list_new(&raw, repo->get(), &options) < 0) return true;
    worktree::StatusList list(raw);
    return git_status_list_entrycount(list.get()) > 0;
}

Result<std::uint64_t> unmerged(const Worktree& wt) {
    auto repo = worktree::open_at(wt.repo);
    if (!repo) return std::unexpected(repo.error());
    git_repository* r = repo->get();
    auto tip = worktree::target_of(worktree::local_branch(r, wt.branch).get());
    if (!tip) return 0;
    git_revwalk* raw = nullptr;
    if (int rc = git_revwalk_new(&raw, r); rc < 0) return std::unexpected(git_text(rc));
    worktree::Revwalk walk(raw);
    if (int rc = git_revwalk_push(walk.get(), &*tip); rc < 0) return std::unexpected(git_text(rc));

    const auto base_tip = wt.base_branch.empty()
                              ? std::nullopt
                              : worktree::target_of(worktree::local_branch(r, wt.base_branch).get());
    if (base_tip) {
        if (int rc = git_revwalk_hide(walk.get(), &*base_tip); rc < 0) return std::unexpected(git_text(rc));
    } else if (git_oid base{}; wt.base.size() == GIT_OID_HEXSZ && git_oid_fromstr(&base, wt.base.c_str()) == 0) {
        (void)git_revwalk_hide(walk.get(), &base);
    }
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
        ++n;
        // A broken item still counts; the walk cannot go on past it.
        if (rc < 0) break;
    }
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

Result<Status> status(const Worktree& wt) {
    auto repo = worktree::open_at(wt.path);
    if (!repo) return std::unexpected(repo.error());
    Status s;
    git_oid head{};
    const bool has_head = git_reference_name_to_id(&head, repo->get(), "HEAD") == 0;
    git_oid base{};
    const bool has_base = wt.base.size() == GIT_OID_HEXSZ && git_oid_fromstr(&base, wt.base.c_str()) == 0;
    std::size_t ahead = 0, behind = 0;
    if (has_head && has_base && git_graph_ahead_behind(&ahead, &behind, repo->get(), &head, &base) == 0)
        s.commits = ahead;
    s.remote = git_sync::remote_url(repo->get(), "origin");
    s.branch = wt.branch;
    s.base_branch = wt.base_branch;
    s.dirty = worktree_remove::is_dirty(wt);
    auto lost = worktree_remove::unmerged(wt);
    if (!lost) return std::unexpected(lost.error());
    s.unmerged = *lost;
    return s;
}

Result<std::optional<std::string>> commit(const Worktree& wt, std::string_view message) {
    const std::string text(common::trim_unicode_space(message));
    if (text.empty() || text.size() > kMaxMessageBytes) return std::unexpected(std::string(kCommitMessageRequired));
    auto repo = worktree::open_at(wt.path);
    if (!repo) return std::unexpected(repo.error());
    git_signature* raw = nullptr;
    git_sync::Signature who;
    if (git_signature_default(&raw, repo->get()) == 0) {
        who.reset(raw);
    } else {
        auto fallback = git_sync::signature("", "");
        if (!fallback) return std::unexpected(fallback.error());
        who = std::move(*fallback);
    }
    auto lock = git_sync::repo_lock(wt.path);
    std::lock_guard held(*lock);
    return git_sync::commit_all_in(repo->get(), text, who.get());
}

}  // namespace worktree_git

}  // namespace quorvy::agent_code
