// SFTP requests on the channel itself: listings, recursive deletion,
// attributes, renames, file reads and writes, and the safe replacement of a
// file through "<path>.quorvy-partial".
#include "ftp/sftp.hpp"

#include <libssh2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "common/step_hook.hpp"
#include "common/text.hpp"
#include "ftp/replace_record.hpp"
#include "ftp/session.hpp"
#include "ftp/transfer.hpp"

namespace quorvy::ftp {
namespace {

// Speaks SFTP version 3 over a raw libssh2 channel and builds folder, attribute and file
// operations on it. send() queues a request in the connection's SftpWire, send_pending() pushes it
// out, read_packet() puts an answer together, and answer_to() or the file reader's and writer's
// own loops match it by id. The wire outlives an operation, so one cut short leaves the byte
// stream in step for the next. Once break_with() has set a reason, later requests on the
// connection fail with it. sftp_start() has to succeed before any of the rest can work.
constexpr unsigned long kTypeMask = 0170000;
constexpr unsigned long kDir = 0040000;
constexpr unsigned long kLink = 0120000;

// Codes 1 to 8 belong to SFTP version 3; the higher ones come from later protocol drafts and get
// words too.
std::string_view status_text(unsigned long status) {
    switch (status) {
        case 1: return "end of file";
        case 2: return "no such file";
        case 3: return "permission denied";
        case 4: return "failure";
        case 5: return "bad message";
        case 6: return "no connection";
        case 7: return "connection lost";
        case 8: return "operation unsupported";
        case 9: return "invalid handle";
        case 10: return "no such path";
        case 11: return "file already exists";
        case 12: return "write protected";
        case 13: return "no media";
        case 14: return "no space on the file system";
        case 15: return "quota exceeded";
        case 16: return "unknown principal";
        case 17: return "lock conflict";
        case 18: return "directory not empty";
        case 19: return "not a directory";
        case 20: return "invalid file name";
        case 21: return "link loop";
        default: return "unknown status";
    }
}

// Adds a slash unless the folder ends in one: "/a" and "b" give "/a/b", "/" and "b" give "/b". The
// name's bytes stay as the server sent them, so the path can go into further requests.
std::string child_path(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}


// Reads four bytes, high byte first; p must have four readable bytes. Each of the upper three is
// widened before its shift, since 0x80 or more shifted by 24 would overflow a signed int. The
// bytes 00 01 00 02 give 65538.
std::uint32_t get_u32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
// High byte first, as the protocol wants: 300 goes out as 00 00 01 2C.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}
// A protocol string is its length in four bytes, then its bytes without a terminator, so "/a"
// takes six bytes. File handles, which may hold zero bytes, go out the same way.
void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Requests this side sends on the SFTP channel itself take ids from their own
// range, far from the ones libssh2 counts up from zero.
std::uint32_t next_own_id() {
    // One counter serves all connections, and being atomic it gives two threads different ids
    // without a lock.
    static std::atomic<std::uint32_t> next{0xF0000000u};
    return next.fetch_add(1);
}

// A folder read ends when the server sends nothing of it for this long, on the
// transfers' clock, however long the whole folder takes to arrive.
constexpr auto kFolderSilenceLimit = std::chrono::seconds(120);
// The largest packet the protocol's servers send (OpenSSH's bound).
constexpr std::size_t kMaxSftpPacket = 256 * 1024;
// The entries read of a folder before they are removed, when deleting it.
constexpr std::size_t kDeleteBatch = 10000;

constexpr unsigned char kFxpInit = 1, kFxpVersion = 2, kFxpOpen = 3, kFxpClose = 4, kFxpRead = 5, kFxpWrite = 6, kFxpLstat = 7, kFxpSetstat = 9,
                        kFxpFsetstat = 10, kFxpOpendir = 11, kFxpReaddir = 12, kFxpRemove = 13, kFxpMkdir = 14,
                        kFxpRmdir = 15, kFxpRealpath = 16, kFxpStat = 17, kFxpRename = 18, kFxpExtended = 200,
                        kFxpStatus = 101, kFxpHandle = 102, kFxpData = 103, kFxpName = 104, kFxpAttrs = 105;
constexpr std::uint32_t kFxEof = 1, kFxUnsupported = 8;
constexpr std::uint32_t kAttrSize = 0x1, kAttrPermissions = 0x4;

std::string stray_answers() {
    return "the server sent more than " + std::to_string(kMaxStrayAnswers) + " answers to requests never made";
}

std::string status_error(std::uint32_t code) {
    return "[SFTP(" + std::to_string(code) + ")] " + std::string(status_text(code));
}

std::string unanswered(std::chrono::seconds limit) {
    return "the server sent no answer for " + std::to_string(limit.count()) + " s";
}

// Keeps the text for sftp_error() as well as returning it, so both tell the same reason.
std::unexpected<std::string> failed(SftpConn& conn, std::string text) {
    conn.wire.last_error = text;
    return std::unexpected(std::move(text));
}

LIBSSH2_CHANNEL* channel_of(SftpConn& conn) { return conn.channel; }

// One request and its answer (the whole packet, from its type byte), within
// `limit` and the operation's cancel.
class OneRequest : SftpChannelPackets {
public:
    explicit OneRequest(SftpConn& conn) : SftpChannelPackets(conn, channel_of(conn), kMaxSftpPacket) {}

    std::expected<std::string, std::string> ask(unsigned char type, const std::string& body,
                                                std::chrono::seconds limit) {
        if (!channel_) return failed(*conn_, "no SFTP channel");
        auto got = answer_to(send(type, body), limit);
        if (!got) return failed(*conn_, got.error().text);
        // Nine bytes hold the type, the id and one 32-bit field. Callers rely on this check when
        // they read the field at offset 5, such as a status code, without testing the size again.
        if (got->size() < 9) return failed(*conn_, "the server answered out of the protocol");
        return std::move(*got);
    }
};

std::expected<std::string, std::string> request(SftpConn& conn, unsigned char type, const std::string& body,
                                                std::chrono::seconds limit = kRequestLimit) {
    OneRequest one(conn);
    return one.ask(type, body, limit);
}

// A request answered by a status: its success, or the server's status.
std::expected<void, std::string> status_request(SftpConn& conn, unsigned char type, const std::string& body) {
    auto got = request(conn, type, body);
    if (!got) return std::unexpected(got.error());
    if ((*got)[0] != static_cast<char>(kFxpStatus)) return failed(conn, "the server answered out of the protocol");
    // The code follows the type byte and the four bytes of the id; zero is success.
    if (const std::uint32_t code = get_u32(reinterpret_cast<const unsigned char*>(got->data()) + 5); code != 0)
        return failed(conn, status_error(code));
    return {};
}

std::string path_body(std::string_view path) {
    std::string body;
    put_text(body, path);
    return body;
}

// The flag word names the permissions alone, so the server finds one field after it and leaves the
// other attributes as they are.
std::string permissions_attrs(unsigned long mode) {
    std::string out;
    put_u32(out, kAttrPermissions);
    put_u32(out, static_cast<std::uint32_t>(mode));
    return out;
}

using RawEntry = SftpName;

// One folder read on the SFTP channel itself, as the file reads are, so that
// every answer is counted: answers to requests never made, packets past the
// protocol's size, entries without end ("." ones included) and silence all
// end it, never a loop inside the library.
class FolderRead : SftpChannelPackets {
public:
    FolderRead(SftpConn& conn, std::string path)
        : SftpChannelPackets(conn, channel_of(conn), kMaxSftpPacket), path_(std::move(path)) {}
    // The close waits for its answer and drops the result. After a failed read entries() has
    // emptied the handle, so a server gone silent is not waited for a second time here.
    ~FolderRead() {
        if (!handle_.empty()) close();
    }
    FolderRead(const FolderRead&) = delete;
    FolderRead& operator=(const FolderRead&) = delete;

