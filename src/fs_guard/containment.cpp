/*
 * Resolves folders to canonical paths, and tests containment by comparing path parts as text.
 */
#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

std::vector<Path> app_owned_roots(const std::vector<Path>& folders) {
    std::vector<Path> roots;
    for (const Path& folder : folders) {
        if (folder.empty()) continue;
        auto canonical = os::canonical(folder);
        // A folder that does not resolve stays in the list as given.
        roots.push_back(canonical ? *canonical : folder);
    }
    return roots;
}

bool path_within(const Path& path, const Path& root) {
    auto root_parts = component_strings(root);
    // Without this, an empty root would contain every path.
    if (root_parts.empty()) return false;
    auto path_parts = component_strings(path);
    if (path_parts.size() < root_parts.size()) return false;
    // Whole parts must match: /a/bc is not within /a/b, but /a/b is within itself.
    for (std::size_t i = 0; i < root_parts.size(); ++i)
        if (path_parts[i] != root_parts[i]) return false;
    return true;
}

}  // namespace quorvy::fs_guard
