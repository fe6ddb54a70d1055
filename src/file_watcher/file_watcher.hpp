#pragma once
// Workspace folder watchers: the managed state the shell registers.
namespace quorvy::file_watcher {

struct WatcherState {};

}  // namespace quorvy::file_watcher