    // Entries up to `keep` (beside "." and ".."), or all of them; `complete`
    // once the server said the folder ended. More than kMaxListingEntries
    // read in all is refused.
    std::expected<std::vector<RawEntry>, std::string> entries(std::size_t keep, bool& complete) {
        auto read = read_entries(keep, complete);
        // A read cut short leaves its handle open on the server.
        if (!read) handle_.clear();
        return read;
    }

private:
    std::expected<std::vector<RawEntry>, std::string> read_entries(std::size_t keep, bool& complete) {
        complete = false;
        if (!channel_) return fail("no SFTP channel");
        auto opened = ask(kFxpOpendir, path_body(path_));
        if (!opened) return std::unexpected(opened.error());
        const auto* p = reinterpret_cast<const unsigned char*>(opened->data());
        if ((*opened)[0] == static_cast<char>(kFxpStatus)) return fail(status_of(*opened));
        // A HANDLE packet has the handle's length at offset 5 and its bytes from offset 9. The
        // size test stands before the subtraction, which would wrap below 9. In a 13-byte packet
        // the length may be 4 at most.
        if ((*opened)[0] != static_cast<char>(kFxpHandle) || opened->size() < 9 || get_u32(p + 5) > opened->size() - 9)
            return fail("the server answered the open out of the protocol");
        handle_.assign(*opened, 9, get_u32(p + 5));
        std::vector<RawEntry> out;
        // Runs on over all answers of this read, so many small answers meet the same bound as one
        // large answer.
        std::size_t seen = 0;
        // The bound is tested between answers, so the result can run past keep by the rest of the
        // last one. A folder of exactly keep entries stops here with complete still false, and it
        // takes another read to learn that it has ended.
        while (out.size() < keep) {
            auto answer = ask(kFxpReaddir, path_body(handle_));
            if (!answer) return std::unexpected(answer.error());
            if ((*answer)[0] == static_cast<char>(kFxpStatus)) {
                // End of file is how a server ends a listing. Any other status fails the read, and
                // the entries gathered so far are dropped.
                if (answer->size() >= 9 && get_u32(reinterpret_cast<const unsigned char*>(answer->data()) + 5) == kFxEof) {
                    complete = true;  // end of the folder
                    break;
                }
                return fail(status_of(*answer));
            }
            if ((*answer)[0] != static_cast<char>(kFxpName)) return fail("the server answered a folder read out of the protocol");
            if (auto taken = read_sftp_names(*answer, out, seen, kMaxListingEntries + 2); !taken)
                return fail(taken.error());
        }
        return out;
    }

    std::unexpected<std::string> fail(const std::string& why) const {
        conn_->wire.last_error = why;
        return std::unexpected("list " + path_ + " failed: " + why);
    }

    static std::string status_of(const std::string& packet) {
        if (packet.size() < 9) return "the server answered out of the protocol";
        return status_error(get_u32(reinterpret_cast<const unsigned char*>(packet.data()) + 5));
    }

    // Sends one request and waits for its answer, passing over answers to
    // requests never made, up to kMaxStrayAnswers.
    std::expected<std::string, std::string> ask(unsigned char type, const std::string& body) {
        auto got = answer_to(send(type, body), kFolderSilenceLimit);
        if (!got) {
            if (got.error().kind == Failure::Kind::Silent)
                return fail("the server sent nothing of the folder for " + std::to_string(kFolderSilenceLimit.count()) + " s");
            return fail(got.error().text);
        }
        return std::move(*got);
    }

    void close() {
        // The handle is copied into the request and then cleared, so it is closed once.
        const std::string body = path_body(handle_);
        handle_.clear();
        (void)ask(kFxpClose, body);
    }

