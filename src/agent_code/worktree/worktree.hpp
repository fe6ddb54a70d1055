#pragma once
// Agent chat worktrees: the per-account registry of chat worktrees, their
// creation as linked git worktrees on agent/ branches, status, commit and
// push, the trust check every record passes, the removal that never follows a
// link, and the turn snapshots that show what an agent turn changed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/root_id.hpp"
#include "fs_guard/fs_guard.hpp"

struct git_repository;
struct git_oid;

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::agent_code {

namespace worktree {

using Json = common::json::Json;
using std::filesystem::path;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kNoHomeFolder = "no home folder";
inline constexpr std::string_view kBadChatId = "bad_chat_id";
inline constexpr std::string_view kNotAGitRepo = "not_a_git_repo";
inline constexpr std::string_view kNoCommits = "no_commits";
inline constexpr std::string_view kWorktreeExists = "worktree_exists";
inline constexpr std::string_view kBadBranchName = "bad_branch_name";
inline constexpr std::string_view kCreateFailed = "worktree_create_failed: ";
inline constexpr std::string_view kExcludeHeading = "# Quorvy agent worktrees link node_modules";
// The temporary name of info/exclude while it is rewritten: a fixed one in
// the user's repository, replaced by the next write and removed by an undo.
inline constexpr std::string_view kExcludeTemp = "exclude.quorvy-tmp";

// One chat's worktree; members in the order of the registry file.
struct Worktree {
    std::string chat_id, path, folder, branch, base, base_branch, repo, name;
    bool operator==(const Worktree&) const = default;
};
Json to_json(const Worktree& wt);

struct Registry {
    std::vector<Worktree> worktrees;
    // Creations under way: saved before the worktree is added, gone with the
    // save that registers it. One left over was cut short and is undone.
    std::vector<Worktree> pending;
    // Removals under way: saved before anything is deleted, gone with the
    // save that drops the record. One left over was cut short and is finished.
    struct Removal {
        Worktree wt;
        bool delete_branch = false;
        bool operator==(const Removal&) const = default;
    };
    std::vector<Removal> removing;
    // Drops every record of the chat, then appends this one.
    void put(Worktree wt);
    const Worktree* find(std::string_view chat_id) const;
};

// The registry file's text: two-space indented, no final newline; "pending"
// only while it holds a creation, "removing" only while it holds a removal.
Result<std::string> serialise(const Registry& registry);
// None for a damaged text (bad JSON, a duplicate key, a record missing a key
// or holding a non-string); an object without "worktrees" is empty.
std::optional<Registry> parse(std::string_view text);
// Never fails: a missing, unreadable or damaged file is an empty registry.
Registry load_from(const path& file);

// .quorvy/worktrees beneath the home as fs_guard::user_home resolves it, not created here.
Result<path> worktrees_root();

// An open repository that closes itself.
struct RepoCloser {
    void operator()(git_repository* repo) const;
};
using Repo = std::unique_ptr<git_repository, RepoCloser>;

// "agent/" and a slug of the title, or of the chat id when the title has none.
std::string branch_name(std::string_view title, std::string_view chat_id);
// The worktree name: the cleaned repository folder name, "-", the chat id's first 8 characters.
std::string worktree_name(const path& repo_dir, std::string_view chat_id);
bool valid_chat_id(std::string_view chat_id);
inline constexpr std::string_view kStepCreatePlanned = "worktree-create.planned";
inline constexpr std::string_view kStepCreateAdded = "worktree-create.added";
inline constexpr std::string_view kStepCreateLinked = "worktree-create.linked";

// Called with the record as planned before the branch and worktree are made;
// its failure ends the creation before anything is made.
using BeforeAdd = std::function<Result<void>(const Worktree& planned)>;
// Makes the chat's worktree and branch; leaves the registry alone.
Result<Worktree> create(const path& code_root, const path& root, std::string_view chat_id, std::string_view title,
                        const BeforeAdd& before_add = {});
// Links <worktree>/node_modules to <repo>/node_modules and lists it in info/exclude.
Result<void> link_node_modules(git_repository* repo, const path& repo_dir, const path& worktree_dir);

}  // namespace worktree

namespace worktree_remove {

using worktree::Result;
using worktree::Worktree;
using std::filesystem::path;

inline constexpr std::string_view kUntrusted = "worktree_untrusted";
inline constexpr std::string_view kBusy = "worktree_busy";
inline constexpr std::string_view kDirty = "worktree_dirty";
inline constexpr std::string_view kUnmerged = "branch_unmerged";
inline constexpr std::string_view kLinkStillThere = "the node_modules link is still there; nothing was deleted";

// The record names a direct child of root that git knows as the worktree name.
Result<void> verify(const Worktree& wt, const path& root);
// The path itself is a symbolic link; false when it cannot be inspected.
bool is_link(const path& p);
// Display text, "\" as "/", trailing "/" removed.
std::string norm(const path& p);
// The canonical path, or the path as given when it cannot be made canonical.
path real_or_same(const path& p);

// Uncommitted or untracked changes; an unopenable worktree counts as dirty when its folder exists.
bool is_dirty(const Worktree& wt);
// Commits only the chat's branch holds: not in the base, not pushed to origin.
Result<std::uint64_t> unmerged(const Worktree& wt);
// The same two in a repository already open: the worktree's, or for
// unmerged the repository's, which shares its references.
bool dirty_in(git_repository* repo);
Result<std::uint64_t> unmerged_in(git_repository* repo, const Worktree& wt);
// Nothing was committed or changed since the worktree was made.
bool untouched(const Worktree& wt);
inline constexpr std::string_view kStepRemoveMarked = "worktree-remove.marked";
inline constexpr std::string_view kStepRemoveLinkGone = "worktree-remove.link-gone";
inline constexpr std::string_view kStepRemoveTreeGone = "worktree-remove.tree-gone";
inline constexpr std::string_view kStepRemovePruned = "worktree-remove.pruned";
inline constexpr std::string_view kStepRemoveDone = "worktree-remove.done";

// The refusals of a removal, before anything is changed: the branch it may
// not delete, the unmerged work.
Result<void> may_remove(const Worktree& wt, bool delete_branch, bool allow_unmerged);
// Idempotent: a removal cut short is finished by the next one.
Result<void> remove(const Worktree& wt, bool delete_branch, bool allow_unmerged);
// Finishes a removal that was marked and cut short, whatever step it reached:
// its refusals were made before the mark.
Result<void> finish(const Worktree& wt, bool delete_branch);

// Removes the link itself, never its target.
Result<void> unlink(const path& link);
// Deletes the folder and everything in it through directory descriptors, so no
// symbolic link is ever followed, even one swapped in during the walk.
Result<void> remove_tree(const path& folder);
Result<void> prune(git_repository* repo, std::string_view name);
// Removes the lock file an update of a chat branch ("agent/...") cut short
// left beside its ref.
void remove_branch_lock(git_repository* repo, std::string_view branch);
// Undoes a half-made worktree, git's half-written record of it and its
// branch's lock included; failures are swallowed.
void rollback(git_repository* repo, std::string_view name, const path& folder, std::string_view branch);

}  // namespace worktree_remove

namespace worktree_git {

using worktree::Json;
using worktree::Result;
using worktree::Worktree;

inline constexpr std::string_view kCommitMessageRequired = "commit_message_required";
inline constexpr std::string_view kGitMissing = "git_missing";
inline constexpr std::string_view kPushFailed = "push_failed: ";
inline constexpr std::string_view kPushTimeout = "push_timeout";
inline constexpr std::size_t kMaxMessageBytes = 10000;
inline constexpr std::size_t kPushErrorChars = 1200;
// What git push may print before it is stopped.
inline constexpr std::size_t kPushOutputLimit = std::size_t{1} << 20;
inline constexpr std::chrono::milliseconds kPushDeadline{120'000};

struct Status {
    std::string branch, base_branch;
    bool dirty = false;
    std::uint64_t commits = 0, unmerged = 0;
    std::string remote;
};
Json to_json(const Status& s);

Result<Status> status(const Worktree& wt);
// The new commit's id, or none when nothing changed.
Result<std::optional<std::string>> commit(const Worktree& wt, std::string_view message);
// git push -u origin <branch> in the worktree; its trimmed output.
Result<std::string> push(const Worktree& wt, std::chrono::milliseconds deadline = kPushDeadline);
// The branch check of push: "bad_branch_name" or nothing.
Result<void> check_branch(std::string_view branch);
// The first entry of PATH holding a regular file "git".
Result<std::filesystem::path> find_git();
// A folder the spawned program is told of: the environment entry that names
// it (the name its descriptor has here), checked where the program runs to
// lead to the folder of the descriptor.
struct EnvFolder {
    std::string variable;
    int fd = -1;
};
// Runs git with args in the opened folder (the child goes there by its name,
// checked to be that folder), without a terminal, killed at the deadline or
// once it has printed more than kPushOutputLimit bytes. The repository-
// locating GIT_* entries of this process's environment are not passed on,
// nor any descriptor but its standard streams.
// With confine, the program (and all it starts) is confined to that reach
// for good (fs_guard::spawn_confined).
Result<std::string> run_with_timeout(const std::filesystem::path& git, int folder_fd,
                                     const std::vector<std::string>& args, std::chrono::milliseconds deadline,
                                     const std::vector<EnvFolder>& named = {},
                                     const fs_guard::Reach* confine = nullptr);

}  // namespace worktree_git

namespace worktree_cmds {

using worktree::Json;
using worktree::Registry;
using worktree::Result;
using worktree::Worktree;

inline constexpr std::string_view kNoWorktree = "no_worktree";
inline constexpr std::string_view kAlreadyWorktree = "already_worktree";

// Held across every read-change-write of the registry file.
extern std::mutex REGISTRY_LOCK;

// <account folder>/agent/worktrees.json
Result<std::filesystem::path> registry_path(const framework::AppHandle& app);
Registry registry(const framework::AppHandle& app);
Result<void> save(const framework::AppHandle& app, const Registry& registry);
// The chat's record once it passed the trust check.
Result<Worktree> of_chat(const framework::AppHandle& app, std::string_view chat_id);
// The chat's working folder, for "wt:<chat id>" code roots.
Result<std::string> resolve_worktree(const framework::AppHandle& app, std::string_view chat_id);
// Removes the chat's worktree and drops its record: the removal is marked in
// the registry before anything is deleted, so a run cut short is finished by
// finish_removals. The refusals of may_remove come first and change nothing.
Result<void> remove_registered(const framework::AppHandle& app, const Worktree& wt, bool delete_branch,
                               bool allow_unmerged);
// Finishes every marked removal (at start and before a creation). A record
// that no longer passes the trust check loses its mark and keeps its folder.
void finish_removals(const framework::AppHandle& app);
// The chat's record, created and registered when it has none.
Result<Worktree> create_for(const framework::AppHandle& app, const std::filesystem::path& code_root,
                            std::string_view chat_id, std::string_view title);
// The record and its code root id "wt:<chat id>".
Json with_root(const Worktree& wt);

using App = framework::AppHandle*;
Result<Json> agent_worktree_create(App app, const common::RootId& root_id, const std::string& chat_id,
                                   const std::optional<std::string>& title);
Result<Json> agent_git_probe(App app, const common::RootId& root_id);
Result<Json> agent_worktree_status(App app, const std::string& chat_id);
Result<Json> agent_worktree_commit(App app, const std::string& chat_id, const std::string& message);
Result<Json> agent_worktree_push(App app, const std::string& chat_id);
Result<Json> agent_worktree_remove(App app, const std::string& chat_id, std::optional<bool> delete_branch,
                                   std::optional<bool> force, std::optional<bool> allow_unmerged);

// Binds the commands and makes "wt:" code roots resolve through the registry.
void register_commands(command::CommandTable& table);

}  // namespace worktree_cmds

namespace snapshot {

using worktree::Json;
using worktree::Result;

inline constexpr std::string_view kTooManyFiles = "too_many_files";
inline constexpr std::string_view kUnknownSnapshot = "unknown snapshot";
inline constexpr std::size_t kMaxPaths = 100'000;
inline constexpr std::uint64_t kMaxFileBytes = 20'971'520;
inline constexpr std::size_t kMaxTextBytes = 524'288;
inline constexpr std::size_t kMaxFiles = 300;
inline constexpr std::chrono::seconds kAddTime{8};

struct TurnFile {
    std::string path, kind;
    std::optional<std::string> before, after;
    bool binary = false;
};
Json to_json(const TurnFile& f);

// The tree id of the folder's working tree; none outside a repository with a work directory.
Result<std::optional<std::string>> snapshot(const std::filesystem::path& folder);
Result<std::vector<TurnFile>> diff(const std::filesystem::path& folder, std::string_view before,
                                   std::string_view after);
Result<std::uint64_t> count(const std::filesystem::path& folder, std::string_view before, std::string_view after);
// The blob's text (none when missing, binary or too long) and whether it counts as binary.
std::pair<std::optional<std::string>, bool> text_of(git_repository* repo, const git_oid& blob);

using App = framework::AppHandle*;
Result<Json> agent_turn_snapshot(App app, const common::RootId& root_id);
Result<Json> agent_turn_diff(App app, const common::RootId& root_id, const std::string& before,
                             const std::string& after);
Result<Json> agent_turn_diff_count(App app, const common::RootId& root_id, const std::string& before,
                                   const std::string& after);

}  // namespace snapshot

}  // namespace quorvy::agent_code
