// The bound on the files a checkout writes.
#include <git2.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "git_sync/git_sync.hpp"
#include "git_sync/handles.hpp"

namespace quorvy::git_sync {
namespace {

using Odb = Owned<git_odb, git_odb_free>;

// One tree of the walk and the next of its entries to look at.
struct Level {
    Tree tree;
    std::size_t next = 0;
};

// The path of an entry of the deepest level: the names of the folders open above it.
std::string path_of(const std::vector<Level>& open, const git_tree_entry* entry) {
    std::string path;
    for (std::size_t i = 0; i + 1 < open.size(); ++i) {
        path += git_tree_entry_name(git_tree_entry_byindex(open[i].tree.get(), open[i].next - 1));
        path += '/';
    }
    return path + git_tree_entry_name(entry);
}

}  // namespace

Result<void> check_blob_sizes(git_repository* repo, const git_object* commit_or_tree) {
    git_object* peeled = nullptr;
    if (int rc = git_object_peel(&peeled, commit_or_tree, GIT_OBJECT_TREE); rc < 0)
        return std::unexpected(last_error(rc).text());
    git_odb* raw_odb = nullptr;
    if (int rc = git_repository_odb(&raw_odb, repo); rc < 0) {
        git_object_free(peeled);
        return std::unexpected(last_error(rc).text());
    }
    Odb odb(raw_odb);
    // Without recursion: a tree may nest as deep as its sender likes.
    std::vector<Level> open;
    open.push_back(Level{Tree(reinterpret_cast<git_tree*>(peeled))});
    while (!open.empty()) {
        Level& level = open.back();
        if (level.next == git_tree_entrycount(level.tree.get())) {
            open.pop_back();
            continue;
        }
        const git_tree_entry* entry = git_tree_entry_byindex(level.tree.get(), level.next++);
        const git_object_t kind = git_tree_entry_type(entry);
        if (kind == GIT_OBJECT_TREE) {
            if (open.size() > kMaxCheckoutDepth)
                return std::unexpected("the folder " + common::utf8_lossy(path_of(open, entry).substr(0, 200)) +
                                       "… is nested more than " + std::to_string(kMaxCheckoutDepth) +
                                       " folders deep, more than a checkout takes");
            git_tree* sub = nullptr;
            // A tree that cannot be read fails the checkout itself, with libgit2's text.
            if (git_tree_lookup(&sub, repo, git_tree_entry_id(entry)) < 0) continue;
            open.push_back(Level{Tree(sub)});
            continue;
        }
        if (kind != GIT_OBJECT_BLOB) continue;
        std::size_t size = 0;
        git_object_t type = GIT_OBJECT_INVALID;
        // An object that cannot be read fails the checkout itself, with libgit2's text.
        if (git_odb_read_header(&size, &type, odb.get(), git_tree_entry_id(entry)) < 0) continue;
        if (size <= kMaxCheckoutBlob) continue;
        return std::unexpected("the file " + path_of(open, entry) + " is " + std::to_string(size) + " bytes, more than the " +
                               std::to_string(kMaxCheckoutBlob) + " bytes a checkout takes");
    }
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
