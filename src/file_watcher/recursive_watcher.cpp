#include "file_watcher/recursive_watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "common/log.hpp"
#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::file_watcher {

namespace {
auto log() { return common::logger("quorvy::file_watcher"); }

constexpr std::uint32_t kMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
}  // namespace

struct RecursiveWatcher::Impl {
    ChangedPaths on_change;
    std::function<void()> on_lost;
    std::chrono::milliseconds window;
    int inotify_fd = -1;
    int stop_fd = -1;
    fs_guard::StoredRoot root;
    std::vector<fs_guard::Path> app_roots;
    std::filesystem::path shown;  // where reported paths begin
    std::vector<std::string> skip;
    std::map<int, std::string> dirs;  // watch descriptor -> "/"-joined folder below the root, "" for it
    std::optional<std::string> changed;  // the root_changed text once the root is no longer the one kept
    std::jthread thread;

    // Pending changes of the current window.
    std::vector<std::filesystem::path> pending;
    std::unordered_set<std::string> seen;
    std::optional<std::chrono::steady_clock::time_point> deadline;

    ~Impl() {
        if (thread.joinable()) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
            thread.join();
        }
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    std::filesystem::path shown_path(const std::string& relative) const {
        return relative.empty() ? shown : shown / relative;
    }

    bool skipped(const std::string& relative) const {
        return relative.find('/') == std::string::npos && std::ranges::find(skip, relative) != skip.end();
    }

    // Watches the opened folder itself, through its descriptor, never a name.
    int add_one(int fd, const std::string& relative) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        int wd = ::inotify_add_watch(inotify_fd, self.c_str(), kMask | IN_ONLYDIR);
        if (wd >= 0) dirs[wd] = relative;
        return wd;
    }

    // Watches every folder below the opened folder at relative (a folder
    // opened for reading); failures below it are passed over.
    void add_below(int fd, const std::string& relative, const std::vector<fs_guard::FileId>& root_ids) {
        auto walked = fs_guard::walk_beneath(fd, root_ids, [&](const fs_guard::WalkEntry& e) {
            if (!S_ISDIR(e.st.st_mode)) return fs_guard::WalkStep::Next;
            const std::string below = relative.empty() ? e.relative : relative + "/" + e.relative;
            if (skipped(below)) return fs_guard::WalkStep::SkipFolder;
            const int sub = ::openat(e.folder_fd, e.name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return fs_guard::WalkStep::SkipFolder;
            struct stat st {};
            const bool same = ::fstat(sub, &st) == 0 && st.st_dev == e.st.st_dev && st.st_ino == e.st.st_ino;
            const bool watched = same && add_one(sub, below) >= 0;
            ::close(sub);
            return watched ? fs_guard::WalkStep::Next : fs_guard::WalkStep::SkipFolder;
        });
        if (!walked)
            log()->debug("watcher: {} not walked to the end: {}", fs_guard::path_text(shown_path(relative)),
                         walked.error().error.text);
    }

    // The root opened for one use; on a changed root the watcher stops.
    std::optional<fs_guard::ReadFile> open_root() {
        if (changed) return std::nullopt;
        fs_guard::OsError unreadable;
        auto opened = fs_guard::open_root(root, app_roots, &unreadable);
        if (opened) return std::move(*opened);
        // The chosen folder, there but not readable: said as it is.
        if (!changed)
            changed = unreadable.code ? "cannot read " + fs_guard::path_text(root.path) + ": " + unreadable.text
                                      : opened.error();
        return std::nullopt;
    }

    // Watches the folder at relative below the root and every folder below
    // it; failures below the root are passed over.
    void add_tree(const std::string& relative) {
        if (skipped(relative)) return;
        auto opened = open_root();
        if (!opened) return;
        auto fd = fs_guard::open_beneath(opened->fd(), relative, O_RDONLY | O_DIRECTORY);
        if (!fd) return;
        if (add_one(*fd, relative) >= 0) add_below(*fd, relative, opened->root_ids());
        ::close(*fd);
    }

    // The root and every folder below it; the refusal or the errno text of
    // watching the root.
    std::expected<void, std::string> add_root() {
        auto opened = open_root();
        if (!opened) return std::unexpected(*changed);
        if (add_one(opened->fd(), "") < 0) return std::unexpected(std::string(std::strerror(errno)));
        add_below(opened->fd(), "", opened->root_ids());
        return {};
    }

    // Drops every watch and forgets the root's folders.
    void stop_watching() {
        for (const auto& [wd, relative] : dirs) ::inotify_rm_watch(inotify_fd, wd);
        dirs.clear();
    }

    void forget_tree(const std::string& relative) {
        for (auto it = dirs.begin(); it != dirs.end();) {
            if (it->second == relative || it->second.starts_with(relative + "/")) {
                ::inotify_rm_watch(inotify_fd, it->first);
                it = dirs.erase(it);
            } else {
                ++it;
            }
        }
    }

    void note(const std::filesystem::path& path) {
        if (!seen.insert(path.native()).second) return;
        pending.push_back(path);
        if (!deadline) deadline = std::chrono::steady_clock::now() + window;
    }

    void flush() {
        deadline.reset();
        auto paths = std::move(pending);
        pending.clear();
        seen.clear();
        if (paths.empty()) return;
        try {
            on_change(paths);
        } catch (const std::exception& e) {
            log()->warn("watcher: change handler failed: {}", e.what());
        }
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost; pick up folders made meanwhile so later changes are seen.
            log()->warn("watcher: event queue overflowed under {}", fs_guard::path_text(shown));
            (void)add_root();
            if (changed) return;
            if (on_lost) {
                try {
                    on_lost();
                } catch (const std::exception& e) {
                    log()->warn("watcher: lost-events handler failed: {}", e.what());
                }
            }
            return;
        }
        auto it = dirs.find(event.wd);
        if (it == dirs.end()) return;
        if (event.mask & IN_IGNORED) {
            dirs.erase(it);
            return;
        }
        // The kernel pads the name with NULs.
        const std::string name = event.len > 0 ? std::string(event.name) : std::string();
        const std::string relative = name.empty() ? it->second : it->second.empty() ? name : it->second + "/" + name;
        if ((event.mask & IN_ISDIR) && !name.empty()) {
            if (event.mask & IN_MOVED_FROM) forget_tree(relative);
            if (event.mask & (IN_CREATE | IN_MOVED_TO)) add_tree(relative);
        }
        note(shown_path(relative));
    }

    // One buffer a wake-up, so that a stop and the window's deadline are
    // seen between reads even while changes keep coming.
    void read_events() {
        alignas(inotify_event) char buffer[64 * 1024];
        const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
        if (n <= 0) return;  // EAGAIN: drained
        for (char* p = buffer; p < buffer + n && !changed;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            handle(*event);
            p += sizeof(inotify_event) + event->len;
        }
    }

    void run() {
        for (;;) {
            int timeout = -1;
            if (deadline) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            }
            pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            int ready = ::poll(fds, 2, timeout);
            if (ready < 0 && errno != EINTR) {
                log()->warn("watcher: poll failed: {}", std::strerror(errno));
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents & POLLIN) read_events();
            if (changed) {
                // What was noted came from the folders checked before; nothing more is read.
                flush();
                stop_watching();
                log()->warn("watcher: stopped: {}", *changed);
                return;
            }
            if (deadline && std::chrono::steady_clock::now() >= *deadline) flush();
        }
    }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecursiveWatcher::~RecursiveWatcher() = default;

