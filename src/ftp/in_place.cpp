#include "ftp/in_place.hpp"

#include <fcntl.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <unistd.h>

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

}  // namespace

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
    auto written = write_stream(conn, path, next);
    if (!written && !sftp_put_back_kept(conn, path, kept)) note.keep();
    if (written) {
        std::error_code ec;
        fs::remove(conn.records.folder / kept, ec);
    }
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
