// The command bodies over a session: connect and disconnect, the health
// check, listings and file operations, and remote text editing.

#include <algorithm>

#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "ftp/health.hpp"
#include "ftp/in_place.hpp"
#include "ftp/session.hpp"
#include "ftp/sftp.hpp"
#include "ftp/tasks.hpp"

namespace quorvy::ftp {
namespace {

// Runs each file browser command on the blocking pool and returns its result as JSON or an error
// text. Most commands go through on_session, which finds and locks the session, then hands it to a
// lambda that takes the SFTP or the FTP branch. The FTP branch sends its commands over one control
// connection, so a started transfer has to be finished or aborted before the next command, or
// replies would be matched to the wrong request. Text reads of both protocols share read_for_edit
// and text_answer, and the modification time they return can come back as the expected time of a
// later write.
constexpr std::size_t kBlock = 65536;
constexpr std::uint64_t kProgressStep = 524288;
constexpr int kMaxDepth = 512;

// Finds the session, then runs op on it under its lock on the blocking pool.
template <class Op>
Answer on_session(framework::AppHandle* app, const std::string& conn_id, std::string_view operation, Op op) {
    // An unknown id fails here, before a task is started. The closure below takes its own copy of
    // the entry, so it does not depend on this local.
    auto entry = get_session(conn_id);
    if (!entry) return std::unexpected(entry.error());
    return blocking(app, operation, [entry = *entry, op = std::move(op)]() mutable -> Answer {
        // The lock is held until op returns, so a sequence of several commands, such as RNFR
        // followed by RNTO, is not split by another command that comes through here.
        auto lock = lock_session(entry);
        if (!lock) return std::unexpected(lock.error());
        return op(**lock, entry);
    });
}

// ---- FTP steps -------------------------------------------------------------


constexpr std::size_t kListLimit = std::size_t{64} << 20;

// The session a command runs on, for dropping it when its control connection
// is left out of step with the server.
struct Owner {
    // Both members are references, so an Owner must not outlive what it was built from. The
    // commands build it as a temporary from the id captured by their lambda and the entry passed
    // to it.
    const std::string& conn_id;
    const SessionEntry& entry;
};

// Without an owner (a mode lookup inside another operation), a listing that
// cannot be aborted is left to the caller's own failure handling.
std::expected<std::vector<std::string>, std::string> list_lines(FtpControl& c, const std::string& line,
                                                                const Owner* owner = nullptr) {
    // When the transfer cannot start there is no data connection to close or abort, so the error
    // goes straight back.
    auto data = c.start_transfer(line);
    if (!data) return std::unexpected(data.error());
    (*data)->set_read_timeout(data_timeout());
    std::string bytes;
    std::optional<std::string> failed;
    char chunk[kBlock];
    // Lines are counted as they come: each becomes an entry, but for a few
    // (a total, "." and "..", blank lines).
    std::size_t lines = 0;
    for (;;) {
        auto n = (*data)->read(chunk, sizeof chunk);
        if (!n) {
            failed = n.error();
            break;
        }
        if (*n == 0) break;
        // Checked before the append, so the buffer does not grow past 64 MiB (67108864 bytes). A
        // listing of exactly that size still passes.
        if (bytes.size() + *n > kListLimit) {
            failed = "the listing is over " + std::to_string(kListLimit) + " bytes";
            break;
        }
        lines += static_cast<std::size_t>(std::count(chunk, chunk + *n, '\n'));
        // The extra eighth leaves room for the lines that become no entry. With a limit of 8000
        // entries, for example, 9000 lines would pass and 9001 would stop the read.
        if (lines > kMaxListingEntries + kMaxListingEntries / 8) {
            failed = listing_too_long();
            break;
        }
        bytes.append(chunk, *n);
    }
    // The order of the tests matters: the session is dropped only if the abort failed and an owner
    // was given, and the loss is announced only if that drop reports true. The caller gets the
    // read error in either case.
    if (failed) {
        // The server may still be sending: abort, or give the connection up as lost.
        if (!c.abort_transfer(std::move(*data)) && owner && health::drop_if_current(owner->conn_id, owner->entry))
            health::emit_lost(owner->conn_id, *failed);
        return std::unexpected(*failed);
    }
    (*data)->close();
    // The server's closing reply has to be read even though all the data is here. Left unread, it
    // would be taken as the answer to the next command, and a failure reported at the end would go
    // unnoticed.
    if (auto done = c.finish_transfer(); !done) return std::unexpected(done.error());
    return listing_lines(bytes);
}

std::int64_t now_utc() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::expected<std::vector<FtpEntry>, std::string> ftp_list(FtpControl& c, const std::string& path, bool hidden,
                                                           const Owner& owner) {
    // The starting value is itself an "Invalid response" error, so without the hidden option the
    // second test below holds and the plain LIST is sent. With the option, LIST -a runs first, and
    // a failure of another kind, such as a listing that is too long, is returned without a second
    // transfer.
    std::expected<std::vector<std::string>, std::string> lines = std::unexpected(std::string("Invalid response"));
    if (hidden) lines = list_lines(c, path.empty() ? "LIST -a" : "LIST -a " + path, &owner);
    // Only a server that refuses the option gets the plain listing.
    if (!lines && lines.error().starts_with("Invalid response")) lines = list_lines(c, with_arg("LIST", path), &owner);
    if (!lines) return std::unexpected("list " + path + " failed: " + lines.error());
    return listing_entries(*lines, path, now_utc());
}

// Works depth first: a folder's listing is read to its end, its children are removed, and the
// folder itself goes last, because RMD normally needs an empty folder. The first failure stops the
// whole run, and what was deleted before it stays deleted.
std::expected<void, std::string> ftp_delete_recursive(FtpControl& c, const std::string& path, int depth,
                                                      const Owner& owner) {
    // The command starts at depth 0, so a folder at depth 512 is still handled and one at 513 is
    // refused. This bounds the recursion when the server reports an endless tree.
    if (depth > kMaxDepth)
        return std::unexpected("delete " + path + " failed: the folder tree is deeper than " +
                               std::to_string(kMaxDepth) + " levels");
    auto lines = list_lines(c, with_arg("LIST", path), &owner);
    if (!lines) return std::unexpected("list " + path + " failed: " + lines.error());
    for (const auto& e : listing_entries(*lines, path, now_utc())) {
        const std::string& child = e.path;
        // The error of a nested call already names the path it failed on, so it is passed up
        // unchanged instead of being wrapped once per level.
        if (e.is_dir) {
            if (auto r = ftp_delete_recursive(c, child, depth + 1, owner); !r) return r;
        } else if (auto r = c.expect("DELE " + child, {250}); !r) {
            return std::unexpected("delete " + child + " failed: " + r.error());
        }
    }
    if (auto r = c.expect(with_arg("RMD", path), {250}); !r)
        return std::unexpected("rmdir " + path + " failed: " + r.error());
    return {};
}

// ---- text reads ------------------------------------------------------------

using Reader = std::function<std::expected<std::size_t, std::string>(char*, std::size_t)>;

// All bytes of the reader in 64 KiB blocks, with a progress event per 512 KiB.
std::expected<std::string, std::string> read_for_edit(framework::AppHandle* app, const Reader& reader,
                                                      const std::string& path, std::uint64_t expected) {
    std::string bytes;
    // The expected size comes from the server and may be wrong or 0, so it only sizes the first
    // allocation and is capped at the edit limit.
    bytes.reserve(static_cast<std::size_t>(std::min(expected, kEditLimit)));
    std::uint64_t last_event = 0;
    std::string block(kBlock, '\0');
    bool end = false;
    while (!end) {
        std::size_t filled = 0;
        // A reader may return fewer bytes than asked for, so the block is filled over several
        // calls. After a read of 40000 bytes, the next call asks for the remaining 25536. Only a
        // count of 0 means the end.
        while (filled < kBlock) {
            auto n = reader(block.data() + filled, kBlock - filled);
            if (!n) return std::unexpected("read " + path + " failed: " + n.error());
            if (*n == 0) {
                end = true;
                break;
            }
            filled += *n;
        }
        bytes.append(block.data(), filled);
        // The true length is checked here because the size known beforehand may be missing or too
        // low. The check follows each append, so the buffer holds at most one block more than the
        // limit before the read is given up.
        if (bytes.size() > kEditLimit) return std::unexpected("too_large: " + path + " is over 52428800 bytes");
        // Eight full blocks make one step (8 x 65536 = 524288). A file of 1000000 bytes sends a
        // single event, at 524288, so a listener cannot count on an event where done equals total.
        if (bytes.size() - last_event >= kProgressStep) {
            last_event = bytes.size();
            Json payload = Json::object();
            payload["path"] = path;
            payload["done"] = static_cast<std::uint64_t>(bytes.size());
            payload["total"] = expected;
            // Progress is only informative: an exception from the event must not end a read that
            // is otherwise going well.
            try {
                app->emit("ftp-edit-progress", payload, framework::EventKind::stream);
            } catch (...) {
            }
        }
    }
    return bytes;
}

// The whole file is refused at the first invalid sequence. Nothing is replaced or dropped, so an
// edit cannot silently alter bytes the editor was unable to show.
std::expected<std::string, std::string> utf8_or_reject(std::string bytes, const std::string& path) {
    if (!common::is_valid_utf8(bytes)) return std::unexpected("not_text: " + path + " is not a UTF-8 text file");
    return bytes;
}

std::string too_large(const std::string& path, std::uint64_t size) {
    return "too_large: " + path + " is " + std::to_string(size) + " bytes";
}

Answer text_answer(std::string bytes, const std::string& path, std::optional<std::uint64_t> mtime) {
    // Taken before the bytes are moved from. It counts bytes, not characters.
    const std::uint64_t size = bytes.size();
    auto text = utf8_or_reject(std::move(bytes), path);
    if (!text) return std::unexpected(text.error());
    return to_json(FtpTextFile{std::move(*text), mtime, size});
}

Answer read_sftp(framework::AppHandle* app, SftpConn& conn, const std::string& path) {
    // The size and time are taken before the content is read. If the file changes during the read,
    // the answer carries the older time, and a later save can notice the difference.
    auto attrs = sftp_stat(conn, path, true);
    if (!attrs) return std::unexpected("stat " + path + " failed: " + attrs.error());
    const std::uint64_t expected = attrs->size.value_or(0);
    // Refuses a large file before opening it. A server that gives no size counts as 0 here and is
    // held to the limit inside read_for_edit.
    if (expected > kEditLimit) return std::unexpected(too_large(path, expected));
    auto in = SftpFileReader::open(conn, path);
    if (!in) return std::unexpected("open " + path + " failed: " + in.error());
    auto bytes = read_for_edit(
        app,
        [&](char* into, std::size_t size) -> std::expected<std::size_t, std::string> {
            return in->read_waiting(into, size);
        },
        path, expected);
    // Closed before the result is looked at, so that a failed read releases the remote file too.
    in->close();
    if (!bytes) return std::unexpected(bytes.error());
    return text_answer(std::move(*bytes), path, attrs->mtime);
}

Answer read_ftp(framework::AppHandle* app, FtpControl& c, const std::string& path, const std::string& conn_id,
                const SessionEntry& entry) {
    // SIZE is optional for a server. Without an answer the total in the progress events is 0 and
    // only the limit inside read_for_edit applies.
    const std::uint64_t expected = ftp_size(c, path).value_or(0);
    if (expected > kEditLimit) return std::unexpected(too_large(path, expected));
    auto data = c.start_transfer(with_arg("RETR", path));
    if (!data) return std::unexpected("read " + path + " failed: " + data.error());
    (*data)->set_read_timeout(std::chrono::seconds(30));
    auto bytes = read_for_edit(
        app, [&](char* into, std::size_t size) { return (*data)->read(into, size); }, path, expected);
    if (!bytes) {
        // A control connection out of step with the server must not serve the next command.
        if (!c.abort_transfer(std::move(*data))) remove_if_current(conn_id, entry);
        return std::unexpected(bytes.error());
    }
    (*data)->close();
    // A transfer the server reports as failed is an error even if bytes arrived, since the text
    // could be cut short. MDTM is sent only after this, when the control connection is free again.
    if (auto done = c.finish_transfer(); !done) return std::unexpected("read " + path + " failed: " + done.error());
    return text_answer(std::move(*bytes), path, ftp_mdtm(c, path));
}

// Reports a change only when both times are known, so a server without modification times, or a
// caller that passes none, does not block the write. A negative expected time differs from any
// known one; testing it first keeps -1 from being cast to a huge unsigned number.
bool differs(std::optional<std::uint64_t> current, std::optional<std::int64_t> expected) {
    return current && expected && (*expected < 0 || static_cast<std::uint64_t>(*expected) != *current);
}

// The key is present even when the time is unknown, with null as its value.
Answer mtime_answer(std::optional<std::uint64_t> mtime) {
    Json j = Json::object();
    j["mtime"] = mtime ? Json(*mtime) : Json(nullptr);
    return j;
}

Answer write_ftp(FtpControl& c, const std::string& path, const std::string& content,
                 std::optional<std::int64_t> expected) {
    // Has to come before STOR, which starts replacing the remote file as soon as the server
    // accepts it.
    if (differs(ftp_mdtm(c, path), expected)) return std::unexpected(std::string(kRemoteChanged));
    auto data = c.start_transfer(with_arg("STOR", path));
    if (!data) return std::unexpected("write " + path + " failed: " + data.error());
    (*data)->set_read_timeout(std::chrono::seconds(30));
    // The data connection is closed and the final reply read even after a failed write, to keep
    // the control connection in step. That reply is ignored because the write error is the one to
    // report.
    if (auto w = (*data)->write_all(content); !w) {
        (*data)->close();
        (void)c.finish_transfer();
        return std::unexpected("write " + path + " failed: " + w.error());
    }
    (*data)->close();
    if (auto done = c.finish_transfer(); !done) return std::unexpected("write " + path + " failed: " + done.error());
    return mtime_answer(ftp_mdtm(c, path));
}

Answer write_sftp(SftpConn& conn, const std::string& path, const std::string& content,
                  std::optional<std::int64_t> expected) {
    // A failed stat does not stop the write, since the file may not exist yet.
    if (auto attrs = sftp_stat(conn, path, true); attrs && differs(attrs->mtime, expected))
        return std::unexpected(std::string(kRemoteChanged));
    auto replaced = sftp_safe_write(conn, path, content);
    if (!replaced) return std::unexpected(replaced.error());
    // An error from sftp_safe_write ends the save above. A false result is different: the
    // replacement was not made that way, and the content is written over the file instead.
    if (!*replaced)
        if (auto w = sftp_write_over(conn, path, content); !w) return std::unexpected(w.error());
    // The time is asked for again after the write, so the caller can pass it as the expected time
    // of its next save.
    return mtime_answer(sftp_mtime(conn, path));
}

}  // namespace

// An empty path gives the bare verb without a trailing space: "LIST" for an empty path, "LIST /a"
// for "/a".
std::string with_arg(std::string_view verb, const std::string& path) {
    return path.empty() ? std::string(verb) : std::string(verb) + " " + path;
}

std::optional<std::uint64_t> ftp_mdtm(FtpControl& c, const std::string& path) {
    auto reply = c.expect(with_arg("MDTM", path), {213});
    if (!reply) return std::nullopt;
    return parse_mdtm(reply->text);
}

// Asks for the listing of one path and trusts the mode only if exactly one line could be parsed.
// Several entries, or a single folder or link, give no mode. No owner is passed, so a failed abort
// here does not drop the session.
std::optional<std::uint32_t> ftp_file_mode(FtpControl& c, const std::string& path) {
    auto lines = list_lines(c, with_arg("LIST", path));
    if (!lines) return std::nullopt;
    const std::int64_t now = now_utc();
    std::optional<std::uint32_t> mode;
    int files = 0;
    for (const auto& l : *lines)
        if (auto p = parse_list_line(l, now)) {
            ++files;
            if (!p->is_dir && !p->is_symlink) mode = p->mode;
        }
    return files == 1 ? mode : std::nullopt;
}

std::optional<std::uint64_t> ftp_size(FtpControl& c, const std::string& path) {
    auto reply = c.expect(with_arg("SIZE", path), {213});
    if (!reply) return std::nullopt;
    const std::string_view t = common::trim(reply->text);
    std::uint64_t v = 0;
    // Nineteen digits fit in 64 bits unsigned: the largest such number, 9999999999999999999, is
    // below 18446744073709551615. The loop can therefore not overflow. Signs, inner spaces and
    // other text make the size unknown instead of being read in part.
    if (t.empty() || t.size() > 19) return std::nullopt;
    for (char ch : t) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return v;
}

// ---- commands --------------------------------------------------------------

Answer ftp_connect(framework::AppHandle* app, std::string conn_id, std::string protocol, std::string host,
                   std::uint16_t port, std::string username, std::optional<std::string> password,
                   std::optional<std::string> private_key, std::optional<std::string> passphrase) {
    // Refused before a task is started. The comparison is exact, so "FTP" in capitals is unknown
    // too.
    if (protocol != "ftp" && protocol != "ftps" && protocol != "sftp")
        return std::unexpected("unknown protocol: " + protocol);
    return blocking(app, "connect", [=]() -> Answer {
        auto home = connect(*app, conn_id, protocol, host, port, username, password, private_key, passphrase);
        if (!home) return std::unexpected(home.error());
        Json j = Json::object();
        j["home"] = *home;
        return j;
    });
}

// Does not go through on_session, so it neither looks up the session nor takes its lock here. The
// answer is null.
Answer ftp_disconnect(framework::AppHandle* app, std::string conn_id) {
    return blocking(app, "disconnect", [conn_id]() -> Answer {
        disconnect(conn_id);
        return Json(nullptr);
    });
}

Answer ftp_disconnect_all(framework::AppHandle* app) {
    return blocking(app, "disconnect", []() -> Answer {
        disconnect_all();
        return Json(nullptr);
    });
}

Answer ftp_check(framework::AppHandle* app, std::string conn_id) {
    auto entry = get_session(conn_id);
    // No session is a normal answer to this question, so it gives false where the other commands
    // give an error.
    if (!entry) return Json(false);
    return blocking(app, "check", [conn_id, entry = *entry]() -> Answer { return Json(health::check(conn_id, entry)); });
}

Answer ftp_list_dir(framework::AppHandle* app, std::string conn_id, std::string path, std::optional<bool> show_hidden) {
    return on_session(app, conn_id, "list",
                      [conn_id, path, hidden = show_hidden.value_or(false)](FtpSession& s, const SessionEntry& entry) -> Answer {
        // The hidden option reaches only the FTP listing; sftp_list is not told about it.
        auto entries = s.is_sftp() ? sftp_list(std::get<SftpConn>(s.conn), path)
                                   : ftp_list(*std::get<FtpConn>(s.conn).control, path, hidden, Owner{conn_id, entry});
        if (!entries) return std::unexpected(entries.error());
        sort_listing(*entries);
        Json out = Json::array();
        for (const auto& e : *entries) out.push_back(to_json(e));
        return out;
    });
}

Answer ftp_mkdir(framework::AppHandle* app, std::string conn_id, std::string path) {
    return on_session(app, conn_id, "mkdir", [path](FtpSession& s, const SessionEntry&) -> Answer {
        if (auto* sftp = std::get_if<SftpConn>(&s.conn)) {
            // The mode is requested for SFTP only. MKD carries none, so over FTP the server
            // decides.
            if (auto r = sftp_mkdir(*sftp, path, 0755); !r) return std::unexpected("mkdir " + path + " failed: " + r.error());
        } else if (auto r = std::get<FtpConn>(s.conn).control->expect(with_arg("MKD", path), {257}); !r) {
            return std::unexpected("mkdir " + path + " failed: " + r.error());
        }
        return Json(nullptr);
    });
}

Answer ftp_rename(framework::AppHandle* app, std::string conn_id, std::string from, std::string to) {
    return on_session(app, conn_id, "rename", [from, to](FtpSession& s, const SessionEntry&) -> Answer {
        const std::string failed = "rename " + from + " -> " + to + " failed: ";
        if (auto* sftp = std::get_if<SftpConn>(&s.conn)) {
            if (auto r = sftp_rename(*sftp, from, to); !r) return std::unexpected(failed + r.error());
            return Json(nullptr);
        }
        FtpControl& c = *std::get<FtpConn>(s.conn).control;
        // RNFR only names the source, and 350 means the server waits for the target. RNTO has to
        // be the very next command, which the session lock ensures.
        if (auto r = c.expect(with_arg("RNFR", from), {350}); !r) return std::unexpected(failed + r.error());
        if (auto r = c.expect(with_arg("RNTO", to), {250}); !r) return std::unexpected(failed + r.error());
        return Json(nullptr);
    });
}

Answer ftp_delete(framework::AppHandle* app, std::string conn_id, std::string path, bool is_dir) {
    return on_session(app, conn_id, "delete", [conn_id, path, is_dir](FtpSession& s, const SessionEntry& entry) -> Answer {
        if (auto* sftp = std::get_if<SftpConn>(&s.conn)) {
            // The caller's is_dir decides between the recursive delete and the single one; the
            // path is not looked up first. A recursive delete words its own errors, so they get no
            // prefix here.
            if (is_dir) {
                if (auto r = sftp_delete_recursive(*sftp, path); !r) return std::unexpected(r.error());
            } else if (auto r = sftp_unlink(*sftp, path); !r) {
                return std::unexpected("delete " + path + " failed: " + r.error());
            }
            return Json(nullptr);
        }
        FtpControl& c = *std::get<FtpConn>(s.conn).control;
        if (is_dir) {
            if (auto r = ftp_delete_recursive(c, path, 0, Owner{conn_id, entry}); !r) return std::unexpected(r.error());
        } else if (auto r = c.expect(with_arg("DELE", path), {250}); !r) {
            return std::unexpected("delete " + path + " failed: " + r.error());
        }
        return Json(nullptr);
    });
}

Answer ftp_chmod(framework::AppHandle* app, std::string conn_id, std::string path, std::uint32_t mode) {
    return on_session(app, conn_id, "chmod", [path, mode](FtpSession& s, const SessionEntry&) -> Answer {
        auto* sftp = std::get_if<SftpConn>(&s.conn);
        // Plain FTP is refused with a fixed message before anything is sent.
        if (!sftp) return std::unexpected(std::string(kChmodOverFtp));
        if (auto r = sftp_chmod(*sftp, path, mode); !r) return std::unexpected("chmod " + path + " failed: " + r.error());
        return Json(nullptr);
    });
}

Answer ftp_read_text(framework::AppHandle* app, std::string conn_id, std::string path) {
    return on_session(app, conn_id, "read", [app, path, conn_id](FtpSession& s, const SessionEntry& entry) -> Answer {
        if (auto* sftp = std::get_if<SftpConn>(&s.conn)) return read_sftp(app, *sftp, path);
        return read_ftp(app, *std::get<FtpConn>(s.conn).control, path, conn_id, entry);
    });
}

Answer ftp_write_text(framework::AppHandle* app, std::string conn_id, std::string path, std::string content,
                      std::optional<std::int64_t> expected_mtime) {
    return on_session(app, conn_id, "write",
                      [path, content = std::move(content), expected_mtime](FtpSession& s, const SessionEntry&) -> Answer {
                          // Checked before either protocol branch, so a buffer that is too large
                          // never touches the remote file. The size is in bytes, and exactly the
                          // limit is allowed.
                          if (content.size() > kEditLimit)
                              return std::unexpected("too_large: the buffer is " + std::to_string(content.size()) +
                                                     " bytes");
                          if (auto* sftp = std::get_if<SftpConn>(&s.conn))
                              return write_sftp(*sftp, path, content, expected_mtime);
                          return write_ftp(*std::get<FtpConn>(s.conn).control, path, content, expected_mtime);
                      });
}

}  // namespace quorvy::ftp
