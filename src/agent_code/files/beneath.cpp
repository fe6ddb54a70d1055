/*
 * Reads, replaces, creates and deletes files below an opened code root, working from the root's
 * descriptor rather than from absolute path names. The public functions first turn the target into
 * a path relative to the root with rel_below, then let confine::openat_beneath open the file or
 * its parent folder. Changes are made by bare name relative to that parent descriptor, so renaming
 * folders after the open cannot redirect them. System errors pass through failure(), which words a
 * refused link or an escape from the root as the outside-project answer.
 */
#include "agent_code/files/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent_code/files/confine.hpp"
#include "agent_code/files/errors.hpp"

namespace quorvy::agent_code::beneath {

namespace {

// Closes a descriptor at the end of its scope.
class Fd {
public:
    // Takes ownership of fd; a negative value from a failed open is accepted, so callers can wrap
    // first and test get() afterwards.
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// ELOOP is what the kernel gives for a refused link and EXDEV for a path leaving the root. Only
// ENOENT sets the missing flag, so EACCES, for example, yields the system's text with missing
// false.
Failure failure(int err) {
    if (err == ELOOP || err == EXDEV) return {std::string(kPathOutsideProject), false};
    return {std::strerror(err), err == ENOENT};
}

std::unexpected<Failure> fail(int err) { return std::unexpected(failure(err)); }

// With root /p, the target /p/a/b.txt gives a/b.txt. The root itself would give ".", which is
// cleared so that callers can recognise it with empty().
std::expected<fs::path, Failure> rel_below(const Root& root, const fs::path& target) {
    if (!confine::inside(target, root.path())) return std::unexpected(Failure{std::string(kPathOutsideProject)});
    fs::path rel = target.lexically_relative(root.path());
    if (rel == ".") rel.clear();
    return rel;
}

}  // namespace

std::expected<std::string, Failure> read(const Root& root, const fs::path& target) {
    auto rel = rel_below(root, target);
    if (!rel) return std::unexpected(rel.error());
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; such a pipe is then
    // turned away by the regular-file test below.
    Fd fd(confine::openat_beneath(root.fd(), *rel, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return fail(errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(Failure{"not a regular file"});
    std::string text;
    // The size is only a hint for the allocation; the loop reads until end of file, so a file that
    // grew or shrank meanwhile is still read to its current end.
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::expected<Notes, Failure> write(const Root& root, const fs::path& target, std::string_view bytes, Open how) {
    auto rel = rel_below(root, target);
    if (!rel) return std::unexpected(rel.error());
    // Neither the root itself nor a path ending in a slash names a file to write.
    if (rel->empty() || !rel->has_filename()) return fail(EISDIR);
    // For a file directly in the root the parent path is empty, which openat_beneath takes as the
    // root folder itself.
    Fd parent(confine::openat_beneath(root.fd(), rel->parent_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return fail(errno);
    const std::string name = rel->filename();
    struct stat st{};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Only a regular file is replaced: a link swapped in is outside, a pipe or a device is no text file.
        if (how == Open::CreateNew) return fail(EEXIST);
        if (S_ISLNK(st.st_mode)) return fail(ELOOP);
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    } else if (errno != ENOENT) {
        // ENOENT is the one lookup error that lets the write go on, since the file is then simply
        // new.
        return fail(errno);
    }
    using Existing = fs_guard::NewFile::Existing;
    // The lookup above shows only one moment, so the same choice between refusing and replacing is
    // handed on to the guard. Nothing is reported as written until write_all and commit have both
    // succeeded.
    auto file = fs_guard::NewFile::create_at(parent.get(), name, target,
                                             how == Open::CreateNew ? Existing::Refuse : Existing::Replace);
    // A refusal the guard worded (a data folder that cannot keep the old
    // text, another program's lock on the file) says it as it is.
    const auto failed = [](const fs_guard::OsError& e) {
        Failure f = failure(e.code);
        if (!e.text.empty() && e.text != std::strerror(e.code)) f.text = e.text;
        return std::unexpected(f);
    };
    if (!file) return failed(file.error());
    if (auto written = file->write_all(bytes); !written) return failed(written.error());
    if (auto done = file->commit(); !done) return failed(done.error());
    return file->notes();
}

std::expected<Notes, Failure> settle(const Root& root, const fs::path& target) {
    auto rel = rel_below(root, target);
    if (!rel) return std::unexpected(rel.error());
    if (rel->empty() || !rel->has_filename()) return Notes{};
    Fd parent(confine::openat_beneath(root.fd(), rel->parent_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Without the parent folder there can be no file to settle, so that case succeeds with no
    // notes.
    if (parent.get() < 0) return errno == ENOENT ? std::expected<Notes, Failure>(Notes{}) : fail(errno);
    auto settled = fs_guard::settle_before_reading(parent.get(), rel->filename());
    if (!settled) return fail(settled.error().code);
    return std::move(*settled);
}

// Walks down from the root, making and then opening one component at a time. For a/b it makes a in
// the root, opens a, makes b in it and opens b. Folders made before a failure stay, and the root
// itself succeeds without any step.
std::expected<void, Failure> make_folders(const Root& root, const fs::path& folder) {
    auto rel = rel_below(root, folder);
    if (!rel) return std::unexpected(rel.error());
    // A duplicate is used because the loop closes each descriptor as it moves down, and the root's
    // own must stay open.
    int dir = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
    if (dir < 0) return fail(errno);
    for (const auto& part : *rel) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            ::close(dir);
            return fail(EXDEV);
        }
        // An existing name is accepted here; the open below with O_DIRECTORY fails if it is not a
        // folder.
        if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) {
            const int err = errno;
            ::close(dir);
            return fail(err);
        }
        // A link made in its place meanwhile is refused here.
        const int next = confine::openat_beneath(dir, part, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Saved before close, which may overwrite errno.
        const int err = errno;
        ::close(dir);
        if (next < 0) return fail(err);
        dir = next;
    }
    ::close(dir);
    return {};
}

std::expected<void, Failure> remove(const Root& root, const fs::path& target) {
    auto rel = rel_below(root, target);
    if (!rel) return std::unexpected(rel.error());
    if (rel->empty() || !rel->has_filename()) return fail(EISDIR);
    Fd parent(confine::openat_beneath(root.fd(), rel->parent_path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return fail(errno);
    // Flag 0 means folders are not removed, and a link is deleted itself while the file it points
    // to stays.
    if (::unlinkat(parent.get(), rel->filename().c_str(), 0) != 0) return fail(errno);
    return {};
}

}  // namespace quorvy::agent_code::beneath