    std::string path_;
    std::string handle_;
};

std::expected<std::vector<RawEntry>, std::string> read_folder(SftpConn& conn, const std::string& path) {
    bool complete = false;
    FolderRead read(conn, path);
    // With no bound on keep, a success means the server said the folder ended, so complete needs
    // no test.
    return read.entries(std::numeric_limits<std::size_t>::max(), complete);
}

// An entry without permissions matches no type. It is then listed as a plain file, and
// delete_tree() tries to unlink it.
bool is_type(const SftpAttrs& a, unsigned long type) { return a.permissions && (*a.permissions & kTypeMask) == type; }

// Takes the lowest nine bits, three to a digit: 0100755 becomes "755". Type and set-id bits are
// dropped, so 04755 gives "755" as well.
std::string octal3(unsigned long mode) {
    const unsigned long bits = mode & 0777;
    std::string out(3, '0');
    out[0] = static_cast<char>('0' + ((bits >> 6) & 7));
    out[1] = static_cast<char>('0' + ((bits >> 3) & 7));
    out[2] = static_cast<char>('0' + (bits & 7));
    return out;
}

constexpr int kMaxDepth = 512;

// Depth counts from 0 at the folder asked for, so level 512 is still deleted and 513 is refused.
// The first failure stops the work, and what was removed until then stays removed.
std::expected<void, std::string> delete_tree(SftpConn& conn, const std::string& path, int depth) {
    if (depth > kMaxDepth)
        return std::unexpected("delete " + path + " failed: the folder tree is deeper than " +
                               std::to_string(kMaxDepth) + " levels");
    // A folder of any size goes in batches: entries read, removed, and the
    // folder read again from its start, until a read finds it empty.
    for (bool complete = false; !complete;) {
        std::vector<RawEntry> entries;
        {
            // The reader ends with this block, which closes its handle before anything is removed.
            // Nested folders therefore do not hold one open handle for each level.
            FolderRead read(conn, path);
            // With 10000 files, when the read stops right at the bound, complete is false; the
            // files go, and the next read finds the folder empty and ends the loop. Fewer files
            // end with the first read.
            auto batch = read.entries(kDeleteBatch, complete);
            if (!batch) return std::unexpected(batch.error());
            entries = std::move(*batch);
        }
        if (entries.empty()) break;
        for (const auto& e : entries) {
            const std::string child = child_path(path, e.name);
            // The type is the one listed for the entry itself. An entry listed as a link is
            // unlinked and what it points to is not entered.
            if (is_type(e.attrs, kDir)) {
                if (auto r = delete_tree(conn, child, depth + 1); !r) return r;
            } else if (auto r = sftp_unlink(conn, child); !r) {
                return std::unexpected("delete " + child + " failed: " + r.error());
            }
        }
    }
    // A server removes a folder only when it is empty, so an entry added meanwhile makes this
    // fail.
    if (auto r = status_request(conn, kFxpRmdir, path_body(path)); !r)
        return std::unexpected("rmdir " + path + " failed: " + r.error());
    return {};
}

// Set through the test hook to send sftp_replace() down the path of plain renames. It holds for
// all connections of the process.
std::atomic<bool> posix_rename_skipped{false};

enum class PosixRename { Done, Failed, Unsupported };

// The OpenSSH extension "posix-rename@openssh.com", which renames over an
// existing file in one step. A server without the extension answers
// "operation unsupported".
PosixRename posix_rename(SftpConn& conn, const std::string& from, const std::string& to) {
    std::string body;
    put_text(body, "posix-rename@openssh.com");
    put_text(body, from);
    put_text(body, to);
    auto got = request(conn, kFxpExtended, body);
    // No answer, or one of another type, is Failed and not Unsupported: what the server did is
    // unknown then, so the caller must not go on to other renames.
    if (!got || (*got)[0] != static_cast<char>(kFxpStatus)) return PosixRename::Failed;
    const std::uint32_t code = get_u32(reinterpret_cast<const unsigned char*>(got->data()) + 5);
    if (code == 0) return PosixRename::Done;
    // Kept here because request() records failures of the exchange, not a status the server
    // answered.
    conn.wire.last_error = status_error(code);
    return code == kFxUnsupported ? PosixRename::Unsupported : PosixRename::Failed;
}

bool rename(SftpConn& conn, const std::string& from, const std::string& to) {
    return sftp_rename(conn, from, to).has_value();
}

}  // namespace

std::string sftp_error(SftpConn& conn) {
    // The SFTP text comes first, since the session's own error says nothing about a status the
    // server answered.
    if (!conn.wire.last_error.empty()) return conn.wire.last_error;
    return ssh_exec::ssh_error(conn.session->raw());
}

std::optional<std::string> sftp_broken(const SftpConn& conn) { return conn.wire.broken; }

// Saves the values in force before changing them, so these can be nested: the inner one puts back
// the outer one's slice, cancel and time-out. The connection must outlive it.
ShortWaits::ShortWaits(SftpConn& conn, long slice_ms, const std::atomic<bool>* cancel)
    : conn_(conn), saved_timeout_(libssh2_session_get_timeout(conn.session->raw())), saved_slice_(conn.call_slice_ms),
      saved_cancel_(conn.call_cancel) {
    conn.call_slice_ms = slice_ms;
    // No cancel given means the one already set stays in force, so a helper with its own
    // ShortWaits still obeys its caller's cancel.
    if (cancel) conn.call_cancel = cancel;
    conn.session->set_timeout_ms(slice_ms);
}

// The read deadline is cleared and not restored: an outer ShortWaits gets a fresh one from
// sftp_next_call() before its next channel call.
ShortWaits::~ShortWaits() {
    conn_.call_slice_ms = saved_slice_;
    conn_.call_cancel = saved_cancel_;
    conn_.session->set_timeout_ms(saved_timeout_);
    conn_.session->set_read_deadline(std::nullopt);
}

// Gives the coming channel call its own slice, counted from now. Without it a second call would
// run under a deadline already used up by the first. With no slice set, the deadline is left
// alone.
void sftp_next_call(SftpConn& conn) {
    if (conn.call_slice_ms <= 0) return;
    conn.session->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(conn.call_slice_ms));
}

std::optional<std::string> sftp_realpath(SftpConn& conn, std::string_view path) {
    auto got = request(conn, kFxpRealpath, path_body(path));
    if (!got) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(got->data());
    const std::size_t length = got->size();
    if ((*got)[0] == static_cast<char>(kFxpStatus)) {
        conn.wire.last_error = status_error(get_u32(p + 5));
        return std::nullopt;
    }
    // A NAME of one entry: its name first.
    if ((*got)[0] != static_cast<char>(kFxpName) || length < 13 || get_u32(p + 5) != 1 || get_u32(p + 9) > length - 13) {
        conn.wire.last_error = "the server answered out of the protocol";
        return std::nullopt;
    }
    return common::utf8_lossy(std::string_view(*got).substr(13, get_u32(p + 9)));
}

std::expected<SftpAttrs, std::string> sftp_stat(SftpConn& conn, std::string_view path, bool follow_links) {
    auto got = request(conn, follow_links ? kFxpStat : kFxpLstat, path_body(path));
    if (!got) return std::unexpected(got.error());
    if ((*got)[0] == static_cast<char>(kFxpStatus))
        return failed(conn, status_error(get_u32(reinterpret_cast<const unsigned char*>(got->data()) + 5)));
    SftpAttrs attrs;
    // Attributes start right after the type and the id. The reader gets this offset by name and
    // refuses a block it cannot read.
    std::size_t at = 5;
    if ((*got)[0] != static_cast<char>(kFxpAttrs) || !read_sftp_attrs(*got, at, attrs))
        return failed(conn, "the server answered out of the protocol");
    return attrs;
}

// Follows links. Nothing comes back both when the request fails and when the server gives no time.
std::optional<std::uint64_t> sftp_mtime(SftpConn& conn, std::string_view path) {
    auto a = sftp_stat(conn, path, true);
    if (!a) return std::nullopt;
    return a->mtime;
}

// The mask drops the file type, so permissions from a stat can be passed as they are: 0100644 is
// sent as 0644.
std::expected<void, std::string> sftp_chmod(SftpConn& conn, const std::string& path, unsigned long mode) {
    return status_request(conn, kFxpSetstat, path_body(path) + permissions_attrs(mode & 07777));
}

std::expected<void, std::string> sftp_mkdir(SftpConn& conn, const std::string& path, unsigned long mode) {
    return status_request(conn, kFxpMkdir, path_body(path) + permissions_attrs(mode));
}

std::expected<void, std::string> sftp_rename(SftpConn& conn, const std::string& from, const std::string& to) {
    std::string body = path_body(from);
    put_text(body, to);
    return status_request(conn, kFxpRename, body);
}

std::expected<void, std::string> sftp_unlink(SftpConn& conn, const std::string& path) {
    return status_request(conn, kFxpRemove, path_body(path));
}

std::expected<std::vector<FtpEntry>, std::string> sftp_list(SftpConn& conn, const std::string& path) {
    auto raw = read_folder(conn, path);
    if (!raw) return std::unexpected(raw.error());
    std::vector<FtpEntry> out;
    for (auto& e : *raw) {
        // A name the sanitizer refuses is left out of the listing; the other entries still come.
        auto name = sanitize_listing_name(common::utf8_lossy(e.name));
        if (!name) continue;
        SftpAttrs a = e.attrs;
        const bool link = is_type(a, kLink);
        if (link) {
            // The raw name is asked for, since the cleaned one may differ from what the server
            // has. A link that leads nowhere keeps its own attributes, and is_symlink stays true
            // either way.
            if (auto target = sftp_stat(conn, child_path(path, e.name), true)) a = *target;
        }
        FtpEntry entry;
        // Built before the name is moved out on the next line.
        entry.path = join_remote(path, *name);
        entry.name = std::move(*name);
        entry.is_symlink = link;
        entry.is_dir = is_type(a, kDir);
        entry.size = a.size.value_or(0);
        entry.mtime = a.mtime;
        if (a.permissions) entry.permissions = octal3(*a.permissions);
        out.push_back(std::move(entry));
    }
    return out;
}

