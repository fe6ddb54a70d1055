// Taking over a fetched remote branch's history, optionally keeping this
// device's side of an unfinished merge as one commit on top, and undoing an
// adoption while the branch holds nothing the remote lacks.
#include <algorithm>

#include "common/text.hpp"
#include "git_sync/remote.hpp"

namespace quorvy::git_sync {
namespace {

Result<git_oid> remote_tip(git_repository* repo, const std::string& remote, const std::string& branch) {
    git_oid tip{};
    if (git_reference_name_to_id(&tip, repo, ("refs/remotes/" + remote + "/" + branch).c_str()) < 0)
        return std::unexpected("adopt_refused: " + remote + "/" + branch + " has not been fetched (or the remote is empty)");
    return tip;
}

// Commits reachable from the branch or HEAD and not from the tip.
Result<std::vector<git_oid>> commits_not_on_remote(git_repository* repo, const std::string& branch,
                                                   const git_oid& tip) {
    std::vector<git_oid> starts;
    git_oid id{};
    if (git_reference_name_to_id(&id, repo, ("refs/heads/" + branch).c_str()) == 0) starts.push_back(id);
    git_reference* raw_head = nullptr;
    if (git_repository_head(&raw_head, repo) == 0) {
        Reference head(raw_head);
        const git_oid* target = git_reference_target(head.get());
        if (target && std::none_of(starts.begin(), starts.end(), [&](const git_oid& s) { return git_oid_equal(&s, target); }))
            starts.push_back(*target);
    }
    std::vector<git_oid> out;
    if (starts.empty()) return out;
    git_revwalk* raw = nullptr;
    if (int rc = git_revwalk_new(&raw, repo); rc < 0) return std::unexpected(last_error(rc).text());
    Revwalk walk(raw);
    for (const git_oid& s : starts)
        if (int rc = git_revwalk_push(walk.get(), &s); rc < 0) return std::unexpected(last_error(rc).text());
    if (int rc = git_revwalk_hide(walk.get(), &tip); rc < 0) return std::unexpected(last_error(rc).text());
    for (;;) {
        const int rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER) break;
        if (rc < 0) return std::unexpected(last_error(rc).text());
        out.push_back(id);
    }
    return out;
}

Result<void> hard_move(git_repository* repo, const std::string& branch, const git_oid& target,
                       const char* reflog_message) {
    const std::string name = "refs/heads/" + branch;
    git_object* raw_commit = nullptr;
    if (int rc = git_object_lookup(&raw_commit, repo, &target, GIT_OBJECT_COMMIT); rc < 0)
        return std::unexpected(last_error(rc).text());
    Object commit(raw_commit);
    // Before the branch moves: a refused checkout leaves everything as it was.
    if (auto ok = check_blob_sizes(repo, commit.get()); !ok) return ok;
    git_reference* raw_ref = nullptr;
    if (int rc = git_reference_create(&raw_ref, repo, name.c_str(), &target, 1, reflog_message); rc < 0)
        return std::unexpected(last_error(rc).text());
    Reference moved(raw_ref);
    if (int rc = git_repository_set_head(repo, name.c_str()); rc < 0) return std::unexpected(last_error(rc).text());
    git_checkout_options checkout;
    git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
    if (int rc = git_reset(repo, commit.get(), GIT_RESET_HARD, &checkout); rc < 0)
        return std::unexpected(last_error(rc).text());
    if (int rc = git_repository_state_cleanup(repo); rc < 0) return std::unexpected(last_error(rc).text());
    return {};
}

// The merge's result with the chosen sides, written as a tree; the index on disk is left alone.
Result<git_oid> kept_tree(git_repository* repo, const std::vector<ConflictResolution>& resolutions) {
    git_index* raw_index = nullptr;
    if (int rc = git_repository_index(&raw_index, repo); rc < 0) return std::unexpected(last_error(rc).text());
    Index index(raw_index);
    auto conflicts = read_conflicts(index.get());
    if (!conflicts) return std::unexpected(conflicts.error());
    for (Conflict& c : *conflicts) {
        std::string side = "remote";
        for (const ConflictResolution& r : resolutions)
            if (slashed(r.path) == c.path) {
                side = common::ascii_lower(r.side);
                break;
            }
        if (int rc = git_index_remove_bypath(index.get(), c.raw.c_str()); rc < 0)
            return std::unexpected(last_error(rc).text());
        std::optional<git_index_entry>& chosen = side == "local" ? c.ours : c.theirs;
        if (!chosen) continue;
        git_index_entry entry = *chosen;
        entry.path = c.raw.c_str();
        entry.flags &= static_cast<std::uint16_t>(~GIT_INDEX_ENTRY_STAGEMASK);
        if (int rc = git_index_add(index.get(), &entry); rc < 0) return std::unexpected(last_error(rc).text());
    }
    git_oid tree{};
    if (int rc = git_index_write_tree_to(&tree, index.get(), repo); rc < 0)
        return std::unexpected(last_error(rc).text());
    return tree;
}

}  // namespace

Json to_json(const AdoptResult& r) {
    Json out = Json::object();
    out["status"] = r.status;
    out["commit"] = r.commit;
    out["discarded"] = r.discarded;
    return out;
}

