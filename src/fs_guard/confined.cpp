// Work confined beneath folders the caller opened: a thread of its own that
// restricts itself with Landlock before it runs anything.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <linux/landlock.h>
#include <pwd.h>
#include <resolv.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"

namespace quorvy::fs_guard {

namespace {

// Rights of later kernels than the header this is built with may know.
constexpr std::uint64_t kTruncate = 1ULL << 14;
constexpr std::uint64_t kIoctlDev = 1ULL << 15;

constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kRead = kReadFile | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kWrite = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                 LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
                                 LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SYM |
                                 LANDLOCK_ACCESS_FS_REFER | kTruncate;
constexpr std::uint64_t kUse = kRead | LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate | kIoctlDev;
// What plain programs do with the user's files: everything but making devices.
constexpr std::uint64_t kPlain = kWrite | LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                                 LANDLOCK_ACCESS_FS_MAKE_FIFO | kIoctlDev;

// Every file-system right the kernel's Landlock ABI knows: each one handled
// is denied outside the rules.
std::uint64_t handled_by(int abi) {
    std::uint64_t all = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    all |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) all |= kTruncate;
    if (abi >= 5) all |= kIoctlDev;
    return all;
}

int landlock_abi() {
    return static_cast<int>(::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION));
}

OsError failure(int code) { return OsError{code, os::error_text(code)}; }

// The rights that only a folder takes; a rule for a file leaves them out.
constexpr std::uint64_t kFolderOnly = LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                      LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                      LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                      LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM |
                                      LANDLOCK_ACCESS_FS_REFER;

std::expected<void, OsError> add_rule(int ruleset, int fd, std::uint64_t access, std::uint64_t handled) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(failure(errno));
    if (!S_ISDIR(st.st_mode)) access &= ~kFolderOnly;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access & handled;
    rule.parent_fd = fd;
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
        return std::unexpected(failure(errno));
    return {};
}

// Where a seccomp filter or a sandbox keeps Landlock from the process.
bool refused_here(int err) { return err == ENOSYS || err == EOPNOTSUPP || err == EPERM; }

// The folders on the way down to each kept-out folder ("/" included) and the
// kept-out folders themselves, as canonical paths. A folder that is not there
// leaves its deepest existing folder on the way, so nothing is made in it;
// toward names each kept-out folder as it will be once made.
struct KeptOut {
    std::set<std::string> on_way;
    std::set<std::string> kept;
    std::vector<Path> toward;
};

KeptOut kept_out(const std::vector<Path>& folders) {
    KeptOut out;
    for (const Path& folder : folders) {
        if (!folder.is_absolute()) continue;
        Path existing = folder;
        Path rest;
        bool whole = true;
        for (;;) {
            if (auto real = os::canonical(existing)) {
                existing = *real;
                break;
            }
            whole = false;
            if (existing == existing.root_path()) break;
            rest = rest.empty() ? existing.filename() : existing.filename() / rest;
            existing = existing.parent_path();
        }
        out.toward.push_back((rest.empty() ? existing : existing / rest).lexically_normal());
        if (whole && existing != existing.root_path()) out.kept.insert(existing.string());
        else out.on_way.insert(existing.string());
        for (Path up = existing; up != up.root_path();) {
            up = up.parent_path();
            out.on_way.insert(up.string());
        }
    }
    return out;
}

