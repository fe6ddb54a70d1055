#include "file_watcher/recursive_watcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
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
    std::filesystem::path root;
    std::vector<std::string> skip;
    std::map<int, std::filesystem::path> dirs;  // watch descriptor -> folder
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

    bool skipped(const std::filesystem::path& dir) const {
        auto name = fs_guard::file_name_of(dir);
        return name && std::ranges::find(skip, *name) != skip.end() && fs_guard::path_within(dir, root) &&
               fs_guard::component_strings(dir).size() == fs_guard::component_strings(root).size() + 1;
    }

    int add_one(const std::filesystem::path& dir) {
        int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd >= 0) dirs[wd] = dir;
        return wd;
    }

    // Watches dir and the folders below it; failures below dir are skipped.
    void add_tree(const std::filesystem::path& dir) {
        if (skipped(dir) || add_one(dir) < 0) return;
        std::error_code ec;
        std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied,
                                                         ec);
        for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
            if (skipped(it->path())) {
                it.disable_recursion_pending();
                continue;
            }
            if (add_one(it->path()) < 0) it.disable_recursion_pending();
        }
    }

    // The root (which may be a link to the folder) and every folder below it;
    // 0 or the errno of watching the root.
    int add_root() {
        int wd = ::inotify_add_watch(inotify_fd, root.c_str(), kMask | IN_ONLYDIR);
        if (wd < 0) return errno;
        dirs[wd] = root;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) add_tree(it->path());
        }
        return 0;
    }

    void forget_tree(const std::filesystem::path& dir) {
        for (auto it = dirs.begin(); it != dirs.end();) {
            if (fs_guard::path_within(it->second, dir)) {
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
            log()->warn("watcher: event queue overflowed under {}", fs_guard::path_text(root));
            add_root();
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
        std::filesystem::path path = event.len > 0 ? it->second / event.name : it->second;
        if ((event.mask & IN_ISDIR) && event.len > 0) {
            if (event.mask & IN_MOVED_FROM) forget_tree(path);
            if (event.mask & (IN_CREATE | IN_MOVED_TO)) add_tree(path);
        }
        note(path);
    }

    void read_events() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n <= 0) return;  // EAGAIN: drained
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                handle(*event);
                p += sizeof(inotify_event) + event->len;
            }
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

std::expected<void, std::string> RecursiveWatcher::watch(const std::filesystem::path& root, std::vector<std::string> skip) {
    auto& d = *impl_;
    if (d.thread.joinable()) return std::unexpected("already watching");
    d.root = root;
    d.skip = std::move(skip);
    if (int err = d.add_root(); err != 0) return std::unexpected(std::string(std::strerror(err)));
    d.thread = std::jthread([&d] { d.run(); });
    return {};
}

}  // namespace quorvy::file_watcher