std::expected<std::unique_ptr<RecursiveWatcher>, std::string> RecursiveWatcher::create(ChangedPaths on_change,
                                                                                        std::chrono::milliseconds window) {
    auto impl = std::make_unique<Impl>();
    impl->on_change = std::move(on_change);
    impl->window = window;
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->stop_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

void RecursiveWatcher::on_lost_events(std::function<void()> lost) { impl_->on_lost = std::move(lost); }

std::expected<void, std::string> RecursiveWatcher::watch(const fs_guard::StoredRoot& root,
                                                         std::vector<fs_guard::Path> app_roots,
                                                         const std::filesystem::path& shown,
                                                         std::vector<std::string> skip) {
    auto& d = *impl_;
    if (d.thread.joinable()) return std::unexpected("already watching");
    d.root = root;
    d.app_roots = std::move(app_roots);
    d.shown = shown;
    d.skip = std::move(skip);
    d.changed.reset();
    if (auto added = d.add_root(); !added) {
        d.stop_watching();
        return std::unexpected(added.error());
    }
    d.thread = std::jthread([&d] { d.run(); });
    return {};
}

std::expected<void, std::string> RecursiveWatcher::watch(const std::filesystem::path& root, std::vector<std::string> skip) {
    auto chosen = fs_guard::choose_root(root, {});
    if (!chosen) return std::unexpected(chosen.error());
    return watch(*chosen, {}, root, std::move(skip));
}

}  // namespace quorvy::file_watcher
