/*
 * Limits which local files a server can pull from this machine during LOAD DATA LOCAL INFILE.
 * Building a LocalFiles scans the statement for the file names it spells out and makes the object
 * current for its thread. The client library then calls back through open, read, error and end,
 * and open refuses a name that the scan did not collect. The callbacks reach the object through a
 * thread-local pointer, so the statement has to run on the thread that built it, while it is still
 * alive. Failures are also kept in the LocalFiles, because the per-request state is deleted by
 * end.
 */
#include <errmsg.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/text.hpp"
#include "db_mysql/db_mysql.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::db_mysql {
namespace {

// Bytes from 0x80 up count as part of a word, so a UTF-8 identifier stays in one piece; otherwise
// its ASCII tail could pass for the keyword LOCAL or INFILE.
bool word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           u >= 0x80;
}

// A quoted string's text between its quotes, as the server reads it with
// backslash escapes and without (NO_BACKSLASH_ESCAPES), and where it ends.
struct Literal {
    std::string escaped, plain;
    // Offset just past the closing quote, or the size of the statement when the quote is never
    // closed.
    std::size_t end = 0;
    bool closed = false;
};

// Needs a quote character at `at`. For 'a\tb' the escaped text is a, a tab and b, while the plain
// text keeps the backslash and the t as two bytes.
Literal read_literal(std::string_view sql, std::size_t at) {
    const char quote = sql[at];
    Literal out;
    std::size_t i = at + 1;
    while (i < sql.size()) {
        const char c = sql[i];
        // A backslash as the very last byte has nothing to escape; it is copied as an ordinary
        // byte and the literal ends unclosed.
        if (c == '\\' && i + 1 < sql.size()) {
            const char e = sql[i + 1];
            out.plain += c;
            out.plain += e;
            switch (e) {
                case '0': out.escaped += '\0'; break;
                case 'b': out.escaped += '\b'; break;
                case 'n': out.escaped += '\n'; break;
                case 'r': out.escaped += '\r'; break;
                case 't': out.escaped += '\t'; break;
                case 'Z': out.escaped += '\x1a'; break;
                // \% and \_ keep their backslash outside LIKE patterns.
                case '%':
                case '_': out.escaped += '\\'; out.escaped += e; break;
                default: out.escaped += e;
            }
            i += 2;
            continue;
        }
        if (c == quote) {
            // A doubled quote stands for one quote inside the string: 'it''s' reads as it's.
            if (i + 1 < sql.size() && sql[i + 1] == quote) {
                out.escaped += quote;
                out.plain += quote;
                i += 2;
                continue;
            }
            out.end = i + 1;
            out.closed = true;
            return out;
        }
        out.escaped += c;
        out.plain += c;
        ++i;
    }
    out.end = sql.size();
    return out;
}

