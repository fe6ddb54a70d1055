// The git_* commands of the mirror folders. The dispatcher runs them on the
// blocking pool, so their network steps and host-key questions never hold an
// async worker.
#include "command/command_table.hpp"
#include "git_sync/git_sync.hpp"

namespace quorvy::git_sync {
namespace {

using framework::AppHandle;
using S = std::string;

Result<void> init_or_open(AppHandle* app, S repo_path, Opt branch) { return git_init_or_open(*app, repo_path, branch); }

Result<S> clone(AppHandle* app, S repo_path, S url, Opt token, Opt username, Opt vault_item_id) {
    return git_clone(*app, repo_path, url, token, username, vault_item_id);
}

Result<void> set_remote(AppHandle* app, S repo_path, S name, S url) {
    return git_set_remote(*app, repo_path, name, url);
}

Result<void> remove_remote(AppHandle* app, S repo_path, S name) { return git_remove_remote(*app, repo_path, name); }

Result<Json> status(AppHandle* app, S repo_path, Opt remote, Opt branch) {
    auto r = git_status(*app, repo_path, remote, branch);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

Result<Json> commit_all(AppHandle* app, S repo_path, S message, Opt author_name, Opt author_email) {
    auto r = git_commit_all(*app, repo_path, message, author_name, author_email);
    if (!r) return std::unexpected(r.error());
    return *r ? Json(**r) : Json(nullptr);
}

Result<void> fetch(AppHandle* app, S repo_path, Opt token, Opt username, Opt vault_item_id, Opt remote, Opt branch) {
    return git_fetch(*app, repo_path, token, username, vault_item_id, remote, branch);
}

Result<Json> push(AppHandle* app, S repo_path, Opt token, Opt username, Opt vault_item_id, Opt remote, Opt branch) {
    auto r = git_push(*app, repo_path, token, username, vault_item_id, remote, branch);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

Result<void> reset_to(AppHandle* app, S repo_path, S oid) { return git_reset_to(*app, repo_path, oid); }

Result<void> merge_abort(AppHandle* app, S repo_path) { return git_merge_abort(*app, repo_path); }

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind_fn("git_init_or_open", &init_or_open, {"app", "repoPath", "branch"});
    table.bind_fn("git_clone", &clone, {"app", "repoPath", "url", "token", "username", "vaultItemId"});
    table.bind_fn("git_set_remote", &set_remote, {"app", "repoPath", "name", "url"});
    table.bind_fn("git_remove_remote", &remove_remote, {"app", "repoPath", "name"});
    table.bind_fn("git_status", &status, {"app", "repoPath", "remote", "branch"});
    table.bind_fn("git_commit_all", &commit_all, {"app", "repoPath", "message", "authorName", "authorEmail"});
    table.bind_fn("git_fetch", &fetch, {"app", "repoPath", "token", "username", "vaultItemId", "remote", "branch"});
    table.bind_fn("git_push", &push, {"app", "repoPath", "token", "username", "vaultItemId", "remote", "branch"});
    table.bind_fn("git_reset_to", &reset_to, {"app", "repoPath", "oid"});
    table.bind_fn("git_merge_abort", &merge_abort, {"app", "repoPath"});
}

}  // namespace quorvy::git_sync
