// Throwing local state away: a hard reset to HEAD or one of its ancestors,
// and cancelling an operation left in progress.
#include "git_sync/remote.hpp"

namespace quorvy::git_sync {
namespace {

// Peels HEAD to its commit, whether it names a branch or is detached. A branch without commits
// fails here with libgit2's error, so neither caller goes on without a commit. The returned Object
// owns the peeled commit.
Result<Object> head_commit(git_repository* repo) {
    git_reference* head = nullptr;
    if (int rc = git_repository_head(&head, repo); rc < 0) return std::unexpected(last_error(rc).text());
    git_object* peeled = nullptr;
    const int rc = git_reference_peel(&peeled, head, GIT_OBJECT_COMMIT);
    // Freed before rc is looked at, so the reference is released whether or not the peel worked.
    git_reference_free(head);
    if (rc < 0) return std::unexpected(last_error(rc).text());
    return Object(peeled);
}

// Forced checkout (untracked files stay), hard reset, in-progress state cleared.
Result<void> hard_reset(git_repository* repo, const git_object* target) {
    // Runs before the first change, so a refusal here leaves HEAD, the index and the working tree
    // as they were.
    if (auto ok = check_blob_sizes(repo, target); !ok) return ok;
    git_checkout_options checkout;
    git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
    if (int rc = git_reset(repo, target, GIT_RESET_HARD, &checkout); rc < 0)
        return std::unexpected(last_error(rc).text());
    if (int rc = git_repository_state_cleanup(repo); rc < 0) return std::unexpected(last_error(rc).text());
    return {};
}

}  // namespace

Result<void> git_reset_to(framework::AppHandle& app, const std::string& repo_path, const std::string& oid) {
    if (auto ok = guard(app, repo_path); !ok) return ok;
    auto folder = repo_lock(repo_path);
    // Locals end in reverse order: the repository opened below is closed while the lock is still
    // held.
    std::lock_guard held(*folder);
    auto repo = open_repo(repo_path);
    if (!repo) return std::unexpected(repo.error());
    git_oid target{};
    // A shortened id is not expanded to the commit it abbreviates: the missing digits become
    // zeros, so "abc1" is read as abc1 followed by 36 zeros.
    if (int rc = git_oid_fromstrn(&target, oid.data(), oid.size()); rc < 0)
        return std::unexpected("bad commit id: " + last_error(rc).text());
    auto head = head_commit(repo->get());
    if (!head) return std::unexpected(head.error());
    const git_oid* head_id = git_object_id(head->get());
    // libgit2 does not count a commit as its own descendant, so HEAD itself is let through first.
    // With history A-B-C and HEAD at C, target A gives rc 1 and passes, while a commit on a side
    // branch gives 0 and is refused.
    if (!git_oid_equal(head_id, &target)) {
        const int rc = git_graph_descendant_of(repo->get(), head_id, &target);
        if (rc < 0) return std::unexpected(last_error(rc).text());
        if (rc == 0) return std::unexpected(std::string(kResetRefused));
    }
    git_commit* commit = nullptr;
    if (int rc = git_commit_lookup(&commit, repo->get(), &target); rc < 0)
        return std::unexpected(last_error(rc).text());
    Object object(reinterpret_cast<git_object*>(commit));
    return hard_reset(repo->get(), object.get());
}

Result<void> git_merge_abort(framework::AppHandle& app, const std::string& repo_path) {
    if (auto ok = guard(app, repo_path); !ok) return ok;
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    auto repo = open_repo(repo_path);
    if (!repo) return std::unexpected(repo.error());
    // With nothing in progress this succeeds without the reset, which would otherwise discard
    // uncommitted changes to tracked files.
    if (git_repository_state(repo->get()) == GIT_REPOSITORY_STATE_NONE) return {};
    auto head = head_commit(repo->get());
    if (!head) return std::unexpected(head.error());
    return hard_reset(repo->get(), head->get());
}

}  // namespace quorvy::git_sync