// Past the blanks and comments from `at`.
std::size_t skip_blank(std::string_view sql, std::size_t at) {
    // Each pass removes one blank or one whole comment, so mixed runs of both are consumed. The
    // result equals sql.size() when nothing else is left.
    while (at < sql.size()) {
        const char c = sql[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++at;
        } else if (c == '#' || (sql.substr(at, 2) == "--" &&
                                (at + 2 == sql.size() || std::strchr(" \t\n\r\f\v", sql[at + 2])))) {
            const auto end = sql.find('\n', at);
            at = end == std::string_view::npos ? sql.size() : end + 1;
        } else if (sql.substr(at, 2) == "/*") {
            const auto end = sql.find("*/", at + 2);
            at = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    return at;
}

}  // namespace

// Walks the statement token by token and collects a literal when the two tokens before it are the
// bare words LOCAL and INFILE. Any token that is not a word of at most 8 bytes is remembered as an
// empty string, which breaks the pair.
std::vector<std::string> local_infile_names(std::string_view sql) {
    std::vector<std::string> names;
    // The last two words seen, upper-cased ASCII.
    std::string before, last;
    std::size_t at = 0;
    for (;;) {
        at = skip_blank(sql, at);
        if (at >= sql.size()) return names;
        const char c = sql[at];
        if (c == '\'' || c == '"') {
            // Literals side by side are one string to the server.
            Literal whole;
            whole.closed = true;
            while (at < sql.size() && (sql[at] == '\'' || sql[at] == '"')) {
                Literal part = read_literal(sql, at);
                whole.escaped += part.escaped;
                whole.plain += part.plain;
                whole.closed = whole.closed && part.closed;
                at = skip_blank(sql, part.end);
            }
            if (whole.closed && before == "LOCAL" && last == "INFILE") {
                names.push_back(whole.escaped);
                // The server's sql_mode is not known here, so both readings are accepted when a
                // backslash makes them differ.
                if (whole.plain != whole.escaped) names.push_back(whole.plain);
            }
            before = std::move(last);
            last.clear();
            continue;
        }
        // A backquoted name is an identifier even if it spells LOCAL. A doubled backquote inside
        // it reads as two names side by side, which leaves the same empty words behind.
        if (c == '`') {
            const auto end = sql.find('`', at + 1);
            at = end == std::string_view::npos ? sql.size() : end + 1;
            before = std::move(last);
            last.clear();
            continue;
        }
        if (word_byte(c)) {
            const std::size_t from = at;
            while (at < sql.size() && word_byte(sql[at])) ++at;
            before = std::move(last);
            last = common::ascii_upper(sql.substr(from, std::min<std::size_t>(at - from, 8)));
            if (at - from > 8) last.clear();  // no keyword we look for is longer
            continue;
        }
        ++at;
        before = std::move(last);
        last.clear();
    }
}

namespace {

// The innermost living LocalFiles of this thread. While it is null, open refuses every request.
thread_local LocalFiles* t_files = nullptr;

// One request's file, or why it was not sent.
struct Infile {
    // Empty unless open returned 0; read uses it without checking.
    std::optional<fs_guard::ReadFile> file;
    std::string error;
};

// The server's name as a refusal shows it: quoted, cut to a few dozen bytes.
std::string shown(std::string_view name) {
    constexpr std::size_t kShown = 64;
    if (name.size() <= kShown) return common::debug_quoted(name);
    // Moves the cut back to the start of a UTF-8 character. If a two-byte character fills bytes 63
    // and 64, byte 64 is a continuation byte and the cut falls at 63.
    std::size_t end = kShown;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return common::debug_quoted(name.substr(0, end)) + "\u2026";
}

}  // namespace

// Returns 0 to let the transfer start and 1 to refuse it. The state is handed out before any
// check, so that error can find the message and end can free it after a refusal too.
int LocalFiles::open(void** state, const char* name, void*) {
    auto* in = new Infile;
    *state = in;
    LocalFiles* files = t_files;
    const std::string_view asked(name ? name : "");
    auto fail = [&](std::string text) {
        in->error = std::move(text);
        if (files) files->failure_ = in->error;
        return 1;
    };
    if (!files || std::ranges::find(files->names_, asked) == files->names_.end())
        return fail("LOAD DATA LOCAL INFILE refused: the server asked for " + shown(asked) +
                    ", a file the statement does not name; nothing was sent");
    fs_guard::OsError unreadable;
    auto file = fs_guard::ReadFile::open(fs_guard::Path(std::string(asked)), files->roots_, &unreadable);
    if (!file) return fail("LOAD DATA LOCAL INFILE: could not read " + shown(asked) + ": " + file.error());
    if (auto regular = file->check_regular(); !regular)
        return fail("LOAD DATA LOCAL INFILE: could not read " + shown(asked) + ": " + regular.error().text);
    in->file.emplace(std::move(*file));
    return 0;
}

// Returns the bytes read, 0 at the end of the file and -1 on failure. A read interrupted by a
// signal is repeated, not reported.
int LocalFiles::read(void* state, char* buffer, unsigned int length) {
    auto* in = static_cast<Infile*>(state);
    for (;;) {
        const ssize_t n = ::read(in->file->fd(), buffer, length);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        in->error = "LOAD DATA LOCAL INFILE: could not read " + shown(in->file->path().string()) + ": " +
                    std::strerror(errno);
        if (t_files) t_files->failure_ = in->error;
        return -1;
    }
}

void LocalFiles::end(void* state) { delete static_cast<Infile*>(state); }

// Cuts the message to length - 1 bytes so that the terminator fits; a zero length writes nothing.
// A null state gives an empty message.
int LocalFiles::error(void* state, char* buffer, unsigned int length) {
    const auto* in = static_cast<const Infile*>(state);
    const std::string& text = in ? in->error : std::string();
    if (length > 0) {
        const std::size_t n = std::min<std::size_t>(text.size(), length - 1);
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return CR_UNKNOWN_ERROR;
}

// The user pointer is null because the connection may serve many statements; open and read look up
// the current LocalFiles in t_files instead.
void LocalFiles::take_requests(st_mysql* conn) {
    mysql_set_local_infile_handler(conn, &LocalFiles::open, &LocalFiles::read, &LocalFiles::end, &LocalFiles::error,
                                   nullptr);
}

// Remembers the object that was current before, so instances can nest. They must be destroyed in
// reverse order, on the thread that built them, or t_files is left pointing at the wrong one.
LocalFiles::LocalFiles(std::string_view sql, std::vector<std::filesystem::path> roots)
    : names_(local_infile_names(sql)), roots_(std::move(roots)), outer_(t_files) {
    t_files = this;
}

LocalFiles::~LocalFiles() { t_files = outer_; }

}  // namespace quorvy::db_mysql
