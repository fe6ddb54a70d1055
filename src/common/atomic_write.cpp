/*
 * Replaces files by writing a temporary file, flushing it and renaming it over the target, and
 * clears away temporary files that interrupted writes left behind. The public writers share
 * write_steps and differ in how much of the error they pass on and whether the descriptor stays
 * open. The sweep depends on two things the writer does: it puts its pid in the generated name,
 * and it holds the file until the rename.
 */
#include "common/atomic_write.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <optional>
#include <random>
#include <unistd.h>

#include "common/held_file.hpp"
#include "common/step_hook.hpp"

namespace quorvy::common {

namespace {
// Reads errno before building any string, since allocation may change it. Call it straight after
// the failing call, before any close or unlink.
AtomicWriteError failure(AtomicWriteError::Step step, const std::string& what, const std::filesystem::path& p) {
    const std::string system = std::strerror(errno);
    return {step, system, what + " " + p.string() + ": " + system};
}

// One lock for the whole process, whatever the target: two writers with different fixed names also
// wait for each other.
std::mutex fixed_name_turn;

// Best effort: a failure here is not reported, as the rename has already taken place. An empty
// folder, from a target that is a bare file name, means the current directory.
void flush_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}
}  // namespace

namespace {
// The steps, the temporary file held (common::hold) from its creation; its
// descriptor is closed after the rename, or handed back when keep is given.
std::expected<void, AtomicWriteError> write_steps(const std::filesystem::path& target, std::string_view bytes,
                                                  unsigned mode, const std::filesystem::path& temp, int* keep) {
    using Step = AtomicWriteError::Step;
    std::error_code ec;
    // The error is ignored here because a folder that could not be made shows up below, when the
    // temporary file cannot be created.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
    // Writers of a fixed temporary name take turns, or one would remove the other's file.
    std::unique_lock<std::mutex> turn;
    if (!temp.empty()) turn = std::unique_lock<std::mutex>(fixed_name_turn);
    std::filesystem::path tmp;
    int fd = -1;
    // A sweep may take a file between its creation and its lock: made again then.
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        tmp = temp;
        if (tmp.empty()) {
            std::random_device rd;
            tmp = target;
            // A new random number on each attempt. This is the first form leftover_of recognises,
            // so a change here must be made there too.
            tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
        } else {
            // A fixed name's leftover goes unless a live writer of another process holds it.
            const std::filesystem::path folder = tmp.has_parent_path() ? tmp.parent_path() : ".";
            const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                (void)remove_unheld_file(dir, tmp.filename().c_str());
                ::close(dir);
            }
        }
        // O_EXCL makes an existing name fail, even one that is a link, so bytes never go into a
        // file somebody else made.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return std::unexpected(failure(Step::Create, "cannot create", tmp));
        if (!hold(fd)) {
            ::close(fd);
            // Marks the attempt as lost so that the loop runs again, up to 8 times.
            fd = -1;
        }
    }
    if (fd < 0) {
        // After eight lost attempts errno may hold anything, so a fixed value gives the message a
        // definite text.
        errno = EEXIST;
        return std::unexpected(failure(Step::Create, "cannot create", tmp));
    }
    // The error is built before this runs, so the cleanup cannot disturb its errno. The name goes
    // before the descriptor closes, so the file is still held while it can be found.
    const auto fail = [&](AtomicWriteError err) {
        ::unlink(tmp.c_str());
        ::close(fd);
        return std::unexpected(std::move(err));
    };
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        // write may take only part: of 10 bytes, a return of 4 leaves 6 for the next round. An
        // interrupted call is simply repeated.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(failure(Step::Write, "cannot write", tmp));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Must come before the rename; otherwise a crash could leave the target's name on a file whose
    // contents never reached the disk.
    if (::fsync(fd) != 0) return fail(failure(Step::Write, "cannot flush", tmp));
    step(kStepAtomicFlushed);
    // Still open, so still held, until it has its name: no sweep takes it.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(failure(Step::Rename, "cannot replace", target));
    flush_folder(target.parent_path());
    // Flushed already: a late error of the close loses nothing.
    if (keep) *keep = fd;
    else ::close(fd);
    return {};
}
}  // namespace

std::expected<void, AtomicWriteError> write_atomic_steps(const std::filesystem::path& target, std::string_view bytes,
                                                         unsigned mode, const std::filesystem::path& temp) {
    return write_steps(target, bytes, mode, temp, nullptr);
}

