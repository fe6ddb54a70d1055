// How a mirror folder stands against its remote-tracking branch, and the
// whole-folder commit.
#include "git_sync/remote.hpp"

namespace quorvy::git_sync {
namespace {

struct IndexDeleter {
    void operator()(git_index* index) const { git_index_free(index); }
};
struct TreeDeleter {
    void operator()(git_tree* tree) const { git_tree_free(tree); }
};
struct CommitDeleter {
    void operator()(git_commit* commit) const { git_commit_free(commit); }
};

std::optional<git_oid> head_id(git_repository* repo) {
    git_reference* head = nullptr;
    if (git_repository_head(&head, repo) < 0) return std::nullopt;
    std::optional<git_oid> out;
    if (const git_oid* target = git_reference_target(head)) out = *target;
    git_reference_free(head);
    return out;
}

}  // namespace

Json to_json(const GitStatus& s) {
    Json out = Json::object();
    out["initialized"] = s.initialized;
    out["hasRemote"] = s.has_remote;
    out["hasLocalChanges"] = s.has_local_changes;
    out["ahead"] = s.ahead;
    out["behind"] = s.behind;
    out["headOid"] = s.head_oid ? Json(*s.head_oid) : Json(nullptr);
    out["remoteOid"] = s.remote_oid ? Json(*s.remote_oid) : Json(nullptr);
    return out;
}

Result<GitStatus> git_status(framework::AppHandle& app, const std::string& repo_path, const Opt& remote_name,
                             const Opt& branch_name) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    ensure_libgit2();
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, repo_path.c_str()) < 0) return GitStatus{};
    Repo repo(raw);
    const std::string remote = or_default(remote_name, "origin");
    const std::string branch = or_default(branch_name, "main");
    GitStatus out;
    out.initialized = true;
    git_remote* found = nullptr;
    if (git_remote_lookup(&found, repo.get(), remote.c_str()) == 0) {
        out.has_remote = true;
        git_remote_free(found);
    }
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
    git_status_list* list = nullptr;
    if (int rc = git_status_list_new(&list, repo.get(), &options); rc < 0)
        return std::unexpected(last_error(rc).text());
    out.has_local_changes = git_status_list_entrycount(list) > 0;
    git_status_list_free(list);
    const auto head = head_id(repo.get());
    git_oid tracking{};
    const std::string tracking_ref = "refs/remotes/" + remote + "/" + branch;
    const bool has_tracking = git_reference_name_to_id(&tracking, repo.get(), tracking_ref.c_str()) == 0;
    if (head) out.head_oid = oid_hex(*head);
    if (has_tracking) out.remote_oid = oid_hex(tracking);
    if (head && has_tracking) {
        std::size_t ahead = 0, behind = 0;
        if (git_graph_ahead_behind(&ahead, &behind, repo.get(), &*head, &tracking) == 0) {
            out.ahead = ahead;
            out.behind = behind;
        }
    }
    return out;
}

Result<std::optional<std::string>> commit_all_in(git_repository* repo, const std::string& message,
                                                 const git_signature* identity) {
    if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE) return std::unexpected(std::string(kMergeInProgress));
    git_index* raw_index = nullptr;
    if (int rc = git_repository_index(&raw_index, repo); rc < 0) return std::unexpected(last_error(rc).text());
    std::unique_ptr<git_index, IndexDeleter> index(raw_index);
    char star[] = "*";
    char* patterns[] = {star};
    const git_strarray pathspec{patterns, 1};
    if (int rc = git_index_add_all(index.get(), &pathspec, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr); rc < 0)
        return std::unexpected(last_error(rc).text());
    if (int rc = git_index_write(index.get()); rc < 0) return std::unexpected(last_error(rc).text());
    git_oid tree_id{};
    if (int rc = git_index_write_tree(&tree_id, index.get()); rc < 0) return std::unexpected(last_error(rc).text());
    git_tree* raw_tree = nullptr;
    if (int rc = git_tree_lookup(&raw_tree, repo, &tree_id); rc < 0) return std::unexpected(last_error(rc).text());
    std::unique_ptr<git_tree, TreeDeleter> tree(raw_tree);

    std::unique_ptr<git_commit, CommitDeleter> parent;
    git_reference* head = nullptr;
    if (git_repository_head(&head, repo) == 0) {
        git_object* peeled = nullptr;
        if (git_reference_peel(&peeled, head, GIT_OBJECT_COMMIT) == 0)
            parent.reset(reinterpret_cast<git_commit*>(peeled));
        git_reference_free(head);
    }
    if (parent && git_oid_equal(git_commit_tree_id(parent.get()), &tree_id)) return std::nullopt;
    const git_commit* parents[] = {parent.get()};
    git_oid commit_id{};
    if (int rc = git_commit_create(&commit_id, repo, "HEAD", identity, identity, nullptr, message.c_str(), tree.get(),
                                   parent ? 1 : 0, parent ? parents : nullptr);
        rc < 0)
        return std::unexpected(last_error(rc).text());
    return oid_hex(commit_id);
}

Result<std::optional<std::string>> git_commit_all(framework::AppHandle& app, const std::string& repo_path,
                                                  const std::string& message, const Opt& author_name,
                                                  const Opt& author_email) {
    if (auto ok = guard(app, repo_path); !ok) return std::unexpected(ok.error());
    auto folder = repo_lock(repo_path);
    std::lock_guard held(*folder);
    auto repo = open_repo(repo_path);
    if (!repo) return std::unexpected(repo.error());
    auto identity = signature(author_name.value_or(""), author_email.value_or(""));
    if (!identity) return std::unexpected(identity.error());
    return commit_all_in(repo->get(), message, identity->get());
}

}  // namespace quorvy::git_sync
