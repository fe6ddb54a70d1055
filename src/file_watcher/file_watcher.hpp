#pragma once
// The workspace folder watcher: at most one watched folder at a time, whose
// changes reach the front end as "workspace-file-changed" events.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "fs_guard/fs_guard.hpp"
#include <nlohmann/json.hpp>

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::file_watcher {

class RecursiveWatcher;

// Registered by the shell as std::shared_ptr<common::Guarded<WatcherState>>.
// Shared ownership keeps the watcher's destructor out of the shell's build.
struct WatcherState {
    std::shared_ptr<RecursiveWatcher> watcher;
    std::optional<std::filesystem::path> root;  // as the front end sent it
    // The folder it led to when the watcher started, by device and inode;
    // the watcher opens and compares it at every use.
    std::optional<fs_guard::StoredRoot> stored_root;
};

using SharedWatcherState = std::shared_ptr<common::Guarded<WatcherState>>;

inline constexpr std::string_view kChangedEvent = "workspace-file-changed";

// Replaces any running watcher with one on root_path, whose folder is kept by
// device and inode: once that name leads to another folder, the watcher stops.
std::expected<void, std::string> start_workspace_watcher(framework::AppHandle& app, SharedWatcherState& state,
                                                         const std::string& root_path);
std::expected<void, std::string> stop_workspace_watcher(SharedWatcherState& state);

// Stops the running watcher, if any; for the exit sequence, before the
// application's event channel goes away.
void shutdown(framework::AppHandle& app);

// The event payload for one changed path under root.
nlohmann::ordered_json changed_event(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace quorvy::file_watcher
