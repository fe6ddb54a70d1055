#pragma once
// SFTP requests on an open channel, with libssh2's errors in the form every
// message shows them.
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/control.hpp"
#include "ftp/ftp.hpp"

struct _LIBSSH2_SFTP;
struct _LIBSSH2_SESSION;
struct _LIBSSH2_CHANNEL;

namespace quorvy::ftp {

struct SftpConn;
class ReplaceNote;

struct SftpAttrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> mtime;
    std::optional<unsigned long> permissions;
    std::optional<unsigned long> uid;
    std::optional<unsigned long> gid;
};

// "[SFTP(<status>)] <message>" for a status error, else "[Session(<code>)] <message>".
std::string sftp_error(SftpConn& conn);
std::optional<std::string> sftp_realpath(_LIBSSH2_SFTP* sftp, std::string_view path);
std::expected<SftpAttrs, std::string> sftp_stat(SftpConn& conn, std::string_view path, bool follow_links);
std::optional<std::uint64_t> sftp_mtime(SftpConn& conn, std::string_view path);

std::expected<std::vector<FtpEntry>, std::string> sftp_list(SftpConn& conn, const std::string& path);
std::expected<void, std::string> sftp_delete_recursive(SftpConn& conn, const std::string& path);
// Replaced (true), not replaced and nothing left behind (false), or the error
// of writing the partial file.
std::expected<bool, std::string> sftp_safe_write(SftpConn& conn, const std::string& path, std::string_view bytes);
// Renames partial over path in one step where the server offers it
// (posix-rename@openssh.com), else stepping the old file aside as
// "<path>.quorvy-old" where the server refuses to overwrite; false leaves path
// as it was and partial in place. An old file a run cut short left aside is
// put back first. The record of the replacement is note, made by the caller
// before the partial file, or one of its own around the renames.
bool sftp_replace(SftpConn& conn, const std::string& partial, const std::string& path, ReplaceNote* note = nullptr);
inline constexpr std::string_view kAsideSuffix = ".quorvy-old";
// The steps of a replacement (common::step).
inline constexpr std::string_view kStepRemoteAside = "remote-replace.aside";
inline constexpr std::string_view kStepRemoteReplaced = "remote-replace.replaced";
// A "<path>.quorvy-old" without "<path>" takes its name back; beside a
// "<path>" it is removed.
void sftp_put_back(SftpConn& conn, const std::string& path);
namespace test_hooks {
// Tests only: replacements act as on a server without posix-rename.
void skip_posix_rename(bool skip);
}  // namespace test_hooks
void sftp_unlink_quietly(SftpConn& conn, const std::string& path);
// Gives partial the permission bits of target when target exists; false
// when they could not be set.
bool sftp_keep_mode(SftpConn& conn, const std::string& target, const std::string& partial);
// Creates or truncates the file (mode 0644) and writes all bytes.
std::expected<void, std::string> sftp_write_in_place(SftpConn& conn, const std::string& path, std::string_view bytes);

// A remote file read in order through SFTP requests at explicit offsets,
// sent on the session's SFTP channel itself. A server may answer any read
// with fewer bytes than asked: the rest is asked for again at its own offset,
// so a short answer costs one request, never the file. Up to kReadAhead
// bytes are asked for ahead of what was handed out, which bounds what is
// held for answers that come out of order.
class SftpFileReader {
public:
    static constexpr std::uint32_t kReadSize = 64 * 1024;
    static constexpr std::uint64_t kReadAhead = 64 * std::uint64_t{kReadSize};

    // Opens the file for reading; the error names the server's status.
    static std::expected<SftpFileReader, std::string> open(SftpConn& conn, const std::string& path);
    SftpFileReader(SftpFileReader&& other) noexcept;
    SftpFileReader& operator=(SftpFileReader&&) = delete;
    ~SftpFileReader();

    // The next bytes of the file, up to size: a count, 0 at its end,
    // WouldBlock when the server sent nothing within the session's time-out,
    // or the failure.
    IoStep read(char* into, std::size_t size);

    // Closes the handle, passing over the answers still due; the channel is
    // then left as libssh2 expects it.
    void close();

private:
    struct Request {
        std::uint64_t offset;
        std::uint32_t length;
    };
    // A whole packet read, or why none was: WouldBlock keeps what was read of it.
    enum class Got { Packet, WouldBlock, Failed };

    explicit SftpFileReader(SftpConn& conn, _LIBSSH2_CHANNEL* channel) : conn_(&conn), channel_(channel) {}

    std::expected<void, IoError> send_pending();
    std::expected<void, IoError> ask_more();
    Got read_packet(std::string& failure);
    // Takes the packet just read: data goes to into (up to size, got so far)
    // when it is next in order, else aside until it is.
    std::expected<void, IoError> take_answer(char* into, std::size_t size, std::size_t& got);
    void hand_out(char* into, std::size_t size, std::size_t& got);
    std::uint32_t send(unsigned char type, const std::string& body);
    void keep_window();

    SftpConn* conn_;
    _LIBSSH2_CHANNEL* channel_;
    std::string handle_;
    bool open_ = false;
    std::string out_;  // requests not yet sent
    std::map<std::uint32_t, Request> asked_;
    std::deque<Request> again_;                     // short answers' rest, to ask for again
    std::map<std::uint64_t, std::string> early_;    // answers past the next offset
    std::uint64_t next_ = 0;                        // the next offset handed out
    std::uint64_t sent_to_ = 0;                     // the end of what was asked for in order
    std::uint64_t end_ = UINT64_MAX;                // the lowest offset the server called the end
    unsigned char head_[4]{};
    std::size_t head_got_ = 0;
    std::string packet_;
    std::size_t packet_got_ = 0;
};

}  // namespace quorvy::ftp
