#include "team_drive/preview/drive_root.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "framework/app_handle.hpp"
#include "team_drive/host/settings.hpp"

namespace quorvy::team_drive::preview {

std::expected<std::optional<fs_guard::ReadFile>, std::string> open_enabled_root(framework::AppHandle& app,
                                                                               std::string_view team_id) {
    // An unknown team reads as an entry with no root that is not enabled; the
    // personal flag and the exclusions do not matter here.
    const auto entry = host::load(app).team(team_id);
    if (!entry.root || !entry.enabled) return std::nullopt;
    // An entry of an older version has no chosen root until the drive's
    // first checked use adopts one; until then the root is checked as the
    // pass checks it.
    const auto roots = fs_guard::app_owned_roots(app.paths().owned_folders());
    fs_guard::OsError unreadable;
    auto opened = entry.root_check ? fs_guard::open_root(*entry.root_check, roots, &unreadable)
                                   : fs_guard::open_named_root(*entry.root, roots, &unreadable);
    if (!opened || !opened->is_folder()) {
        // A root that is gone or cannot be read has nothing synced to show;
        // any other refusal is a changed root.
        struct stat st {};
        if (unreadable.code || (::lstat(entry.root->c_str(), &st) != 0 && errno == ENOENT)) return std::nullopt;
        return std::unexpected(fs_guard::root_changed_text(*entry.root));
    }
    return std::optional<fs_guard::ReadFile>(std::move(*opened));
}

}  // namespace quorvy::team_drive::preview
