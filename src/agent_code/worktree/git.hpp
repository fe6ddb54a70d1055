#pragma once
// libgit2 plumbing shared by the worktree files: owned handles, error texts,
// opening and ids.
#include <git2.h>
#include <git2/sys/repository.h>

#include <string>
#include <string_view>

#include "agent_code/worktree/worktree.hpp"
#include "git_sync/git_sync.hpp"
#include "git_sync/handles.hpp"

namespace quorvy::agent_code::worktree {

using git_sync::Blob;
using git_sync::Commit;
using git_sync::Diff;
using git_sync::Index;
using git_sync::Object;
using git_sync::Owned;
using git_sync::Reference;
using git_sync::Revwalk;
using git_sync::StatusList;
using git_sync::Tree;
using Worktreeh = Owned<git_worktree, git_worktree_free>;
using RemoteH = Owned<git_remote, git_remote_free>;

// The text of libgit2's last error after a call failed with rc.
inline std::string git_text(int rc) { return git_sync::last_error(rc).text(); }
// The bare message of libgit2's last error, for texts with a prefix of their own.
inline std::string git_message(int rc) { return git_sync::last_error(rc).message; }

inline std::string oid_hex(const git_oid& oid) {
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &oid);
    return buf;
}

// Opens exactly that folder (no search upwards).
Result<Repo> open_at(const std::string& folder);
// Opens the repository holding the folder, searching its parents on the same
// file system as git does, but by descriptor: the folder is opened once, each
// folder above is reached through ".." of the one below, and libgit2 is
// handed each as /proc/self/fd/<n> with no search of its own. The folder
// libgit2 then names must still be the one opened, or nothing is opened.
Result<Repo> discover(const std::string& folder);
// The local branch, or null.
Reference local_branch(git_repository* repo, const std::string& name);
// The commit id a reference leads to, or none.
std::optional<git_oid> target_of(git_reference* ref);
// Whether libgit2 lists a worktree of that name.
bool has_worktree(git_repository* repo, std::string_view name);
// HEAD's short name; empty when HEAD cannot be read or is not UTF-8.
std::string head_short_name(git_repository* repo);

}  // namespace quorvy::agent_code::worktree