std::expected<int, AtomicWriteError> write_atomic_held(const std::filesystem::path& target, std::string_view bytes,
                                                       unsigned mode) {
    int fd = -1;
    // fd is set only on success; on failure write_steps has closed its descriptor itself.
    if (auto written = write_steps(target, bytes, mode, {}, &fd); !written) return std::unexpected(written.error());
    return fd;
}

namespace {
bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Both views point into the name given to leftover_of and last only as long as it does.
struct Leftover {
    std::string_view target;
    std::string_view pid;
};

// The target and pid of a temporary name of either form, none for another name.
std::optional<Leftover> leftover_of(std::string_view name) {
    // <target>.tmp-<pid>-<n>
    if (const auto at = name.rfind(".tmp-"); at != std::string_view::npos && at > 0) {
        // For "a.json.tmp-12-7" the rest is "12-7", giving target "a.json" and pid "12". Searching
        // from the right keeps a target that itself contains ".tmp-" whole.
        const std::string_view rest = name.substr(at + 5);
        const auto dash = rest.find('-');
        if (dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1)))
            return Leftover{name.substr(0, at), rest.substr(0, dash)};
    }
    // .<target>.<pid>.<n>.tmp
    if (name.size() > 5 && name.front() == '.' && name.ends_with(".tmp")) {
        // ".a.json.12.7.tmp" is cut to ".a.json.12.7"; its last two dots set off 7 and pid "12",
        // and the target is "a.json". A dot at position 0 is the leading one, so ".12.7.tmp" has
        // no target and is refused.
        const std::string_view body = name.substr(0, name.size() - 4);
        const auto last = body.rfind('.');
        if (last == std::string_view::npos || last == 0) return std::nullopt;
        const auto before = body.rfind('.', last - 1);
        if (before == std::string_view::npos || before == 0) return std::nullopt;
        const std::string_view pid = body.substr(before + 1, last - before - 1);
        if (all_digits(pid) && all_digits(body.substr(last + 1))) return Leftover{body.substr(1, before - 1), pid};
    }
    return std::nullopt;
}
}  // namespace

bool is_write_leftover(std::string_view name) { return leftover_of(name).has_value(); }

std::vector<std::string> sweep_leftovers(const std::filesystem::path& folder, const std::vector<std::string>& fixed,
                                         bool by_form, const std::function<bool(std::string_view)>& ours) {
    std::vector<std::string> removed;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return removed;
    const auto remove_file = [&](const std::string& name) {
        struct stat st {};
        // Looks at the entry itself, not at what a link points to, and leaves directories alone.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return;
        // What a live writer (of this process or another) still holds stays.
        if (remove_unheld_file(fd, name.c_str())) removed.push_back(name);
    };
    // Fixed names skip the pid and ours checks; only the checks in remove_file protect them.
    for (const auto& name : fixed) remove_file(name);
    const std::string own = std::to_string(::getpid());
    std::vector<std::string> found;
    // A second descriptor, because closedir closes the one given to fdopendir while fd is still
    // needed for the removals and the flush.
    const int listing = by_form ? ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (listing >= 0) {
        if (DIR* dir = ::fdopendir(listing)) {
            while (const dirent* e = ::readdir(dir)) {
                const auto left = leftover_of(e->d_name);
                // Names with this process's pid are passed over, as one may belong to a write that
                // has created its file but not yet locked it. The name is copied because readdir
                // may reuse its buffer, and removal waits until the listing is done.
                if (left && left->pid != own && (!ours || ours(left->target))) found.emplace_back(e->d_name);
            }
            ::closedir(dir);
        } else {
            ::close(listing);
        }
    }
    for (const auto& name : found) remove_file(name);
    if (!removed.empty()) (void)::fsync(fd);
    ::close(fd);
    return removed;
}

std::expected<void, std::string> flush_to_disk(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer. Read access
    // is enough for fsync and also works for a folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(failure(AtomicWriteError::Step::Write, "cannot flush", path).text);
    if (::fsync(fd) != 0) {
        auto err = failure(AtomicWriteError::Step::Write, "cannot flush", path).text;
        ::close(fd);
        return std::unexpected(err);
    }
    ::close(fd);
    return {};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              unsigned mode, const std::filesystem::path& temp) {
    auto r = write_atomic_steps(target, bytes, mode, temp);
    if (!r) return std::unexpected(r.error().text);
    return {};
}

}  // namespace quorvy::common
