#pragma once
// SFTP requests on an open channel, with libssh2's errors in the form every
// message shows them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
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

// While it lives, each wait of the session for the server lasts at most the
// slice and each call's reads of the socket end after it (sftp_next_call), so
// the loop around the calls sees its cancel, silence and stall limits that
// often, however the server keeps libssh2 busy. With a cancel, every request
// of the operation ends once it is set; without, the cancel of the waits
// around these stays. The session's waits come back after.
class ShortWaits {
public:
    ShortWaits(SftpConn& conn, long slice_ms, const std::atomic<bool>* cancel = nullptr);
    ~ShortWaits();
    ShortWaits(const ShortWaits&) = delete;
    ShortWaits& operator=(const ShortWaits&) = delete;

private:
    SftpConn& conn_;
    long saved_timeout_;
    long saved_slice_;
    const std::atomic<bool>* saved_cancel_;
};
// The read deadline of the call about to be made on the connection, while a
// ShortWaits lives; nothing otherwise.
void sftp_next_call(SftpConn& conn);
// The slice transfers and folder reads wait in.
inline constexpr long kCallSliceMs = 1000;
// How long one request (a stat, a rename, an open) may go unanswered.
inline constexpr auto kRequestLimit = std::chrono::seconds(30);
// Answers to requests never made that one operation passes over: those of
// requests an operation cut short left behind, and far more. Past them the
// connection serves no more requests.
inline constexpr std::size_t kMaxStrayAnswers = 1024;

// One entry of an SFTP folder read, its name the bytes the server sent.
struct SftpName {
    std::string name;
    SftpAttrs attrs;
};
// The attributes at `at` of a packet, `at` moved past them; false when the
// packet ends first.
bool read_sftp_attrs(std::string_view packet, std::size_t& at, SftpAttrs& attrs);
// The entries of a NAME answer (the whole packet, from its type byte) added
// to `out`; "." and ".." count in `seen` but are not kept. Refused: an answer
// out of the protocol, or `seen` past `max_seen` (listing_too_long()).
std::expected<void, std::string> read_sftp_names(std::string_view packet, std::vector<SftpName>& out,
                                                 std::size_t& seen, std::size_t max_seen);

// The protocol version a VERSION packet (the whole packet, from its type
// byte) announces, its extensions checked to its end. Any version is taken:
// this side speaks version 3 whatever the server's.
std::expected<std::uint32_t, std::string> read_sftp_version(std::string_view packet);

// Every request below goes on the SFTP channel itself (SftpChannelPackets),
// never through libssh2's SFTP calls, which would keep every answer to a
// request never made: each is answered within kRequestLimit, ends at the
// operation's cancel, and a server that floods it or sends a packet past the
// protocol's size leaves the connection closed to further requests, saying why.

// The last request's failure: "[SFTP(<status>)] <message>" for a status
// error, the channel's failure otherwise.
std::string sftp_error(SftpConn& conn);
// Why the connection serves no more requests, once that is so.
std::optional<std::string> sftp_broken(const SftpConn& conn);
std::optional<std::string> sftp_realpath(SftpConn& conn, std::string_view path);
std::expected<SftpAttrs, std::string> sftp_stat(SftpConn& conn, std::string_view path, bool follow_links);
std::optional<std::uint64_t> sftp_mtime(SftpConn& conn, std::string_view path);
std::expected<void, std::string> sftp_chmod(SftpConn& conn, const std::string& path, unsigned long mode);
std::expected<void, std::string> sftp_mkdir(SftpConn& conn, const std::string& path, unsigned long mode);
std::expected<void, std::string> sftp_rename(SftpConn& conn, const std::string& from, const std::string& to);
std::expected<void, std::string> sftp_unlink(SftpConn& conn, const std::string& path);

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

// Packets on the session's SFTP channel itself, for the readers and writers
// that send their own requests: requests queued and sent as the channel takes
// them, answers read whole within a bound on their length, a read that found
// nothing yet keeping what it has of the packet.
class SftpChannelPackets {
protected:
    // A whole packet read, or why none was: WouldBlock keeps what was read of it.
    enum class Got { Packet, WouldBlock, Failed };
    // Why an answer did not come: nothing of ours for the limit, the
    // operation's cancel, or the channel's failure.
    struct Failure {
        enum class Kind { Silent, Canceled, Other } kind;
        std::string text;
    };

    SftpChannelPackets(SftpConn& conn, _LIBSSH2_CHANNEL* channel, std::size_t max_packet);
    SftpChannelPackets(SftpChannelPackets&&) noexcept = default;

    // Queues a request of `type` with a fresh id of this side's own: the id.
    std::uint32_t send(unsigned char type, const std::string& body);
    std::expected<void, IoError> send_pending();
    // Reads on into packet_ until it holds one whole packet, for at most
    // about a slice while a ShortWaits lives.
    Got read_packet(std::string& failure);
    // The answer to `id`, what is queued sent first, while answers of ours
    // (`ours` says which other ids are) come within `limit` of each other;
    // the rest count as answers never asked.
    std::expected<std::string, Failure> answer_to(std::uint32_t id, std::chrono::seconds limit,
                                                  const std::function<bool(std::uint32_t)>& ours = {});
    // Counts an answer to a request never made: false once past the bound,
    // the connection then closed to further requests.
    bool pass_over_stray(std::string& failure);
    // The connection's failure for good: further requests fail with it.
    void break_with(const std::string& why);