std::expected<void, std::string> sftp_delete_recursive(SftpConn& conn, const std::string& path) {
    return delete_tree(conn, path, 0);
}

// True means the file was replaced, false that this way did not work out, and an error that the
// record or the bytes could not be written. The bytes go to a partial file first, so a failed
// write does not touch the target.
std::expected<bool, std::string> sftp_safe_write(SftpConn& conn, const std::string& path, std::string_view bytes) {
    auto target = sftp_stat(conn, path, false);
    // Links are not followed: renaming over one would turn it into a plain file. The owner and
    // group are needed for the comparison below, so a target without them, or a missing one, is
    // turned down.
    if (!target || is_type(*target, kLink) || !target->uid || !target->gid) return false;
    // The partial file starts no more open than the target, or private to its owner when the
    // target's mode is unknown.
    const long mode = target->permissions ? static_cast<long>(*target->permissions & 0777) : 0600;
    const std::string partial = path + std::string(kPartialSuffix);
    // Made before the partial file exists, so a run that ends at any later point leaves a record
    // to repair from.
    ReplaceNote note(conn.records, path, partial);
    if (note.failed()) return std::unexpected(*note.failed());
    {
        auto writer = SftpFileWriter::open(conn, partial, mode);
        if (!writer) return false;
        auto written = writer->write_all(bytes);
        // The close counts as part of the write, since it collects the answers still due and a
        // server may report a failure there.
        if (written) written = writer->close();
        if (!written) {
            (void)writer->discard(partial, std::chrono::seconds(5));
            return std::unexpected("write " + path + " failed: " + written.error());
        }
    }
    auto written = sftp_stat(conn, partial, true);
    // A rename keeps the partial file's owner and group. If they differ from the target's,
    // replacing it would change who owns the file, so the partial file is removed instead.
    if (!written || !written->uid || !written->gid || *written->uid != *target->uid || *written->gid != *target->gid) {
        sftp_unlink_quietly(conn, partial);
        return false;
    }
    // Done after the write because the server's umask may have narrowed the mode given at
    // creation, and because that mode left out the set-id and sticky bits.
    if (target->permissions && !sftp_chmod(conn, partial, *target->permissions)) {
        sftp_unlink_quietly(conn, partial);
        return false;
    }
    // The record already made is passed on, so no second one is written for the same path.
    if (sftp_replace(conn, partial, path, &note)) return true;
    sftp_unlink_quietly(conn, partial);
    return false;
}
// Tries the one-step rename, then a plain rename, then moving the old file aside. A null note
// makes it write its own record, and just for the last way. On failure the partial file stays for
// the caller to remove.
bool sftp_replace(SftpConn& conn, const std::string& partial, const std::string& path, ReplaceNote* note) {
    const std::string aside = path + std::string(kAsideSuffix);
    // An old file a replacement cut short left aside takes its name back first.
    sftp_put_back(conn, path);
    // One rename over the old file where the server offers it: no moment without the file.
    if (!posix_rename_skipped.load()) {
        const PosixRename renamed = posix_rename(conn, partial, path);
        if (renamed != PosixRename::Unsupported) {
            if (renamed == PosixRename::Failed) return false;
            common::step(kStepRemoteReplaced);
            return true;
        }
    }
    // Succeeds where no file holds the name, or where the server renames over one anyway.
    if (rename(conn, partial, path)) {
        common::step(kStepRemoteReplaced);
        return true;
    }
    // Servers of SFTP version 3 refuse a rename over an existing file whatever
    // the flags; the old file then steps aside first and comes back on failure,
    // or at the next connect (or replacement) when a run is cut short in between.
    std::optional<ReplaceNote> own;
    if (!note) note = &own.emplace(conn.records, path, partial);
    // Without a record the old file is not moved: a run cut short after this rename would leave
    // nothing to find it by.
    if (note->failed() || !rename(conn, path, aside)) return false;
    common::step(kStepRemoteAside);
    // The path has no file between the rename above and this one; the record covers that gap.
    if (!rename(conn, partial, path)) {
        // Left aside when this fails too: the record stays for the next connect.
        if (!rename(conn, aside, path)) note->keep();
        return false;
    }
    common::step(kStepRemoteReplaced);
    // Removed once the new file is in place. If a run ends before this, sftp_put_back() finds both
    // files and removes the old one.
    sftp_unlink_quietly(conn, aside);
    return true;
}

void sftp_put_back(SftpConn& conn, const std::string& path) {
    const std::string aside = path + std::string(kAsideSuffix);
    auto old = sftp_stat(conn, aside, false);
    // Anything aside that is not of this type, or whose type the server does not give, is left
    // untouched.
    if (!old || !is_type(*old, 0100000)) return;
    if (sftp_stat(conn, path, false)) {
        // The new file took the name: what is aside is the old one, no longer needed.
        sftp_unlink_quietly(conn, aside);
        return;
    }
    (void)rename(conn, aside, path);
}

void test_hooks::skip_posix_rename(bool skip) { posix_rename_skipped.store(skip); }

void sftp_unlink_quietly(SftpConn& conn, const std::string& path) { (void)sftp_unlink(conn, path); }

// Follows links, so the mode is that of the file behind them. With no existing file, or no mode
// told, there is nothing to copy and the result is true.
bool sftp_keep_mode(SftpConn& conn, const std::string& target, const std::string& partial) {
    auto existing = sftp_stat(conn, target, true);
    if (!existing || !existing->permissions) return true;
    return sftp_chmod(conn, partial, *existing->permissions).has_value();
}

// ---- packets on the channel itself ------------------------------------------

namespace {

// The requests kept in flight: the read-ahead's, and the rests of short answers.
constexpr std::size_t kMaxAsked = 2 * (SftpFileReader::kReadAhead / SftpFileReader::kReadSize);
// An answer's largest packet: a whole read with its header, or a status with its text.
constexpr std::size_t kMaxAnswer = SftpFileReader::kReadSize + 4096;
// The receive window kept open for the read-ahead and the answers around it.
constexpr unsigned long kWindow = 2 * SftpFileReader::kReadAhead;

}  // namespace

// The output and packet buffers are references into the connection's wire, so a new object goes on
// with what an earlier one left half sent or half read.
SftpChannelPackets::SftpChannelPackets(SftpConn& conn, _LIBSSH2_CHANNEL* channel, std::size_t max_packet)
    : conn_(&conn), channel_(channel), out_(conn.wire.out), packet_(conn.wire.packet), max_packet_(max_packet) {}

// Queues the packet and returns its id without sending. The length counts the type byte and the id
// besides the body: a body of 6 bytes gets length 11 and takes 15 bytes in all. Appending behind
// unsent bytes keeps packets whole and in order.
std::uint32_t SftpChannelPackets::send(unsigned char type, const std::string& body) {
    const std::uint32_t id = next_own_id();
    // The caller still gets an id; it learns of the broken channel from send_pending() or
    // answer_to().
    if (conn_->wire.broken) return id;  // nothing more goes out
    put_u32(out_, static_cast<std::uint32_t>(body.size() + 5));
    out_.push_back(static_cast<char>(type));
    put_u32(out_, id);
    out_ += body;
    return id;
}

