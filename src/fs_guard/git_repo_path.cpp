/*
 * Accepts a folder for git only when its link-free form lies exactly four names below the local
 * data folder: users, a name, workspace-mirror or scope-mirror, a name. The caller gets that
 * resolved path back, not the one it passed in.
 */
#include <algorithm>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

namespace {
const std::string kRefused =
    "git_path_refused: git only works on Quorvy's own repository folders (workspace and scope mirrors)";

// Canonicalises through the nearest existing ancestor, so a folder that does
// not exist yet resolves too.
Checked<Path> resolve_through_ancestor(const Path& path) {
    // Filled from the deepest name upwards, hence the reverse append: for /d/a/b with only /d
    // present it holds b, a, and the result is /d/a/b.
    std::vector<std::string> missing;
    Path current = path;
    for (;;) {
        if (auto canonical = os::canonical(current)) {
            Path resolved = *canonical;
            std::for_each(missing.rbegin(), missing.rend(), [&](const std::string& name) { resolved /= name; });
            return resolved;
        }
        auto name = file_name_of(current);
        auto parent = os::parent_of(current);
        if (!name || !parent) return std::unexpected("git_path_refused: the folder cannot be resolved");
        missing.push_back(*name);
        current = *parent;
    }
}
}  // namespace

Checked<Path> check_git_repo_path(const Path& path, const Path& local_data_dir) {
    // Comes before resolving, since the walk there peels off plain names one by one.
    if (!path.is_absolute() || os::has_dotdot(path)) return std::unexpected(kRefused);
    auto resolved = resolve_through_ancestor(path);
    if (!resolved) return resolved;
    auto canonical_local = os::canonical(local_data_dir);
    Path local = canonical_local ? *canonical_local : local_data_dir;
    if (!path_within(*resolved, local)) return std::unexpected(kRefused);
    auto parts = component_strings(*resolved, true);
    // Relies on path_within having passed: for a path shorter than local this offset would run
    // past the end.
    auto rest = std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(component_strings(local).size()),
                                         parts.end());
    if (rest.size() == 4 && rest[0] == "users" && (rest[2] == "workspace-mirror" || rest[2] == "scope-mirror"))
        return *resolved;
    return std::unexpected(kRefused);
}

}  // namespace quorvy::fs_guard