    SftpConn* conn_;
    _LIBSSH2_CHANNEL* channel_;
    std::string& out_;     // requests not yet sent
    std::string& packet_;  // the packet read last

private:
    std::size_t max_packet_;
    std::size_t stray_ = 0;
};

// A remote file read in order through SFTP requests at explicit offsets,
// sent on the session's SFTP channel itself. A server may answer any read
// with fewer bytes than asked: the rest is asked for again at its own offset,
// so a short answer costs one request, never the file. Up to kReadAhead
// bytes are asked for ahead of what was handed out, which bounds what is
// held for answers that come out of order.
class SftpFileReader : SftpChannelPackets {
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

    // read(), waiting through silence up to kRequestLimit and ending at the
    // operation's cancel: a count, 0 at the end, or the failure.
    std::expected<std::size_t, std::string> read_waiting(char* into, std::size_t size);

    // Closes the handle, passing over the answers still due.
    void close();

private:
    struct Request {
        std::uint64_t offset;
        std::uint32_t length;
    };
    explicit SftpFileReader(SftpConn& conn, _LIBSSH2_CHANNEL* channel);

    std::expected<void, IoError> ask_more();
    // Takes the packet just read: data goes to into (up to size, got so far)
    // when it is next in order, else aside until it is.
    std::expected<void, IoError> take_answer(char* into, std::size_t size, std::size_t& got);
    void hand_out(char* into, std::size_t size, std::size_t& got);
    void keep_window();

    std::string handle_;
    bool open_ = false;
    std::map<std::uint32_t, Request> asked_;
    std::deque<Request> again_;                     // short answers' rest, to ask for again
    std::map<std::uint64_t, std::string> early_;    // answers past the next offset
    std::uint64_t next_ = 0;                        // the next offset handed out
    std::uint64_t sent_to_ = 0;                     // the end of what was asked for in order
    std::uint64_t end_ = UINT64_MAX;                // the lowest offset the server called the end
};

// A file written with requests sent on the SFTP channel itself, as the reads
// are: up to kInFlight writes out at once, each answer matched to its
// request, and answers to requests never made counted and refused past a
// small bound, so no server can hold a write in a loop of its answers.
class SftpFileWriter : SftpChannelPackets {
public:
    static constexpr std::uint32_t kWriteSize = 64 * 1024;
    static constexpr std::size_t kInFlight = 16;

    static constexpr std::uint32_t kWrite = 0x02, kCreate = 0x08, kTruncate = 0x10;

    // Creates or truncates the file with `mode`; the error names the server's status.
    static std::expected<SftpFileWriter, std::string> open(SftpConn& conn, const std::string& path, long mode);
    // Opens with the protocol's flags (kWrite and more), the mode given to a
    // file it creates.
    static std::expected<SftpFileWriter, std::string> open(SftpConn& conn, const std::string& path,
                                                           std::uint32_t flags, std::optional<long> mode);
    SftpFileWriter(SftpFileWriter&& other) noexcept;
    SftpFileWriter& operator=(SftpFileWriter&&) = delete;
    ~SftpFileWriter();

    // Whether another block may go out now.
    bool has_room() const { return asked_.size() < kInFlight; }
    // Sends `bytes` (at most kWriteSize) after the blocks before them.
    std::expected<void, IoError> put(std::string_view bytes);
    // Takes one answer: WouldBlock when none came within the session's wait.
    std::expected<void, IoError> take_one();
    // Every block sent and answered.
    bool idle() const { return asked_.empty() && out_.empty(); }
    // The bytes the server has acknowledged.
    std::uint64_t acked() const { return acked_; }
    // Sends all of `bytes` after the blocks before them and waits until each
    // is answered, each answer within kStallLimit and ending at the
    // operation's cancel.
    std::expected<void, std::string> write_all(std::string_view bytes);
    // Sets the file's size (cuts it where the bytes written end).
    std::expected<void, std::string> cut(std::uint64_t size);
    // Sets the file's permission bits on its handle.
    std::expected<void, std::string> set_mode(unsigned long mode);
    // Closes the handle once every block was answered: the server's answer.
    std::expected<void, std::string> close();
    // Forgets the handle with no request: its channel is gone, or not this
    // thread's to use.
    void release() { open_ = false; }
    // Closes the handle without waiting on the blocks still due and removes
    // the file at `path`, each answer waited for at most `limit`.
    std::expected<void, std::string> discard(const std::string& path, std::chrono::seconds limit);

private:
    SftpFileWriter(SftpConn& conn, _LIBSSH2_CHANNEL* channel);
    // The answer to `id` within `limit` of silence, passing over the blocks'
    // answers and, up to a bound, answers to requests never made.
    std::expected<std::string, std::string> answer(std::uint32_t id, std::chrono::seconds limit);
    // The status answer to a request on the handle.
    std::expected<void, std::string> status_of(const std::string& what, std::expected<std::string, std::string> got);
    // Sets attributes of the open file: the server's answer.
    std::expected<void, std::string> set_attrs(const std::string& what, const std::string& attrs);

    std::string handle_;
    bool open_ = false;
    std::map<std::uint32_t, std::uint32_t> asked_;  // request id -> bytes
    std::uint64_t offset_ = 0;
    std::uint64_t acked_ = 0;
};

}  // namespace quorvy::ftp