void SftpChannelPackets::break_with(const std::string& why) {
    // The first reason is kept, since later failures follow from it. Unsent requests are dropped
    // with the channel.
    if (!conn_->wire.broken) conn_->wire.broken = why;
    out_.clear();
}

bool SftpChannelPackets::pass_over_stray(std::string& failure) {
    // Answers left over from an operation cut short are normal, so a number of them is let pass
    // before the channel is given up.
    if (++stray_ <= kMaxStrayAnswers) return true;
    failure = stray_answers();
    break_with(failure);
    return false;
}

std::expected<void, IoError> SftpChannelPackets::send_pending() {
    if (conn_->wire.broken) return std::unexpected(IoError{IoError::Kind::Other, *conn_->wire.broken});
    while (!out_.empty()) {
        sftp_next_call(*conn_);
        const ssize_t n = libssh2_channel_write(channel_, out_.data(), out_.size());
        if (n < 0) {
            // A wait that ran out leaves the channel usable and the bytes queued for the next
            // call. Any other error may have lost part of a packet, so the channel is broken for
            // good.
            const bool wait = n == LIBSSH2_ERROR_EAGAIN || n == LIBSSH2_ERROR_TIMEOUT;
            const std::string why = ssh_exec::ssh_error(conn_->session->raw());
            if (!wait) break_with(why);
            return std::unexpected(IoError{wait ? IoError::Kind::WouldBlock : IoError::Kind::Other, why});
        }
        // The channel may take part of the bytes; the rest stays at the front and is sent first
        // next time.
        out_.erase(0, static_cast<std::size_t>(n));
    }
    return {};
}

SftpChannelPackets::Got SftpChannelPackets::read_packet(std::string& failure) {
    SftpWire& wire = conn_->wire;
    if (wire.broken) {
        failure = *wire.broken;
        return Got::Failed;
    }
    // A server that drips its bytes still hands the loop back each slice.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(conn_->call_slice_ms);
    // The count belongs to the wire, so progress survives a return: with 2 of the 4 header bytes
    // read, the next call asks for the other 2.
    auto read_into = [&](char* into, std::size_t want, std::size_t& got) -> std::optional<Got> {
        while (got < want) {
            sftp_next_call(*conn_);
            const ssize_t n = libssh2_channel_read(channel_, into + got, want - got);
            if (n == LIBSSH2_ERROR_EAGAIN || n == LIBSSH2_ERROR_TIMEOUT) return Got::WouldBlock;
            // Zero bytes is the channel's end. Waits that ran out were told apart above, so what
            // gets here cannot be read on from.
            if (n <= 0) {
                failure = n == 0 ? std::string("the server closed the SFTP channel")
                                 : ssh_exec::ssh_error(conn_->session->raw());
                break_with(failure);
                return Got::Failed;
            }
            got += static_cast<std::size_t>(n);
            if (got < want && conn_->call_slice_ms > 0 && std::chrono::steady_clock::now() >= until)
                return Got::WouldBlock;
        }
        return std::nullopt;
    };
    // A count of 4 means the header is done and its packet is partly read, perhaps by an earlier
    // operation. The buffer then has its size already and reading goes on where it stopped.
    if (wire.head_got < 4) {
        if (auto stop = read_into(reinterpret_cast<char*>(wire.head), 4, wire.head_got)) return *stop;
        const std::uint32_t length = get_u32(wire.head);
        // Five bytes are the least: a type and a 32-bit id or version. The upper bound is tested
        // before the resize, so an absurd length does not allocate memory.
        if (length < 5 || length > max_packet_) {
            failure = "the server sent an SFTP packet of " + std::to_string(length) + " bytes";
            break_with(failure);
            return Got::Failed;
        }
        packet_.resize(length);
        wire.packet_got = 0;
    }
    if (auto stop = read_into(packet_.data(), packet_.size(), wire.packet_got)) return *stop;
    // Makes the next call start on a new header. The packet's bytes stay valid until that header
    // has been read.
    wire.head_got = 0;
    return Got::Packet;
}

std::expected<std::string, SftpChannelPackets::Failure> SftpChannelPackets::answer_to(
    std::uint32_t id, std::chrono::seconds limit, const std::function<bool(std::uint32_t)>& ours) {
    using Kind = Failure::Kind;
    if (conn_->wire.broken)
        return std::unexpected(Failure{Kind::Other, "the connection is no longer usable: " + *conn_->wire.broken});
    // Slices keep each channel call short so that the cancel and the limit below are looked at
    // often. The caller's cancel stays in force.
    ShortWaits waits(*conn_, kCallSliceMs);
    // Restarted by answers that the callback claims, and by nothing else: a partly read packet or
    // a stray answer does not extend the limit.
    auto last = transfer_now();
    // Answers never asked do not put the limit off.
    auto ended = [&]() -> std::optional<Failure> {
        if (conn_->call_cancel && conn_->call_cancel->load()) return Failure{Kind::Canceled, "canceled"};
        if (transfer_now() - last > limit) return Failure{Kind::Silent, unanswered(limit)};
        return std::nullopt;
    };
    for (;;) {
        if (auto sent = send_pending(); !sent) {
            if (sent.error().kind == IoError::Kind::Other) return std::unexpected(Failure{Kind::Other, sent.error().text});
            if (auto stop = ended()) return std::unexpected(*stop);
            continue;
        }
        std::string failure;
        const Got got = read_packet(failure);
        if (got == Got::Failed) return std::unexpected(Failure{Kind::Other, failure});
        if (got == Got::WouldBlock) {
            if (auto stop = ended()) return std::unexpected(*stop);
            continue;
        }
        const std::uint32_t answered = get_u32(reinterpret_cast<const unsigned char*>(packet_.data()) + 1);
        // Returned as a copy, because the buffer is overwritten by the next packet.
        if (answered == id) return packet_;
        // Answers can come in another order than the requests. The callback claims those the
        // caller still expects, which also shows that the server is alive.
        if (ours && ours(answered)) {
            last = transfer_now();
            continue;
        }
        if (!pass_over_stray(failure)) return std::unexpected(Failure{Kind::Other, failure});
        if (auto stop = ended()) return std::unexpected(*stop);
    }
}

namespace {
// The handle the answer to an open carries: a status answer is its error.
std::expected<std::string, std::string> opened_handle(SftpConn& conn, const std::string& answer) {
    const auto* p = reinterpret_cast<const unsigned char*>(answer.data());
    const std::size_t length = answer.size();
    // A status needs nine bytes to carry its code; a shorter one falls through to the protocol
    // error below.
    if (p[0] == kFxpStatus && length >= 9) return failed(conn, status_error(get_u32(p + 5)));
    if (p[0] != kFxpHandle || length < 9 || get_u32(p + 5) > length - 9)
        return failed(conn, "the server answered the open out of the protocol");
    return answer.substr(9, get_u32(p + 5));
}
}  // namespace

// ---- file reads at explicit offsets ------------------------------------------

