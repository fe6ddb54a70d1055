#pragma once
// One recursive inotify watch of a folder tree, read on a thread of its own.
// Changed paths are gathered over a short window and handed over once each,
// in the order they first changed.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::file_watcher {

using ChangedPaths = std::function<void(const std::vector<std::filesystem::path>&)>;

class RecursiveWatcher {
public:
    // The error is the operating system's text.
    static std::expected<std::unique_ptr<RecursiveWatcher>, std::string> create(
        ChangedPaths on_change, std::chrono::milliseconds window = std::chrono::milliseconds(100));
    ~RecursiveWatcher();  // stops the thread and closes the watch
    RecursiveWatcher(const RecursiveWatcher&) = delete;
    RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

    // Watches a folder kept by device and inode and every folder below it,
    // except the entries directly in it named in skip. The folder is opened
    // with fs_guard::open_root (app_roots refused) at every use (the start, a
    // rescan after lost events, a folder made below it) and walked beneath
    // that descriptor, no link followed; each watch is placed on the opened
    // folder. Paths reported begin with shown, the root as the caller knows
    // it. When the folder at the root's path is no longer the one kept, the
    // watcher stops: watch answers the root_changed text, and later the
    // thread logs it, drops every watch and ends. Starts the thread; call once.
    std::expected<void, std::string> watch(const fs_guard::StoredRoot& root, std::vector<fs_guard::Path> app_roots,
                                           const std::filesystem::path& shown, std::vector<std::string> skip = {});
    // The same for the folder at root now (a link followed once), kept by
    // device and inode from here on; paths reported begin with root as given.
    std::expected<void, std::string> watch(const std::filesystem::path& root, std::vector<std::string> skip = {});
    // Called on the watcher's thread when the kernel dropped events, so that
    // the caller can rescan what it watches. Set it before watch.
    void on_lost_events(std::function<void()> lost);

private:
    struct Impl;
    explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvy::file_watcher
