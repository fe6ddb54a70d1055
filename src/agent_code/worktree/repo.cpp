// Opening repositories and reading references for the worktree files.
#include "agent_code/worktree/git.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code::worktree {

void RepoCloser::operator()(git_repository* repo) const { git_repository_free(repo); }

Result<Repo> open_at(const std::string& folder) {
    git_sync::ensure_libgit2();
    git_repository* raw = nullptr;
    if (int rc = git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0)
        return std::unexpected(git_text(rc));
    return Repo(raw);
}

Result<Repo> discover(const std::string& folder) {
    git_sync::ensure_libgit2();
    git_repository* raw = nullptr;
    if (int rc = git_repository_open_ext(&raw, folder.c_str(), 0, nullptr); rc < 0)
        return std::unexpected(git_text(rc));
    return Repo(raw);
}

Reference local_branch(git_repository* repo, const std::string& name) {
    git_reference* raw = nullptr;
    if (git_branch_lookup(&raw, repo, name.c_str(), GIT_BRANCH_LOCAL) < 0) return Reference(nullptr);
    return Reference(raw);
}

std::optional<git_oid> target_of(git_reference* ref) {
    if (!ref) return std::nullopt;
    git_object* raw = nullptr;
    if (git_reference_peel(&raw, ref, GIT_OBJECT_COMMIT) < 0) return std::nullopt;
    Object commit(raw);
    return *git_object_id(commit.get());
}

bool has_worktree(git_repository* repo, std::string_view name) {
    git_strarray names{};
    if (git_worktree_list(&names, repo) < 0) return false;
    bool found = false;
    for (std::size_t i = 0; i < names.count; ++i)
        if (name == names.strings[i]) found = true;
    git_strarray_dispose(&names);
    return found;
}

std::string head_short_name(git_repository* repo) {
    git_reference* raw = nullptr;
    if (git_repository_head(&raw, repo) < 0) return {};
    Reference head(raw);
    const char* name = git_reference_shorthand(head.get());
    if (!name || !common::is_valid_utf8(name)) return {};
    return name;
}

}  // namespace quorvy::agent_code::worktree
