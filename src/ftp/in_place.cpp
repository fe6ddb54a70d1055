#include "ftp/in_place.hpp"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/log.hpp"
#include "common/step_hook.hpp"
#include "common/uuid.hpp"
#include "fs_guard/fs_guard.hpp"
#include "ftp/replace_record.hpp"
#include "ftp/session.hpp"
#include "ftp/sftp.hpp"

namespace quorvy::ftp {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kKeptPrefix = "kept-";

auto log() {
    static auto logger = common::logger("quorvy::ftp");
    return logger;
}

struct Remote {
    LIBSSH2_SFTP_HANDLE* h = nullptr;
    ~Remote() {
        if (h) libssh2_sftp_close_handle(h);
    }
    bool close() { return libssh2_sftp_close_handle(std::exchange(h, nullptr)) == 0; }
};

LIBSSH2_SFTP_HANDLE* open_remote(SftpConn& conn, const std::string& path, unsigned long flags) {
    return libssh2_sftp_open_ex(conn.sftp, path.data(), static_cast<unsigned>(path.size()), flags, 0644,
                                LIBSSH2_SFTP_OPENFILE);
}

// The whole stream over the file, from its start.
std::expected<void, std::string> write_stream(SftpConn& conn, const std::string& path, const ReadSome& next,
                                              unsigned long create = 0) {
    Remote out{open_remote(conn, path, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_TRUNC | create)};
    if (!out.h) return std::unexpected("open " + path + " for write failed: " + sftp_error(conn));
    char block[65536];
    for (;;) {
        auto got = next(block, sizeof block);
        if (!got) return std::unexpected("write " + path + " failed: " + got.error());
        if (*got == 0) break;
        common::step(kStepRemoteOverBlock);
        for (std::size_t put = 0; put < *got;) {
            const ssize_t n = libssh2_sftp_write(out.h, block + put, *got - put);
            if (n < 0) return std::unexpected("write " + path + " failed: " + sftp_error(conn));
            put += static_cast<std::size_t>(n);
        }
    }
    if (!out.close()) return std::unexpected("write " + path + " failed: " + sftp_error(conn));
    return {};
}

ReadSome from_fd(int fd) {
    return [fd](char* buf, std::size_t size) -> std::expected<std::size_t, std::string> {
        for (;;) {
            const ssize_t n = ::read(fd, buf, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
            return static_cast<std::size_t>(n);
        }
    };
}

// The old text of path into the local copy, whole or not at all.
std::expected<void, std::string> keep_old(SftpConn& conn, const std::string& path, const fs::path& copy) {
    auto in = SftpFileReader::open(conn, path);
    if (!in) return std::unexpected("cannot read " + path + ": " + in.error());
    auto file = fs_guard::NewFile::create(copy, {}, fs_guard::NewFile::Existing::Refuse);
    if (!file) return std::unexpected(file.error());
    char block[65536];
    for (;;) {
        const auto n = in->read(block, sizeof block);
        if (!n) return std::unexpected("cannot read " + path + ": " + n.error().text);
        if (*n == 0) break;
        if (auto w = file->write(std::string_view(block, *n)); !w)
            return std::unexpected(w.error().text);
    }
    if (auto done = file->commit(); !done) return std::unexpected(done.error().text);
    return {};
}

// The text being written, a block ahead of the server: beside the old
// text's copy, so that the next connect knows what a cut-short write left.
constexpr std::string_view kNewSuffix = ".new";

// Appends each block of next to the file at fd before handing it on.
ReadSome noted(const ReadSome& next, int fd) {
    return [next, fd](char* buf, std::size_t size) -> std::expected<std::size_t, std::string> {
        auto got = next(buf, size);
        if (!got || *got == 0) return got;
        for (std::size_t put = 0; put < *got;) {
            const ssize_t n = ::write(fd, buf + put, *got - put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected("cannot note the new text: " + std::string(std::strerror(n < 0 ? errno : EIO)));
            put += static_cast<std::size_t>(n);
        }
        return got;
    };
}

enum class RemoteState { Old, New, Torn, Other, Unread };

// What the server's file holds against the local copies: the old text, the
// whole new one, a state the writer left (a start of the new text, which its
// truncating write leaves, or of the old text, which putting it back leaves),
// or anything else: another client's save.
RemoteState judge_remote(SftpConn& conn, const std::string& path, int old_fd, int new_fd) {
    struct stat old_st {}, new_st {};
    if (::fstat(old_fd, &old_st) != 0) return RemoteState::Unread;
    if (new_fd >= 0 && ::fstat(new_fd, &new_st) != 0) return RemoteState::Unread;
    const auto attrs = sftp_stat(conn, path, true);
    if (!attrs || !attrs->size) return RemoteState::Unread;
    const std::uint64_t length = *attrs->size, old_size = static_cast<std::uint64_t>(old_st.st_size),
                        new_size = new_fd >= 0 ? static_cast<std::uint64_t>(new_st.st_size) : 0;
    if (length > std::max(old_size, new_size)) return RemoteState::Other;
    Remote in{open_remote(conn, path, LIBSSH2_FXF_READ)};
    if (!in.h) return RemoteState::Unread;
    bool of_old = length <= old_size, of_new = length <= new_size;
    std::string got(65536, '\0'), mine(65536, '\0');
    std::uint64_t at = 0;
    while (at < length && (of_old || of_new)) {
        const ssize_t n = libssh2_sftp_read(in.h, got.data(), std::min<std::uint64_t>(got.size(), length - at));
        if (n < 0) return RemoteState::Unread;
        if (n == 0) return RemoteState::Other;  // shorter than it said
        for (auto [fd, flag] : {std::pair{old_fd, &of_old}, {new_fd, &of_new}}) {
            if (!*flag) continue;
            const ssize_t r = ::pread(fd, mine.data(), static_cast<std::size_t>(n), static_cast<off_t>(at));
            *flag = r == n && std::memcmp(mine.data(), got.data(), static_cast<std::size_t>(n)) == 0;
        }
        at += static_cast<std::uint64_t>(n);
    }
    if (of_old && length == old_size) return RemoteState::Old;
    if (of_new && length == new_size && new_fd >= 0) return RemoteState::New;
    return of_old || of_new ? RemoteState::Torn : RemoteState::Other;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

bool sftp_settle_kept(SftpConn& conn, const std::string& path, const std::string& kept) {
    const fs::path copy = conn.records.folder / kept, new_copy = conn.records.folder / (kept + std::string(kNewSuffix));
    auto opened = fs_guard::open_regular(AT_FDCWD, copy, O_RDONLY | O_NOFOLLOW);
    if (!opened) {
        if (opened.error().code != ENOENT) return false;
        remove_quietly(new_copy);
        return true;
    }
    const int old_fd = *opened;
    auto opened_new = fs_guard::open_regular(AT_FDCWD, new_copy, O_RDONLY | O_NOFOLLOW);
    const int new_fd = opened_new ? *opened_new : -1;
    const RemoteState state = judge_remote(conn, path, old_fd, new_fd);
    ::close(old_fd);
    if (new_fd >= 0) ::close(new_fd);
    switch (state) {
    case RemoteState::Unread: return false;
    case RemoteState::Torn: {
        const bool back = sftp_put_back_kept(conn, path, kept);
        if (back) remove_quietly(new_copy);
        return back;
    }
    case RemoteState::Old:
    case RemoteState::New:
        remove_quietly(copy);
        remove_quietly(new_copy);
        return true;
    case RemoteState::Other: break;
    }
    // Another client saved the file since: it stays, and the old text stays
    // here under a name that says whose it is.
    const std::string base = fs::path(path).filename().string();
    const fs::path aside = conn.records.folder / (kept + "-" + (base.empty() ? "file" : base) + ".kept-text");
    std::error_code ec;
    fs::rename(copy, aside, ec);
    if (ec) return false;
    remove_quietly(new_copy);
    fs_guard::notify_kept({"changed", fs::path(conn.records.server + ":" + path), aside,
                           conn.records.server + ":" + path +
                               " changed on the server after a write of it was cut short: it is left as it is, and its text from before that write is kept in " +
                               aside.string()});
    return true;
}

bool sftp_put_back_kept(SftpConn& conn, const std::string& path, const std::string& kept) {
    const fs::path copy = conn.records.folder / kept;
    auto opened = fs_guard::open_regular(AT_FDCWD, copy, O_RDONLY | O_NOFOLLOW);
    if (!opened) return opened.error().code == ENOENT;
    const int fd = *opened;
    auto back = write_stream(conn, path, from_fd(fd));
    ::close(fd);
    if (!back) {
        log()->warn("ftp: cannot put back the old text of {}: {}", path, back.error());
        return false;
    }
    std::error_code ec;
    fs::remove(copy, ec);
    return true;
}

std::expected<void, std::string> sftp_write_over(SftpConn& conn, const std::string& path, const ReadSome& next) {
    // A new file has no old text to keep.
    if (!sftp_stat(conn, path, true)) return write_stream(conn, path, next, LIBSSH2_FXF_CREAT);
    if (conn.records.folder.empty()) return write_stream(conn, path, next);
    auto id = common::uuid_v4();
    if (!id) return std::unexpected("cannot keep the old text of " + path + ": " + id.error());
    const std::string kept = std::string(kKeptPrefix) + *id;
    // The record first, naming the copy; a copy not yet whole is none.
    ReplaceNote note(conn.records, path, path, kept);
    if (note.failed()) return std::unexpected(*note.failed());
    if (auto old = keep_old(conn, path, conn.records.folder / kept); !old)
        return std::unexpected("cannot keep the old text of " + path + ": " + old.error());
    common::step(kStepRemoteOverKept);
    const fs::path new_copy = conn.records.folder / (kept + std::string(kNewSuffix));
    const int noted_fd = ::open(new_copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (noted_fd < 0) {
        const int err = errno;
        remove_quietly(conn.records.folder / kept);
        return std::unexpected("cannot keep the old text of " + path + ": " + std::strerror(err));
    }
    auto written = write_stream(conn, path, noted(next, noted_fd));
    ::close(noted_fd);
    if (!written && !sftp_put_back_kept(conn, path, kept)) note.keep();
    if (written) remove_quietly(conn.records.folder / kept);
    if (!note.kept()) remove_quietly(new_copy);
    return written;
}

std::expected<void, std::string> sftp_write_over(SftpConn& conn, const std::string& path, std::string_view bytes) {
    return sftp_write_over(conn, path, [&bytes](char* buf, std::size_t size) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min(size, bytes.size());
        std::memcpy(buf, bytes.data(), n);
        bytes.remove_prefix(n);
        return n;
    });
}

}  // namespace quorvy::ftp