std::expected<SftpFileReader, std::string> SftpFileReader::open(SftpConn& conn, const std::string& path) {
    LIBSSH2_CHANNEL* channel = channel_of(conn);
    if (!channel) return failed(conn, "no SFTP channel");
    SftpFileReader reader(conn, channel);
    std::string body = path_body(path);
    put_u32(body, 1);  // read
    put_u32(body, 0);  // no attributes
    auto answer = reader.answer_to(reader.send(kFxpOpen, body), kRequestLimit);
    if (!answer) return failed(conn, answer.error().text);
    auto handle = opened_handle(conn, *answer);
    if (!handle) return std::unexpected(handle.error());
    reader.handle_ = std::move(*handle);
    // Set once there is a handle, so a reader that failed to open has nothing to close when it is
    // destroyed.
    reader.open_ = true;
    return reader;
}

SftpFileReader::SftpFileReader(SftpConn& conn, _LIBSSH2_CHANNEL* channel)
    : SftpChannelPackets(conn, channel, kMaxAnswer) {}

// Clearing open_ in the source matters: open() moves the reader out on return, and the emptied
// one's destructor would otherwise close the handle still in use.
SftpFileReader::SftpFileReader(SftpFileReader&& other) noexcept
    : SftpChannelPackets(std::move(other)), handle_(std::move(other.handle_)),
      open_(std::exchange(other.open_, false)), asked_(std::move(other.asked_)), again_(std::move(other.again_)),
      early_(std::move(other.early_)), next_(other.next_), sent_to_(other.sent_to_), end_(other.end_) {}

SftpFileReader::~SftpFileReader() { close(); }

void SftpFileReader::close() {
    if (!open_) return;
    open_ = false;
    // The close goes out whatever ended the reads, and nothing waits for its
    // answer: that and the answers of the reads still due are passed over by
    // the requests after it, so a server that stopped answering holds
    // neither a cancel nor a stall's outcome.
    (void)send(kFxpClose, path_body(handle_));
    // Gives the send a slice. What does not go out in it stays queued ahead of the next request.
    ShortWaits waits(*conn_, kCallSliceMs);
    (void)send_pending();
}

void SftpFileReader::keep_window() {
    const unsigned long window = libssh2_channel_window_read_ex(channel_, nullptr, nullptr);
    // Half of kWindow is one whole read-ahead. Below that the window is filled up to kWindow
    // again, since a server must stop sending when it reaches zero.
    if (window < kWindow / 2)
        (void)libssh2_channel_receive_window_adjust2(channel_, kWindow - window, 1, nullptr);
}

std::expected<void, IoError> SftpFileReader::ask_more() {
    // Requests go out in batches of a quarter of the read-ahead, each batch
    // in a few channel writes, rather than one write per answer.
    const bool room = end_ == UINT64_MAX && sent_to_ + kReadAhead / 4 <= next_ + kReadAhead;
    // No new reads while one is in flight, no remainder waits and less than a quarter of the
    // read-ahead is free; unsent bytes still go out. With next_ at 0 and sent_to_ a full
    // read-ahead on, asking resumes once next_ has moved a quarter of it.
    if (again_.empty() && !room && !asked_.empty()) return send_pending();
    keep_window();
    while (asked_.size() < kMaxAsked) {
        Request next;
        // Remainders of short answers go first: they lie before the offsets not yet asked for, so
        // the caller needs them sooner.
        if (!again_.empty()) {
            next = again_.front();
            again_.pop_front();
        } else if (end_ == UINT64_MAX && sent_to_ < next_ + kReadAhead) {
            next = {sent_to_, kReadSize};
            sent_to_ += kReadSize;
        } else {
            break;
        }
        // The end may have been found after a remainder was queued; a read from there on would
        // bring nothing.
        if (next.offset >= end_) continue;
        std::string body = path_body(handle_);
        put_u64(body, next.offset);
        put_u32(body, next.length);
        asked_.emplace(send(kFxpRead, body), next);
    }
    return send_pending();
}

// Moves early bytes to the caller while they join on to next_. The map is ordered by offset, so a
// first entry further on means a gap whose answer is still due, and copying stops.
void SftpFileReader::hand_out(char* into, std::size_t size, std::size_t& got) {
    while (got < size && !early_.empty() && early_.begin()->first == next_ && next_ < end_) {
        auto node = early_.extract(early_.begin());
        std::string& bytes = node.mapped();
        const std::size_t n = std::min<std::size_t>({bytes.size(), size - got, end_ - next_});
        std::memcpy(into + got, bytes.data(), n);
        got += n;
        next_ += n;
        // The rest goes back under its new offset. With 80 bytes stored at 100 and room for 50,
        // next_ becomes 150 and 30 bytes are kept at 150.
        if (n < bytes.size()) {
            node.key() = next_;
            bytes.erase(0, n);
            early_.insert(std::move(node));
        }
    }
}

std::expected<void, IoError> SftpFileReader::take_answer(char* into, std::size_t size, std::size_t& got) {
    auto bad = [](std::string text) { return std::unexpected(IoError{IoError::Kind::Other, std::move(text)}); };
    const auto* p = reinterpret_cast<const unsigned char*>(packet_.data());
    const std::size_t length = packet_.size();
    const auto it = asked_.find(get_u32(p + 1));
    if (it == asked_.end()) {
        // An answer to a request an operation cut short left; past a few, answers to none.
        std::string failure;
        if (!pass_over_stray(failure)) return bad(failure);
        return {};
    }
    const Request asked = it->second;
    asked_.erase(it);
    if (length < 9) return bad("the server answered a read out of the protocol");
    const std::uint32_t value = get_u32(p + 5);
    if (p[0] == kFxpStatus) {
        if (value != kFxEof) return bad(status_error(value));
        // Reads sent ahead can each meet the end, in any order, so the lowest offset counts:
        // end-of-file answers at 1100 and then 1000 leave 1000.
        end_ = std::min(end_, asked.offset);
        return {};
    }
    if (p[0] != kFxpData || value > length - 9) return bad("the server answered a read out of the protocol");
    if (value > asked.length) return bad("the server answered a read with more bytes than it asked for");
    if (value == 0) return bad("the server answered a read with no bytes");
    // A short answer is not taken as the end of the file. If 100 bytes asked at 1000 bring 60, the
    // 40 from 1060 are asked again, and an end of file there sets end_ to 1060.
    if (value < asked.length) again_.push_back({asked.offset + value, asked.length - value});
    const char* bytes = packet_.data() + 9;
    std::size_t direct = 0;
    // The bytes the caller waits for are copied straight from the packet, without a stop in
    // early_.
    if (asked.offset == next_) {
        direct = std::min<std::size_t>({value, size - got, end_ - next_});
        std::memcpy(into + got, bytes, direct);
        got += direct;
        next_ += direct;
    }
    // Holds whatever did not fit or came too soon, as a copy, since the packet buffer is used
    // again.
    if (direct < value) early_.emplace(asked.offset + direct, std::string(bytes + direct, value - direct));
    return {};
}

