#pragma once
// Git work on the application's own mirror folders: the folder guard and the
// one lock per folder that every git operation passes, credentials and error
// texts, and the operations behind the git_* commands (init or open, clone,
// remotes, status, commit, fetch, push, reset and merge abort).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "git_credentials/git_credentials.hpp"

struct git_repository;
struct git_signature;
struct git_index;
struct git_object;

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::git_sync {

using Json = common::json::Json;
using git_credentials::GitAuth;
using Opt = std::optional<std::string>;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kProductName = "Quorvy";
// The author address of commits made without one.
inline constexpr std::string_view kNoReplyEmail = "commits@noreply.quorvy.app";

inline constexpr std::string_view kMergeInProgress = "merge_in_progress: finish or cancel the merge first";
inline constexpr std::string_view kResetRefused = "reset_refused: that commit is not part of this folder's history";
inline constexpr std::string_view kDestNotEmpty = "Destination folder already exists and is not empty";
inline constexpr std::string_view kUrlWithPassword =
    "remote addresses with a password are refused: use a token or a Vault item instead";

// The bounds of one network call of git (clone, fetch, push, a listing),
// which follow the remote's progress and what it costs, not the call's size:
// the longest wait for a byte; past a first span (for the remote's answer up
// to the end of its reference list, and for the whole call) the slowest the
// remote may send on average, so that a drip ends and an honest slow link
// does not; the memory the reference list takes (its bytes and kRefMemory
// for each reference); what the remote may send (the free space of the disk
// the pack goes to, or the reference list's memory bound for a call that keeps
// nothing, and max_bytes when set); the objects its pack announces; and an
// end for the whole call only where a feature sets one. Read at each call.
struct NetLimits {
    std::chrono::milliseconds quiet{std::chrono::seconds(60)};
    std::chrono::milliseconds answer{std::chrono::seconds(60)};
    std::chrono::milliseconds whole{std::chrono::minutes(30)};
    std::uint64_t min_rate = 1024;  // bytes a second, past answer and whole; 0: none
    std::optional<std::chrono::milliseconds> cap;
    std::uint64_t max_bytes = 0;  // 0: none of its own
    std::uint64_t max_refs_memory = std::uint64_t{256} << 20;
    std::uint64_t max_objects = 20'000'000;
};
// What libgit2 keeps of each reference of a list beyond its line's bytes.
inline constexpr std::uint64_t kRefMemory = 128;
NetLimits net_limits();
void set_net_limits(NetLimits limits);

// ---- libgit2 handles and errors ---------------------------------------------

struct RepoDeleter {
    void operator()(git_repository* repo) const;
};
using Repo = std::unique_ptr<git_repository, RepoDeleter>;
struct SignatureDeleter {
    void operator()(git_signature* sig) const;
};
using Signature = std::unique_ptr<git_signature, SignatureDeleter>;

// The largest file a checkout, merge, adopt or reset writes. libgit2 holds a
// whole blob in memory (and a filtered copy of it) while it writes the file,
// so a repository of a few megabytes could otherwise name gigabytes of memory.
inline constexpr std::uint64_t kMaxCheckoutBlob = std::uint64_t{256} << 20;

// The deepest folders a checkout writes: a path of single-letter folders this
// deep still fits the system's path length; a sender's tree may nest far deeper.
inline constexpr std::size_t kMaxCheckoutDepth = 1024;

// Refuses a commit or tree holding a file over kMaxCheckoutBlob, before
// anything is written: "the file <path> is <n> bytes, more than the 268435456
// bytes a checkout takes", or folders nested more than kMaxCheckoutDepth deep
// ("the folder <its first 200 characters>… is nested more than 1024 folders
// deep, more than a checkout takes"). Sizes come from the object headers;
// nothing is inflated.
Result<void> check_blob_sizes(git_repository* repo, const git_object* commit_or_tree);
// The checkout of a repository cloned without one: HEAD's files, checked as
// above; nothing when HEAD is unborn.
Result<void> checkout_cloned(git_repository* repo);

// libgit2's last error, taken right after a call failed with code.
struct GitError {
    std::string message;
    int klass = 0;
    int code = -1;
    // The message with "; class=<name> (<n>)" and "; code=<name> (<n>)" where named.
    std::string text() const;
};
GitError last_error(int code);
// Starts libgit2 once per process.
void ensure_libgit2();

// ---- guard, lock and plumbing -----------------------------------------------

Result<void> guard(framework::AppHandle& app, std::string_view repo_path);

// Backslashes as "/", trailing "/" removed, Unicode lower case.
std::string lock_key(std::string_view repo_path);
using FolderLock = std::shared_ptr<std::mutex>;
// The folder's mutex; entries live for the whole process.
FolderLock repo_lock(std::string_view repo_path);

// Opens exactly that folder (no search upwards) and hardens it.
Result<Repo> open_repo(std::string_view repo_path);
// core.symlinks = false, so checkouts never write symbolic links.
Result<void> harden(git_repository* repo);

// "<op> failed: " and this thread's host-key refusal, else the message.
std::string explain(std::string_view op, std::string_view message);

Result<GitAuth> resolve_auth(framework::AppHandle& app, const Opt& token, const Opt& username,
                             const Opt& vault_item_id);

// The remote's URL; empty when missing or not UTF-8.
std::string remote_url(git_repository* repo, std::string_view name);

Result<Signature> signature(std::string_view name, std::string_view email);

// The value when it is not blank once trimmed (untrimmed), else the default.
std::string or_default(const Opt& value, std::string_view fallback);

using git_credentials::url_has_password;

// ---- operations -------------------------------------------------------------

Result<void> git_init_or_open(framework::AppHandle& app, const std::string& repo_path, const Opt& branch);
Result<std::string> git_clone(framework::AppHandle& app, const std::string& repo_path, const std::string& url,
                              const Opt& token, const Opt& username, const Opt& vault_item_id);
Result<void> git_set_remote(framework::AppHandle& app, const std::string& repo_path, const std::string& name,
                            const std::string& url);
Result<void> git_remove_remote(framework::AppHandle& app, const std::string& repo_path, const std::string& name);

struct GitStatus {
    bool initialized = false;
    bool has_remote = false;
    bool has_local_changes = false;
    std::uint64_t ahead = 0;
    std::uint64_t behind = 0;
    std::optional<std::string> head_oid;
    std::optional<std::string> remote_oid;
};
Json to_json(const GitStatus& status);

Result<GitStatus> git_status(framework::AppHandle& app, const std::string& repo_path, const Opt& remote,
                             const Opt& branch);
// The new commit's id, or none when nothing changed.
Result<std::optional<std::string>> git_commit_all(framework::AppHandle& app, const std::string& repo_path,
                                                  const std::string& message, const Opt& author_name,
                                                  const Opt& author_email);
// Stages the whole working folder and commits it on HEAD; the caller holds the folder's lock.
Result<std::optional<std::string>> commit_all_in(git_repository* repo, const std::string& message,
                                                 const git_signature* identity);

Result<void> git_fetch(framework::AppHandle& app, const std::string& repo_path, const Opt& token,
                       const Opt& username, const Opt& vault_item_id, const Opt& remote, const Opt& branch);

struct PushResult {
    std::string status;  // "ok" or "diverged"
    std::optional<std::string> message;
};
Json to_json(const PushResult& result);
Result<PushResult> git_push(framework::AppHandle& app, const std::string& repo_path, const Opt& token,
                            const Opt& username, const Opt& vault_item_id, const Opt& remote, const Opt& branch);

Result<void> git_reset_to(framework::AppHandle& app, const std::string& repo_path, const std::string& oid);
Result<void> git_merge_abort(framework::AppHandle& app, const std::string& repo_path);

// ---- merging, conflicts and adopting remote history --------------------------

inline constexpr std::string_view kNoWorkdir = "repo has no working directory";
inline constexpr std::string_view kMergeMessagePrefix = "Merge remote-tracking branch '";
inline constexpr std::string_view kResolveMessage = "Resolve workspace sync conflicts";
inline constexpr std::string_view kKeepMessage = "Keep this device's changes";
inline constexpr std::string_view kChangesNotCommitted = "adopt_refused: the folder has changes that are not committed";
inline constexpr std::string_view kNoMergeToResolve = "adopt_refused: there is no unfinished merge to resolve";
inline constexpr std::string_view kUndoRefused = "undo_refused: this branch has commits the remote does not have";

// The side kept for one conflicted path: "local" (any case) keeps ours, anything else theirs.
struct ConflictResolution {
    std::string path;
    std::string side;
};
Result<ConflictResolution> read_conflict_resolution(const Json& value);

struct MergeResult {
    std::string status;  // "up_to_date", "fast_forward", "merged" or "conflicts"
    std::vector<std::string> conflicts;
    std::optional<std::string> commit;
};
Json to_json(const MergeResult& result);

Result<MergeResult> git_merge_remote(framework::AppHandle& app, const std::string& repo_path, const Opt& token,
                                     const Opt& username, const Opt& vault_item_id, const Opt& remote,
                                     const Opt& branch, const Opt& author_name, const Opt& author_email);
// The conflicted paths (lossy UTF-8, "/" separators) in the iterator's order.
Result<std::vector<std::string>> collect_conflict_paths(git_index* index);
// Settles every conflict with the chosen side and commits; answers the commit id.
Result<std::string> git_resolve(framework::AppHandle& app, const std::string& repo_path,
                                const std::vector<ConflictResolution>& resolutions, const Opt& remote,
                                const Opt& branch, const Opt& author_name, const Opt& author_email);

struct AdoptResult {
    std::string status;  // "adopted" or "committed"
    std::string commit;
    std::uint64_t discarded = 0;
};
Json to_json(const AdoptResult& result);

Result<AdoptResult> git_adopt_remote(framework::AppHandle& app, const std::string& repo_path, const Opt& remote,
                                     const Opt& branch, bool discard_local,
                                     const std::optional<std::vector<ConflictResolution>>& resolutions,
                                     const Opt& message, const Opt& author_name, const Opt& author_email);
Result<void> git_undo_adopt(framework::AppHandle& app, const std::string& repo_path, const Opt& remote,
                            const Opt& branch);

// ---- changed files and history ------------------------------------------------

// Texts of changed files past this many bytes are answered as null.
inline constexpr std::uint64_t kMaxChangedText = 2 * 1024 * 1024;
inline constexpr std::string_view kNoWorkingFolder = "The repository has no working folder.";

struct ChangedFile {
    std::string path;
    std::string kind;  // "added", "deleted" or "modified"
};
Json to_json(const ChangedFile& file);

struct CommitInfo {
    std::string oid;
    std::optional<std::string> parent;
    std::int64_t time = 0;
    std::string message;
    std::string author;
    std::vector<ChangedFile> files;
};
Json to_json(const CommitInfo& commit);

struct ChangedText {
    std::string path;
    std::string kind;
    std::optional<std::string> before;
    std::optional<std::string> after;
};
Json to_json(const ChangedText& text);

// The trimmed path when it is a relative path inside the working folder.
Result<std::string> safe_rel(std::string_view path);
// The working folder's changes against HEAD, sorted by path bytes.
Result<std::vector<ChangedFile>> changes_of_with(git_repository* repo, bool write_index);

Result<std::vector<ChangedFile>> git_changes(framework::AppHandle& app, const std::string& repo_path);
Result<std::optional<std::string>> git_file_at_head(framework::AppHandle& app, const std::string& repo_path,
                                                    const std::string& path);
Result<std::vector<CommitInfo>> git_history(framework::AppHandle& app, const std::string& repo_path,
                                            const Opt& path, std::optional<std::uint64_t> limit);
Result<std::optional<std::string>> git_file_at(framework::AppHandle& app, const std::string& repo_path,
                                               const std::string& oid, const std::string& path);
Result<std::vector<ChangedText>> git_changes_read(framework::AppHandle& app, const std::string& repo_path,
                                                  std::uint64_t max_read, const Opt& skip_prefix);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::git_sync

template <>
struct quorvy::common::FromJson<quorvy::git_sync::ConflictResolution> {
    static constexpr std::string_view expecting = "struct ConflictResolution";
    static Result<quorvy::git_sync::ConflictResolution> read(const Json& v) {
        return quorvy::git_sync::read_conflict_resolution(v);
    }
};
