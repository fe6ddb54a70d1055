// Programs started with the machine as it is but the application's folders:
// a mount namespace of their own (in a user namespace of their own unless
// this process may mount) in which every mount of those folders is covered by
// an empty read-only tmpfs, with the Landlock rules as the fallback.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "common/log.hpp"
#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"

namespace quorvy::fs_guard {

namespace {

auto log() { return common::logger("quorvy::fs_guard"); }

// One line of /proc/self/mountinfo: the mount's id, its file system, the
// folder of that file system it shows and where.
struct Mount {
    int id = 0;
    std::string dev;
    Path root;
    Path at;
};

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescaped(std::string_view field) {
    std::string out;
    const auto octal = [&](std::size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<Mount> mounts() {
    std::vector<Mount> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        for (int i = 0; i < 5; ++i) {
            const auto space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
        if (fields.size() < 5) continue;
        Mount m;
        m.id = std::atoi(std::string(fields[0]).c_str());
        m.dev = fields[2];
        m.root = unescaped(fields[3]);
        m.at = unescaped(fields[4]);
        out.push_back(std::move(m));
    }
    return out;
}

std::optional<int> mount_id(const Path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    return static_cast<int>(st.stx_mnt_id);
}

// Where beneath the folder within is, or none.
std::optional<Path> beneath(const Path& within, const Path& folder) {
    if (!path_within(within, folder)) return std::nullopt;
    return within.lexically_relative(folder);
}

bool is_folder(const Path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes folder (0700) where it is missing, and with on_the_way each missing
// one on the way; without, only in a folder that is there.
void make_folder(const Path& folder, bool on_the_way) {
    if (!folder.is_absolute()) return;
    const Path normal = folder.lexically_normal();
    if (!on_the_way && !is_folder(normal.parent_path())) return;
    Path at;
    for (const Path& part : normal) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) continue;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
            log()->warn("could not make {}: {}", at.string(), os::error_text(errno));
            return;
        }
    }
}

// Every place each kept-out folder shows: where it is, and each other mount
// of its file system that shows it or a folder beneath it (a second bind
// mount of the folder above it, say). None nests in another.
std::vector<Path> cover_paths(const std::vector<Path>& folders) {
    const std::vector<Mount> all = mounts();
    std::vector<Path> out;
    for (const Path& folder : folders) {
        auto real = os::canonical(folder);
        if (!real || !is_folder(*real)) continue;
        out.push_back(*real);
        const auto id = mount_id(*real);
        if (!id) continue;
        const Mount* own = nullptr;
        for (const Mount& m : all)
            if (m.id == *id) own = &m;
        if (!own) continue;
        const auto inside = beneath(*real, own->at);
        if (!inside) continue;
        const Path shown = (own->root / *inside).lexically_normal();
        struct stat kept {};
        if (::stat(real->c_str(), &kept) != 0) continue;
        for (const Mount& m : all) {
            if (m.dev != own->dev) continue;
            Path place;
            bool whole = true;
            if (auto below = beneath(shown, m.root)) place = (m.at / *below).lexically_normal();
            else if (path_within(m.root, shown)) place = m.at, whole = false;
            else continue;
            // What shows there now: a mount hidden beneath another shows
            // something else, which stays as it is.
            struct stat there {};
            if (::stat(place.c_str(), &there) != 0 || !S_ISDIR(there.st_mode) || there.st_dev != kept.st_dev ||
                (whole && there.st_ino != kept.st_ino))
                continue;
            out.push_back(place);
        }
    }
    std::vector<Path> kept;
    for (const Path& p : out) {
        bool nested = false;
        for (const Path& q : out)
            if (q != p && path_within(p, q)) nested = true;
        if (!nested && std::find(kept.begin(), kept.end(), p) == kept.end()) kept.push_back(p);
    }
    return kept;
}

// What the child does, all made ready before it starts: it shares this
// process's memory until it runs the program, so it makes system calls only
// and reads plain arrays (a build without optimisation calls even a
// string's size()).
struct Shown {
    const char* at = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
    // The folders to make in the cover on the way there, the last one at.
    const char* const* make = nullptr;
    std::size_t makes = 0;
    int fd = -1;  // the child's own, opened before the cover
};
// A folder the program goes to or is told of by its name, and the folder it
// has to be there.
struct Named {
    const char* at = nullptr;
    dev_t dev = 0;
    ino_t ino = 0;
};
struct Plan {
    bool user_ns = false;
    bool new_proc = false;
    const char* setgroups = "deny";
    const char* uid_map = nullptr;
    const char* gid_map = nullptr;
    const char* const* covers = nullptr;
    std::size_t cover_count = 0;
    // Folders the program is handed that lie in a covered one, shown again
    // at their place.
    Shown* shown = nullptr;
    std::size_t shown_count = 0;
    const char* cwd_path = nullptr;
    // The folder it starts in first, then the others it is told of.
    const Named* named = nullptr;
    std::size_t named_count = 0;
    int ruleset = -1;
    const std::pair<int, int>* fds = nullptr;
    std::size_t fd_count = 0;
    bool own_session = false;
    const char* file = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    sigset_t mask{};
    // Filled in by the child: the step that failed and its error. The parent
    // reads them once the child has run the program or ended.
    enum Step { None, Maps, Mounts, Confine, Start };
    volatile int step = None;
    volatile int error = 0;
};

[[gnu::no_sanitize("address", "undefined")]] long sys_write_file(const char* path, const char* text) {
    std::size_t size = 0;
    while (text[size]) ++size;
    const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const long n = ::syscall(SYS_write, fd, text, size);
    ::syscall(SYS_close, fd);
    return n == static_cast<long>(size) ? 0 : -1;
}

// The kernel's sigaction on x86-64 and aarch64.
struct KernelAction {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
};

[[gnu::no_sanitize("address", "undefined")]] [[noreturn]] void child_failed(Plan* plan, int step) {
    plan->error = errno;
    plan->step = step;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

constexpr unsigned long kCoverFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

// What reaches under a mount, or past the namespace: mount, umount,
// open_tree and setns (SYS_ADMIN), files opened by handle on any mount
// (DAC_READ_SEARCH), other processes' roots and descriptors (SYS_PTRACE), the
// disk and the kernel themselves (SYS_RAWIO, SYS_MODULE, MKNOD, BPF,
// PERFMON). The permission overrides (DAC_OVERRIDE, FOWNER) stay: they reach
// nothing a cover hides, and root's hooks keep root's access to its files.
constexpr int kUnderMounts[] = {CAP_SYS_ADMIN, CAP_DAC_READ_SEARCH, CAP_SYS_PTRACE, CAP_SYS_RAWIO,
                                CAP_SYS_MODULE, CAP_MKNOD,          CAP_BPF,        CAP_PERFMON};

// Drops kUnderMounts from every set the program gets, the bounding set too,
// so that neither it nor a set-user-ID program it runs has one.
[[gnu::no_sanitize("address", "undefined")]] bool drop_under_mounts() {
    for (const int cap : kUnderMounts) {
        const long held = ::syscall(SYS_prctl, PR_CAPBSET_READ, cap, 0, 0, 0);
        if (held == 1 && ::syscall(SYS_prctl, PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    }
    if (::syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int cap : kUnderMounts) {
        const unsigned bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Whether at leads to the folder named, not following a link at its end.
[[gnu::no_sanitize("address", "undefined")]] bool leads_there(const Named& n) {
    const long fd = ::syscall(SYS_openat, AT_FDCWD, n.at, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool same = ::syscall(SYS_fstat, fd, &st) == 0 && st.st_dev == n.dev && st.st_ino == n.ino;
    ::syscall(SYS_close, fd);
    return same;
}

// Closes every descriptor above the standard streams.
[[gnu::no_sanitize("address", "undefined")]] void close_above_streams() {
    if (::syscall(SYS_close_range, 3, ~0u, 0) == 0) return;
    for (int fd = 3; fd < 65536; ++fd) ::syscall(SYS_close, fd);
}

[[gnu::no_sanitize("address", "undefined")]] int child_main(void* arg) {
    auto* plan = static_cast<Plan*>(arg);
    // A session of its own: no terminal to prompt on, and a group to kill.
    if (plan->own_session && ::syscall(SYS_setsid) < 0) child_failed(plan, Plan::Start);
    // A process that changed its user is not dumpable, and its /proc files
    // are root's then: the program it runs would be dumpable again anyway.
    if (plan->user_ns && ::syscall(SYS_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) child_failed(plan, Plan::Maps);
    if (plan->user_ns &&
        (sys_write_file("/proc/self/setgroups", plan->setgroups) != 0 ||
         sys_write_file("/proc/self/uid_map", plan->uid_map) != 0 ||
         sys_write_file("/proc/self/gid_map", plan->gid_map) != 0))
        child_failed(plan, Plan::Maps);
    // Nothing mounted here reaches the rest of the machine.
    if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) child_failed(plan, Plan::Mounts);
    // A shown folder as this namespace has it (a bind mount takes no mount
    // of another namespace, as the handed descriptors are), by its name and
    // then checked to be the handed one.
    for (std::size_t i = 0; i < plan->shown_count; ++i) {
        Shown& s = plan->shown[i];
        s.fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, s.at, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (s.fd < 0 || ::syscall(SYS_fstat, s.fd, &st) != 0) child_failed(plan, Plan::Mounts);
        if (st.st_dev != s.dev || st.st_ino != s.ino) {
            errno = ESTALE;
            child_failed(plan, Plan::Start);
        }
    }
    for (std::size_t i = 0; i < plan->cover_count; ++i)
        if (::syscall(SYS_mount, "none", plan->covers[i], "tmpfs", kCoverFlags, "mode=0755,size=64k") != 0)
            child_failed(plan, Plan::Mounts);
    char source[32];
    for (std::size_t i = 0; i < plan->shown_count; ++i) {
        const Shown& s = plan->shown[i];
        for (std::size_t k = 0; k < s.makes; ++k)
            if (::syscall(SYS_mkdirat, AT_FDCWD, s.make[k], 0755) != 0 && errno != EEXIST)
                child_failed(plan, Plan::Mounts);
        // "/proc/self/fd/<n>"
        const char lead[] = "/proc/self/fd/";
        std::size_t n = 0;
        for (; lead[n]; ++n) source[n] = lead[n];
        char digits[12];
        std::size_t d = 0;
        for (int v = s.fd; d == 0 || v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
        while (d > 0) source[n++] = digits[--d];
        source[n] = '\0';
        if (::syscall(SYS_mount, source, s.at, nullptr, MS_BIND | MS_REC, nullptr) != 0) child_failed(plan, Plan::Mounts);
        ::syscall(SYS_close, s.fd);
    }
    for (std::size_t i = 0; i < plan->cover_count; ++i)
        if (::syscall(SYS_mount, nullptr, plan->covers[i], nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kCoverFlags,
                      nullptr) != 0)
            child_failed(plan, Plan::Mounts);
    // Without Landlock's bounds on what it may trace, the program sees its
    // own processes alone, so no descriptor of another reaches it.
    if (plan->new_proc && ::syscall(SYS_mount, "proc", "/proc", "proc", kCoverFlags, nullptr) != 0)
        child_failed(plan, Plan::Mounts);
    // Each folder by its name as this namespace has it, never a descriptor
    // of the caller's (whose mounts hold no cover): the same folders, with
    // the covers in place. The first is where it starts, checked there.
    if (plan->cwd_path && ::syscall(SYS_chdir, plan->cwd_path) != 0) child_failed(plan, Plan::Start);
    for (std::size_t i = 0; i < plan->named_count; ++i)
        if (!leads_there(plan->named[i])) {
            errno = ESTALE;
            child_failed(plan, Plan::Start);
        }
    if (plan->ruleset >= 0 && (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                               ::syscall(SYS_landlock_restrict_self, plan->ruleset, 0) != 0))
        child_failed(plan, Plan::Confine);
    if (!drop_under_mounts()) child_failed(plan, Plan::Confine);
    for (std::size_t i = 0; i < plan->fd_count; ++i)
        if (::syscall(SYS_dup3, plan->fds[i].first, plan->fds[i].second, 0) < 0) child_failed(plan, Plan::Start);
    close_above_streams();
    // No handler of this process's runs in the child once signals come again.
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelAction old;
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &old, 8) != 0) continue;
        if (old.handler == reinterpret_cast<void*>(SIG_IGN) || old.handler == reinterpret_cast<void*>(SIG_DFL)) continue;
        KernelAction plain = old;
        plain.handler = reinterpret_cast<void*>(SIG_DFL);
        ::syscall(SYS_rt_sigaction, sig, &plain, nullptr, 8);
    }
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan->mask, nullptr, 8);
    ::syscall(SYS_execve, plan->file, plan->argv, plan->envp);
    child_failed(plan, Plan::Start);
}

// Where namespaces were refused once: every later run goes straight to the fallback.
std::atomic<bool> g_no_namespaces{false};
// The error of the last refused namespace.
std::atomic<int> g_refused{0};
std::once_flag g_told_unconfined;
std::once_flag g_told_ruled;
std::mutex g_unconfined_lock;
std::function<void(const std::string&)> g_unconfined_sink;
// The errors whose refusal is logged.
std::set<int> g_logged;

void tell_window(const std::string& text) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard held(g_unconfined_lock);
        sink = g_unconfined_sink;
    }
    if (sink) sink(text);
}

// Why namespaces were refused, for the user.
std::string refusal(int e) {
    std::string why;
    switch (e) {
        case ENOSPC: why = "user namespaces are limited to none here (user.max_user_namespaces), or all are in use"; break;
        case EPERM:
        case EACCES:
            why = "user namespaces are refused here (kernel.unprivileged_userns_clone, a seccomp filter or a "
                  "security module)";
            break;
        case EINVAL:
        case ENOSYS: why = "this kernel has no user or mount namespaces"; break;
        default: why = "a mount namespace could not be made"; break;
    }
    return why + " (" + os::error_text(e) + ")";
}

// What the rules cannot give that plain git has, and why.
constexpr std::string_view kRuledLimits =
    "unlike plain git they cannot make new entries in the home or in the folders on the way to the application's "
    "own (a credential store with no file yet saves nothing there, a hook's new folder in the home is refused)";

// Logged once for each error: where the program falls back, and why.
void log_refused(int e) {
    {
        std::lock_guard held(g_unconfined_lock);
        if (!g_logged.insert(e).second) return;
    }
    log()->warn("git's hooks and helpers get no mount namespace of their own: {}; where Landlock's rules confine "
                "them instead, {}",
                refusal(e), kRuledLimits);
}

// The Landlock domain the program starts in when it may: one rule granting
// moves between folders everywhere, so nothing is refused, but processes
// outside the domain (this one) cannot be traced nor their /proc entries
// opened. -1 where the kernel has no such Landlock.
os::Fd scope_ruleset() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 2) return os::Fd();
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = LANDLOCK_ACCESS_FS_REFER;
    os::Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (ruleset.get() < 0) return os::Fd();
    os::Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_REFER;
    rule.parent_fd = root.get();
    if (root.get() < 0 || ::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
        return os::Fd();
    return ruleset;
}

std::optional<Path> path_of(int fd) {
    std::error_code ec;
    Path at = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || !at.is_absolute()) return std::nullopt;
    return at;
}

// Starts the program in a namespace of its own; none with the step that
// failed when the namespace could not be made (the caller falls back).
struct Started {
    pid_t pid = -1;
    int step = 0;
    int error = 0;
};

Started start_covered(const Reach& reach, const Program& program, bool user_ns) {
    Plan plan;
    plan.user_ns = user_ns;
    std::vector<std::string> covers;
    for (const Path& p : cover_paths(*reach.all_but)) covers.push_back(p.string());
    std::vector<const char*> cover_names;
    for (const std::string& c : covers) cover_names.push_back(c.c_str());
    // The folders handed over that lie in a covered one.
    std::vector<int> handed;
    for (const auto* list : {&reach.read, &reach.write, &reach.read_files, &reach.run, &reach.use})
        handed.insert(handed.end(), list->begin(), list->end());
    if (program.cwd >= 0) handed.push_back(program.cwd);
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> makes;
    std::vector<struct stat> ids;
    for (int fd : handed) {
        const auto at = path_of(fd);
        struct stat st {};
        if (!at || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        for (const std::string& cover : covers) {
            const auto inside = beneath(*at, cover);
            if (!inside) continue;
            // A handed folder that is itself covered stays so.
            if (inside->empty() || *inside == ".") break;
            if (std::find(names.begin(), names.end(), at->string()) != names.end()) break;
            std::vector<std::string> make;
            Path step = cover;
            for (const auto& part : *inside) make.push_back((step /= part).string());
            names.push_back(at->string());
            makes.push_back(std::move(make));
            ids.push_back(st);
            break;
        }
    }
    std::vector<std::vector<const char*>> make_names(makes.size());
    std::vector<Shown> shown(makes.size());
    for (std::size_t i = 0; i < makes.size(); ++i) {
        for (const std::string& m : makes[i]) make_names[i].push_back(m.c_str());
        shown[i].at = names[i].c_str();
        shown[i].dev = ids[i].st_dev;
        shown[i].ino = ids[i].st_ino;
        shown[i].make = make_names[i].data();
        shown[i].makes = make_names[i].size();
    }
    // Where it starts (by the name "." once there) and the folders it is
    // told of, as their descriptors have them here.
    std::string cwd_path;
    std::vector<NamedFolder> told;
    if (program.cwd >= 0) {
        const auto at = path_of(program.cwd);
        if (!at) return {-1, Plan::Start, EBADF};
        cwd_path = at->string();
        told.push_back({".", program.cwd});
    }
    told.insert(told.end(), program.named.begin(), program.named.end());
    std::vector<Named> named;
    for (const NamedFolder& n : told) {
        struct stat st {};
        if (::fstat(n.fd, &st) != 0) return {-1, Plan::Start, errno};
        if (!S_ISDIR(st.st_mode)) return {-1, Plan::Start, ENOTDIR};
        named.push_back(Named{n.at.c_str(), st.st_dev, st.st_ino});
    }
    const os::Fd scope = scope_ruleset();
    plan.ruleset = scope.get();
    plan.new_proc = plan.ruleset < 0;
    const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
    const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
    plan.uid_map = uid_map.c_str();
    plan.gid_map = gid_map.c_str();
    plan.covers = cover_names.data();
    plan.cover_count = cover_names.size();
    plan.shown = shown.data();
    plan.shown_count = shown.size();
    plan.cwd_path = cwd_path.empty() ? nullptr : cwd_path.c_str();
    plan.named = named.data();
    plan.named_count = named.size();
    plan.fds = program.fds.data();
    plan.fd_count = program.fds.size();
    plan.own_session = program.own_session;
    plan.file = program.file.c_str();
    std::vector<char*> argv, envp;
    for (const std::string& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : program.envp) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    plan.argv = argv.data();
    plan.envp = envp.data();

    constexpr std::size_t kStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return {-1, Plan::Start, errno};
    int flags = CLONE_VM | CLONE_VFORK | SIGCHLD | CLONE_NEWNS;
    if (user_ns) flags |= CLONE_NEWUSER;
    if (plan.new_proc) flags |= CLONE_NEWPID;
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
    const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack, flags, &plan);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    ::munmap(stack, kStack);
    if (pid < 0) return {-1, Plan::Maps, clone_error};
    Started started{-1, plan.step, plan.error};
    if (started.step == Plan::None) {
        started.pid = pid;
        return started;
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return started;
}

// posix_spawn of the program on the calling thread. The folders it is told
// of are this process's view, checked here just before.
int spawn_plain(const Program& program, pid_t* pid) {
    for (const NamedFolder& n : program.named) {
        struct stat held {}, named {};
        if (::fstat(n.fd, &held) != 0 || ::stat(n.at.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
            held.st_ino != named.st_ino)
            return ESTALE;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (program.cwd >= 0) posix_spawn_file_actions_addfchdir_np(&actions, program.cwd);
    for (const auto& [from, to] : program.fds) posix_spawn_file_actions_adddup2(&actions, from, to);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (program.own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv, envp;
    for (const std::string& a : program.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : program.envp) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(pid, program.file.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace

void set_unconfined_notice(std::function<void(const std::string& text)> sink) {
    std::lock_guard held(g_unconfined_lock);
    g_unconfined_sink = std::move(sink);
}

std::expected<Spawned, SpawnError> spawn_confined(const Reach* reach, const Program& program) {
    const auto refused = [](int code, bool started) {
        return std::unexpected(SpawnError{code, os::error_text(code), started});
    };
    // A cover hides a folder made later too, but the folder is made here
    // first: one a program made before it would be the program's.
    if (reach && reach->all_but)
        for (const Path& folder : *reach->all_but) make_folder(folder, true);
    if (reach && reach->all_but && !g_no_namespaces.load()) {
        // A process that may mount needs no user namespace (root, in a
        // container or CI); any other tries one.
        Started started;
        for (const bool user_ns : {false, true}) {
            if (!user_ns && ::geteuid() != 0) continue;
            started = start_covered(*reach, program, user_ns);
            if (started.step == Plan::None || started.step == Plan::Start) break;
        }
        if (started.step == Plan::None) return Spawned{started.pid, Confinement::Covered};
        if (started.step == Plan::Start) return refused(started.error, true);
        // Refused for good (no user namespaces, a filter, a kernel without
        // them), not short of something for now.
        const int e = started.error;
        g_refused = e;
        log_refused(e);
        if (e == EPERM || e == EACCES || e == EINVAL || e == ENOSYS) g_no_namespaces = true;
    }
    if (reach && reach->all_but)
        for (const Path& folder : reach->made_where_ruled) make_folder(folder, false);
    pid_t pid = -1;
    int spawned = 0;
    if (!reach) {
        if (int rc = spawn_plain(program, &pid); rc != 0) return refused(rc, true);
        return Spawned{pid, Confinement::Unavailable};
    }
    auto confinement = confined(*reach, [&] { spawned = spawn_plain(program, &pid); });
    if (!confinement) return refused(confinement.error().code, false);
    if (spawned != 0) return refused(spawned, true);
    if (*confinement == Confinement::Unavailable && reach->all_but)
        std::call_once(g_told_unconfined, [] {
            const std::string text =
                "git's hooks and helpers run unconfined: this system has neither mount namespaces nor "
                "Landlock for them, so they may reach the application's own folders";
            log()->warn("{}", text);
            tell_window(text);
        });
    if (*confinement == Confinement::Applied && reach->all_but)
        std::call_once(g_told_ruled, [&] {
            std::string text =
                "git's hooks and helpers are confined by Landlock's rules, not a mount namespace of their own: " +
                refusal(g_refused.load()) + "; " + std::string(kRuledLimits);
            std::string made;
            for (const Path& folder : reach->made_where_ruled)
                if (is_folder(folder)) made += " " + folder.string();
            if (!made.empty()) text += "; made beforehand for them:" + made;
            tell_window(text);
        });
    return Spawned{pid, *confinement};
}

}  // namespace quorvy::fs_guard