// Returns at once with less than size when a wait runs out after some bytes came. Zero for a size
// above zero means the end of the file.
IoStep SftpFileReader::read(char* into, std::size_t size) {
    std::size_t got = 0;
    hand_out(into, size, got);
    while (got < size && next_ < end_) {
        if (auto asked = ask_more(); !asked) {
            // Bytes already copied are handed over first. next_ has moved past them, so an error
            // now would lose them, and a broken channel reports itself again on the next call.
            if (got > 0) return got;
            return std::unexpected(asked.error());
        }
        // With nothing in flight no answer can come, so the loop would wait without end.
        if (asked_.empty()) return std::unexpected(IoError{IoError::Kind::Other, "the server left a read unanswered"});
        std::string failure;
        const Got packet = read_packet(failure);
        if (packet == Got::WouldBlock) {
            if (got > 0) return got;
            return std::unexpected(IoError{IoError::Kind::WouldBlock, unanswered(std::chrono::seconds(0))});
        }
        if (packet == Got::Failed) return std::unexpected(IoError{IoError::Kind::Other, std::move(failure)});
        if (auto taken = take_answer(into, size, got); !taken) return std::unexpected(taken.error());
        hand_out(into, size, got);
    }
    return got;
}

std::expected<std::size_t, std::string> SftpFileReader::read_waiting(char* into, std::size_t size) {
    ShortWaits waits(*conn_, kCallSliceMs);
    // The time is taken once: any read that succeeds returns, so the limit covers one wait for the
    // first bytes.
    for (auto last = transfer_now();;) {
        auto n = read(into, size);
        if (n) return *n;
        if (n.error().kind == IoError::Kind::Other) return failed(*conn_, n.error().text);
        if (conn_->call_cancel && conn_->call_cancel->load()) return failed(*conn_, "canceled");
        if (transfer_now() - last > kRequestLimit) return failed(*conn_, unanswered(kRequestLimit));
    }
}

// ---- file writes on the channel itself ------------------------------------

SftpFileWriter::SftpFileWriter(SftpConn& conn, _LIBSSH2_CHANNEL* channel)
    : SftpChannelPackets(conn, channel, kMaxSftpPacket) {}

std::expected<std::string, std::string> SftpFileWriter::answer(std::uint32_t id, std::chrono::seconds limit) {
    // Answers to writes still due are taken off asked_ and restart the limit, but their status is
    // not looked at here. A caller that needs each write's outcome must collect them first, as
    // close() does.
    auto got = answer_to(id, limit, [this](std::uint32_t other) { return asked_.erase(other) > 0; });
    if (!got) return failed(*conn_, got.error().kind == Failure::Kind::Silent ? stall_error() : got.error().text);
    return std::move(*got);
}

// Turns a packet, or the failure to get one, into a plain outcome; what names the request in the
// protocol error.
std::expected<void, std::string> SftpFileWriter::status_of(const std::string& what,
                                                           std::expected<std::string, std::string> got) {
    if (!got) return std::unexpected(got.error());
    const auto* p = reinterpret_cast<const unsigned char*>(got->data());
    if (p[0] != kFxpStatus || got->size() < 9) return failed(*conn_, "the server answered the " + what + " out of the protocol");
    if (const std::uint32_t code = get_u32(p + 5); code != 0) return failed(*conn_, status_error(code));
    return {};
}

std::expected<SftpFileWriter, std::string> SftpFileWriter::open(SftpConn& conn, const std::string& path, long mode) {
    return open(conn, path, kWrite | kCreate | kTruncate, mode);
}

std::expected<SftpFileWriter, std::string> SftpFileWriter::open(SftpConn& conn, const std::string& path,
                                                                std::uint32_t flags, std::optional<long> mode) {
    LIBSSH2_CHANNEL* channel = channel_of(conn);
    if (!channel) return failed(conn, "no SFTP channel");
    SftpFileWriter writer(conn, channel);
    std::string body = path_body(path);
    put_u32(body, flags);
    if (mode) {
        body += permissions_attrs(static_cast<unsigned long>(*mode));
    } else {
        put_u32(body, 0);
    }
    auto answer = writer.answer(writer.send(kFxpOpen, body), kStallLimit);
    if (!answer) return std::unexpected(answer.error());
    auto handle = opened_handle(conn, *answer);
    if (!handle) return std::unexpected(handle.error());
    writer.handle_ = std::move(*handle);
    writer.open_ = true;
    return writer;
}

// As with the reader, the source gives up open_ so that the handle is closed by one owner.
SftpFileWriter::SftpFileWriter(SftpFileWriter&& other) noexcept
    : SftpChannelPackets(std::move(other)), handle_(std::move(other.handle_)),
      open_(std::exchange(other.open_, false)), asked_(std::move(other.asked_)), offset_(other.offset_),
      acked_(other.acked_) {}

SftpFileWriter::~SftpFileWriter() {
    if (!open_) return;
    // Abandoned: the handle is closed without waiting on the answers still due.
    open_ = false;
    (void)send(kFxpClose, path_body(handle_));
    ShortWaits waits(*conn_, kCallSliceMs);
    (void)send_pending();
}

std::expected<void, std::string> SftpFileWriter::discard(const std::string& path, std::chrono::seconds limit) {
    // What cancelled the writes does not keep the partial file.
    struct NoCancel {
        SftpConn& conn;
        // Taken away for the whole call and put back by the destructor on every way out, because
        // answer_to() would otherwise end at once as cancelled.
        const std::atomic<bool>* saved = std::exchange(conn.call_cancel, nullptr);
        ~NoCancel() { conn.call_cancel = saved; }
    } no_cancel{*conn_};
    // The handle is closed first, since a server may refuse to remove an open file. The limit
    // applies to the close and to the remove separately, so the call can last about twice as long.
    if (open_) {
        open_ = false;
        if (auto closed = answer(send(kFxpClose, path_body(handle_)), limit); !closed)
            return std::unexpected(closed.error());
    }
    return status_of("remove", answer(send(kFxpRemove, path_body(path)), limit));
}

// Sends without waiting for the answer. The bytes are copied into the queue and offset_ moves on
// even when the send would block, so a caller must not put the same bytes again.
std::expected<void, IoError> SftpFileWriter::put(std::string_view bytes) {
    std::string body = path_body(handle_);
    put_u64(body, offset_);
    put_text(body, bytes);
    asked_.emplace(send(kFxpWrite, body), static_cast<std::uint32_t>(bytes.size()));
    offset_ += bytes.size();
    return send_pending();
}

// Handles one packet at most. Success can also mean that a stray answer was passed over, so
// callers watch acked_ or asked_ for real progress.
std::expected<void, IoError> SftpFileWriter::take_one() {
    auto bad = [](std::string text) { return std::unexpected(IoError{IoError::Kind::Other, std::move(text)}); };
    if (auto sent = send_pending(); !sent) return sent;
    std::string failure;
    const Got got = read_packet(failure);
    if (got == Got::WouldBlock) return std::unexpected(IoError{IoError::Kind::WouldBlock, unanswered(std::chrono::seconds(0))});
    if (got == Got::Failed) return bad(failure);
    const auto* p = reinterpret_cast<const unsigned char*>(packet_.data());
    const auto it = asked_.find(get_u32(p + 1));
    if (it == asked_.end()) {
        if (!pass_over_stray(failure)) return bad(failure);
        return {};
    }
    const std::uint32_t bytes = it->second;
    asked_.erase(it);
    if (p[0] != kFxpStatus || packet_.size() < 9) return bad("the server answered a write out of the protocol");
    if (const std::uint32_t code = get_u32(p + 5); code != 0) return bad(status_error(code));
    // Added after the status is known to be good, so acked_ counts bytes the server has confirmed,
    // in whatever order the answers come.
    acked_ += bytes;
    return {};
}

