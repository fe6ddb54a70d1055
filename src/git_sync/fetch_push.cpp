// One branch fetched into its remote-tracking reference, or pushed to the
// remote branch of the same name with a diverged remote told apart.
#include <array>

#include "common/text.hpp"
#include "git_sync/remote.hpp"

namespace quorvy::git_sync {
namespace {

struct Prepared {
    Remote remote;
    RemoteCallbacks callbacks;
};

// The steps fetch and push share on an open repository: find the remote,
// check its address, build the credentials and the callbacks.
Result<Prepared> prepare(framework::AppHandle& app, git_repository* repo, const Opt& token, const Opt& username,
                         const Opt& vault_item_id, const std::string& remote_name, bool push = false) {
    git_remote* raw = nullptr;
    if (int rc = git_remote_lookup(&raw, repo, remote_name.c_str()); rc < 0)
        return std::unexpected(last_error(rc).text());
    Remote remote(raw);
    std::string url = remote_url(repo, remote_name);
    // A push goes to the push address when the remote has one: its host key is checked for that host.
    const char* push_url = push ? git_remote_pushurl(remote.get()) : nullptr;
    if (push_url && common::is_valid_utf8(push_url)) url = push_url;
    if (url_has_password(url)) return std::unexpected(std::string(kUrlWithPassword));
    auto auth = resolve_auth(app, token, username, vault_item_id);
    if (!auth) return std::unexpected(auth.error());
    return Prepared{std::move(remote), make_callbacks(app, std::move(*auth), url)};
}

bool reads_as_diverged(const GitError& error) {
    if (error.code == GIT_ENONFASTFORWARD) return true;
    const std::string lower = common::ascii_lower(error.message);
    static constexpr std::array<std::string_view, 6> kWords{"fast-forward",        "fast forward",     "non-fast",
                                                            "not present locally", "contains commits", "rejected"};
    for (std::string_view w : kWords)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace

Json to_json(const PushResult& r) {
    Json out = Json::object();
    out["status"] = r.status;
    out["message"] = r.message ? Json(*r.message) : Json(nullptr);
    return out;
}

Result<void> fetch_into(framework::AppHandle& app, git_repository* repo, const Opt& token, const Opt& username,
                        const Opt& vault_item_id, const std::string& remote, const std::string& branch) {
    auto p = prepare(app, repo, token, username, vault_item_id, remote);
    if (!p) return std::unexpected(p.error());
    git_fetch_options options;
    git_fetch_options_init(&options, GIT_FETCH_OPTIONS_VERSION);
    options.callbacks = p->callbacks.raw();
    std::string refspec = "+refs/heads/" + branch + ":refs/remotes/" + remote + "/" + branch;
    char* specs[] = {refspec.data()};
    const git_strarray refspecs{specs, 1};
    if (int rc = git_remote_fetch(p->remote.get(), &refspecs, &options, nullptr); rc < 0)
        return std::unexpected(explain("fetch", last_error(rc).message));
    return {};
}

Result<void> git_fetch(framework::AppHandle& app, const std::string& repo_path, const Opt& token,
                       const Opt& username, const Opt& vault_item_id, const Opt& remote, const Opt& branch) {
    if (auto ok = guard(app, repo_path); !ok) return ok;
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    auto repo = open_repo(repo_path);
    if (!repo) return std::unexpected(repo.error());
    return fetch_into(app, repo->get(), token, username, vault_item_id, or_default(remote, "origin"),
                      or_default(branch, "main"));
}

Result<PushResult> git_push(framework::AppHandle& app, const std::string& repo_path, const Opt& token,
                            const Opt& username, const Opt& vault_item_id, const Opt& remote, const Opt& branch) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    auto repo = open_repo(repo_path);
    if (!repo) return std::unexpected(repo.error());
    const std::string branch_name = or_default(branch, "main");
    auto p = prepare(app, repo->get(), token, username, vault_item_id, or_default(remote, "origin"), true);
    if (!p) return std::unexpected(p.error());
    p->callbacks.record_push_refusals();
    git_push_options options;
    git_push_options_init(&options, GIT_PUSH_OPTIONS_VERSION);
    options.callbacks = p->callbacks.raw();
    std::string refspec = "refs/heads/" + branch_name + ":refs/heads/" + branch_name;
    char* specs[] = {refspec.data()};
    const git_strarray refspecs{specs, 1};
    const int rc = git_remote_push(p->remote.get(), &refspecs, &options);
    if (auto& refused = p->callbacks.state().rejection) return PushResult{"diverged", *refused};
    if (rc < 0) {
        GitError error = last_error(rc);
        // A refused host key is a failure, whatever words its reason holds.
        if (!hostkey_refused() && reads_as_diverged(error)) return PushResult{"diverged", error.message};
        return std::unexpected(explain("push", error.message));
    }
    return PushResult{"ok", std::nullopt};
}

}  // namespace quorvy::git_sync
