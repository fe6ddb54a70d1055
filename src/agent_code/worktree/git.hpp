#pragma once
// libgit2 plumbing shared by the worktree files: owned handles, error texts,
// opening and ids.
#include <git2.h>
#include <git2/sys/repository.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_code/worktree/worktree.hpp"
#include "fs_guard/fs_guard.hpp"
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
// The repository holding a folder, found as git finds it (its parents on the
// same file system searched) but by descriptor: the folder is opened once,
// each folder above is reached through ".." of the one below, and libgit2 is
// handed each as /proc/self/fd/<n> with no search of its own. The folder
// libgit2 then names must still be the one opened, or nothing is found. Only
// the descriptors of the folder found and of its git folders are kept. A
// repository whose work folder the workspace check refuses (the home, a
// folder holding it, a hidden one in it, the application's own; a chat's
// worktree folder aside) is refused with that check's text. A .git link is
// followed as git follows it; one that leads into the application's folders
// is refused as kLinkRefused.
class CodeRepo {
public:
    enum class Access { Read, Write };
    static Result<CodeRepo> find(const std::string& folder, Access access);
    CodeRepo(CodeRepo&&) noexcept = default;
    CodeRepo& operator=(CodeRepo&&) = delete;
    CodeRepo(const CodeRepo&) = delete;
    CodeRepo& operator=(const CodeRepo&) = delete;
    ~CodeRepo();
    // Opens the repository again, by descriptor, and runs work with it on a
    // thread confined (fs_guard::confined) to the machine but kept_out(), and
    // beneath the folder found, its git folders (changed only under Write)
    // and also_write (further folders it changes beneath, the caller's
    // descriptors) wherever they are: a name libgit2 uses that leads into the
    // application's folders is refused, and a refused read answers "cannot
    // read <path>: Permission denied". Names libgit2 made of the descriptor
    // that lead elsewhere than the folders found answer kRepoChanged.
    Result<void> run(const std::function<Result<void>(git_repository*)>& work,
                     const std::vector<int>& also_write = {}) const;
    bool is_bare() const { return bare_; }
    // The device and inode of the folder found, its git folder and the common
    // folder when it is another, in that order.
    std::vector<fs_guard::FileId> folder_ids() const;
    // The descriptors of the folder found, its git folder and its common
    // folder (the git folder again when there is no other), valid while this is.
    int folder() const { return owned_.front(); }
    int git_folder() const { return owned_.at(1); }
    int common_folder() const { return owned_.back(); }

private:
    CodeRepo() = default;
    std::vector<int> owned_;  // the folder found, its git folder and common folder
    Access access_ = Access::Read;
    bool bare_ = false;
};
// Whether a text is a refused read, "cannot read <path>: <error>".
inline bool is_refused_read(std::string_view text) { return text.starts_with("cannot read "); }
// Whether a text is CodeRepo::find's refusal of a repository whose work
// folder is one a workspace may not be (the home, a folder holding it, ...).
inline bool is_refused_folder(std::string_view text) { return text.starts_with("workspace_scope_refused: "); }
// What CodeRepo::find answers for a .git that is a link into the
// application's own folders: "<folder>/.git is a link to <target>, which ...".
inline constexpr std::string_view kLinkRefused = "git_link_refused: ";
inline bool is_refused_link(std::string_view text) { return text.starts_with(kLinkRefused); }
// What a code root's git work answers when its folder was replaced meanwhile.
inline constexpr std::string_view kRepoChanged = "the folder changed while its repository was opened";
// The repository holding a code root (CodeRepo::find), refused as
// kNotAGitRepo when there is none or it is bare, and as kRepoChanged.
Result<CodeRepo> code_repo(const path& folder, CodeRepo::Access access);
// The side of a registered chat worktree its git work opens: the worktree or
// the repository the record names.
enum class ChatSide { Worktree, Repository };
// That side's repository, confined as a code root's is: the record's folder
// and its repository are each opened only when the name is the folder itself,
// reached through no link (fs_guard::open_named_root); the worktree's git
// folder must be the record "worktrees/<name>" in that repository's git
// folder and its common folder that git folder. A name that leads elsewhere
// answers root_changed of the name.
Result<CodeRepo> chat_repo(const Worktree& wt, ChatSide side, CodeRepo::Access access);
// chat_repo, then its run (also_write as there); kRepoChanged answered as
// root_changed of the record's repository.
Result<void> run_in_chat(const Worktree& wt, ChatSide side, CodeRepo::Access access,
                         const std::function<Result<void>(git_repository*)>& work,
                         const std::vector<int>& also_write = {});
// What the git work never reaches, whatever names it goes by: the
// application's own folders (fs_guard::app_folders) and ~/.quorvy. The rest
// of the machine is as plain git sees it.
std::vector<path> kept_out();

// The worktrees folder at root opened for a confined run that changes
// beneath it (also_write), made first when make (fs_guard::make_root), and
// reached through no link; the caller closes it.
Result<int> open_worktrees_folder(const path& root, bool make);
// The worktrees folder so opened, never made; none when it is not there.
std::vector<int> worktrees_folder();

// The folder's path relative to the work directory (empty when it lies outside it).
Result<path> relative_to_workdir(git_repository* repo, const path& folder);
// kRepoChanged in the words of a replaced code root; any other text as it is.
inline std::string changed_root(const std::string& error, const fs_guard::ReadFile& root) {
    return error == kRepoChanged ? fs_guard::root_changed_text(root.path()) : error;
}
// The local branch, or null.
Reference local_branch(git_repository* repo, const std::string& name);
// The commit id a reference leads to, or none.
std::optional<git_oid> target_of(git_reference* ref);
// Whether libgit2 lists a worktree of that name.
bool has_worktree(git_repository* repo, std::string_view name);
// HEAD's short name; empty when HEAD cannot be read or is not UTF-8.
std::string head_short_name(git_repository* repo);

}  // namespace quorvy::agent_code::worktree
