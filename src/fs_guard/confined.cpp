// Work confined beneath folders the caller opened: a thread of its own that
// restricts itself with Landlock before it runs anything.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <thread>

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

}  // namespace

// The first ABI that lets a file move between folders beneath a rule (REFER):
// under the first one every such rename, a loose object's included, fails.
constexpr int kMinAbi = 2;

bool confinement_available() { return landlock_abi() >= kMinAbi; }

std::expected<Confinement, OsError> confined(const Reach& reach, const std::function<void()>& work) {
    const int abi = landlock_abi();
    const int unsupported = errno;
    os::Fd ruleset;
    if (abi >= kMinAbi) {
        const std::uint64_t handled = handled_by(abi);
        landlock_ruleset_attr attr{};
        attr.handled_access_fs = handled;
        ruleset = os::Fd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
        if (ruleset.get() < 0) return std::unexpected(failure(errno));
        for (int fd : reach.read)
            if (auto added = add_rule(ruleset.get(), fd, kRead, handled); !added) return std::unexpected(added.error());
        for (int fd : reach.write)
            if (auto added = add_rule(ruleset.get(), fd, kWrite, handled); !added) return std::unexpected(added.error());
        for (int fd : reach.read_files)
            if (auto added = add_rule(ruleset.get(), fd, kReadFile, handled); !added)
                return std::unexpected(added.error());
        for (int fd : reach.run)
            if (auto added = add_rule(ruleset.get(), fd, kRead | LANDLOCK_ACCESS_FS_EXECUTE, handled); !added)
                return std::unexpected(added.error());
        for (int fd : reach.use)
            if (auto added = add_rule(ruleset.get(), fd, kUse, handled); !added) return std::unexpected(added.error());
    } else if (abi < 0 && unsupported != ENOSYS && unsupported != EOPNOTSUPP) {
        return std::unexpected(failure(unsupported));
    }

    std::expected<Confinement, OsError> outcome = Confinement::Unavailable;
    std::exception_ptr thrown;
    std::thread([&] {
        if (ruleset.get() >= 0) {
            // Both hold for this thread alone, and for good.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
                outcome = std::unexpected(failure(errno));
                return;
            }
            ruleset.reset();
            outcome = Confinement::Applied;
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
