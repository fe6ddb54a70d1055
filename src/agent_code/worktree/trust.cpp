// The trust check every registry record passes before any worktree work, and
// the path forms it compares.
#include <sys/stat.h>

#include <algorithm>

#include "agent_code/agent_code.hpp"
#include "agent_code/worktree/git.hpp"

namespace quorvy::agent_code::worktree_remove {

namespace fs = std::filesystem;

bool is_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string norm(const fs::path& p) {
    std::string text = display_path(p);
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

fs::path real_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    return ec ? p : real;
}

namespace {

// The same folder or one inside it, compared by whole components.
bool at_or_under(const std::string& inner, const std::string& outer) {
    if (inner == outer) return true;
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

}  // namespace

Result<void> verify(const Worktree& wt, const fs::path& root) {
    const auto untrusted = [] { return std::unexpected(std::string(kUntrusted)); };
    const std::string root_text = norm(real_or_same(root));

    struct stat st {};
    const bool existed = ::lstat(wt.path.c_str(), &st) == 0;
    if (existed && S_ISLNK(st.st_mode)) return untrusted();

    const fs::path real = real_or_same(wt.path);
    if (!real.has_parent_path() || real.parent_path() == real) return untrusted();
    if (norm(real.parent_path()) != root_text) return untrusted();
    const std::string path_text = norm(real);
    if (!at_or_under(norm(real_or_same(wt.folder)), path_text)) return untrusted();

    bool trusted = false;
    auto ran = worktree::run_in_chat(wt, worktree::ChatSide::Repository, worktree::CodeRepo::Access::Read,
                                     [&](git_repository* repo) -> Result<void> {
        // libgit2 1.5 answers a generic error for an unknown name, so ask the list.
        if (!worktree::has_worktree(repo, wt.name)) {
            trusted = !existed;
            return {};
        }
        git_worktree* raw = nullptr;
        if (git_worktree_lookup(&raw, repo, wt.name.c_str()) < 0) return {};
        worktree::Worktreeh found(raw);
        const char* recorded = git_worktree_path(found.get());
        trusted = recorded && norm(real_or_same(recorded)) == path_text;
        return {};
    });
    // A repository swapped since it was recorded answers as such.
    if (!ran && ran.error().starts_with(fs_guard::kRootChangedCode)) return std::unexpected(ran.error());
    if (!ran || !trusted) return untrusted();
    return {};
}

}  // namespace quorvy::agent_code::worktree_remove
