#include "file_watcher/file_watcher.hpp"

#include <algorithm>
#include <sys/stat.h>

#include "common/log.hpp"
#include "file_watcher/recursive_watcher.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::file_watcher {

namespace {
const std::string kPoisoned = "poisoned lock: another task failed inside";

std::string relative_text(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto parts = fs_guard::component_strings(path);
    auto root_parts = fs_guard::component_strings(root);
    std::string out;
    if (fs_guard::path_within(path, root)) {
        for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
            if (!out.empty()) out += '/';
            out += parts[i];
        }
    } else {
        out = fs_guard::path_text(path);
    }
    std::ranges::replace(out, '\\', '/');
    return out;
}
}  // namespace

nlohmann::ordered_json changed_event(const std::filesystem::path& path, const std::filesystem::path& root) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["path"] = fs_guard::path_text(path);
    payload["relativePath"] = relative_text(path, root);
    return payload;
}

std::expected<void, std::string> start_workspace_watcher(framework::AppHandle& app, SharedWatcherState& state,
                                                         const std::string& root_path) {
    // The same check as scope registration: no unsafe folder gets watched.
    std::optional<std::filesystem::path> home;
    if (!app.paths().home.empty()) home = app.paths().home;
    auto app_roots = fs_guard::app_owned_roots(app.paths().owned_folders());
    if (auto checked = fs_guard::check_workspace_root(root_path, home, app_roots); !checked)
        return std::unexpected(checked.error());
    struct stat st {};
    if (::stat(root_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("Path is not a directory: " + fs_guard::lossy_text(root_path));

    auto lock = state->lock();
    if (!lock) return std::unexpected(kPoisoned);
    // The running watcher stops before anything else, so a start that fails
    // from here on leaves none.
    (*lock)->watcher.reset();
    (*lock)->root.reset();
    (*lock)->stored_root.reset();

    // The folder the name leads to now is the one watched, checked again as
    // the folder it is, so that a name swapped since the check is not taken.
    auto chosen = fs_guard::choose_root(root_path, app_roots);
    if (!chosen) return std::unexpected("Failed to watch directory: " + chosen.error());
    if (auto checked = fs_guard::check_workspace_root(chosen->path, home, app_roots); !checked)
        return std::unexpected(checked.error());

    std::filesystem::path root = root_path;
    auto created = RecursiveWatcher::create([&app, root](const std::vector<std::filesystem::path>& paths) {
        for (const auto& path : paths) {
            auto payload = changed_event(path, root);
            const auto& relative = payload["relativePath"].get_ref<const std::string&>();
            if (relative == ".git" || relative.starts_with(".git/")) continue;
            app.emit(std::string(kChangedEvent), payload);
        }
    });
    if (!created) return std::unexpected("Failed to create watcher: " + created.error());
    if (auto watched = (*created)->watch(*chosen, std::move(app_roots), root, {".git"}); !watched)
        return std::unexpected("Failed to watch directory: " + watched.error());
    (*lock)->watcher = std::shared_ptr<RecursiveWatcher>(std::move(*created));
    (*lock)->root = root;
    (*lock)->stored_root = *chosen;
    return {};
}

std::expected<void, std::string> stop_workspace_watcher(SharedWatcherState& state) {
    auto lock = state->lock();
    if (!lock) return std::unexpected(kPoisoned);
    (*lock)->watcher.reset();
    (*lock)->root.reset();
    (*lock)->stored_root.reset();
    return {};
}

void shutdown(framework::AppHandle& app) {
    if (auto* state = app.try_state<SharedWatcherState>()) {
        auto lock = (*state)->lock_ignoring_poison();
        lock->watcher.reset();
        lock->root.reset();
        lock->stored_root.reset();
    }
}

}  // namespace quorvy::file_watcher
