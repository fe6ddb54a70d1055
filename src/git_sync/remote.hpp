#pragma once
// The remote callbacks of one clone, fetch or push, and the network steps'
// shared pieces. Includes libgit2, so only the git modules include it.
#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git_sync/git_sync.hpp"
#include "git_sync/handles.hpp"
#include "git_sync/net_bounds.hpp"

namespace quorvy::git_sync {

// What the callbacks of one operation own: the credentials, their attempt
// counter, the SSH endpoint the host key is checked for, and a push's
// rejection slot.
struct CallbackState {
    framework::AppHandle* app = nullptr;
    GitAuth auth;
    int attempts = 0;
    std::string url;
    std::optional<git_credentials::SshEndpoint> endpoint;
    std::optional<std::string> rejection;
};

class RemoteCallbacks {
public:
    RemoteCallbacks(framework::AppHandle& app, GitAuth auth, std::string url);
    RemoteCallbacks(const RemoteCallbacks&) = delete;
    RemoteCallbacks& operator=(const RemoteCallbacks&) = delete;
    RemoteCallbacks(RemoteCallbacks&&) = default;

    // The folder the fetched pack goes to: what the remote sends is bounded by its disk's free space.
    void receive_into(const std::string& folder) { bounds_->receive_into(folder); }
    // Adds the push-update-reference callback that fills the rejection slot.
    void record_push_refusals();
    // The callbacks within the call's network bounds (net_limits() when made).
    const git_remote_callbacks& raw() const { return callbacks_; }
    CallbackState& state() { return *state_; }

private:
    std::unique_ptr<CallbackState> state_;
    std::unique_ptr<NetBounds> bounds_;
    git_remote_callbacks inner_{};
    git_remote_callbacks callbacks_{};
};

// Empties this thread's host-key refusal and builds the callbacks.
RemoteCallbacks make_callbacks(framework::AppHandle& app, GitAuth auth, std::string url);

using git_credentials::clear_text_refusal;

// True while this thread holds a host-key refusal that explain has not taken.
bool hostkey_refused();

// An open remote, freed on every way out.
struct RemoteDeleter {
    void operator()(git_remote* remote) const { git_remote_free(remote); }
};
using Remote = std::unique_ptr<git_remote, RemoteDeleter>;

// The single-branch fetch of git_fetch on an open repository; the caller holds
// the folder's lock. Failures of the network step read "fetch failed: ...".
Result<void> fetch_into(framework::AppHandle& app, git_repository* repo, const Opt& token, const Opt& username,
                        const Opt& vault_item_id, const std::string& remote, const std::string& branch);

// An id as 40 lower-case hex digits.
std::string oid_hex(const git_oid& oid);

// HEAD peeled to its commit.
Result<Commit> peel_head(git_repository* repo);

// One conflict of the index: its path as stored, its path form (lossy UTF-8,
// "/" separators) and the entries of both sides (their path pointers cleared).
struct Conflict {
    std::string raw;
    std::string path;
    std::optional<git_index_entry> ours;
    std::optional<git_index_entry> theirs;
};
Result<std::vector<Conflict>> read_conflicts(git_index* index);
// Backslashes as "/".
std::string slashed(std::string_view path);

}  // namespace quorvy::git_sync
