#include "framework/gtk/launch_guard.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "common/log.hpp"

namespace quorvy::framework::gtk {

namespace {
auto log() { return common::logger("quorvy::framework::gtk"); }

// The launcher starts a web process as `WebKitWebProcess <id> <connection fd>
// <id socket fd>`, the two descriptors handed to the child under the same
// numbers. Any other shape is left alone.
constexpr std::string_view kWebProcess = "WebKitWebProcess";
// A child hands its id over within its first moments; one still holding the
// socket this long is taken to be past it, and the watch ends.
constexpr auto kHoldAtMost = std::chrono::seconds(30);

struct Hold {
    int pid = 0;
    int child_fd = 0;  // the number of the id socket in the child
    int fd = -1;  // the program's own hold on the child's end
    ino_t socket = 0;
    std::function<void()> died;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

// On the event-loop thread only, as are the guards.
thread_local LaunchGuard* t_guard = nullptr;
thread_local std::function<void()>* t_died = nullptr;
std::list<Hold>& holds() {
    static std::list<Hold> list;
    return list;
}

std::string read_small(const std::string& path) {
    char buf[512];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Gone, a zombie, or on its way out (its descriptors may already be closed).
bool ending(int pid) {
    const std::string stat = read_small("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') return true;
    // The sixth field after the state is the task's flags; 0x4 is PF_EXITING.
    std::string_view rest(stat);
    rest.remove_prefix(close + 2);
    for (int field = 0; field < 6; ++field) {
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return false;
        rest.remove_prefix(space + 1);
    }
    unsigned long flags = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), flags);
    return (flags & 0x4) != 0;
}

// Whether the child still has the id socket open under its number.
bool still_holds(const Hold& h) {
    const std::string path = "/proc/" + std::to_string(h.pid) + "/fd/" + std::to_string(h.child_fd);
    char link[128];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n <= 0) return false;
    return std::string_view(link, static_cast<std::size_t>(n)) == "socket:[" + std::to_string(h.socket) + "]";
}

gboolean watch(gpointer) {
    std::list<std::function<void()>> died;
    for (auto it = holds().begin(); it != holds().end();) {
        // One that died before handing over its id keeps its hold for good:
        // the engine reads that socket whenever it ends, and aborts at its end.
        if (it->pid == 0) {
            ++it;
            continue;
        }
        // The link is read before the state: a descriptor found closed by a
        // process that was not yet exiting was closed by the process itself.
        const bool holds_it = still_holds(*it);
        if (ending(it->pid)) {
            log()->warn("a web process ({}) ended before handing over its process id", it->pid);
            it->pid = 0;
            if (it->died) died.push_back(std::move(it->died));
            ++it;
        } else if (!holds_it || std::chrono::steady_clock::now() - it->since > kHoldAtMost) {
            ::close(it->fd);
            it = holds().erase(it);
        } else {
            ++it;
        }
    }
    for (auto& f : died) f();
    for (const auto& h : holds())
        if (h.pid) return G_SOURCE_CONTINUE;
    return G_SOURCE_REMOVE;
}

void hold(GSubprocess* process, const gchar* const* argv) {
    if (!argv[0] || !argv[1] || !argv[2] || !argv[3] || argv[4]) return;
    const std::string_view program(argv[0]);
    const auto slash = program.rfind('/');
    if (program.substr(slash == std::string_view::npos ? 0 : slash + 1) != kWebProcess) return;
    int child_fd = -1, pid = 0;
    const std::string_view fd_arg(argv[3]);
    if (std::from_chars(fd_arg.data(), fd_arg.data() + fd_arg.size(), child_fd).ptr != fd_arg.data() + fd_arg.size())
        return;
    const char* id = g_subprocess_get_identifier(process);
    if (!id || !(pid = std::atoi(id))) return;
    struct stat st {};
    // Until the launcher lets go of it, the child's end is open here under the same number.
    if (child_fd < 0 || ::fstat(child_fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    const int fd = ::fcntl(child_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;
    const bool first = std::none_of(holds().begin(), holds().end(), [](const Hold& h) { return h.pid != 0; });
    holds().push_back(Hold{pid, child_fd, fd, st.st_ino, t_died ? *t_died : std::function<void()>()});
    if (first) g_timeout_add(10, watch, nullptr);
}
}  // namespace

LaunchGuard::LaunchGuard(std::function<void()> died) : outer_(t_guard), died_(std::move(died)), outer_died_(t_died) {
    t_guard = this;
    t_died = &died_;
}

LaunchGuard::~LaunchGuard() {
    t_guard = outer_;
    t_died = outer_died_;
}

}  // namespace quorvy::framework::gtk

// The engine calls this, through the dynamic linker, to start its processes:
// defined here, it is found before GIO's own, which it then calls.
extern "C" GSubprocess* g_subprocess_launcher_spawnv(GSubprocessLauncher* launcher, const gchar* const* argv,
                                                      GError** error) {
    using Spawn = GSubprocess* (*)(GSubprocessLauncher*, const gchar* const*, GError**);
    static const auto real = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "g_subprocess_launcher_spawnv"));
    if (!real) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "no process launcher");
        return nullptr;
    }
    GSubprocess* process = real(launcher, argv, error);
    if (process && argv && quorvy::framework::gtk::t_guard) quorvy::framework::gtk::hold(process, argv);
    return process;
}
