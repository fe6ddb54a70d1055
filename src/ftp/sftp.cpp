// SFTP listings, recursive deletion, attributes and the safe replacement of a
// file through "<path>.quorvy-partial".
#include "ftp/sftp.hpp"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/step_hook.hpp"
#include "common/text.hpp"
#include "ftp/replace_record.hpp"
#include "ftp/session.hpp"
#include "ftp/transfer.hpp"

namespace quorvy::ftp {
namespace {

constexpr unsigned long kTypeMask = 0170000;
constexpr unsigned long kDir = 0040000;
constexpr unsigned long kLink = 0120000;
constexpr long kRenameFlags = LIBSSH2_SFTP_RENAME_OVERWRITE | LIBSSH2_SFTP_RENAME_ATOMIC | LIBSSH2_SFTP_RENAME_NATIVE;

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

SftpAttrs attrs_of(const LIBSSH2_SFTP_ATTRIBUTES& a) {
    SftpAttrs out;
    if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) out.size = a.filesize;
    if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) out.mtime = a.mtime;
    if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) out.permissions = a.permissions;
    if (a.flags & LIBSSH2_SFTP_ATTR_UIDGID) {
        out.uid = a.uid;
        out.gid = a.gid;
    }
    return out;
}

std::string child_path(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

struct Handle {
    LIBSSH2_SFTP_HANDLE* h = nullptr;
    ~Handle() {
        if (h) libssh2_sftp_close_handle(h);
    }
};

using RawEntry = SftpName;

std::uint32_t get_u32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Requests this side sends on the SFTP channel itself take ids from their own
// range, far from the ones libssh2 counts up from zero.
std::uint32_t next_own_id() {
    static std::atomic<std::uint32_t> next{0xF0000000u};
    return next.fetch_add(1);
}

// A folder read ends when the server sends nothing of it for this long, on the
// transfers' clock, however long the whole folder takes to arrive.
constexpr auto kFolderSilenceLimit = std::chrono::seconds(120);
// The largest packet the protocol's servers send (OpenSSH's bound).
constexpr std::size_t kMaxSftpPacket = 256 * 1024;
// Answers to requests never made that one folder read passes over: those of
// requests libssh2 gave up on, and far more.
constexpr std::size_t kMaxStrayAnswers = 1024;
// The entries read of a folder before they are removed, when deleting it.
constexpr std::size_t kDeleteBatch = 10000;

constexpr unsigned char kFxpOpendir = 11, kFxpReaddir = 12, kFxpCloseHandle = 4, kFxpStatusAnswer = 101,
                        kFxpHandleAnswer = 102, kFxpName = 104;

std::string stray_answers() {
    return "the server sent more than " + std::to_string(kMaxStrayAnswers) + " answers to requests never made";
}

// One folder read on the SFTP channel itself, as the file reads are, so that
// every answer is counted: answers to requests never made, packets past the
// protocol's size, entries without end ("." ones included) and silence all
// end it, never a loop inside the library.
class FolderRead {
public:
    FolderRead(SftpConn& conn, std::string path)
        : conn_(conn), waits_(conn, kCallSliceMs), channel_(libssh2_sftp_get_channel(conn.sftp)),
          path_(std::move(path)) {}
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
        // A read cut short leaves the channel mid-answer: the handle is not closed on it.
        if (!read) handle_.clear();
        return read;
    }

private:
    std::expected<std::vector<RawEntry>, std::string> read_entries(std::size_t keep, bool& complete) {
        complete = false;
        if (!channel_) return fail("no SFTP channel");
        std::string body;
        put_text(body, path_);
        auto opened = ask(kFxpOpendir, body);
        if (!opened) return std::unexpected(opened.error());
        const auto* p = reinterpret_cast<const unsigned char*>(opened->data());
        if ((*opened)[0] == static_cast<char>(kFxpStatusAnswer)) return fail(status_of(*opened));
        if ((*opened)[0] != static_cast<char>(kFxpHandleAnswer) || opened->size() < 9 ||
            get_u32(p + 5) > opened->size() - 9)
            return fail("the server answered the open out of the protocol");
        handle_.assign(*opened, 9, get_u32(p + 5));
        std::vector<RawEntry> out;
        std::size_t seen = 0;
        while (out.size() < keep) {
            std::string request;
            put_text(request, handle_);
            auto answer = ask(kFxpReaddir, request);
            if (!answer) return std::unexpected(answer.error());
            if ((*answer)[0] == static_cast<char>(kFxpStatusAnswer)) {
                if (answer->size() >= 9 && get_u32(reinterpret_cast<const unsigned char*>(answer->data()) + 5) == 1) {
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
        return std::unexpected("list " + path_ + " failed: " + why);
    }

    static std::string status_of(const std::string& packet) {
        if (packet.size() < 9) return "the server answered out of the protocol";
        const unsigned long code = get_u32(reinterpret_cast<const unsigned char*>(packet.data()) + 5);
        return "[SFTP(" + std::to_string(code) + ")] " + std::string(status_text(code));
    }

    // Sends one request and waits for its answer, passing over answers to
    // requests never made, up to kMaxStrayAnswers.
    std::expected<std::string, std::string> ask(unsigned char type, const std::string& body) {
        const std::uint32_t id = next_own_id();
        std::string packet;
        put_u32(packet, static_cast<std::uint32_t>(body.size() + 5));
        packet.push_back(static_cast<char>(type));
        put_u32(packet, id);
        packet += body;
        auto last = transfer_now();
        for (std::string_view left = packet; !left.empty();) {
            sftp_next_call(conn_);
            const ssize_t n = libssh2_channel_write(channel_, left.data(), left.size());
            if (n == LIBSSH2_ERROR_EAGAIN || n == LIBSSH2_ERROR_TIMEOUT) {
                if (transfer_now() - last > kFolderSilenceLimit) return fail(silent());
                continue;
            }
            if (n < 0) return fail(sftp_error(conn_));
            left.remove_prefix(static_cast<std::size_t>(n));
            last = transfer_now();
        }
        for (;;) {
            auto answer = next_packet();
            if (!answer) return std::unexpected(answer.error());
            if (answer->size() >= 5 && get_u32(reinterpret_cast<const unsigned char*>(answer->data()) + 1) == id)
                return answer;
            if (++stray_ > kMaxStrayAnswers) return fail(stray_answers());
        }
    }

    static std::string silent() {
        return "the server sent nothing of the folder for " + std::to_string(kFolderSilenceLimit.count()) + " s";
    }

    std::expected<std::string, std::string> next_packet() {
        auto last = transfer_now();
        auto read_into = [&](char* into, std::size_t want) -> std::expected<void, std::string> {
            for (std::size_t got = 0; got < want;) {
                sftp_next_call(conn_);
                const ssize_t n = libssh2_channel_read(channel_, into + got, want - got);
                if (n == LIBSSH2_ERROR_EAGAIN || n == LIBSSH2_ERROR_TIMEOUT) {
                    if (transfer_now() - last > kFolderSilenceLimit) return fail(silent());
                    continue;
                }
                if (n <= 0) return fail(n == 0 ? std::string("the server closed the SFTP channel") : sftp_error(conn_));
                got += static_cast<std::size_t>(n);
                last = transfer_now();
            }
            return {};
        };
        unsigned char head[4];
        if (auto r = read_into(reinterpret_cast<char*>(head), 4); !r) return std::unexpected(r.error());
        const std::uint32_t length = get_u32(head);
        if (length < 5 || length > kMaxSftpPacket)
            return fail("the server sent an SFTP packet of " + std::to_string(length) + " bytes");
        std::string packet(length, '\0');
        if (auto r = read_into(packet.data(), length); !r) return std::unexpected(r.error());
        return packet;
    }

    void close() {
        std::string body;
        put_text(body, handle_);
        handle_.clear();
        (void)ask(kFxpCloseHandle, body);
    }

    SftpConn& conn_;
    ShortWaits waits_;
    LIBSSH2_CHANNEL* channel_;
    std::string path_;
    std::string handle_;
    std::size_t stray_ = 0;
};

std::expected<std::vector<RawEntry>, std::string> read_folder(SftpConn& conn, const std::string& path) {
    bool complete = false;
    FolderRead read(conn, path);
    return read.entries(std::numeric_limits<std::size_t>::max(), complete);
}

bool is_type(const SftpAttrs& a, unsigned long type) { return a.permissions && (*a.permissions & kTypeMask) == type; }

std::string octal3(unsigned long mode) {
    const unsigned long bits = mode & 0777;
    std::string out(3, '0');
    out[0] = static_cast<char>('0' + ((bits >> 6) & 7));
    out[1] = static_cast<char>('0' + ((bits >> 3) & 7));
    out[2] = static_cast<char>('0' + (bits & 7));
    return out;
}

constexpr int kMaxDepth = 512;

std::expected<void, std::string> delete_tree(SftpConn& conn, const std::string& path, int depth) {
    if (depth > kMaxDepth)
        return std::unexpected("delete " + path + " failed: the folder tree is deeper than " +
                               std::to_string(kMaxDepth) + " levels");
    // A folder of any size goes in batches: entries read, removed, and the
    // folder read again from its start, until a read finds it empty.
    for (bool complete = false; !complete;) {
        std::vector<RawEntry> entries;
        {
            FolderRead read(conn, path);
            auto batch = read.entries(kDeleteBatch, complete);
            if (!batch) return std::unexpected(batch.error());
            entries = std::move(*batch);
        }
        if (entries.empty()) break;
        for (const auto& e : entries) {
            const std::string child = child_path(path, e.name);
            if (is_type(e.attrs, kDir)) {
                if (auto r = delete_tree(conn, child, depth + 1); !r) return r;
            } else if (libssh2_sftp_unlink_ex(conn.sftp, child.data(), static_cast<unsigned>(child.size())) != 0) {
                return std::unexpected("delete " + child + " failed: " + sftp_error(conn));
            }
        }
    }
    if (libssh2_sftp_rmdir_ex(conn.sftp, path.data(), static_cast<unsigned>(path.size())) != 0)
        return std::unexpected("rmdir " + path + " failed: " + sftp_error(conn));
    return {};
}

std::atomic<bool> posix_rename_skipped{false};

void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}
// Reads exactly n bytes from the channel (the session is blocking, with its timeout).
bool read_exact(LIBSSH2_CHANNEL* channel, unsigned char* into, std::size_t n) {
    while (n > 0) {
        const ssize_t got = libssh2_channel_read(channel, reinterpret_cast<char*>(into), n);
        if (got <= 0) return false;
        into += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

enum class PosixRename { Done, Failed, Unsupported };

// The OpenSSH extension "posix-rename@openssh.com", which renames over an
// existing file in one step. libssh2 has no call for it, so the request goes
// on the SFTP channel itself while no other request of ours is under way;
// answers to requests libssh2 gave up on (a read-ahead of a closed file) are
// passed over. A server without the extension answers "operation unsupported".
PosixRename posix_rename(SftpConn& conn, const std::string& from, const std::string& to) {
    constexpr unsigned char kExtended = 200, kStatus = 101;
    constexpr std::uint32_t kUnsupported = 8;
    constexpr std::size_t kMaxPacket = 256 * 1024, kMaxSkipped = 1024;
    LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(conn.sftp);
    if (!channel) return PosixRename::Unsupported;
    const std::uint32_t id = next_own_id();
    std::string body;
    body.push_back(static_cast<char>(kExtended));
    put_u32(body, id);
    put_text(body, "posix-rename@openssh.com");
    put_text(body, from);
    put_text(body, to);
    std::string packet;
    put_u32(packet, static_cast<std::uint32_t>(body.size()));
    packet += body;
    for (std::string_view left = packet; !left.empty();) {
        const ssize_t sent = libssh2_channel_write(channel, left.data(), left.size());
        if (sent <= 0) return PosixRename::Failed;
        left.remove_prefix(static_cast<std::size_t>(sent));
    }
    for (std::size_t skipped = 0; skipped < kMaxSkipped; ++skipped) {
        unsigned char head[4];
        if (!read_exact(channel, head, 4)) return PosixRename::Failed;
        const std::uint32_t length = get_u32(head);
        if (length < 5 || length > kMaxPacket) return PosixRename::Failed;
        std::string reply(length, '\0');
        if (!read_exact(channel, reinterpret_cast<unsigned char*>(reply.data()), length)) return PosixRename::Failed;
        const auto* p = reinterpret_cast<const unsigned char*>(reply.data());
        if (get_u32(p + 1) != id) continue;
        if (p[0] != kStatus || length < 9) return PosixRename::Failed;
        const std::uint32_t code = get_u32(p + 5);
        if (code == 0) return PosixRename::Done;
        return code == kUnsupported ? PosixRename::Unsupported : PosixRename::Failed;
    }
    return PosixRename::Failed;
}

bool rename(SftpConn& conn, const std::string& from, const std::string& to) {
    return libssh2_sftp_rename_ex(conn.sftp, from.data(), static_cast<unsigned>(from.size()), to.data(),
                                  static_cast<unsigned>(to.size()), kRenameFlags) == 0;
}

void unlink_quietly(SftpConn& conn, const std::string& path) {
    (void)libssh2_sftp_unlink_ex(conn.sftp, path.data(), static_cast<unsigned>(path.size()));
}

std::expected<void, std::string> write_handle(SftpConn& conn, LIBSSH2_SFTP_HANDLE* h, std::string_view bytes,
                                              const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = libssh2_sftp_write(h, bytes.data(), std::min<std::size_t>(bytes.size(), 1 << 20));
        if (n < 0) return std::unexpected("write " + path + " failed: " + sftp_error(conn));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::string sftp_error(SftpConn& conn) {
    LIBSSH2_SESSION* s = conn.session->raw();
    if (libssh2_session_last_errno(s) == LIBSSH2_ERROR_SFTP_PROTOCOL) {
        const unsigned long status = libssh2_sftp_last_error(conn.sftp);
        return "[SFTP(" + std::to_string(status) + ")] " + std::string(status_text(status));
    }
    return ssh_exec::ssh_error(s);
}

ShortWaits::ShortWaits(SftpConn& conn, long slice_ms)
    : conn_(conn), saved_timeout_(libssh2_session_get_timeout(conn.session->raw())), saved_slice_(conn.call_slice_ms) {
    conn.call_slice_ms = slice_ms;
    conn.session->set_timeout_ms(slice_ms);
}

ShortWaits::~ShortWaits() {
    conn_.call_slice_ms = saved_slice_;
    conn_.session->set_timeout_ms(saved_timeout_);
    conn_.session->set_read_deadline(std::nullopt);
}

void sftp_next_call(SftpConn& conn) {
    if (conn.call_slice_ms <= 0) return;
    conn.session->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(conn.call_slice_ms));
}

std::optional<std::string> sftp_realpath(LIBSSH2_SFTP* sftp, std::string_view path) {
    std::string out(4096, '\0');
    const int n = libssh2_sftp_symlink_ex(sftp, path.data(), static_cast<unsigned>(path.size()), out.data(),
                                          static_cast<unsigned>(out.size()), LIBSSH2_SFTP_REALPATH);
    if (n < 0) return std::nullopt;
    return common::utf8_lossy(std::string_view(out).substr(0, static_cast<std::size_t>(n)));
}

std::expected<SftpAttrs, std::string> sftp_stat(SftpConn& conn, std::string_view path, bool follow_links) {
    LIBSSH2_SFTP_ATTRIBUTES a{};
    if (libssh2_sftp_stat_ex(conn.sftp, path.data(), static_cast<unsigned>(path.size()),
                             follow_links ? LIBSSH2_SFTP_STAT : LIBSSH2_SFTP_LSTAT, &a) != 0)
        return std::unexpected(sftp_error(conn));
    return attrs_of(a);
}

std::optional<std::uint64_t> sftp_mtime(SftpConn& conn, std::string_view path) {
    auto a = sftp_stat(conn, path, true);
    if (!a) return std::nullopt;
    return a->mtime;
}

std::expected<std::vector<FtpEntry>, std::string> sftp_list(SftpConn& conn, const std::string& path) {
    auto raw = read_folder(conn, path);
    if (!raw) return std::unexpected(raw.error());
    std::vector<FtpEntry> out;
    for (auto& e : *raw) {
        auto name = sanitize_listing_name(common::utf8_lossy(e.name));
        if (!name) continue;
        SftpAttrs a = e.attrs;
        const bool link = is_type(a, kLink);
        if (link) {
            if (auto target = sftp_stat(conn, child_path(path, e.name), true)) a = *target;
        }
        FtpEntry entry;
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

std::expected<bool, std::string> sftp_safe_write(SftpConn& conn, const std::string& path, std::string_view bytes) {
    auto target = sftp_stat(conn, path, false);
    if (!target || is_type(*target, kLink) || !target->uid || !target->gid) return false;
    const long mode = target->permissions ? static_cast<long>(*target->permissions & 0777) : 0600;
    const std::string partial = path + ".quorvy-partial";
    ReplaceNote note(conn.records, path, partial);
    if (note.failed()) return std::unexpected(*note.failed());
    {
        Handle h{libssh2_sftp_open_ex(conn.sftp, partial.data(), static_cast<unsigned>(partial.size()),
                                      LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, mode,
                                      LIBSSH2_SFTP_OPENFILE)};
        if (!h.h) return false;
        if (auto w = write_handle(conn, h.h, bytes, path); !w) {
            libssh2_sftp_close_handle(std::exchange(h.h, nullptr));
            unlink_quietly(conn, partial);
            return std::unexpected(w.error());
        }
        if (libssh2_sftp_close_handle(std::exchange(h.h, nullptr)) != 0) {
            const std::string error = "write " + path + " failed: " + sftp_error(conn);
            unlink_quietly(conn, partial);
            return std::unexpected(error);
        }
    }
    auto written = sftp_stat(conn, partial, true);
    if (!written || !written->uid || !written->gid || *written->uid != *target->uid || *written->gid != *target->gid) {
        unlink_quietly(conn, partial);
        return false;
    }
    if (target->permissions) {
        LIBSSH2_SFTP_ATTRIBUTES a{};
        a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
        a.permissions = *target->permissions & 07777;
        if (libssh2_sftp_stat_ex(conn.sftp, partial.data(), static_cast<unsigned>(partial.size()),
                                 LIBSSH2_SFTP_SETSTAT, &a) != 0) {
            unlink_quietly(conn, partial);
            return false;
        }
    }
    if (sftp_replace(conn, partial, path, &note)) return true;
    unlink_quietly(conn, partial);
    return false;
}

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
    if (rename(conn, partial, path)) {
        common::step(kStepRemoteReplaced);
        return true;
    }
    // Servers of SFTP version 3 refuse a rename over an existing file whatever
    // the flags; the old file then steps aside first and comes back on failure,
    // or at the next connect (or replacement) when a run is cut short in between.
    std::optional<ReplaceNote> own;
    if (!note) note = &own.emplace(conn.records, path, partial);
    if (note->failed() || !rename(conn, path, aside)) return false;
    common::step(kStepRemoteAside);
    if (!rename(conn, partial, path)) {
        // Left aside when this fails too: the record stays for the next connect.
        if (!rename(conn, aside, path)) note->keep();
        return false;
    }
    common::step(kStepRemoteReplaced);
    unlink_quietly(conn, aside);
    return true;
}

void sftp_put_back(SftpConn& conn, const std::string& path) {
    const std::string aside = path + std::string(kAsideSuffix);
    auto old = sftp_stat(conn, aside, false);
    if (!old || !is_type(*old, 0100000)) return;
    if (sftp_stat(conn, path, false)) {
        // The new file took the name: what is aside is the old one, no longer needed.
        unlink_quietly(conn, aside);
        return;
    }
    (void)rename(conn, aside, path);
}

void test_hooks::skip_posix_rename(bool skip) { posix_rename_skipped.store(skip); }

void sftp_unlink_quietly(SftpConn& conn, const std::string& path) { unlink_quietly(conn, path); }

bool sftp_keep_mode(SftpConn& conn, const std::string& target, const std::string& partial) {
    auto existing = sftp_stat(conn, target, true);
    if (!existing || !existing->permissions) return true;
    LIBSSH2_SFTP_ATTRIBUTES a{};
    a.flags = LIBSSH2_SFTP_ATTR_PERMISSIONS;
    a.permissions = *existing->permissions & 07777;
    return libssh2_sftp_stat_ex(conn.sftp, partial.data(), static_cast<unsigned>(partial.size()), LIBSSH2_SFTP_SETSTAT,
                                &a) == 0;
}

std::expected<void, std::string> sftp_write_in_place(SftpConn& conn, const std::string& path, std::string_view bytes) {
    Handle h{libssh2_sftp_open_ex(conn.sftp, path.data(), static_cast<unsigned>(path.size()),
                                  LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644,
                                  LIBSSH2_SFTP_OPENFILE)};
    if (!h.h) return std::unexpected("open " + path + " for write failed: " + sftp_error(conn));
    if (auto w = write_handle(conn, h.h, bytes, path); !w) return w;
    if (libssh2_sftp_close_handle(std::exchange(h.h, nullptr)) != 0)
        return std::unexpected("write " + path + " failed: " + sftp_error(conn));
    return {};
}

// ---- file reads at explicit offsets ------------------------------------------

namespace {

constexpr unsigned char kFxpOpen = 3, kFxpClose = 4, kFxpRead = 5, kFxpStatus = 101, kFxpHandle = 102,
                        kFxpData = 103;
constexpr std::uint32_t kFxEof = 1;
// The requests kept in flight: the read-ahead's, and the rests of short answers.
constexpr std::size_t kMaxAsked = 2 * (SftpFileReader::kReadAhead / SftpFileReader::kReadSize);
// An answer's largest packet: a whole read with its header, or a status with its text.
constexpr std::size_t kMaxAnswer = SftpFileReader::kReadSize + 4096;
// Packets passed over while waiting for one answer: the reads still due and
// what libssh2 left behind.
constexpr std::size_t kMaxPassedOver = kMaxAsked + 1024;
// The receive window kept open for the read-ahead and the answers around it.
constexpr unsigned long kWindow = 2 * SftpFileReader::kReadAhead;

std::string status_error(std::uint32_t code) {
    return "[SFTP(" + std::to_string(code) + ")] " + std::string(status_text(code));
}

}  // namespace

std::uint32_t SftpChannelPackets::send(unsigned char type, const std::string& body) {
    const std::uint32_t id = next_own_id();
    put_u32(out_, static_cast<std::uint32_t>(body.size() + 5));
    out_.push_back(static_cast<char>(type));
    put_u32(out_, id);
    out_ += body;
    return id;
}

std::expected<void, IoError> SftpChannelPackets::send_pending() {
    while (!out_.empty()) {
        sftp_next_call(*conn_);
        const ssize_t n = libssh2_channel_write(channel_, out_.data(), out_.size());
        if (n < 0) {
            const bool wait = n == LIBSSH2_ERROR_EAGAIN || n == LIBSSH2_ERROR_TIMEOUT;
            return std::unexpected(IoError{wait ? IoError::Kind::WouldBlock : IoError::Kind::Other, sftp_error(*conn_)});
        }
        out_.erase(0, static_cast<std::size_t>(n));
    }
    return {};
}

SftpChannelPackets::Got SftpChannelPackets::read_packet(std::string& failure) {
    auto read_into = [&](char* into, std::size_t want, std::size_t& got) -> std::optional<Got> {
        while (got < want) {
            sftp_next_call(*conn_);
            const ssize_t n = libssh2_channel_read(channel_, into + got, want - got);
            if (n == LIBSSH2_ERROR_EAGAIN || n == LIBSSH2_ERROR_TIMEOUT) return Got::WouldBlock;
            if (n <= 0) {
                failure = n == 0 ? std::string("the server closed the SFTP channel") : sftp_error(*conn_);
                return Got::Failed;
            }
            got += static_cast<std::size_t>(n);
        }
        return std::nullopt;
    };
    if (head_got_ < 4) {
        if (auto stop = read_into(reinterpret_cast<char*>(head_), 4, head_got_)) return *stop;
        const std::uint32_t length = get_u32(head_);
        if (length < 5 || length > max_packet_) {
            failure = "the server sent an SFTP packet of " + std::to_string(length) + " bytes";
            return Got::Failed;
        }
        packet_.resize(length);
        packet_got_ = 0;
    }
    if (auto stop = read_into(packet_.data(), packet_.size(), packet_got_)) return *stop;
    head_got_ = 0;
    return Got::Packet;
}

std::expected<SftpFileReader, std::string> SftpFileReader::open(SftpConn& conn, const std::string& path) {
    LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(conn.sftp);
    if (!channel) return std::unexpected(std::string("no SFTP channel"));
    SftpFileReader reader(conn, channel);
    std::string body;
    put_text(body, path);
    put_u32(body, 1);  // read
    put_u32(body, 0);  // no attributes
    const std::uint32_t id = reader.send(kFxpOpen, body);
    if (auto sent = reader.send_pending(); !sent) return std::unexpected(sent.error().text);
    for (std::size_t passed = 0; passed < kMaxPassedOver; ++passed) {
        std::string failure;
        const Got got = reader.read_packet(failure);
        if (got == Got::WouldBlock) return std::unexpected(sftp_error(conn));
        if (got == Got::Failed) return std::unexpected(failure);
        const auto* p = reinterpret_cast<const unsigned char*>(reader.packet_.data());
        if (get_u32(p + 1) != id) continue;
        const std::size_t length = reader.packet_.size();
        if (p[0] == kFxpStatus && length >= 9) return std::unexpected(status_error(get_u32(p + 5)));
        if (p[0] != kFxpHandle || length < 9 || get_u32(p + 5) > length - 9)
            return std::unexpected(std::string("the server answered the open out of the protocol"));
        reader.handle_.assign(reader.packet_, 9, get_u32(p + 5));
        reader.open_ = true;
        return reader;
    }
    return std::unexpected(std::string("the server never answered the open"));
}

SftpFileReader::SftpFileReader(SftpConn& conn, _LIBSSH2_CHANNEL* channel)
    : SftpChannelPackets(conn, channel, kMaxAnswer) {}

SftpFileReader::SftpFileReader(SftpFileReader&& other) noexcept
    : SftpChannelPackets(std::move(other)), handle_(std::move(other.handle_)),
      open_(std::exchange(other.open_, false)), asked_(std::move(other.asked_)), again_(std::move(other.again_)),
      early_(std::move(other.early_)), next_(other.next_), sent_to_(other.sent_to_), end_(other.end_),
      stray_(other.stray_) {}

SftpFileReader::~SftpFileReader() { close(); }

void SftpFileReader::close() {
    if (!open_) return;
    open_ = false;
    std::string body;
    put_text(body, handle_);
    const std::uint32_t id = send(kFxpClose, body);
    if (!send_pending()) return;
    // The reads still due are answered before the close.
    for (std::size_t passed = 0; passed < kMaxPassedOver; ++passed) {
        std::string failure;
        if (read_packet(failure) != Got::Packet) return;
        if (get_u32(reinterpret_cast<const unsigned char*>(packet_.data()) + 1) == id) return;
    }
}

void SftpFileReader::keep_window() {
    const unsigned long window = libssh2_channel_window_read_ex(channel_, nullptr, nullptr);
    if (window < kWindow / 2)
        (void)libssh2_channel_receive_window_adjust2(channel_, kWindow - window, 1, nullptr);
}

std::expected<void, IoError> SftpFileReader::ask_more() {
    // Requests go out in batches of a quarter of the read-ahead, each batch
    // in a few channel writes, rather than one write per answer.
    const bool room = end_ == UINT64_MAX && sent_to_ + kReadAhead / 4 <= next_ + kReadAhead;
    if (again_.empty() && !room && !asked_.empty()) return send_pending();
    keep_window();
    while (asked_.size() < kMaxAsked) {
        Request next;
        if (!again_.empty()) {
            next = again_.front();
            again_.pop_front();
        } else if (end_ == UINT64_MAX && sent_to_ < next_ + kReadAhead) {
            next = {sent_to_, kReadSize};
            sent_to_ += kReadSize;
        } else {
            break;
        }
        if (next.offset >= end_) continue;
        std::string body;
        put_text(body, handle_);
        put_u64(body, next.offset);
        put_u32(body, next.length);
        asked_.emplace(send(kFxpRead, body), next);
    }
    return send_pending();
}

void SftpFileReader::hand_out(char* into, std::size_t size, std::size_t& got) {
    while (got < size && !early_.empty() && early_.begin()->first == next_ && next_ < end_) {
        auto node = early_.extract(early_.begin());
        std::string& bytes = node.mapped();
        const std::size_t n = std::min<std::size_t>({bytes.size(), size - got, end_ - next_});
        std::memcpy(into + got, bytes.data(), n);
        got += n;
        next_ += n;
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
        // An answer to a request libssh2 gave up on; past a few, answers to none.
        if (++stray_ > kMaxStrayAnswers) return bad(stray_answers());
        return {};
    }
    const Request asked = it->second;
    asked_.erase(it);
    if (length < 9) return bad("the server answered a read out of the protocol");
    const std::uint32_t value = get_u32(p + 5);
    if (p[0] == kFxpStatus) {
        if (value != kFxEof) return bad(status_error(value));
        end_ = std::min(end_, asked.offset);
        return {};
    }
    if (p[0] != kFxpData || value > length - 9) return bad("the server answered a read out of the protocol");
    if (value > asked.length) return bad("the server answered a read with more bytes than it asked for");
    if (value == 0) return bad("the server answered a read with no bytes");
    if (value < asked.length) again_.push_back({asked.offset + value, asked.length - value});
    const char* bytes = packet_.data() + 9;
    std::size_t direct = 0;
    if (asked.offset == next_) {
        direct = std::min<std::size_t>({value, size - got, end_ - next_});
        std::memcpy(into + got, bytes, direct);
        got += direct;
        next_ += direct;
    }
    if (direct < value) early_.emplace(asked.offset + direct, std::string(bytes + direct, value - direct));
    return {};
}

IoStep SftpFileReader::read(char* into, std::size_t size) {
    std::size_t got = 0;
    hand_out(into, size, got);
    while (got < size && next_ < end_) {
        if (auto asked = ask_more(); !asked) {
            if (got > 0) return got;
            return std::unexpected(asked.error());
        }
        if (asked_.empty()) return std::unexpected(IoError{IoError::Kind::Other, "the server left a read unanswered"});
        std::string failure;
        const Got packet = read_packet(failure);
        if (packet == Got::WouldBlock) {
            if (got > 0) return got;
            return std::unexpected(IoError{IoError::Kind::WouldBlock, sftp_error(*conn_)});
        }
        if (packet == Got::Failed) return std::unexpected(IoError{IoError::Kind::Other, std::move(failure)});
        if (auto taken = take_answer(into, size, got); !taken) return std::unexpected(taken.error());
        hand_out(into, size, got);
    }
    return got;
}

// ---- file writes on the channel itself ------------------------------------

namespace {

constexpr unsigned char kFxpWrite = 6, kFxpRemove = 13;
constexpr std::uint32_t kFxfWrite = 0x02, kFxfCreate = 0x08, kFxfTruncate = 0x10, kAttrPermissions = 0x4;

}  // namespace

SftpFileWriter::SftpFileWriter(SftpConn& conn, _LIBSSH2_CHANNEL* channel)
    : SftpChannelPackets(conn, channel, kMaxSftpPacket) {}

std::expected<std::string, std::string> SftpFileWriter::answer_to(std::uint32_t id, std::chrono::seconds limit) {
    auto last = transfer_now();
    for (;;) {
        if (auto sent = send_pending(); !sent) {
            if (sent.error().kind == IoError::Kind::Other) return std::unexpected(sent.error().text);
            if (transfer_now() - last > limit) return std::unexpected(stall_error());
            continue;
        }
        std::string failure;
        const Got got = read_packet(failure);
        if (got == Got::Failed) return std::unexpected(failure);
        if (got == Got::WouldBlock) {
            if (transfer_now() - last > limit) return std::unexpected(stall_error());
            continue;
        }
        last = transfer_now();
        if (get_u32(reinterpret_cast<const unsigned char*>(packet_.data()) + 1) == id) return packet_;
        if (asked_.erase(get_u32(reinterpret_cast<const unsigned char*>(packet_.data()) + 1)) == 0 &&
            ++stray_ > kMaxStrayAnswers)
            return std::unexpected(stray_answers());
    }
}

std::expected<SftpFileWriter, std::string> SftpFileWriter::open(SftpConn& conn, const std::string& path, long mode) {
    LIBSSH2_CHANNEL* channel = libssh2_sftp_get_channel(conn.sftp);
    if (!channel) return std::unexpected(std::string("no SFTP channel"));
    SftpFileWriter writer(conn, channel);
    ShortWaits waits(conn, kCallSliceMs);
    std::string body;
    put_text(body, path);
    put_u32(body, kFxfWrite | kFxfCreate | kFxfTruncate);
    put_u32(body, kAttrPermissions);
    put_u32(body, static_cast<std::uint32_t>(mode));
    auto answer = writer.answer_to(writer.send(kFxpOpen, body), kStallLimit);
    if (!answer) return std::unexpected(answer.error());
    const auto* p = reinterpret_cast<const unsigned char*>(answer->data());
    const std::size_t length = answer->size();
    if (p[0] == kFxpStatus && length >= 9) return std::unexpected(status_error(get_u32(p + 5)));
    if (p[0] != kFxpHandle || length < 9 || get_u32(p + 5) > length - 9)
        return std::unexpected(std::string("the server answered the open out of the protocol"));
    writer.handle_.assign(*answer, 9, get_u32(p + 5));
    writer.open_ = true;
    return writer;
}

SftpFileWriter::SftpFileWriter(SftpFileWriter&& other) noexcept
    : SftpChannelPackets(std::move(other)), handle_(std::move(other.handle_)),
      open_(std::exchange(other.open_, false)), asked_(std::move(other.asked_)), offset_(other.offset_),
      acked_(other.acked_), stray_(other.stray_) {}

SftpFileWriter::~SftpFileWriter() {
    if (!open_) return;
    // Abandoned: the handle is closed without waiting on the answers still due.
    open_ = false;
    std::string body;
    put_text(body, handle_);
    (void)send(kFxpClose, body);
    ShortWaits waits(*conn_, kCallSliceMs);
    (void)send_pending();
}

std::expected<void, std::string> SftpFileWriter::discard(const std::string& path, std::chrono::seconds limit) {
    ShortWaits waits(*conn_, kCallSliceMs);
    if (open_) {
        open_ = false;
        std::string body;
        put_text(body, handle_);
        if (auto closed = answer_to(send(kFxpClose, body), limit); !closed) return std::unexpected(closed.error());
    }
    std::string body;
    put_text(body, path);
    auto answer = answer_to(send(kFxpRemove, body), limit);
    if (!answer) return std::unexpected(answer.error());
    const auto* p = reinterpret_cast<const unsigned char*>(answer->data());
    if (p[0] != kFxpStatus || answer->size() < 9) return std::unexpected(std::string("the server answered the remove out of the protocol"));
    if (const std::uint32_t code = get_u32(p + 5); code != 0) return std::unexpected(status_error(code));
    return {};
}

std::expected<void, IoError> SftpFileWriter::put(std::string_view bytes) {
    std::string body;
    put_text(body, handle_);
    put_u64(body, offset_);
    put_text(body, bytes);
    asked_.emplace(send(kFxpWrite, body), static_cast<std::uint32_t>(bytes.size()));
    offset_ += bytes.size();
    return send_pending();
}

std::expected<void, IoError> SftpFileWriter::take_one() {
    auto bad = [](std::string text) { return std::unexpected(IoError{IoError::Kind::Other, std::move(text)}); };
    if (auto sent = send_pending(); !sent) return sent;
    std::string failure;
    const Got got = read_packet(failure);
    if (got == Got::WouldBlock) return std::unexpected(IoError{IoError::Kind::WouldBlock, sftp_error(*conn_)});
    if (got == Got::Failed) return bad(failure);
    const auto* p = reinterpret_cast<const unsigned char*>(packet_.data());
    const auto it = asked_.find(get_u32(p + 1));
    if (it == asked_.end()) {
        if (++stray_ > kMaxStrayAnswers) return bad(stray_answers());
        return {};
    }
    const std::uint32_t bytes = it->second;
    asked_.erase(it);
    if (p[0] != kFxpStatus || packet_.size() < 9) return bad("the server answered a write out of the protocol");
    if (const std::uint32_t code = get_u32(p + 5); code != 0) return bad(status_error(code));
    acked_ += bytes;
    return {};
}

std::expected<void, std::string> SftpFileWriter::close() {
    if (!open_) return {};
    open_ = false;
    ShortWaits waits(*conn_, kCallSliceMs);
    for (auto last = transfer_now(); !asked_.empty();) {
        auto taken = take_one();
        if (taken) last = transfer_now();
        else if (taken.error().kind == IoError::Kind::Other) return std::unexpected(taken.error().text);
        else if (transfer_now() - last > kStallLimit) return std::unexpected(stall_error());
    }
    std::string body;
    put_text(body, handle_);
    auto answer = answer_to(send(kFxpClose, body), kStallLimit);
    if (!answer) return std::unexpected(answer.error());
    const auto* p = reinterpret_cast<const unsigned char*>(answer->data());
    if (p[0] != kFxpStatus || answer->size() < 9) return std::unexpected(std::string("the server answered the close out of the protocol"));
    if (const std::uint32_t code = get_u32(p + 5); code != 0) return std::unexpected(status_error(code));
    return {};
}

}  // namespace quorvy::ftp