std::expected<void, std::string> SftpFileWriter::write_all(std::string_view bytes) {
    ShortWaits waits(*conn_, kCallSliceMs);
    auto last = transfer_now();
    // Goes on after the last byte is queued until the writer is idle, so success means that the
    // answers were read and good. An empty input on an idle writer returns at once.
    while (!bytes.empty() || !idle()) {
        if (conn_->call_cancel && conn_->call_cancel->load()) return failed(*conn_, "canceled");
        if (!bytes.empty() && has_room()) {
            const std::size_t n = std::min<std::size_t>(bytes.size(), kWriteSize);
            auto sent = put(bytes.substr(0, n));
            // Dropped before the result is looked at: a send that would block has still queued
            // these bytes, and take_one() pushes them out before it reads.
            bytes.remove_prefix(n);
            if (!sent && sent.error().kind == IoError::Kind::Other) return failed(*conn_, sent.error().text);
            continue;
        }
        const std::uint64_t before = acked_;
        auto taken = take_one();
        if (!taken && taken.error().kind == IoError::Kind::Other) return failed(*conn_, taken.error().text);
        // Confirmed bytes alone restart the stall limit, so stray answers cannot hold a stalled
        // write open.
        if (acked_ > before) last = transfer_now();
        else if (transfer_now() - last > kStallLimit) return failed(*conn_, stall_error());
    }
    return {};
}

std::expected<void, std::string> SftpFileWriter::set_attrs(const std::string& what, const std::string& attrs) {
    return status_of(what, answer(send(kFxpFsetstat, path_body(handle_) + attrs), kRequestLimit));
}

// Sets the length through the open handle: a flag word for the size, then eight bytes of it.
std::expected<void, std::string> SftpFileWriter::cut(std::uint64_t size) {
    std::string attrs;
    put_u32(attrs, kAttrSize);
    put_u64(attrs, size);
    return set_attrs("cut", attrs);
}

std::expected<void, std::string> SftpFileWriter::set_mode(unsigned long mode) {
    return set_attrs("chmod", permissions_attrs(mode & 07777));
}

std::expected<void, std::string> SftpFileWriter::close() {
    if (!open_) return {};
    // Cleared before the waiting, so the destructor does not send a second close if this one
    // fails.
    open_ = false;
    ShortWaits waits(*conn_, kCallSliceMs);
    // The writes are collected before the close is sent. answer() would take their statuses
    // without reading them, and a failed write would pass as a good file.
    for (auto last = transfer_now(); !asked_.empty();) {
        auto taken = take_one();
        if (taken) last = transfer_now();
        else if (taken.error().kind == IoError::Kind::Other) return failed(*conn_, taken.error().text);
        else if (transfer_now() - last > kStallLimit) return failed(*conn_, stall_error());
        if (conn_->call_cancel && conn_->call_cancel->load()) return failed(*conn_, "canceled");
    }
    return status_of("close", answer(send(kFxpClose, path_body(handle_)), kStallLimit));
}

// ---- the start: the subsystem's channel, INIT and VERSION -------------------

namespace {

// The INIT and the server's VERSION on the channel itself, read as every
// answer is: a VERSION past the packet bound is refused at its header, and
// each read lasts a slice, so silence, or a VERSION that stops midway, ends
// at the start's deadline without a loop that spins.
class VersionExchange : SftpChannelPackets {
public:
    explicit VersionExchange(SftpConn& conn) : SftpChannelPackets(conn, conn.channel, kMaxSftpPacket) {}

    std::expected<std::uint32_t, std::string> run(std::chrono::steady_clock::time_point until,
                                                  std::chrono::milliseconds limit) {
        // INIT has no request id, so it is built here and not by send(): the length 5 covers the
        // type byte and the version.
        put_u32(out_, 5);
        out_.push_back(static_cast<char>(kFxpInit));
        put_u32(out_, 3);  // the version this side speaks
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            // Tested at the top, so each path that continues, for sending as well as reading, ends
            // at the deadline. A limit of 15000 ms is told as 15 s.
            if (left <= 0)
                return fail("the server sent no SFTP VERSION within " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
            // Near the deadline the slice shrinks to the time left. It stays at 1 ms or more
            // because a slice of zero sets no read deadline.
            ShortWaits waits(*conn_, std::clamp<long>(static_cast<long>(left), 1, kCallSliceMs));
            if (auto sent = send_pending(); !sent) {
                if (sent.error().kind == IoError::Kind::Other) return fail(sent.error().text);
                continue;
            }
            std::string failure;
            const Got got = read_packet(failure);
            if (got == Got::Failed) return fail(failure);
            if (got == Got::WouldBlock) continue;
            auto version = read_sftp_version(packet_);
            if (!version) return fail(version.error());
            return *version;
        }
    }

private:
    // The channel serves nothing more: its close is not waited for either.
    std::unexpected<std::string> fail(const std::string& why) {
        // Marking the channel broken makes sftp_stop() give its close a slice and not the full
        // time-out.
        break_with(why);
        return std::unexpected(why);
    }
};

}  // namespace

std::expected<void, std::string> sftp_start(SftpConn& conn, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + limit;
    LIBSSH2_SESSION* s = conn.session->raw();
    libssh2_session_set_blocking(s, 1);
    const long saved = libssh2_session_get_timeout(s);
    // Each of libssh2's waits lasts at most what is left of the limit, and
    // its reads end there.
    auto within = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // At least 1 ms, since libssh2 takes a time-out of zero as no limit at all.
        conn.session->set_timeout_ms(std::max<long>(1, static_cast<long>(left)));
        conn.session->set_read_deadline(until);
    };
    auto restore = [&] {
        conn.session->set_read_deadline(std::nullopt);
        conn.session->set_timeout_ms(saved);
    };
    within();
    conn.channel = libssh2_channel_open_session(s);
    if (!conn.channel) {
        restore();
        return std::unexpected(conn.session->error());
    }
    // Worked out anew, because opening the channel has used up part of the limit.
    within();
    if (libssh2_channel_subsystem(conn.channel, "sftp") != 0) {
        // The error text is taken before the waits are restored. The channel stays in conn, and
        // being marked broken it is freed later without a long wait.
        conn.wire.broken = conn.session->error();
        restore();
        return std::unexpected(*conn.wire.broken);
    }
    // What the server writes to its error stream is dropped, never kept.
    libssh2_channel_handle_extended_data2(conn.channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
    // The exchange sets its own short waits and checks the same deadline itself.
    restore();
    VersionExchange exchange(conn);
    auto version = exchange.run(until, limit);
    restore();
    if (!version) return std::unexpected(version.error());
    return {};
}

}  // namespace quorvy::ftp
