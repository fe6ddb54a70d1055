// One branch fetched into its remote-tracking reference, or pushed to the
// remote branch of the same name with a diverged remote told apart.
#include <array>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "git_sync/remote.hpp"

namespace quorvy::git_sync {
namespace {

using Repository = Owned<git_repository, git_repository_free>;
using Odb = Owned<git_odb, git_odb_free>;
using ReferenceIterator = Owned<git_reference_iterator, git_reference_iterator_free>;

// The folder of a remote that libgit2 reaches through its local transport,
// as it chooses that transport: a "file://" address, or a folder on this
// machine named without a ":" (which would make it an SSH address).
std::optional<std::string> local_folder(const std::string& url) {
    if (url.starts_with("file://")) return common::percent_decode(std::string_view(url).substr(7));
    if (url.empty() || url.find(':') != std::string::npos) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_directory(url, ec)) return std::nullopt;
    return url;
}

struct OidHash {
    std::size_t operator()(const git_oid& id) const {
        std::size_t h;
        std::memcpy(&h, id.id, sizeof h);
        return h;
    }
};
struct OidEq {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};

// The local transport packs what it sends in memory, each object whole, so a
// fetch from a folder is held to the checkout's bound before it starts: no
// file that this repository lacks, reachable from the remote's references,
// may be over kMaxCheckoutBlob. A folder that is no repository is left to the
// fetch, which reports it.
Result<void> check_local_remote(git_repository* repo, const std::string& folder) {
    git_repository* raw_remote = nullptr;
    if (git_repository_open_ext(&raw_remote, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0) {
        git_error_clear();
        return {};
    }
    Repository remote(raw_remote);
    git_odb *raw_ours = nullptr, *raw_theirs = nullptr;
    if (int rc = git_repository_odb(&raw_ours, repo); rc < 0) return std::unexpected(last_error(rc).text());
    Odb ours(raw_ours);
    if (int rc = git_repository_odb(&raw_theirs, remote.get()); rc < 0) return std::unexpected(last_error(rc).text());
    Odb theirs(raw_theirs);

    git_revwalk* raw_walk = nullptr;
    if (int rc = git_revwalk_new(&raw_walk, remote.get()); rc < 0) return std::unexpected(last_error(rc).text());
    Revwalk walk(raw_walk);
    // Trees and blobs to look at, with their paths; commits go to the walk.
    std::vector<std::pair<git_oid, std::string>> pending;
    git_reference_iterator* raw_refs = nullptr;
    if (int rc = git_reference_iterator_new(&raw_refs, remote.get()); rc < 0)
        return std::unexpected(last_error(rc).text());
    ReferenceIterator refs(raw_refs);
    git_reference* raw_ref = nullptr;
    while (git_reference_next(&raw_ref, refs.get()) == 0) {
        Reference ref(raw_ref);
        git_object* raw_target = nullptr;
        if (git_reference_peel(&raw_target, ref.get(), GIT_OBJECT_ANY) < 0) continue;
        Object target(raw_target);
        const git_oid* id = git_object_id(target.get());
        if (git_odb_exists(ours.get(), id)) {
            // What this repository has, it has with its history.
            if (git_object_type(target.get()) == GIT_OBJECT_COMMIT) (void)git_revwalk_hide(walk.get(), id);
            continue;
        }
        if (git_object_type(target.get()) == GIT_OBJECT_COMMIT)
            (void)git_revwalk_push(walk.get(), id);
        else
            pending.emplace_back(*id, git_reference_shorthand(ref.get()));
    }
    git_error_clear();

    std::unordered_set<git_oid, OidHash, OidEq> seen;
    git_oid commit_id;
    for (;;) {
        while (!pending.empty()) {
            auto [id, path] = std::move(pending.back());
            pending.pop_back();
            if (!seen.insert(id).second || git_odb_exists(ours.get(), &id)) continue;
            std::size_t size = 0;
            git_object_t type = GIT_OBJECT_INVALID;
            if (git_odb_read_header(&size, &type, theirs.get(), &id) < 0) continue;  // the fetch reports it
            if (type == GIT_OBJECT_BLOB) {
                if (size > kMaxCheckoutBlob)
                    return std::unexpected("the file " + path + " is " + std::to_string(size) + " bytes, more than the " +
                                           std::to_string(kMaxCheckoutBlob) + " bytes a checkout takes");
                continue;
            }
            if (type != GIT_OBJECT_TREE) continue;
            git_tree* raw_tree = nullptr;
            if (git_tree_lookup(&raw_tree, remote.get(), &id) < 0) continue;
            Tree tree(raw_tree);
            const std::string prefix = path.empty() ? "" : path + "/";
            for (std::size_t i = 0, n = git_tree_entrycount(tree.get()); i < n; ++i) {
                const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
                const git_object_t kind = git_tree_entry_type(entry);
                if (kind == GIT_OBJECT_BLOB || kind == GIT_OBJECT_TREE)
                    pending.emplace_back(*git_tree_entry_id(entry), prefix + git_tree_entry_name(entry));
            }
        }
        if (git_revwalk_next(&commit_id, walk.get()) != 0) break;
        git_commit* raw_commit = nullptr;
        if (git_commit_lookup(&raw_commit, remote.get(), &commit_id) < 0) continue;
        Commit commit(raw_commit);
        pending.emplace_back(*git_commit_tree_id(commit.get()), std::string());
    }
    git_error_clear();
    return {};
}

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
    Prepared prepared{std::move(remote), make_callbacks(app, std::move(*auth), url)};
    if (!push) prepared.callbacks.receive_into(git_repository_path(repo));
    return prepared;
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
    if (auto folder = local_folder(remote_url(repo, remote)))
        if (auto held = check_local_remote(repo, *folder); !held) return std::unexpected(explain("fetch", held.error()));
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
