/*
 * Takes whole-file advisory locks on a caller's descriptor, waiting up to a time limit, and
 * explains who is in the way when the wait fails. FileLock::take polls until it gets the lock,
 * sees the thread's cancel flag or runs out of time; on timeout it builds an error from holder_of,
 * which may search /proc for the process. The FileLock it returns unlocks on destruction but does
 * not close the descriptor, which must stay open until then.
 */
#include "fs_guard/file_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fs_guard/os.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

namespace {
// Per thread, so a cancel flag set on one thread does not end lock waits on another; null means
// waits end only by result or time.
thread_local const std::atomic<bool>* lock_cancel = nullptr;
}  // namespace

// Keeps the previous flag so that scopes nest: the destructor puts it back. The flag must outlive
// this object, and scopes must end in reverse order on the thread that opened them.
CancelLockWaits::CancelLockWaits(const std::atomic<bool>& cancel) : saved_(std::exchange(lock_cancel, &cancel)) {}
CancelLockWaits::~CancelLockWaits() { lock_cancel = saved_; }

namespace lock {
namespace {

// The file fd names, as the kernel names it now.
std::string shown_of(int fd) {
    char where[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), where, sizeof where);
    // readlink adds no terminator and cuts silently, so a completely filled buffer is treated as a
    // possibly truncated path.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof where) return "the file";
    return path_text(Path(std::string(where, static_cast<std::size_t>(n))));
}

OsError held_error(int fd, short type) {
    // The holder may let go between the failed attempt and this query; who is then empty and the
    // message leaves out the parentheses.
    const std::string who = holder_of(fd, type);
    return OsError{kHeld, "another program holds a lock on " + shown_of(fd) + (who.empty() ? "" : " (" + who + ")") +
                              ", so the file is not written; try again once that program lets it go"};
}

// The first process with the file open whose open-file-description lock
// on it its fdinfo lists, or 0: looked for within a bound, in the
// processes this one may see.
pid_t ofd_holder_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    char id[64];
    // Matches the device and inode field of a fdinfo lock line: hex major and minor, decimal
    // inode. Device 8:1 with inode 1234 gives " 08:01:1234 "; the surrounding spaces keep it from
    // matching inode 12345.
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    constexpr int kMostFiles = 100000;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int looked = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> procs(::opendir("/proc"), ::closedir);
    if (!procs) return 0;
    while (const dirent* p = ::readdir(procs.get())) {
        pid_t pid = 0;
        const std::string_view name(p->d_name);
        // Names without leading digits, such as "self", fail to parse and are skipped.
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
        std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(("/proc/" + std::string(name) + "/fdinfo").c_str()), ::closedir);
        if (!fds) continue;
        while (const dirent* f = ::readdir(fds.get())) {
            if (f->d_name[0] == '.') continue;
            // The count runs across all processes, not per process; hitting either bound gives 0,
            // the same as finding nobody.
            if (++looked > kMostFiles || std::chrono::steady_clock::now() >= until) return 0;
            std::ifstream info("/proc/" + std::string(name) + "/fdinfo/" + f->d_name);
            for (std::string line; std::getline(info, line);)
                if (line.starts_with("lock:") && line.find("OFDLCK") != std::string::npos && line.find(id) != std::string::npos)
                    return pid;
        }
    }
    return 0;
}

}  // namespace

std::string holder_of(int fd, short type) {
    // Zeroed start and length mean the whole file, and the open-file-description commands require
    // l_pid to be 0.
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &l) != 0 || l.l_type == F_UNLCK) return {};
    // An open-file-description lock belongs to no one process (the kernel
    // says -1): the process that has it open, where its fdinfo tells it.
    const pid_t pid = l.l_pid > 0 ? l.l_pid : ofd_holder_of(fd);
    if (pid <= 0) return "a lock that names no process";
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    if (comm) std::getline(comm, name);
    return "process " + std::to_string(pid) + (name.empty() ? "" : ", " + name);
}

std::expected<FileLock, OsError> FileLock::take(int fd, short type, std::chrono::milliseconds within) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPoll = std::chrono::milliseconds(10);
    const auto until = Clock::now() + within;
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    // Tried without blocking, again and again: a blocking wait could neither
    // end at its time nor at a cancel.
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return FileLock(fd);
        if (errno == EINTR) continue;
        // Where locking is unavailable the caller still gets a FileLock, but one holding -1, so
        // success does not prove that a lock is held.
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return FileLock(-1);
        if (errno != EAGAIN && errno != EACCES) return std::unexpected(OsError{errno, os::error_text(errno)});
        if (lock_cancel && lock_cancel->load()) return std::unexpected(OsError{ECANCELED, "canceled"});
        // Checked after an attempt, so a wait of 0 ms still tries once.
        if (Clock::now() >= until) return std::unexpected(held_error(fd, type));
        std::this_thread::sleep_for(kPoll);
    }
}

FileLock::~FileLock() {
    // A negative descriptor marks an object that took no lock, so there is nothing to release.
    if (fd_ < 0) return;
    struct flock l {};
    l.l_type = F_UNLCK;
    l.l_whence = SEEK_SET;
    (void)::fcntl(fd_, F_OFD_SETLK, &l);
}

}  // namespace lock
}  // namespace quorvy::fs_guard