Result<AdoptResult> git_adopt_remote(framework::AppHandle& app, const std::string& repo_path, const Opt& remote_name,
                                     const Opt& branch_name, bool discard_local,
                                     const std::optional<std::vector<ConflictResolution>>& resolutions,
                                     const Opt& message_text, const Opt& author_name, const Opt& author_email) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    auto repo = open_repo(repo_path);
    if (!repo) return std::unexpected(repo.error());
    auto identity = signature(author_name.value_or(""), author_email.value_or(""));
    if (!identity) return std::unexpected(identity.error());
    const std::string remote = or_default(remote_name, "origin");
    const std::string branch = or_default(branch_name, "main");
    const std::string message = or_default(message_text, kKeepMessage);
    auto tip = remote_tip(repo->get(), remote, branch);
    if (!tip) return std::unexpected(tip.error());
    auto local = commits_not_on_remote(repo->get(), branch, *tip);
    if (!local) return std::unexpected(local.error());
    if (!discard_local) {
        if (!local->empty())
            return std::unexpected("adopt_refused: " + std::to_string(local->size()) + " local commit(s) are not on " +
                                   remote + "/" + branch);
        if (git_repository_state(repo->get()) != GIT_REPOSITORY_STATE_NONE)
            return std::unexpected(std::string(kChangesNotCommitted));
        git_status_options options;
        git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
        options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
        git_status_list* raw_list = nullptr;
        if (int rc = git_status_list_new(&raw_list, repo->get(), &options); rc < 0)
            return std::unexpected(last_error(rc).text());
        StatusList list(raw_list);
        if (git_status_list_entrycount(list.get()) > 0) return std::unexpected(std::string(kChangesNotCommitted));
    }
    std::optional<git_oid> kept;
    if (resolutions) {
        if (git_repository_state(repo->get()) != GIT_REPOSITORY_STATE_MERGE)
            return std::unexpected(std::string(kNoMergeToResolve));
        auto tree = kept_tree(repo->get(), *resolutions);
        if (!tree) return std::unexpected(tree.error());
        kept = *tree;
    }
    const std::uint64_t discarded = discard_local ? local->size() : 0;
    if (auto moved = hard_move(repo->get(), branch, *tip, "adopt remote"); !moved) return std::unexpected(moved.error());
    git_commit* raw_tip = nullptr;
    if (int rc = git_commit_lookup(&raw_tip, repo->get(), &*tip); rc < 0) return std::unexpected(last_error(rc).text());
    Commit tip_commit(raw_tip);
    if (kept && !git_oid_equal(git_commit_tree_id(tip_commit.get()), &*kept)) {
        git_tree* raw_tree = nullptr;
        if (int rc = git_tree_lookup(&raw_tree, repo->get(), &*kept); rc < 0)
            return std::unexpected(last_error(rc).text());
        Tree tree(raw_tree);
        const git_commit* parents[] = {tip_commit.get()};
        git_oid commit_id{};
        if (int rc = git_commit_create(&commit_id, repo->get(), nullptr, identity->get(), identity->get(), nullptr,
                                       message.c_str(), tree.get(), 1, parents);
            rc < 0)
            return std::unexpected(last_error(rc).text());
        if (auto moved = hard_move(repo->get(), branch, commit_id, "keep this device's changes"); !moved)
            return std::unexpected(moved.error());
        return AdoptResult{"committed", oid_hex(commit_id), discarded};
    }
    return AdoptResult{"adopted", oid_hex(*tip), discarded};
}

Result<void> git_undo_adopt(framework::AppHandle& app, const std::string& repo_path, const Opt& remote_name,
                            const Opt& branch_name) {
    if (auto ok = guard(app, repo_path); !ok) return ok;
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    ensure_libgit2();
    git_repository* raw = nullptr;
    if (int rc = git_repository_open(&raw, repo_path.c_str()); rc < 0)
        return std::unexpected("Failed to open git repo: " + last_error(rc).text());
    Repo repo(raw);
    const std::string remote = or_default(remote_name, "origin");
    const std::string branch = or_default(branch_name, "main");
    auto tip = remote_tip(repo.get(), remote, branch);
    if (!tip) return std::unexpected(tip.error());
    auto local = commits_not_on_remote(repo.get(), branch, *tip);
    if (!local) return std::unexpected(local.error());
    if (!local->empty()) return std::unexpected(std::string(kUndoRefused));
    const std::string name = "refs/heads/" + branch;
    git_reference* raw_ref = nullptr;
    if (git_reference_lookup(&raw_ref, repo.get(), name.c_str()) == 0) {
        Reference ref(raw_ref);
        if (int rc = git_reference_delete(ref.get()); rc < 0) return std::unexpected(last_error(rc).text());
    }
    if (int rc = git_repository_set_head(repo.get(), name.c_str()); rc < 0)
        return std::unexpected(last_error(rc).text());
    git_index* raw_index = nullptr;
    if (int rc = git_repository_index(&raw_index, repo.get()); rc < 0) return std::unexpected(last_error(rc).text());
    Index index(raw_index);
    if (int rc = git_index_clear(index.get()); rc < 0) return std::unexpected(last_error(rc).text());
    if (int rc = git_index_write(index.get()); rc < 0) return std::unexpected(last_error(rc).text());
    if (int rc = git_repository_state_cleanup(repo.get()); rc < 0) return std::unexpected(last_error(rc).text());
    return {};
}

}  // namespace quorvy::git_sync