// A rule for an entry of a folder on the way, opened there without following
// a link (a link gets none: its target has its own); false for an entry that
// is gone or a link.
std::expected<bool, OsError> add_entry_rule(int ruleset, int folder_fd, const char* name, std::uint64_t handled) {
    os::Fd child(::openat(folder_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (child.get() < 0 || ::fstat(child.get(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    if (auto added = add_rule(ruleset, child.get(), kPlain, handled); !added) return std::unexpected(added.error());
    return true;
}

// Rules for everything but the kept-out folders: each entry of a folder on
// the way that neither is on the way nor kept out. seen is shown each folder
// on the way before it is listed (to watch it); the number of rules added.
std::expected<std::size_t, OsError> add_all_but(int ruleset, const KeptOut& out, std::uint64_t handled,
                                                const std::function<void(const std::string&, int)>& seen) {
    if (out.on_way.empty()) {
        os::Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) return std::unexpected(failure(errno));
        if (auto added = add_rule(ruleset, root.get(), kPlain, handled); !added) return std::unexpected(added.error());
        return 1;
    }
    std::size_t rules = 0;
    for (const std::string& way : out.on_way) {
        const int fd = ::open(way.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (seen) seen(way, fd);
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            continue;
        }
        const Path base(way);
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string full = (base / name).string();
            if (out.on_way.contains(full) || out.kept.contains(full)) continue;
            auto added = add_entry_rule(ruleset, ::dirfd(dir), entry->d_name, handled);
            if (!added) {
                ::closedir(dir);
                return std::unexpected(added.error());
            }
            rules += *added ? 1 : 0;
        }
        ::closedir(dir);
    }
    return rules;
}

// A thread confined once by a kept rule set, which runs the later works of
// the same folders: the kernel's copy of the rules into a new domain costs
// what they hold. One work at a time; a busy one is passed by.
class KeptThread {
public:
    explicit KeptThread(int ruleset) : thread_([this, ruleset] { loop(ruleset); }) {}
    KeptThread(const KeptThread&) = delete;
    KeptThread& operator=(const KeptThread&) = delete;
    ~KeptThread() {
        {
            std::lock_guard held(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // The confinement work ran under, or none when the thread is busy.
    std::optional<std::expected<Confinement, OsError>> run(const std::function<void()>& work, std::exception_ptr& thrown) {
        std::unique_lock held(m_);
        if (job_) return std::nullopt;
        job_ = &work;
        done_ = false;
        cv_.notify_all();
        cv_.wait(held, [&] { return done_; });
        job_ = nullptr;
        thrown = std::exchange(thrown_, nullptr);
        return state_;
    }

private:
    void loop(int ruleset);
    std::mutex m_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    bool done_ = false;
    bool stop_ = false;
    std::exception_ptr thrown_;
    std::expected<Confinement, OsError> state_ = Confinement::Unavailable;
    std::thread thread_;
};

// What the kernel tells of changes in the folders on the way (inotify): one
// instance for the process, one watch per folder, shared by the kept sets.
struct Change {
    int wd;
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string name;
};
constexpr std::uint32_t kWatched =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kLost = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

class Watches {
public:
    // Whether changes can be watched here (no instance left, say).
    bool available() {
        if (fd_.get() < 0) fd_ = os::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        return fd_.get() >= 0;
    }
    // The watch of an opened folder, or -1.
    int watch(int folder_fd) {
        if (!available()) return -1;
        const std::string at = "/proc/self/fd/" + std::to_string(folder_fd);
        return ::inotify_add_watch(fd_.get(), at.c_str(), kWatched);
    }
    // Hands on every change the kernel has queued: all that happened before
    // the call.
    void drain(const std::function<void(const Change&)>& deliver) {
        if (fd_.get() < 0) return;
        alignas(inotify_event) char buf[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                deliver(Change{e->wd, e->mask, e->cookie, e->len ? std::string(e->name) : std::string()});
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

private:
    os::Fd fd_;
};

// The rule set of a run with all_but, kept for later runs of the same
// folders: the rules of every entry of the folders on the way, which then
// follow the changes the kernel tells of, a rule for each entry made or moved
// in, so a run costs what the home holds once, not after each change. Made
// again in full where the kernel lost count, a folder on the way went, an
// entry made leads to a kept-out folder or one moved out of the folders on
// the way (its rule would go with it), and once the entries gone (whose rules
// hold them) outnumber the rest. Where nothing can be watched, kept only
// while every folder on the way is as it was (no later change of its time,
// and none in the last two seconds, when a change within the clock's tick
// would not show). The handed folders beneath an entry with a rule need none
// of their own; those on the way or in a kept-out folder get theirs.
struct KeptSet {
    std::string key;
    std::uint64_t handled = 0;
    KeptOut out;
    os::Fd ruleset;
    struct Folder {
        std::string name;
        os::Fd fd;
    };
    std::map<int, Folder> folders;  // by watch
    std::vector<Change> pending;
    bool stale = false;
    std::size_t live = 0;
    std::size_t gone = 0;
    std::shared_ptr<KeptThread> thread;
};
// Changes held for a set that is not run meanwhile; past them it is made again.
constexpr std::size_t kMaxPending = 16384;

std::mutex& kept_lock() {
    static std::mutex m;
    return m;
}
Watches& watches() {
    static Watches w;
    return w;
}
std::vector<std::unique_ptr<KeptSet>>& kept_rulesets() {
    static std::vector<std::unique_ptr<KeptSet>> kept;
    return kept;
}
// A few chats' works, read and write, at a few MB of the kernel's each in a
// home of tens of thousands of entries.
constexpr std::size_t kKeptRulesets = 8;

// Takes the changes since the set's last run; true when rules were added.
bool refresh(KeptSet& set) {
    std::set<std::uint32_t> moved_out;
    bool added = false;
    for (const Change& c : set.pending) {
        if (set.stale) break;
        if (c.mask & kLost) {
            set.stale = true;
            break;
        }
        const auto folder = set.folders.find(c.wd);
        if (folder == set.folders.end() || c.name.empty()) continue;
        if (c.mask & (IN_DELETE | IN_MOVED_FROM)) {
            ++set.gone;
            if (c.mask & IN_MOVED_FROM) moved_out.insert(c.cookie);
            continue;
        }
        if (!(c.mask & (IN_CREATE | IN_MOVED_TO))) continue;
        if (c.mask & IN_MOVED_TO) moved_out.erase(c.cookie);
        const Path full = Path(folder->second.name) / c.name;
        if (set.out.on_way.contains(full.string()) || set.out.kept.contains(full.string()) ||
            std::any_of(set.out.toward.begin(), set.out.toward.end(),
                        [&](const Path& kept) { return path_within(kept, full); })) {
            set.stale = true;
            break;
        }
        auto rule = add_entry_rule(set.ruleset.get(), folder->second.fd.get(), c.name.c_str(), set.handled);
        if (!rule) set.stale = true;
        else if (*rule) ++set.live, added = true;
    }
    set.pending.clear();
    if (!moved_out.empty() || set.gone > set.live / 2 + 256) set.stale = true;
    return added;
}

std::optional<std::string> fd_path(int fd) {
    std::error_code ec;
    Path at = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || !at.is_absolute()) return std::nullopt;
    return at.string();
}

std::string id_of(const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }

std::string state_of(const struct stat& st) {
    return id_of(st) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

int dup_of(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The rule set of a run with all_but of its own, or the kept thread that runs
// such works and a copy of its rule set, for a thread of the work's own when
// that one is busy.
struct AllBut {
    os::Fd ruleset;
    std::shared_ptr<KeptThread> thread;
    os::Fd spare;
    int error = 0;  // why a descriptor is -1
};

std::expected<AllBut, OsError> all_but_ruleset(const Reach& reach, std::uint64_t handled) {
    KeptOut out = kept_out(*reach.all_but);
    const bool watched = [] {
        std::lock_guard held(kept_lock());
        return watches().available();
    }();
    std::string key;
    bool keep = true;
    const std::time_t now = std::time(nullptr);
    for (const auto* names : {&out.kept, &out.on_way})
        for (const std::string& name : *names) {
            struct stat st {};
            if (::lstat(name.c_str(), &st) != 0) {
                keep = false;
                continue;
            }
            if (!watched && (st.st_mtim.tv_sec >= now - 2 || st.st_ctim.tv_sec >= now - 2)) keep = false;
            key += name + '\0' + (watched ? id_of(st) : state_of(st)) + '\n';
        }
    // The handed folders that need rules of their own.
    struct Own {
        int fd;
        std::uint64_t access;
    };
    std::vector<Own> own;
    const auto needs = [&](int fd, std::uint64_t access, char kind) {
        struct stat st {};
        const auto at = fd_path(fd);
        if (::fstat(fd, &st) != 0) return;
        if (at && !out.on_way.contains(*at) &&
            std::none_of(out.kept.begin(), out.kept.end(), [&](const std::string& k) { return path_within(*at, k); }))
            return;
        own.push_back({fd, access});
        key += std::string(1, kind) + id_of(st) + '\0' + at.value_or("") + '\n';
        // A kept rule holds its folder, so no other one takes its number;
        // unwatched, its folder unchanged too.
        if (watched) return;
        struct stat up {};
        if (!at || ::lstat(Path(*at).parent_path().c_str(), &up) != 0 || up.st_mtim.tv_sec >= now - 2 ||
            up.st_ctim.tv_sec >= now - 2)
            keep = false;
        else
            key += state_of(up) + '\n';
    };
    for (int fd : reach.read) needs(fd, kRead, 'r');
    for (int fd : reach.write) needs(fd, kPlain, 'w');
    for (int fd : reach.read_files) needs(fd, kReadFile, 'f');
    for (int fd : reach.run) needs(fd, kRead | LANDLOCK_ACCESS_FS_EXECUTE, 'x');
    for (int fd : reach.use) needs(fd, kUse, 'u');
    key += std::to_string(handled);

    std::size_t rules = 0;
    int refused = 0;
    const auto made = [&](const std::function<void(const std::string&, int)>& seen) -> std::expected<os::Fd, OsError> {
        landlock_ruleset_attr attr{};
        attr.handled_access_fs = handled;
        os::Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
        if (ruleset.get() < 0) {
            refused = errno;  // the caller tells refusals from failures
            return ruleset;
        }
        for (const Own& o : own)
            if (auto added = add_rule(ruleset.get(), o.fd, o.access, handled); !added)
                return std::unexpected(added.error());
        auto added = add_all_but(ruleset.get(), out, handled, seen);
        if (!added) return std::unexpected(added.error());
        rules = *added;
        return ruleset;
    };
    if (!keep) {
        auto ruleset = made({});
        if (!ruleset) return std::unexpected(ruleset.error());
        return AllBut{std::move(*ruleset), nullptr, os::Fd(), refused};
    }
    const auto kept_one = [](const KeptSet& set) {
        os::Fd spare(dup_of(set.ruleset.get()));
        const int error = spare.get() < 0 ? errno : 0;
        return AllBut{os::Fd(), set.thread, std::move(spare), error};
    };

    std::unique_ptr<KeptSet> dropped;
    std::lock_guard held(kept_lock());
    auto& kept = kept_rulesets();
    watches().drain([&](const Change& c) {
        for (auto& set : kept) {
            if (set->stale || (c.wd != -1 && !set->folders.contains(c.wd))) continue;
            if (c.wd == -1 || set->pending.size() >= kMaxPending) set->stale = true, set->pending.clear();
            else set->pending.push_back(c);
        }
    });
    const auto found = std::find_if(kept.begin(), kept.end(), [&](const auto& set) { return set->key == key; });
    if (found != kept.end()) {
        KeptSet& set = **found;
        const bool added = refresh(set);
        if (!set.stale) {
            if (added) set.thread = std::make_shared<KeptThread>(dup_of(set.ruleset.get()));
            // The last one used goes last, the least recently used first.
            std::rotate(found, found + 1, kept.end());
            return kept_one(*kept.back());
        }
        dropped = std::move(*found);
        kept.erase(found);
    }
    auto set = std::make_unique<KeptSet>();
    bool unwatched = false;
    auto ruleset = made([&](const std::string& way, int fd) {
        if (!watched) return;
        const int wd = watches().watch(fd);
        os::Fd at(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (wd < 0 || at.get() < 0) unwatched = true;
        else set->folders[wd] = KeptSet::Folder{way, std::move(at)};
    });
    if (!ruleset) return std::unexpected(ruleset.error());
    if (ruleset->get() < 0 || unwatched) return AllBut{std::move(*ruleset), nullptr, os::Fd(), refused};
    set->key = key;
    set->handled = handled;
    set->out = std::move(out);
    set->ruleset = std::move(*ruleset);
    set->live = rules;
    set->thread = std::make_shared<KeptThread>(dup_of(set->ruleset.get()));
    AllBut all_but = kept_one(*set);
    if (kept.size() >= kKeptRulesets) {
        dropped = std::move(kept.front());
        kept.erase(kept.begin());
    }
    kept.push_back(std::move(set));
    return all_but;
}

void KeptThread::loop(int ruleset) {
    std::expected<Confinement, OsError> state = Confinement::Unavailable;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
        if (!refused_here(errno)) state = std::unexpected(failure(errno));
    } else {
        state = Confinement::Applied;
    }
    ::close(ruleset);
    std::unique_lock held(m_);
    state_ = state;
    for (;;) {
        cv_.wait(held, [&] { return stop_ || (job_ && !done_); });
        if (stop_) return;
        const std::function<void()>* job = job_;
        held.unlock();
        std::exception_ptr thrown;
        if (state)
            try {
                (*job)();
            } catch (...) {
                thrown = std::current_exception();
            }
        held.lock();
        thrown_ = thrown;
        done_ = true;
        cv_.notify_all();
    }
}

// Loads, on the calling thread, what the C library reads once for the whole
// process and then keeps: read first on a confined thread, a refusal there
// would hold for every thread (a time zone refused is UTC for good). tzset
// again each time, as it reads TZ anew when it changed.
void load_process_wide() {
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    static std::once_flag once;
    std::call_once(once, [] {
        (void)::res_init();
        passwd entry{}, *found = nullptr;
        std::vector<char> buf(16384);
        (void)::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found);
        if (iconv_t cd = ::iconv_open("UTF-16LE", "UTF-8"); cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
    });
}

std::mutex& app_folders_lock() {
    static std::mutex m;
    return m;
}
std::vector<Path>& app_folder_list() {
    static std::vector<Path> folders;
    return folders;
}

}  // namespace

void set_app_folders(std::vector<Path> folders) {
    std::lock_guard held(app_folders_lock());
    app_folder_list() = std::move(folders);
}

std::vector<Path> app_folders() {
    std::lock_guard held(app_folders_lock());
    return app_folder_list();
}

// The first ABI that lets a file move between folders beneath a rule (REFER):
// under the first one every such rename, a loose object's included, fails.
constexpr int kMinAbi = 2;

bool confinement_available() { return landlock_abi() >= kMinAbi; }

std::expected<Confinement, OsError> confined(const Reach& reach, const std::function<void()>& work) {
    load_process_wide();
    const int abi = landlock_abi();
    const int unsupported = errno;
    os::Fd ruleset;
    if (abi >= kMinAbi && reach.all_but) {
        auto made = all_but_ruleset(reach, handled_by(abi));
        if (!made) return std::unexpected(made.error());
        if (made->thread) {
            std::exception_ptr thrown;
            if (auto ran = made->thread->run(work, thrown)) {
                if (thrown) std::rethrow_exception(thrown);
                return *ran;
            }
            // Busy with another work: a thread of this one's own, on the same rules.
            made->ruleset = std::move(made->spare);
        }
        ruleset = std::move(made->ruleset);
        if (ruleset.get() < 0 && !refused_here(made->error)) return std::unexpected(failure(made->error));
    } else if (abi >= kMinAbi) {
        const std::uint64_t handled = handled_by(abi);
        landlock_ruleset_attr attr{};
        attr.handled_access_fs = handled;
        ruleset = os::Fd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
        if (ruleset.get() < 0 && !refused_here(errno)) return std::unexpected(failure(errno));
    } else if (abi < 0 && !refused_here(unsupported)) {
        return std::unexpected(failure(unsupported));
    }
    if (ruleset.get() >= 0 && !reach.all_but) {
        const std::uint64_t handled = handled_by(abi);
        const auto add_all = [&](const std::vector<int>& fds, std::uint64_t access) -> std::expected<void, OsError> {
            for (int fd : fds)
                if (auto added = add_rule(ruleset.get(), fd, access, handled); !added) return added;
            return {};
        };
        for (auto added : {add_all(reach.read, kRead), add_all(reach.write, reach.all_but ? kPlain : kWrite),
                           add_all(reach.read_files, kReadFile), add_all(reach.run, kRead | LANDLOCK_ACCESS_FS_EXECUTE),
                           add_all(reach.use, kUse)})
            if (!added) return std::unexpected(added.error());
    }

    std::expected<Confinement, OsError> outcome = Confinement::Unavailable;
    std::exception_ptr thrown;
    std::thread([&] {
        if (ruleset.get() >= 0) {
            // Both hold for this thread alone, and for good.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
                if (!refused_here(errno)) {
                    outcome = std::unexpected(failure(errno));
                    return;
                }
            } else {
                outcome = Confinement::Applied;
            }
            ruleset.reset();
        }
        try {
            work();
        } catch (...) {
            thrown = std::current_exception();
        }
    }).join();
    if (thrown) std::rethrow_exception(thrown);
    return outcome;
}

}  // namespace quorvy::fs_guard
