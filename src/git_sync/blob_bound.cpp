// The bound on the files a checkout writes.
#include <git2.h>

#include "git_sync/git_sync.hpp"
#include "git_sync/handles.hpp"

namespace quorvy::git_sync {
namespace {

using Odb = Owned<git_odb, git_odb_free>;

struct Walk {
    git_odb* odb;
    std::string refused;
};

int check_entry(const char* root, const git_tree_entry* entry, void* payload) {
    if (git_tree_entry_type(entry) != GIT_OBJECT_BLOB) return 0;
    auto& walk = *static_cast<Walk*>(payload);
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    // An object that cannot be read fails the checkout itself, with libgit2's text.
    if (git_odb_read_header(&size, &type, walk.odb, git_tree_entry_id(entry)) < 0) return 0;
    if (size <= kMaxCheckoutBlob) return 0;
    walk.refused = "the file " + std::string(root) + git_tree_entry_name(entry) + " is " + std::to_string(size) +
                   " bytes, more than the " + std::to_string(kMaxCheckoutBlob) + " bytes a checkout takes";
    return -1;
}

}  // namespace

Result<void> check_blob_sizes(git_repository* repo, const git_object* commit_or_tree) {
    git_object* peeled = nullptr;
    if (int rc = git_object_peel(&peeled, commit_or_tree, GIT_OBJECT_TREE); rc < 0)
        return std::unexpected(last_error(rc).text());
    Object tree(peeled);
    git_odb* raw_odb = nullptr;
    if (int rc = git_repository_odb(&raw_odb, repo); rc < 0) return std::unexpected(last_error(rc).text());
    Odb odb(raw_odb);
    Walk walk{odb.get(), {}};
    const int rc = git_tree_walk(reinterpret_cast<const git_tree*>(tree.get()), GIT_TREEWALK_PRE, &check_entry, &walk);
    if (!walk.refused.empty()) return std::unexpected(std::move(walk.refused));
    if (rc < 0) return std::unexpected(last_error(rc).text());
    return {};
}

Result<void> checkout_cloned(git_repository* repo) {
    if (git_repository_head_unborn(repo) == 1) return {};
    git_reference* raw_head = nullptr;
    if (int rc = git_repository_head(&raw_head, repo); rc < 0) return std::unexpected(last_error(rc).text());
    Reference head(raw_head);
    git_object* raw_commit = nullptr;
    if (int rc = git_reference_peel(&raw_commit, head.get(), GIT_OBJECT_COMMIT); rc < 0)
        return std::unexpected(last_error(rc).text());
    Object commit(raw_commit);
    if (auto ok = check_blob_sizes(repo, commit.get()); !ok) return ok;
    // What the clone itself would have done in the new, empty folder.
    git_checkout_options checkout;
    git_checkout_options_init(&checkout, GIT_CHECKOUT_OPTIONS_VERSION);
    checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
    if (int rc = git_checkout_tree(repo, commit.get(), &checkout); rc < 0) return std::unexpected(last_error(rc).text());
    return {};
}

}  // namespace quorvy::git_sync
