/*
 * Ties libgit2 object types to their free functions, so that an object is released on every way
 * out of a scope, early error returns included.
 */
#pragma once
// Owning handles for the libgit2 objects the git operations hold.
#include <git2.h>

#include <memory>

namespace quorvy::git_sync {

// The free function is part of the type, so the deleter stores nothing and handles of different
// objects cannot be mixed up.
template <class T, void (*Free)(T*)>
struct GitFree {
    void operator()(T* p) const { Free(p); }
};
// libgit2 fills a raw pointer first; wrap it right after the call succeeded.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, GitFree<T, Free>>;

using Index = Owned<git_index, git_index_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Object = Owned<git_object, git_object_free>;
using Blob = Owned<git_blob, git_blob_free>;
using AnnotatedCommit = Owned<git_annotated_commit, git_annotated_commit_free>;
using Revwalk = Owned<git_revwalk, git_revwalk_free>;
using Diff = Owned<git_diff, git_diff_free>;
using StatusList = Owned<git_status_list, git_status_list_free>;
using ConflictIterator = Owned<git_index_conflict_iterator, git_index_conflict_iterator_free>;
using BranchIterator = Owned<git_branch_iterator, git_branch_iterator_free>;

}  // namespace quorvy::git_sync
