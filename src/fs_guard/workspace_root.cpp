/*
 * Decides whether a folder may be used as a workspace or as a code folder. The tests run on the
 * canonical path, so a link to a refused folder is refused like the folder itself. The code folder
 * check runs its own home test and then reuses the workspace check without a home.
 */
#include <sys/stat.h>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

namespace {
constexpr std::string_view kHomeRefused =
    "workspace_scope_refused: the home folder (or a folder containing it) cannot be a workspace folder";
}  // namespace

Checked<Path> check_workspace_root(const Path& root, const std::optional<Path>& home, const std::vector<Path>& roots) {
    if (!root.is_absolute() || os::has_dotdot(root))
        return std::unexpected("workspace_scope_refused: the folder path must be absolute, without \"..\"");
    auto canonical = os::canonical(root);
    if (!canonical)
        return std::unexpected("Path is not a directory: " + path_text(root) + " (" + canonical.error().text + ")");
    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("Path is not a directory: " + path_text(root));
    // Only the top of a filesystem tree has no parent.
    if (!os::parent_of(*canonical))
        return std::unexpected("workspace_scope_refused: a drive or filesystem root cannot be a workspace folder");
    if (home) {
        auto canonical_home = os::canonical(*home);
        // A home that cannot be resolved is compared as given, so the check still takes place.
        Path h = canonical_home ? *canonical_home : *home;
        // Asks whether the home lies in the folder, not the reverse: for "/home/u" this refuses
        // "/home/u" and "/home" but lets "/home/u/work" pass.
        if (path_within(h, *canonical)) return std::unexpected(std::string(kHomeRefused));
        if (is_private_home_folder(*canonical, h))
            return std::unexpected(
                "workspace_scope_refused: a hidden or application folder in your home (.ssh, AppData, Library, ...) "
                "cannot be a workspace folder");
    }
    // Tested both ways, because a workspace around the data folder would expose it just as one
    // inside it would.
    for (const auto& owned : roots)
        if (path_within(*canonical, owned) || path_within(owned, *canonical))
            return std::unexpected("workspace_scope_refused: Quorvy's own data folder cannot be a workspace folder");
    return *canonical;
}

Checked<Path> check_code_folder(const Path& folder) {
    // The home and the folders holding it first, as the workspace check has
    // them, then the rest of that check but for the home's hidden folders.
    if (const auto home = user_home(); home && folder.is_absolute() && !os::has_dotdot(folder))
        if (const auto canonical = os::canonical(folder)) {
            const auto canonical_home = os::canonical(home->path);
            if (path_within(canonical_home ? *canonical_home : home->path, *canonical))
                return std::unexpected(std::string(kHomeRefused));
        }
    // Passing no home turns off both home tests in that check, which is why the first of them is
    // made above.
    return check_workspace_root(folder, std::nullopt, app_owned_roots(app_folders()));
}

bool is_private_home_folder(const Path& path, const Path& home) {
    if (!path_within(path, home)) return false;
    auto home_parts = component_strings(home);
    // Only the path is lower-cased, so "Library" and "library" are treated alike; from the home
    // just the number of parts is used.
    auto path_parts = component_strings(path, true);
    if (path_parts.size() <= home_parts.size()) return false;
    // "/home/u" has three parts, counting "/", so for "/home/u/Library/x" index 3 is "library".
    // Anything deeper in such a folder is therefore private too, while a dot folder further down,
    // as in "/home/u/work/.git", is not.
    const std::string& first = path_parts[home_parts.size()];
    return (!first.empty() && first.front() == '.') || first == "appdata" || first == "library";
}

}  // namespace quorvy::fs_guard
