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

    // Watches root and every folder below it (links are not followed), except
    // the entries directly in root named in skip. Paths reported begin with
    // root as given. Starts the thread; call once.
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
