#pragma once
// Git work on the application's own mirror folders: the folder guard and the
// one lock per folder that every git operation passes, credentials and error
// texts, and the operations behind the git_* commands (init or open, clone,
// remotes, status, commit, fetch, push, reset and merge abort).
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "git_credentials/git_credentials.hpp"

struct git_repository;
struct git_signature;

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

// ---- libgit2 handles and errors ---------------------------------------------

struct RepoDeleter {
    void operator()(git_repository* repo) const;
};
using Repo = std::unique_ptr<git_repository, RepoDeleter>;
struct SignatureDeleter {
    void operator()(git_signature* sig) const;
};
using Signature = std::unique_ptr<git_signature, SignatureDeleter>;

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

void register_commands(command::CommandTable& table);

}  // namespace quorvy::git_sync
