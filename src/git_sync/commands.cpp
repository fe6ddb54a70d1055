// The git_* commands of the mirror folders. The dispatcher runs them on the
// blocking pool, so their network steps and host-key questions never hold an
// async worker.
#include "command/command_table.hpp"
#include "git_sync/code_repo.hpp"
#include "git_sync/git_sync.hpp"

namespace quorvy::git_sync {
namespace {

using framework::AppHandle;
using S = std::string;
using P = common::LocalPath;

// Adapts the typed git functions to the command table, which calls them by name. Each command
// adapter passes its arguments on and leaves errors unchanged; structured results become JSON,
// while plain strings and empty results go through as they are. The adapters keep no state, and
// those that take an application pointer dereference it at once, so it must be valid.
// register_commands ties each adapter to its public name and argument names.
Result<void> init_or_open(AppHandle* app, P repo_path, Opt branch) { return git_init_or_open(*app, repo_path, branch); }

Result<S> clone(AppHandle* app, P repo_path, S url, Opt token, Opt username, Opt vault_item_id) {
    return git_clone(*app, repo_path, url, token, username, vault_item_id);
}

Result<void> set_remote(AppHandle* app, P repo_path, S name, S url) {
    return git_set_remote(*app, repo_path, name, url);
}

Result<void> remove_remote(AppHandle* app, P repo_path, S name) { return git_remove_remote(*app, repo_path, name); }

// The result is converted only after the error test, because reading the value of a failed result
// is not allowed. The other adapters that return JSON keep the same order.
Result<Json> status(AppHandle* app, P repo_path, Opt remote, Opt branch) {
    auto r = git_status(*app, repo_path, remote, branch);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

Result<Json> commit_all(AppHandle* app, P repo_path, S message, Opt author_name, Opt author_email) {
    auto r = git_commit_all(*app, repo_path, message, author_name, author_email);
    if (!r) return std::unexpected(r.error());
    // Success without a value becomes null, so the caller can tell it from an error.
    return *r ? Json(**r) : Json(nullptr);
}

// An absent remote or branch is passed on as absent; git_fetch then fills in "origin" and "main".
Result<void> fetch(AppHandle* app, P repo_path, Opt token, Opt username, Opt vault_item_id, Opt remote, Opt branch) {
    return git_fetch(*app, repo_path, token, username, vault_item_id, remote, branch);
}

// A diverged remote is not an error here: it arrives as a normal object whose status is
// "diverged", with the refusal in its message. Callers must read the status, not just check that
// the command succeeded.
Result<Json> push(AppHandle* app, P repo_path, Opt token, Opt username, Opt vault_item_id, Opt remote, Opt branch) {
    auto r = git_push(*app, repo_path, token, username, vault_item_id, remote, branch);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

Result<void> reset_to(AppHandle* app, P repo_path, S oid) { return git_reset_to(*app, repo_path, oid); }

Result<void> merge_abort(AppHandle* app, P repo_path) { return git_merge_abort(*app, repo_path); }

Result<Json> merge_remote(AppHandle* app, P repo_path, Opt token, Opt username, Opt vault_item_id, Opt remote,
                          Opt branch, Opt author_name, Opt author_email) {
    auto r = git_merge_remote(*app, repo_path, token, username, vault_item_id, remote, branch, author_name,
                              author_email);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

Result<S> resolve(AppHandle* app, P repo_path, std::vector<ConflictResolution> resolutions, Opt remote, Opt branch,
                  Opt author_name, Opt author_email) {
    return git_resolve(*app, repo_path, resolutions, remote, branch, author_name, author_email);
}

// An absent discard_local counts as false, so local work is given up only on an explicit request.
// The resolutions stay optional, which keeps "none given" apart from an empty list.
Result<Json> adopt_remote(AppHandle* app, P repo_path, Opt remote, Opt branch, std::optional<bool> discard_local,
                          std::optional<std::vector<ConflictResolution>> resolutions, Opt message, Opt author_name,
                          Opt author_email) {
    auto r = git_adopt_remote(*app, repo_path, remote, branch, discard_local.value_or(false), resolutions, message,
                              author_name, author_email);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

Result<void> undo_adopt(AppHandle* app, P repo_path, Opt remote, Opt branch) {
    return git_undo_adopt(*app, repo_path, remote, branch);
}

// Converts each item with the to_json overload for its type, in the order received. An empty
// vector gives an empty array, not null, so callers can loop over the answer without a test.
template <class T>
Result<Json> array_of(const Result<std::vector<T>>& r) {
    if (!r) return std::unexpected(r.error());
    Json out = Json::array();
    for (const T& item : *r) out.push_back(to_json(item));
    return out;
}

// Keeps three outcomes apart: an error, no text, which becomes null, and text, which may be an
// empty string.
Result<Json> text_or_null(const Result<std::optional<std::string>>& r) {
    if (!r) return std::unexpected(r.error());
    return *r ? Json(**r) : Json(nullptr);
}

Result<Json> changes(AppHandle* app, P repo_path) { return array_of(git_changes(*app, repo_path)); }

// max_read is required, unlike the limit of history, so a call has to state its bound.
Result<Json> changes_read(AppHandle* app, P repo_path, std::uint64_t max_read, Opt skip_prefix) {
    return array_of(git_changes_read(*app, repo_path, max_read, skip_prefix));
}

Result<Json> history(AppHandle* app, P repo_path, Opt path, std::optional<std::uint64_t> limit) {
    return array_of(git_history(*app, repo_path, path, limit));
}

// Null here means that the lookup succeeded without giving a text; a file with no content is an
// empty string instead.
Result<Json> file_at_head(AppHandle* app, P repo_path, S path) {
    return text_or_null(git_file_at_head(*app, repo_path, path));
}

Result<Json> file_at(AppHandle* app, P repo_path, S oid, S path) {
    return text_or_null(git_file_at(*app, repo_path, oid, path));
}

Result<Json> repo_origin(AppHandle* app, P repo_path) {
    auto r = code_repo::code_repo_origin(*app, repo_path);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

// The address and credentials go on unchanged, and no check is made at this level.
Result<Json> repo_clone(AppHandle* app, P dest, S url, Opt branch, Opt token, Opt username, Opt vault_item_id) {
    auto r = code_repo::code_repo_clone(*app, dest, url, branch, token, username, vault_item_id);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

// The one command adapter without an application pointer, since reading a local log needs no
// credentials. An absent limit becomes 300 in code_repo_commits, and log_of then holds it between
// 1 and 2000.
Result<Json> repo_commits(P repo_path, std::optional<std::uint64_t> limit) {
    auto r = code_repo::code_repo_commits(repo_path, limit);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

}  // namespace

// Each list names the parameters of its function in declaration order. Many neighbours share the
// type Opt, so two swapped names would still compile but send, say, a token as the user name.
// Change a signature and its list together. The names are what callers use, so renaming one breaks
// them.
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
    table.bind_fn("git_merge_remote", &merge_remote,
                  {"app", "repoPath", "token", "username", "vaultItemId", "remote", "branch", "authorName",
                   "authorEmail"});
    table.bind_fn("git_resolve", &resolve,
                  {"app", "repoPath", "resolutions", "remote", "branch", "authorName", "authorEmail"});
    // The longest list, with several optional texts in a row at its end; discardLocal and
    // resolutions sit between branch and message, as in adopt_remote.
    table.bind_fn("git_adopt_remote", &adopt_remote,
                  {"app", "repoPath", "remote", "branch", "discardLocal", "resolutions", "message", "authorName",
                   "authorEmail"});
    table.bind_fn("git_undo_adopt", &undo_adopt, {"app", "repoPath", "remote", "branch"});
    table.bind_fn("git_changes", &changes, {"app", "repoPath"});
    table.bind_fn("git_changes_read", &changes_read, {"app", "repoPath", "maxRead", "skipPrefix"});
    table.bind_fn("git_history", &history, {"app", "repoPath", "path", "limit"});
    table.bind_fn("git_file_at_head", &file_at_head, {"app", "repoPath", "path"});
    table.bind_fn("git_file_at", &file_at, {"app", "repoPath", "oid", "path"});
    table.bind_fn("code_repo_origin", &repo_origin, {"app", "repoPath"});
    table.bind_fn("code_repo_clone", &repo_clone, {"app", "dest", "url", "branch", "token", "username", "vaultItemId"});
    // There is no "app" in this list because repo_commits takes none.
    table.bind_fn("code_repo_commits", &repo_commits, {"repoPath", "limit"});
}

}  // namespace quorvy::git_sync
