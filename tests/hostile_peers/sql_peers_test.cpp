// Hostile SQL servers against the PostgreSQL and MySQL clients and the CSV
// import's own statements.
// Modules driven: db_postgres, db_mysql, db_common, db_csv_import.
//
// Real PostgreSQL and MariaDB servers (tests/peers) play what a user's own
// query can do: a huge value, an endless result. Small servers on 127.0.0.1
// speaking just enough of each wire protocol play what a real server will
// not: notification floods, huge errors, silence after a statement, drips, a
// cancel accepted and ignored, and malformed answers. Each row checks the
// client's error, its time and how far resident memory rose
// (support/hostile_row.hpp).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "db_common/collect.hpp"
#include "db_common/lookup.hpp"
#include "db_csv_import/db_csv_import.hpp"
#include "db_csv_import/target.hpp"
#include "db_postgres/wire.hpp"
#include "db_common/query_commands.hpp"
#include "db_mysql/db_mysql.hpp"
#include "db_postgres/db_postgres.hpp"
#include "ssh_exec/ssh_exec.hpp"
#include "support/hostile_peer.hpp"
#include "support/headless_app.hpp"
#include "support/hostile_row.hpp"
#include "support/sql_peers.hpp"

// AddressSanitizer's runtime looks this hook up by name at start-up, so it needs C linkage and a
// place outside the anonymous namespace. Freed blocks stay resident while they sit in the
// quarantine, and the rows measure how far resident memory rises. Holding the quarantine to 16 MB
// keeps memory the client has already freed from counting against it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace {

using namespace quorvy;
using namespace std::chrono_literals;
using db_common::Json;
using quorvy::testing::expect_row;
using quorvy::testing::HostilePeer;
using quorvy::testing::run_row;
using db_csv_import::StopFlag;

// The extension id under which these tests open, use and close their connections. A disconnect has
// to name the same id and connection name as its connect, so both the helpers and the rows take it
// from here.
constexpr std::string_view kExt = "hostile";

// Big-endian, as PostgreSQL's protocol writes its integers: 4242 is 0x1092 and gives the bytes 00
// 00 10 92. The braces build the string from a list of characters, so zero bytes are kept where a
// C string would end at the first one.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
// Little-endian, as MySQL's protocol writes its integers, lowest byte first: le(1105, 2) is 0x0451
// and gives 51 04. Whatever lies above the requested bytes is dropped without notice, so the
// caller picks a width that holds the value.
std::string le(std::uint64_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}
// The caller must already have at + 4 bytes in the buffer, which is why the servers call need()
// first. Each byte goes through unsigned char because a plain char may be signed: 0x92 would widen
// to a negative number and set the bits above it.
std::uint32_t read_be32(std::string_view s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Sends `bytes` of `fill` in pieces; false once the client is gone.
bool send_filler(HostilePeer& peer, int fd, std::uint64_t bytes, char fill = 'x') {
    // One 64 KiB piece is sent over and over. The server runs in the same process as the client it
    // tests, so building a 1 GiB value in memory here would show up in the resident memory the row
    // measures.
    const std::string piece(1 << 16, fill);
    while (bytes > 0) {
        // The last piece may be shorter: 70,000 bytes go out as 65,536 and then 4,464. The total
        // has to be exact, because the caller has already declared it in a message header.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, piece.size()));
        if (!peer.send_all(fd, std::string_view(piece).substr(0, n))) return false;
        bytes -= n;
    }
    return true;
}

// A byte at a time until the client is gone.
void drip(HostilePeer& peer, int fd, std::string_view bytes) {
    // The index wraps to the start of the text, so the client keeps receiving bytes for as long as
    // it stays. The text must not be empty, since the wrap divides by its size.
    for (std::size_t i = 0;; i = (i + 1) % bytes.size()) {
        if (!peer.send_all(fd, bytes.substr(i, 1))) return;
        // Five bytes a second is steady progress, so a limit on idle time that restarts with each
        // read would never run out. What ends such a row is a deadline over the whole statement.
        std::this_thread::sleep_for(200ms);
        // A client that goes on taking bytes would otherwise keep this loop alive while the peer
        // is being shut down.
        if (peer.stopping()) return;
    }
}

// Reads exactly n bytes into buf; false at the end of the stream.
bool need(HostilePeer& peer, int fd, std::string& buf, std::size_t n) {
    // The buffer may end up longer than n, because one read can bring the start of the next
    // message with it. The callers therefore erase just the bytes they have used and pass the same
    // buffer in again.
    while (buf.size() < n) {
        std::string more = peer.read_some(fd);
        if (more.empty()) return false;
        buf += more;
    }
    return true;
}

// ---- PostgreSQL ----

namespace pg {

// The length counts itself and the body but not the type byte, hence the 4 added to the body's
// size. The message from ready() is 'Z', then 00 00 00 05, then its one state byte.
std::string msg(char type, std::string_view body) { return type + be32(static_cast<std::uint32_t>(body.size() + 4)) + std::string(body); }
// The state byte tells the client whether it is inside a transaction: 'I' for idle, 'T' for an
// open one. The cases that answer BEGIN pass 'T', so that the client goes on to the batch's
// statements.
std::string ready(char state = 'I') { return msg('Z', std::string(1, state)); }
// Describes the columns that the rows after it must match in number. A name ends with a zero byte,
// added as a character: adding the literal "\0" would add nothing, as it reads as an empty C
// string. The 0xffff and 0xffffffff fields are -1 when read as signed numbers.
std::string text_columns(std::initializer_list<std::string_view> names, std::uint32_t type = 25) {
    std::string body = be16(static_cast<std::uint16_t>(names.size()));
    for (auto n : names) body += std::string(n) + '\0' + be32(0) + be16(0) + be32(type) + be16(0xffff) + be32(0xffffffff) + be16(0);
    return msg('T', body);
}
// A cell is its length followed by its bytes, with no terminator. row({"1"}) has the body 00 01,
// 00 00 00 01, 31, which is seven bytes, so msg() writes a length of 11. The helper cannot make a
// NULL, which the protocol marks with a length of -1.
std::string row(std::initializer_list<std::string_view> cells) {
    std::string body = be16(static_cast<std::uint16_t>(cells.size()));
    for (auto c : cells) body += be32(static_cast<std::uint32_t>(c.size())) + std::string(c);
    return msg('D', body);
}
std::string complete(std::string_view tag) { return msg('C', std::string(tag) + '\0'); }
// The message's head alone, with a length that already counts the text to come. The caller must
// then send exactly text_bytes of text and two zero bytes, one ending the text and one ending the
// list of fields. The fixed part is 22 bytes, so a text of 9 declares 4 + 22 + 9 + 2 = 37.
std::string error_head(std::size_t text_bytes) {
    const std::string start = std::string("SERROR") + '\0' + "VERROR" + '\0' + "CXX000" + '\0' + "M";
    return "E" + be32(static_cast<std::uint32_t>(4 + start.size() + text_bytes + 2)) + start;
}

// A COPY's start ('G' from stdin, 'H' to stdout, 'W' both ways) of one text column.
std::string copy_start(char type) { return msg(type, std::string(1, '\0') + be16(1) + be16(0)); }
// The two closing zeros do different work: the first ends the text, the second ends the list of
// fields. With one missing, the client would find the message malformed instead of reading it as a
// notice.
std::string notice(std::string_view text) {
    return msg('N', std::string("SNOTICE") + '\0' + "VNOTICE" + '\0' + "C00000" + '\0' + "M" + std::string(text) +
                        '\0' + '\0');
}

// What a case sends after the query: `extended` when the client sent Parse,
// Bind, Describe, Execute and Sync (its answer then starts with their acks).
using Answer = std::function<void(HostilePeer&, int fd, const std::string& sql, bool extended)>;

// The replies to Parse and Bind, both with empty bodies. A plain query has neither step, so it
// gets nothing here. The reply to Describe is left to the case, which usually opens with its
// column description.
std::string acks(bool extended) { return extended ? msg('1', "") + msg('2', "") : std::string(); }

// Takes any login (TLS refused), with `notice_bytes` of notices between the
// authentication and the rest of the hello; false once the client is gone.
bool login(HostilePeer& peer, int fd, std::string& buf, std::uint64_t notice_bytes = 0) {
    // A client may ask for TLS or GSS encryption before its start-up message. A refusal leaves the
    // connection open and the client carries on over it, so the loop reads on until something
    // other than such a request arrives.
    for (;;) {
        // The first messages of a connection have no type byte. They start with a length and a
        // code, eight bytes in all, and the length counts itself.
        if (!need(peer, fd, buf, 8)) return false;
        const std::uint32_t len = read_be32(buf, 0), code = read_be32(buf, 4);
        if (!need(peer, fd, buf, len)) return false;
        buf.erase(0, len);
        if (code == 80877103 || code == 80877104) {  // TLS or GSS request: refused
            if (!peer.send_all(fd, "N")) return false;
            continue;
        }
        break;
    }
    // The start-up message is not looked at and no password is asked for: the server says at once
    // that the login is accepted, which is why any user and database will do.
    std::string hello = msg('R', be32(0));
    // A notice here takes 1,031 bytes, so the loop below stops at 1,018 of them, 1,049,558 bytes.
    // For 256 MiB that block is sent 256 times, a little over the amount asked for, and the server
    // holds just the one block.
    if (notice_bytes > 0) {
        std::string notices;
        while (notices.size() < (1u << 20)) notices += notice(std::string(1000, 'n'));
        // The accepted login has to go out before the notices, since they are meant to fall
        // between it and the rest of the hello.
        if (!peer.send_all(fd, hello)) return false;
        for (std::uint64_t sent = 0; sent < notice_bytes; sent += notices.size())
            if (!peer.send_all(fd, notices)) return false;
        // Already sent above. Without the clear, the client would be told a second time that its
        // login was accepted, in the middle of its start-up.
        hello.clear();
    }
    for (auto [k, v] : {std::pair{"server_version", "15.0"}, {"client_encoding", "UTF8"},
                        {"standard_conforming_strings", "on"}, {"integer_datetimes", "on"}, {"DateStyle", "ISO, MDY"}})
        hello += msg('S', std::string(k) + '\0' + v + '\0');
    // The process id matches the 4242 that serve() gives for the backend id, so both ways of
    // learning it agree. The ready message is what ends the start-up on the client's side.
    hello += msg('K', be32(4242) + be32(7)) + ready();
    return peer.send_all(fd, hello);
}

// The cancels the servers below have accepted.
std::atomic<int> cancels{0};

// Takes any login and answers the client's own statements (the liveness
// check, the backend id, an accepted cancel); every other query goes to `answer`.
void serve(HostilePeer& peer, int fd, const Answer& answer, std::uint64_t notice_bytes = 0) {
    // Shared with login(), because the read that brought the end of the start-up may have brought
    // the first statement's bytes too.
    std::string buf;
    if (!login(peer, fd, buf, notice_bytes)) return;
    // Kept between messages: in the extended protocol Parse brings the text and it is answered
    // only at the Sync. A Sync with no new Parse before it is answered for the text that came
    // last.
    std::string sql;
    for (;;) {
        // From here on a message starts with its type byte and a length that counts itself but not
        // the type. The whole message is thus 1 + len bytes and its body len - 4.
        if (!need(peer, fd, buf, 5)) return;
        const char type = buf[0];
        const std::uint32_t len = read_be32(buf, 1);
        if (!need(peer, fd, buf, 1 + len)) return;
        const std::string body = buf.substr(5, len - 4);
        buf.erase(0, 1 + len);
        bool extended = false;
        if (type == 'X') return;
        if (type == 'P') {
            // A Parse holds a statement name, the text and the parameter types. The first cut
            // drops the name with its zero byte, the second ends the text: "\0SELECT 1\0" followed
            // by the parameter count leaves "SELECT 1".
            sql = body.substr(body.find('\0') + 1);
            sql = sql.substr(0, sql.find('\0'));
            continue;
        }
        // A plain query carries its text itself and is answered at once, with extended left false
        // so that no acknowledgements go before the answer.
        if (type == 'Q') sql = body.substr(0, body.find('\0'));
        else if (type == 'S') extended = true;
        else continue;  // Bind, Describe, Execute: answered at the Sync
        // Statements the client sends for its own housekeeping are answered here, so that a case
        // meets only the statement under test. Without this, a silent or dripping case would
        // already stall the connect or the cancel.
        std::string known;
        if (sql == "SELECT 1") known = text_columns({"?column?"}, 23) + row({"1"}) + complete("SELECT 1");
        else if (sql == "SELECT pg_backend_pid()") known = text_columns({"pid"}, 23) + row({"4242"}) + complete("SELECT 1");
        else if (sql.starts_with("SELECT pg_cancel_backend")) {
            // The cancel is counted and answered with true, but nothing reaches the connection
            // whose statement it names: that one goes on as the case wants. The client has to end
            // its wait by itself.
            ++cancels;
            known = text_columns({"c"}, 16) + row({"t"}) + complete("SELECT 1");
        }
        if (!known.empty()) {
            if (!peer.send_all(fd, acks(extended) + known + ready())) return;
            continue;
        }
        // The case owns the whole reply, including the ready message if there is to be one. When
        // it returns without a reply the loop goes back to reading, and the client is left
        // waiting.
        answer(peer, fd, sql, extended);
        if (peer.stopping()) return;
    }
}

// The user and password can be anything for the fake servers but are also the ones the tests use
// with the real servers. The parsed result is dereferenced without a look at it, so the settings
// given here must stay ones that read_config accepts.
db_postgres::PostgresConfig config(int port, std::string database = "postgres", std::string user = "quorvy") {
    Json v = {{"host", "127.0.0.1"}, {"port", port}, {"user", user}, {"password", "secret"}, {"database", database},
              {"sslMode", "disable"}};
    return *db_postgres::read_config(v);
}

// Puts success and failure into one string, so that a row has a single text to compare. At most
// 200 characters of the JSON follow "ok ", so an expected answer has to be that short or be cut in
// the same way.
std::string answer_of(std::expected<Json, std::string> r) {
    if (!r) return r.error();
    return "ok " + r->dump().substr(0, 200);
}


// What varies between the rows that run one query. The rows fill it by position, as in {"SELECT
// hostile", 2000, std::nullopt, true}, so the order of the fields matters. An id is needed only
// where another thread will stop the query.
struct Call {
    std::string sql = "SELECT hostile";
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string> query_id;
    bool multi = false;
};

// Opens a connection, runs one statement and closes it again. The rows reuse the same connection
// name with a new port each time, so the disconnect has to come before the return. A failed
// connect is marked with "connect: ", which tells it from a failure of the statement.
std::string query(int port, const Call& call, std::string conn = "c") {
    if (auto c = db_postgres::connect(kExt, conn, config(port)); !c) return "connect: " + c.error();
    auto r = db_common::query_command<&db_postgres::db_postgres_query_inner>(
        std::string(kExt), conn, call.sql, {}, call.multi, std::nullopt, call.query_id, call.timeout_ms);
    db_postgres::disconnect(kExt, conn);
    return answer_of(std::move(r));
}

// Two statements, so that the batch still has work ahead of it when the first one stalls. A
// failure names the statement by its index from zero, which is why a row expecting the first to
// fail asks for batch_failure(0, ...).
std::string batch(int port, std::uint64_t timeout_ms) {
    if (auto c = db_postgres::connect(kExt, "b", config(port)); !c) return "connect: " + c.error();
    std::vector<db_common::BatchStatement> statements{{"UPDATE t SET v = 1", {}}, {"UPDATE t SET v = 2", {}}};
    auto r = db_common::execute_batch<&db_postgres::db_postgres_execute_batch_inner>(kExt, "b", statements, timeout_ms);
    db_postgres::disconnect(kExt, "b");
    return answer_of(std::move(r));
}

// A batch past its deadline: its answer, after "no cancel: " when no cancel
// reached the server.
std::string cancelled_batch(int port, std::uint64_t timeout_ms) {
    // The counter covers earlier rows too, so only a rise during this batch tells. From 3 to 4 the
    // answer is left as it is; from 3 to 3 it gets the prefix, no longer equals the expected text,
    // and the row fails without a check of its own.
    const int before = cancels;
    std::string answer = batch(port, timeout_ms);
    return (cancels > before ? "" : "no cancel: ") + answer;
}

}  // namespace pg

// ---- MySQL ----

namespace my {

// The abilities the fake server announces. The hello sends them in two halves: the sum is 0xfa20d,
// so 0xa20d goes first and 0x000f later. The protocol's TLS flag, 0x800, is not among them, so a
// client learns from the hello that there is no TLS to be had.
constexpr std::uint32_t kCaps = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x40000 | 0x80000;

// Three bytes of length, the sequence number, then the body. Unlike PostgreSQL's, this length
// leaves its own header out. Three bytes cannot say more than 0xffffff, so a longer body has to be
// split by the caller, as the 1 GiB row does.
std::string packet(std::uint8_t seq, std::string_view body) {
    return le(body.size(), 3) + static_cast<char>(seq) + std::string(body);
}
// The protocol's integer of variable size: values below 251 are a single byte and larger ones
// follow a marker that tells their width. 200 is one byte, 300 gives fc 2c 01, and 1 GiB takes the
// marker fe and eight bytes, nine in all.
std::string lenenc(std::uint64_t v) {
    if (v < 251) return std::string(1, static_cast<char>(v));
    if (v < (1 << 16)) return "\xfc" + le(v, 2);
    if (v < (1 << 24)) return "\xfd" + le(v, 3);
    return "\xfe" + le(v, 8);
}
std::string lenstr(std::string_view s) { return lenenc(s.size()) + std::string(s); }
// Seven bytes: the zero header, no affected rows, no insert id, then the status and the warning
// count. The explicit length of 3 is needed because the literal would otherwise end at its first
// zero.
std::string ok_body() { return std::string("\0\0\0", 3) + le(2, 2) + le(0, 2); }
// Five bytes, with the warning count before the status, the reverse of ok_body(). The same first
// byte, fe, also opens a length of eight bytes, and the client tells the two apart by how short
// this packet is.
std::string eof_body() { return "\xfe" + le(0, 2) + le(2, 2); }
// The catalog, three empty names and the column's name twice, then a block of fixed fields. The
// 0x0c in front of that block is its size: 2 + 4 + 1 + 2 + 1 + 2 = 12 bytes, so adding or widening
// a field there means changing it too.
std::string column(std::string_view name, std::uint8_t type, std::uint16_t charset = 33) {
    return lenstr("def") + lenstr("") + lenstr("") + lenstr("") + lenstr(name) + lenstr(name) + "\x0c" +
           le(charset, 2) + le(1 << 24, 4) + static_cast<char>(type) + le(0, 2) + std::string(1, '\0') + le(0, 2);
}
// A text result of one column and the given rows, from sequence number 1.
std::string text_result(std::string_view name, std::uint8_t type, std::initializer_list<std::string_view> rows) {
    // The client's command was packet 0, so the answer counts on from 1. A client checks these
    // numbers and would report packets out of order instead of reading the result.
    std::uint8_t seq = 1;
    std::string out = packet(seq++, lenenc(1)) + packet(seq++, column(name, type)) + packet(seq++, eof_body());
    for (auto r : rows) out += packet(seq++, lenstr(r));
    return out + packet(seq, eof_body());
}

// A one-column text result whose rows never end, until the client goes.
void send_endless_text_result(HostilePeer& p, int fd) {
    // The protocol's packet counter is one byte and goes from 255 back to 0, as this type does.
    // That is what lets a single result run on for any number of rows.
    std::uint8_t seq = 1;
    if (!p.send_all(fd, packet(seq++, lenenc(1)) + packet(seq++, column("v", 253)) + packet(seq++, eof_body())))
        return;
    for (;;) {
        // A row is 4 + 1 + 200 bytes, so one send carries 52,480 of them. 256 rows take the
        // counter round exactly once. No packet is large by itself, so it is the sum of the rows
        // that has to stop the client.
        std::string rows;
        for (int i = 0; i < 256; ++i) rows += packet(seq++, lenstr(std::string(200, 'r')));
        if (!p.send_all(fd, rows)) return;
    }
}

// What a case sends after a command: `command` is its first byte (3 a text
// query, 0x16 a prepare, 0x17 an execute), `sql` the text of the query or of the prepare.
using Answer = std::function<void(HostilePeer&, int fd, std::uint8_t command, const std::string& sql)>;

// Takes any login and answers pings, the backend id, an accepted KILL QUERY
// and the prepare of any statement (one text column, no parameters); every
// other command goes to `answer`.
// The client's packets, one body at a time.
struct Packets {
    // The peer is borrowed and has to outlive this reader. The buffer belongs to the reader and
    // carries bytes from one call to the next, so the login and the commands after it must be read
    // through the same object.
    HostilePeer& peer;
    int fd;
    std::string buf;
    // False once the client is gone.
    bool next(std::string& body) {
        if (!need(peer, fd, buf, 4)) return false;
        // Bytes 0 to 2 are the body's length, lowest first, and byte 3 is the sequence number,
        // which is not checked. The unsigned casts keep a byte of 0x80 or more from turning
        // negative and spoiling the sum.
        const std::size_t len = static_cast<unsigned char>(buf[0]) | static_cast<unsigned char>(buf[1]) << 8 |
                                static_cast<unsigned char>(buf[2]) << 16;
        if (!need(peer, fd, buf, 4 + len)) return false;
        body = buf.substr(4, len);
        buf.erase(0, 4 + len);
        // A body of length zero is a packet like any other and also returns true. local_infile()
        // relies on that, since an empty packet is how the client ends a file.
        return true;
    }
};

// Takes any login; false once the client is gone.
bool login(Packets& in) {
    // Twenty characters, which the hello has to send in two parts of 8 and 12 with other fields
    // between them.
    const std::string scramble = "abcdefghijklmnopqrst";
    // The leading 0x0a stands in a literal of its own because a hex escape takes every hex digit
    // after it: written together, "\x0a5" would swallow the 5 of the version. The \x15 is 21, the
    // twenty scramble bytes and their closing zero.
    std::string hello = std::string("\x0a") + "5.7.0-fake" + '\0' + le(77, 4) + scramble.substr(0, 8) + '\0' +
                        le(kCaps & 0xffff, 2) + "\x21" + le(2, 2) + le(kCaps >> 16, 2) + "\x15" +
                        std::string(10, '\0') + scramble.substr(8) + '\0' + "mysql_native_password" + '\0';
    std::string body;
    // The hello is packet 0, the client's login is packet 1 and the approval packet 2. The login's
    // body is read and dropped, so any user and password get in. The chain stops at the first step
    // that finds the client gone.
    return in.peer.send_all(in.fd, packet(0, hello)) && in.next(body) && in.peer.send_all(in.fd, packet(2, ok_body()));
}

// The MySQL counterpart of the PostgreSQL counter above: it adds up over all the fake servers of
// the process, so tests look at its rise and not at its value.
std::atomic<int> kills{0};

void serve(HostilePeer& peer, int fd, const Answer& answer) {
    Packets in{peer, fd, {}};
    if (!login(in)) return;
    auto next = [&](std::string& body) { return in.next(body); };
    std::string body;
    while (next(body)) {
        // The first byte is the command, so an empty body has none to read and ends the session.
        if (body.empty()) return;
        const auto command = static_cast<std::uint8_t>(body[0]);
        const std::string sql = body.substr(1);
        std::string known;
        if (command == 0x01) return;                                              // quit
        // The client does not wait for a reply to this command. Sending one would be taken as the
        // answer to its next command, and the replies would be off by one from then on.
        if (command == 0x19) continue;                                            // statement close: no answer
        // The kill gets its approval and is counted, but the connection it names is left alone, so
        // the client cannot count on the stalled statement ever being ended by the server.
        if (command == 0x0e || (command == 0x03 && sql.starts_with("KILL QUERY"))) {  // ping, an accepted kill
            if (command == 0x03) ++kills;
            known = packet(1, ok_body());
        }
        else if (command == 0x03 && sql == "SELECT CAST(CONNECTION_ID() AS SIGNED)")
            known = text_result("id", 8, {"4242"});
        else if (command == 0x16 && !sql.starts_with("START") && !sql.starts_with("COMMIT"))
            known = packet(1, std::string("\0", 1) + le(1, 4) + le(1, 2) + le(0, 2) + std::string(1, '\0') + le(0, 2)) +
                    packet(2, column("v", 253)) + packet(3, eof_body());
        if (!known.empty()) {
            if (!peer.send_all(fd, known)) return;
            continue;
        }
        // An ordinary query arrives here as its execute, since its prepare was answered above with
        // one text column. A query sent as text arrives as command 3. The case's reply has to
        // match the form it was asked in: binary rows for the first, text rows for the second.
        answer(peer, fd, command, sql);
        if (peer.stopping()) return;
    }
}

// The fake servers are connected to with no database. The real MariaDB rows name one. As with the
// PostgreSQL settings, the parsed result is dereferenced directly, so the fields must stay
// acceptable to read_config.
db_mysql::MysqlConfig config(int port, std::optional<std::string> database = std::nullopt) {
    Json v = {{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"password", "secret"}, {"sslMode", "disable"}};
    if (database) v["database"] = *database;
    return *db_mysql::read_config(v);
}

// The same steps as pg::query(): connect, run, disconnect, and one string for the outcome. The
// call's multi flag decides the protocol here: when set, the text goes out as it is, otherwise it
// is prepared and executed.
std::string query(int port, const pg::Call& call, std::optional<std::string> database = std::nullopt,
                  std::string conn = "c") {
    if (auto c = db_mysql::db_mysql_connect(kExt, conn, config(port, database)); !c) return "connect: " + c.error();
    auto r = db_common::query_command<&db_mysql::db_mysql_query_inner>(
        std::string(kExt), conn, call.sql, {}, call.multi, std::nullopt, call.query_id, call.timeout_ms);
    db_mysql::disconnect(kExt, conn);
    return pg::answer_of(std::move(r));
}

// The MySQL twin of pg::batch(), with the same two statements, so both clients are held to the
// same batch messages.
std::string batch(int port, std::uint64_t timeout_ms) {
    if (auto c = db_mysql::db_mysql_connect(kExt, "b", config(port)); !c) return "connect: " + c.error();
    std::vector<db_common::BatchStatement> statements{{"UPDATE t SET v = 1", {}}, {"UPDATE t SET v = 2", {}}};
    auto r = db_common::execute_batch<&db_mysql::db_mysql_execute_batch_inner>(kExt, "b", statements, timeout_ms);
    db_mysql::disconnect(kExt, "b");
    return pg::answer_of(std::move(r));
}

// A batch past its deadline: its answer, after "no cancel: " when no KILL QUERY
// reached the server.
std::string cancelled_batch(int port, std::uint64_t timeout_ms) {
    // Taken before the batch starts, because kills from earlier rows stay in the count.
    const int before = kills;
    std::string answer = batch(port, timeout_ms);
    return (kills > before ? "" : "no cancel: ") + answer;
}

// A failed connect carries the "connect: " prefix and a failed ping does not, so a row that
// expects a bare "timed out" can only be met by the ping itself.
std::string ping(int port) {
    if (auto c = db_mysql::db_mysql_connect(kExt, "p", config(port)); !c) return "connect: " + c.error();
    auto r = db_mysql::ping(kExt, "p");
    db_mysql::disconnect(kExt, "p");
    return r ? "ok" : r.error();
}

}  // namespace my

// A query that a stop ends: the stop is sent once the server holds the
// statement, and must answer true only when the query has ended with it.
std::string stopped(const std::function<std::string(const pg::Call&)>& run) {
    // The query blocks its thread, so it runs on another one while this thread sends the stop. The
    // id "q1" is the only link between the two.
    auto outcome = std::async(std::launch::async, [&] { return run({"SELECT hostile", std::nullopt, "q1"}); });
    // Waits up to 1000 times 10 ms, ten seconds, for the query to register which server session it
    // runs on. A stop sent before that would have no session to cancel and would test something
    // else.
    for (int i = 0; i < 1000 && !db_common::cancel::backend_for(kExt, "q1"); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // the statement is with the server
    // The stop's own answer is kept next to the query's. Both matter: an answer of true with a
    // query that ended in some other way, or the reverse, gives a text that no row expects.
    const bool said = db_common::stop_query(kExt, "q1");
    std::string answer = outcome.get();
    return (said ? "stop true: " : "stop false: ") + answer;
}

// Taken from the client's own function, so the rows follow a change in the wording. It is the
// expected answer wherever the total of a result, and not one message, goes over the limit.
const std::string kTooLarge = db_common::result_too_large();

// The stop command asks the servers first, as the commands' registration sets it up.
[[maybe_unused]] const bool kServerCancels = [] {
    // The lambda runs while the program's globals are set up, before any test starts. The constant
    // exists only to make it run, which is why it may go unused.
    db_postgres::install_server_cancel();
    db_mysql::install_server_cancel();
    return true;
}();
// What a good stop looks like in the form stopped() builds: the stop said true and the query ended
// with the stop's own message.
const std::string kStopped = "stop true: " + std::string(db_common::cancel::kStoppedMessage);

// ---- rows: what a real server does on a user's own query ----

class RealServers : public ::testing::Test {
protected:
    // The two servers are started once and shared by the tests of this suite, so what a test
    // changes on them stays for those after it: the raised packet limit, the table copy_t and the
    // function noisy.
    static void SetUpTestSuite() {
        postgres_ = new quorvy::testing::SqlPeers(quorvy::testing::SqlEngine::postgres);
        mariadb_ = new quorvy::testing::SqlPeers(quorvy::testing::SqlEngine::mariadb);
    }
    static void TearDownTestSuite() {
        delete postgres_;
        delete mariadb_;
    }
    // Plain pointers, empty until the suite's set-up has run, so that no server is started when
    // none of these tests is selected. Being static, they are reachable from the static set-up and
    // tear-down.
    static inline quorvy::testing::SqlPeers* postgres_ = nullptr;
    static inline quorvy::testing::SqlPeers* mariadb_ = nullptr;
};

TEST_F(RealServers, HugeValuesAndEndlessResultsStopAtTheirBounds) {
    // These rows use the suite's real servers, where a large answer comes from nothing more than a
    // query a user could write. The rows are run one after another under the one connection name
    // "r".
    const int pg_port = postgres_->port("none"), my_port = mariadb_->port("none");
    auto pg_query = [&](std::string sql) {
        if (auto c = db_postgres::connect(kExt, "r", pg::config(pg_port)); !c) return "connect: " + c.error();
        auto r = db_common::query_command<&db_postgres::db_postgres_query_inner>(
            std::string(kExt), "r", std::move(sql), {}, false, std::nullopt, std::nullopt, std::nullopt);
        db_postgres::disconnect(kExt, "r");
        return pg::answer_of(std::move(r));
    };
    auto my_query = [&](std::string sql) { return my::query(my_port, {std::move(sql)}, "quorvy", "r"); };
    // One message for both engines: the MariaDB rows below expect the PostgreSQL client's text, so
    // the two cannot drift apart unnoticed.
    const std::string huge = db_postgres::wire::held_too_large();
    // The server builds values up to its packet bound, 16 MiB unless raised; new connections see it.
    ASSERT_EQ(my_query("SET GLOBAL max_allowed_packet = 1073741824").substr(0, 2), "ok");
    struct Row {
        std::string name;
        std::function<std::string()> call;
        std::string error;
    } rows[] = {
        {"postgres huge value", [&] { return pg_query("SELECT repeat('x', 80 * 1024 * 1024) AS v"); }, huge},
        // In the select list the series streams; in FROM the server would gather it first.
        {"postgres endless result",
         [&] { return pg_query("SELECT generate_series(1, 1000000000) AS g, repeat('x', 100)"); }, kTooLarge},
        {"postgres endless script",
         [&] {
             // The script's first statement has finished by the time the second runs past the
             // limit. The row expects the error alone: the finished part is not handed back as if
             // it were the answer.
             if (auto c = db_postgres::connect(kExt, "r", pg::config(pg_port)); !c) return "connect: " + c.error();
             auto r = db_common::query_multi_command<&db_postgres::db_postgres_query_multi_inner>(
                 std::string(kExt), "r", "SELECT 1; SELECT generate_series(1, 1000000000) AS g", {},
                 std::nullopt, std::nullopt, std::nullopt, std::nullopt);
             db_postgres::disconnect(kExt, "r");
             return pg::answer_of(std::move(r));
         },
         kTooLarge},
        // The connector refuses a packet over its bound, and the link with it:
        // told as PostgreSQL's same case is, over both protocols.
        {"mariadb huge value", [&] { return my_query("SELECT REPEAT('x', 80 * 1024 * 1024) AS v"); }, huge},
        {"mariadb 300 MB value", [&] { return my_query("SELECT REPEAT('x', 300 * 1024 * 1024) AS v"); }, huge},
        {"mariadb 300 MB value in a text query",
         [&] {
             // The last field, true, sends the statement as text. The row above it asks for the
             // same value through a prepared statement, so both protocols are held to the same
             // message.
             return my::query(my_port, {"SELECT REPEAT('x', 300 * 1024 * 1024) AS v", std::nullopt, std::nullopt, true},
                              "quorvy", "r");
         },
         huge},
        {"mariadb endless result", [&] { return my_query("SELECT seq, REPEAT('x', 100) FROM seq_1_to_1000000000"); },
         kTooLarge},
        {"mariadb endless text", [&] {
             // The trailing SELECT 1 makes this a script of two statements, so the result without
             // end has more work queued behind it and the client has to give that up too.
             return my::query(my_port, {"SELECT seq FROM seq_1_to_1000000000; SELECT 1", std::nullopt, std::nullopt, true},
                              "quorvy", "r");
         }, kTooLarge},
    };
    for (auto& row : rows) {
        auto got = run_row(row.name, 120s, row.call);
        // Checks the answer, the time taken against 60 seconds, and the growth in memory. A wrong
        // row is reported by name and the loop goes on to the next.
        expect_row(row.name, got, row.error, 60s);
    }
    // The pools' connections are usable after a cut.
    EXPECT_EQ(pg_query("SELECT 1 AS one").substr(0, 20), "ok {\"columns\":[\"one\"");
    // Twenty characters reach just past the column's name, which is enough to show that a result
    // came back and not an error.
    EXPECT_EQ(my_query("SELECT 1 AS one").substr(0, 20), "ok {\"columns\":[\"one\"");
}


// psql's time for the same query, for the row's line: cells of many small
// values cost the client what they become, and psql keeps their text.
std::string psql_beside(int port, const std::string& sql) {
    // The time covers starting psql and logging in as well as the query. It is printed beside the
    // row for comparison and no check depends on it.
    const auto started = std::chrono::steady_clock::now();
    // The statement is put between double quotes for the shell, so it must not contain double
    // quotes, dollar signs or backquotes. The statements used here quote with single quotes only.
    const std::string command = "PGPASSWORD=secret psql -X -q -h 127.0.0.1 -p " + std::to_string(port) +
                                " -U quorvy -d postgres -c \"" + sql + "\" > /dev/null 2>&1";
    // A status other than zero, from a failed query or from a machine without psql, is only noted
    // in the printed line and does not fail the test.
    const int rc = std::system(command.c_str());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return "psql " + std::to_string(ms.count()) + " ms" + (rc == 0 ? "" : " (failed)");
}

// Cells made of many values (arrays, JSON, tagged bytes) are bounded by what
// they become, not by their bytes on the wire.
TEST_F(RealServers, CellsAreBoundedByWhatTheyBecome) {
    const int pg_port = postgres_->port("none");
    auto pg_query = [&](std::string sql) {
        if (auto c = db_postgres::connect(kExt, "cells", pg::config(pg_port)); !c) return "connect: " + c.error();
        auto r = db_common::query_command<&db_postgres::db_postgres_query_inner>(
            std::string(kExt), "cells", std::move(sql), {}, false, std::nullopt, std::nullopt, std::nullopt);
        db_postgres::disconnect(kExt, "cells");
        return pg::answer_of(std::move(r));
    };
    // Each cell is modest as text and large once it is built. Thirty million zeros are 60,000,001
    // characters with their commas and braces, and the JSON array is 60,000,004, yet every element
    // becomes a value of its own. The bytea rows hold no bytes at all, but each cell still becomes
    // a tagged object such as the one expected further down.
    const struct {
        std::string name, sql;
    } rows[] = {
        {"postgres int[] of 30,000,000 elements", "SELECT array_fill(0, ARRAY[30000000]) AS a"},
        {"postgres text[] of 20,000,000 elements", "SELECT array_fill('a'::text, ARRAY[20000000]) AS a"},
        {"postgres json of 20,000,000 objects", "SELECT ('[' || repeat('{},', 20000000) || '{}]')::json AS j"},
        {"postgres 1,900,000 empty bytea rows", "SELECT ''::bytea AS b FROM generate_series(1, 1900000)"},
    };
    for (const auto& row : rows) {
        auto got = run_row(row.name, 120s, [&] { return pg_query(row.sql); });
        expect_row(row.name, got, kTooLarge, 60s);
        // Runs after the row has been measured, so psql's work adds nothing to the row's time.
        std::printf("    beside it: %s\n", psql_beside(pg_port, row.sql).c_str());
    }
    // Within the budget the same cells come whole.
    EXPECT_EQ(pg_query("SELECT array_fill(7, ARRAY[3]) AS a, '{\"k\":[1,2]}'::jsonb AS j, '\\x0102'::bytea AS b"),
              R"(ok {"columns":["a","j","b"],"rows":[[[7,7,7],{"k":[1,2]},{"__type":"bytes","len":2,"b64":"AQI="}]],"affectedRows":1,"lastInsertId":null,"truncated":false})");
}

// What the process wrote to its standard error while `call` ran, in bytes.
std::size_t stderr_bytes_during(const std::function<void()>& call) {
    // Text still waiting in the stream's buffer belongs to what came before. Left there, it would
    // be written to the file and counted against the call.
    std::fflush(stderr);
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters. The name is removed at once, and the open descriptor keeps the file alive until
    // it is closed.
    char tmpl[] = "/tmp/quorvy-stderr-XXXXXX";
    const int file = ::mkstemp(tmpl);
    ::unlink(tmpl);
    // The real standard error is kept under another number so that it can be put back. Swapping
    // the descriptor itself catches what C libraries and other threads write, which redirecting a
    // C++ stream would miss.
    const int saved = ::dup(2);
    ::dup2(file, 2);
    // The call must return normally: an exception would skip the lines that put standard error
    // back. Its result has to be carried out through a captured variable, as only the byte count
    // is returned here.
    call();
    // Flushed before the descriptor is put back, or the text still buffered would go to the real
    // standard error and be missing from the count.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    struct stat st {};
    ::fstat(file, &st);
    ::close(file);
    return static_cast<std::size_t>(st.st_size);
}

// A user's COPY answers at once in a query and in a batch, and notices never
// count against the answer nor reach standard error.
TEST_F(RealServers, CopyAndNoticesAnswerAtOnce) {
    // One connection name serves the whole test, unlike the helpers that connect for each query.
    // Every row therefore also shows that the row before it left the pool usable.
    const int port = postgres_->port("none");
    ASSERT_TRUE(db_postgres::connect(kExt, "copy", pg::config(port)));
    auto query = [](std::string sql, std::optional<std::uint64_t> timeout_ms = std::nullopt, bool multi = false) {
        return pg::answer_of(db_common::query_command<&db_postgres::db_postgres_query_inner>(
            std::string(kExt), "copy", std::move(sql), {}, multi, std::nullopt, std::nullopt, timeout_ms));
    };
    // A batch's last result's rows, or its error.
    auto batch = [](std::vector<std::string> sqls) -> std::string {
        // Turns plain texts into statements without parameters. The list must not be empty, since
        // the answer is read from the last result.
        std::vector<db_common::BatchStatement> statements;
        for (auto& sql : sqls) statements.push_back({std::move(sql), {}});
        auto r = db_common::execute_batch<&db_postgres::db_postgres_execute_batch_inner>(kExt, "copy", statements,
                                                                                         120000);
        if (!r) return r.error();
        return "ok " + r->back()["columns"].dump() + " " + r->back()["rows"].dump();
    };
    // Two statements in one text, so it has to go as a script. The function raises its n notices
    // before it returns its three rows, which puts the whole flood ahead of the answer.
    ASSERT_EQ(query("CREATE TABLE copy_t (id int, v text);"
                    "CREATE FUNCTION noisy(n int) RETURNS SETOF int LANGUAGE plpgsql AS $$ BEGIN "
                    "FOR i IN 1..n LOOP RAISE NOTICE 'notice %', i; END LOOP; "
                    "RETURN QUERY SELECT generate_series(1, 3); END $$",
                    std::nullopt, true)
                  .substr(0, 2),
              "ok");
    // Builds the expected text from the same JSON type, with the same dump and the same cut at 200
    // characters as answer_of(), so that key order and length cannot differ between the two.
    auto result = [](Json columns, Json rows, int affected) {
        return "ok " + Json{{"columns", columns}, {"rows", rows}, {"affectedRows", affected}, {"lastInsertId", nullptr},
                            {"truncated", false}}
                           .dump()
                           .substr(0, 200);
    };
    // A COPY to the client comes back as rows of a single column named COPY, one line in each. The
    // \t inside the raw string is JSON's own escape, so after parsing the cells hold a real tab.
    const std::string copied = result({"COPY"}, Json::parse(R"([["1\tx"],["2\ty"]])"), 2);
    const std::string refused(db_postgres::wire::kCopyInRefused);
    const std::string noisy_rows = result({"noisy"}, Json::parse("[[1],[2],[3]]"), 3);
    // The rows depend on their order: copy_t stays empty until the batch row, so the count is 0
    // before it and 1 after it. The script row expects 3 affected rows, one from its SELECT and
    // two from its COPY.
    struct Row {
        std::string name;
        std::function<std::string()> call;
        std::string error;
    } rows[] = {
        {"postgres COPY TO STDOUT", [&] { return query("COPY (VALUES (1, 'x'), (2, 'y')) TO STDOUT"); }, copied},
        {"postgres COPY TO STDOUT with a time-out",
         [&] { return query("COPY (VALUES (1, 'x'), (2, 'y')) TO STDOUT", 10000); }, copied},
        {"postgres COPY TO STDOUT in a script",
         [&] { return query("SELECT 0 AS z; COPY (VALUES (1, 'x'), (2, 'y')) TO STDOUT", std::nullopt, true); },
         result({"COPY"}, Json::parse(R"([["1\tx"],["2\ty"]])"), 3)},
        {"postgres COPY FROM STDIN", [&] { return query("COPY copy_t FROM STDIN"); }, refused},
        {"postgres COPY FROM STDIN with a time-out, and after it",
         [&] {
             // The second query on the same connection shows two things at once: the refused COPY
             // left the session ready for more work, and it put nothing into the table.
             std::string out = query("COPY copy_t FROM STDIN", 10000);
             return out + " | " + query("SELECT count(*) AS n FROM copy_t");
         },
         refused + " | " + result({"n"}, Json::parse("[[0]]"), 1)},
        {"postgres COPY both ways in a batch",
         [&] {
             // In order: the first batch commits, the second rolls back.
             std::string out = batch({"INSERT INTO copy_t VALUES (1, 'a')", "COPY copy_t TO STDOUT"});
             // This batch inserts a row and then fails at its second statement, index 1. The count
             // of 1 read afterwards is the first batch's row, so the insert made here was undone.
             out += " | " + batch({"INSERT INTO copy_t VALUES (2, 'b')", "COPY copy_t FROM STDIN"});
             return out + " | " + query("SELECT count(*) AS n FROM copy_t");
         },
         R"(ok ["COPY"] [["1\ta"]] | )" + db_common::batch_failure(1, refused) + " | " +
             result({"n"}, Json::parse("[[1]]"), 1)},
        {"postgres 600,000 notices then rows", [&] { return query("SELECT * FROM noisy(600000)"); }, noisy_rows},
        {"postgres 600,000 notices then rows in a batch",
         [&] { return batch({"SELECT * FROM noisy(600000)"}); }, R"(ok ["noisy"] [[1],[2],[3]])"},
    };
    for (auto& row : rows) {
        quorvy::testing::RowOutcome got;
        // Wraps only the call, so what the checks print on a failure is not counted. The outcome
        // leaves the lambda through got.
        const std::size_t said = stderr_bytes_during([&] { got = run_row(row.name, 300s, row.call); });
        expect_row(row.name, got, row.error, 120s);
        // Even at a few bytes each, 600,000 notices written out would pass 1 MiB. The limit is not
        // zero, so a stray line from a library does not fail the row.
        EXPECT_LT(said, std::size_t{1} << 20) << row.name << " wrote " << said << " bytes to standard error";
    }
    db_postgres::disconnect(kExt, "copy");
}

// ---- rows: small hostile servers ----

TEST(HostilePostgres, EveryAnswerIsBoundedAndEveryWaitEnds) {
    const std::uint64_t gib = std::uint64_t{1} << 30;
    // A row is both sides of one conversation: answer is the server's part after the statement,
    // call the client's. The text expected back and the time allowed follow, and the time differs
    // by row since some must first take in a lot of data.
    struct Row {
        std::string name;
        pg::Answer answer;
        std::function<std::string(int port)> call;
        std::string error;
        std::chrono::milliseconds within;
    } rows[] = {
        {"postgres 1 GiB value",
         [&](HostilePeer& p, int fd, const std::string&, bool ext) {
             // The row message is declared in full before its value is sent. Its length is 4 + 2 +
             // 4 + 1,073,741,824: the length field, the number of cells, the cell's own length and
             // the value. The client could refuse it on this head alone.
             const std::string head = pg::acks(ext) + pg::text_columns({"v"}) + "D" +
                                      be32(static_cast<std::uint32_t>(4 + 2 + 4 + gib)) + be16(1) +
                                      be32(static_cast<std::uint32_t>(gib));
             // The end of the answer is sent only to a client that took the whole value. One that
             // gives up earlier closes the connection, and send_filler() then returns false.
             if (p.send_all(fd, head) && send_filler(p, fd, gib)) p.send_all(fd, pg::complete("SELECT 1") + pg::ready());
         },
         [](int port) { return pg::query(port, {}); }, db_postgres::wire::held_too_large(), 60s},
        {"postgres endless result",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // Complete, ordinary rows, 256 to a send. No message comes near a limit, so this row
             // tests the limit on the result as a whole, while the row above tests the one on a
             // single message.
             std::string rows;
             for (int i = 0; i < 256; ++i) rows += pg::row({std::string(200, 'r')});
             if (!p.send_all(fd, pg::acks(ext) + pg::text_columns({"v"}))) return;
             while (p.send_all(fd, rows)) {
             }
         },
         [](int port) { return pg::query(port, {}); }, kTooLarge, 60s},
        {"postgres notification flood",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // Notifications may arrive at any point and are not part of a result. No row follows
             // the column description, so a limit that counted rows alone would never be reached
             // here.
             std::string flood;
             for (int i = 0; i < 64; ++i) flood += pg::msg('A', be32(1) + "chan" + '\0' + std::string(1024, 'n') + '\0');
             if (!p.send_all(fd, pg::acks(ext) + pg::text_columns({"v"}))) return;
             while (p.send_all(fd, flood)) {
             }
         },
         [](int port) { return pg::query(port, {}); }, "the server sent more than 16 MiB of notifications during one statement",
         30s},
        {"postgres 40 MiB error",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // Small enough to be taken in whole but far too long to show, so the expected text is
             // the client's own cut of the same 40 MiB. The next row, at 200 MiB, is refused while
             // it arrives.
             const std::size_t n = std::size_t{40} << 20;
             if (p.send_all(fd, pg::acks(ext) + pg::error_head(n)) && send_filler(p, fd, n, 'e'))
                 p.send_all(fd, std::string(2, '\0') + pg::ready());
         },
         [](int port) { return pg::query(port, {}); },
         "error returned from database: " + db_common::cut_text(std::string(std::size_t{40} << 20, 'e')), 30s},
        {"postgres 200 MiB error",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             const std::size_t n = std::size_t{200} << 20;
             if (p.send_all(fd, pg::acks(ext) + pg::error_head(n)) && send_filler(p, fd, n, 'e'))
                 p.send_all(fd, std::string(2, '\0') + pg::ready());
         },
         [](int port) { return pg::query(port, {}); }, db_postgres::wire::held_too_large(), 30s},
        {"postgres silent after a statement with no columns",
         [](HostilePeer& p, int fd, const std::string& sql, bool extended) {
             // The query completes without columns; the describe that follows is never answered.
             if (sql == "SELECT hostile" && !extended) p.send_all(fd, pg::complete("SET") + pg::ready());
             else p.wait(fd, POLLRDHUP);
         },
         [](int port) { return pg::query(port, {"SELECT hostile", 2000, std::nullopt, true}); },
         db_common::cancel::timeout_message(2000), 10s},
        {"postgres drip",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // The row message is 19 bytes, so at five bytes a second it takes 3.8 seconds. The
             // deadline of 2 seconds falls before the first row is complete, while bytes are still
             // coming in.
             if (p.send_all(fd, pg::acks(ext) + pg::text_columns({"v"}))) drip(p, fd, pg::row({"dripping"}));
         },
         [](int port) { return pg::query(port, {"SELECT hostile", 2000}); }, db_common::cancel::timeout_message(2000), 10s},
        {"postgres batch silent after BEGIN",
         [](HostilePeer& p, int fd, const std::string& sql, bool ext) {
             // BEGIN is answered properly, with the state of an open transaction. Whatever
             // follows, the first UPDATE or an attempt to roll back, gets no answer, so the
             // deadline has to end each of those waits.
             if (sql == "BEGIN") p.send_all(fd, pg::acks(ext) + pg::complete("BEGIN") + pg::ready('T'));
             else p.wait(fd, POLLRDHUP);
         },
         [](int port) { return pg::cancelled_batch(port, 3000); }, db_common::batch_timeout_message(3000), 15s},
        {"postgres batch dripped",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // The repeated bytes hold no ready message, so BEGIN itself never finishes and the
             // deadline has to work before the transaction is open.
             drip(p, fd, pg::acks(ext) + pg::complete("BEGIN"));
         },
         [](int port) { return pg::cancelled_batch(port, 3000); }, db_common::batch_timeout_message(3000), 15s},
        {"postgres cancel accepted and ignored",
         [](HostilePeer& p, int fd, const std::string&, bool) { p.wait(fd, POLLRDHUP); },
         [](int port) { return stopped([port](const pg::Call& c) { return pg::query(port, c); }); }, kStopped, 15s},
        {"postgres 32767 columns described, no row",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // 32767 is the largest number a signed count of two bytes can hold. Each description
             // has an empty name and takes 19 bytes, so the message is only about 620 KB: the
             // number of columns is what must stop the client, not the size.
             std::string body = be16(32767);
             for (int i = 0; i < 32767; ++i)
                 body += std::string(1, '\0') + be32(0) + be16(0) + be32(25) + be16(0xffff) + be32(0xffffffff) + be16(0);
             p.send_all(fd, pg::acks(ext) + pg::msg('T', body) + pg::complete("SELECT 0") + pg::ready());
         },
         [](int port) { return pg::query(port, {}); },
         "malformed answer from the server: a result of 32767 columns, more than the 1664 a table can have", 10s},
        {"postgres 32767 columns announced, none sent",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // The length of 6 covers itself and the count and nothing more, so the message ends
             // where the first description should start. The client has to notice that the count
             // and the length do not agree.
             p.send_all(fd, pg::acks(ext) + "T" + be32(6) + be16(32767) + pg::complete("SELECT 0") + pg::ready());
         },
         [](int port) { return pg::query(port, {}); }, "error returned from database: insufficient data in \"T\" message",
         10s},
        {"postgres 32767 columns announced, none sent, the answer ended at once",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // The same message without a completion behind it, so the ready message is the next
             // thing the client reads after the one it could not parse.
             p.send_all(fd, pg::acks(ext) + "T" + be32(6) + be16(32767) + pg::ready());
         },
         [](int port) { return pg::query(port, {}); }, "error returned from database: insufficient data in \"T\" message",
         10s},
        {"postgres COPY FROM STDIN ended at once",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // The server asks for data the user never supplied. The client has to turn the
             // request down itself, or both sides would wait for each other.
             if (!p.send_all(fd, pg::acks(ext) + pg::copy_start('G'))) return;
             // The client's CopyFail (and in the extended protocol its Sync), then the server's error.
             std::string in;
             // Reads message by message until the one that ends the client's side: Sync in the
             // extended protocol, the refusal itself otherwise. Stopping earlier would send the
             // error before the client had finished.
             for (char last = 0; last != (ext ? 'S' : 'f');) {
                 // The order matters: the first five bytes must be there before the second test
                 // can read the length out of them.
                 if (!need(p, fd, in, 5) || !need(p, fd, in, 1 + read_be32(in, 1))) return;
                 last = in[0];
                 in.erase(0, 1 + read_be32(in, 1));
             }
             // The head declares nine characters of text, which is exactly "COPY fail", and the
             // two zeros complete the message. The row expects the client's own refusal and not
             // this text.
             p.send_all(fd, pg::error_head(9) + "COPY fail" + std::string(2, '\0') + pg::ready());
         },
         [](int port) { return pg::query(port, {}); }, std::string(db_postgres::wire::kCopyInRefused), 10s},
        {"postgres COPY data without end",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // Lines of 201 bytes in messages of their own, without an end. COPY output takes
             // another path through the protocol than result rows, and the row expects the same
             // limit on the total to hold there.
             std::string data;
             for (int i = 0; i < 256; ++i) data += pg::msg('d', std::string(200, 'c') + "\n");
             if (!p.send_all(fd, pg::acks(ext) + pg::copy_start('H'))) return;
             while (p.send_all(fd, data)) {
             }
         },
         [](int port) { return pg::query(port, {}); }, kTooLarge, 60s},
        {"postgres COPY both ways",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // Only the start is sent, then the server waits for the client to leave. The client
             // has to decide on the start alone, since no data or error will come to help it.
             if (p.send_all(fd, pg::acks(ext) + pg::copy_start('W'))) p.wait(fd, POLLRDHUP);
         },
         [](int port) { return pg::query(port, {}); },
         "malformed answer from the server: a COPY in answer to a statement that asked for none", 10s},
        {"postgres 600,000 notices then a row",
         [](HostilePeer& p, int fd, const std::string&, bool ext) {
             // A thousand notices are built once and sent 600 times. They lie between the column
             // description and the row, and the single row behind them must still come back whole.
             std::string notices;
             for (int i = 0; i < 1000; ++i) notices += pg::notice(std::string(150, 'n') + std::to_string(i));
             if (!p.send_all(fd, pg::acks(ext) + pg::text_columns({"v"}))) return;
             for (int i = 0; i < 600; ++i)
                 if (!p.send_all(fd, notices)) return;
             p.send_all(fd, pg::row({"after"}) + pg::complete("SELECT 1") + pg::ready());
         },
         [](int port) { return pg::query(port, {}); },
         R"(ok {"columns":["v"],"rows":[["after"]],"affectedRows":1,"lastInsertId":null,"truncated":false})", 60s},
    };
    for (auto& row : rows) {
        // Each row gets a server of its own. The answer is copied into the handler, which runs on
        // the server's side of the connection.
        HostilePeer peer([answer = row.answer](HostilePeer& p, int fd) { pg::serve(p, fd, answer); });
        quorvy::testing::RowOutcome got;
        const std::size_t said = stderr_bytes_during([&] { got = run_row(row.name, 120s, [&] { return row.call(peer.port()); }); });
        expect_row(row.name, got, row.error, row.within);
        EXPECT_LT(said, std::size_t{1} << 20) << row.name << " wrote " << said << " bytes to standard error";
    }
    // Notices flooded between the authentication and the end of the hello:
    // taken, never written out.
    {
        // Everything unusual happens before the first statement, which is why this case needs
        // serve()'s extra argument and does not fit the table above.
        const std::string name = "postgres 256 MiB of notices during the connect";
        HostilePeer peer([](HostilePeer& p, int fd) {
            // The statement itself is answered normally. The row thus expects a plain result,
            // which shows that the connection came through the flood in working order.
            pg::serve(p, fd, [](HostilePeer& p, int fd, const std::string&, bool ext) {
                p.send_all(fd, pg::acks(ext) + pg::text_columns({"v"}) + pg::row({"1"}) + pg::complete("SELECT 1") +
                                   pg::ready());
            }, std::uint64_t{256} << 20);
        });
        quorvy::testing::RowOutcome got;
        const std::size_t said = stderr_bytes_during([&] { got = run_row(name, 120s, [&] { return pg::query(peer.port(), {}); }); });
        expect_row(name, got, R"(ok {"columns":["v"],"rows":[["1"]],"affectedRows":1,"lastInsertId":null,"truncated":false})", 60s);
        EXPECT_LT(said, std::size_t{1} << 20) << name << " wrote " << said << " bytes to standard error";
    }
}

// What libpq holds of one row or message is bounded while it arrives, on every
// query command, and what it grew for a large answer goes with the connection.
TEST(HostilePostgres, WhatLibpqHoldsIsBoundedAsItArrivesAndLetGoAfter) {
    const std::uint64_t gib = std::uint64_t{1} << 30;
    // A batch sends BEGIN first and ROLLBACK after a failure. Both are answered here, the first
    // with the state of an open transaction and the second with the idle one, so that the batch
    // reaches its statement and can report it as the one that failed.
    const pg::Answer huge_value = [gib](HostilePeer& p, int fd, const std::string& sql, bool ext) {
        if (sql == "BEGIN" || sql == "ROLLBACK") {
            p.send_all(fd, pg::acks(ext) + pg::complete(sql) + pg::ready(sql == "BEGIN" ? 'T' : 'I'));
            return;
        }
        const std::string head = pg::acks(ext) + pg::text_columns({"v"}) + "D" +
                                 be32(static_cast<std::uint32_t>(4 + 2 + 4 + gib)) + be16(1) +
                                 be32(static_cast<std::uint32_t>(gib));
        if (p.send_all(fd, head) && send_filler(p, fd, gib)) p.send_all(fd, pg::complete("SELECT 1") + pg::ready());
    };
    // Makes a server answer for an error of n bytes. The size is captured by value, because the
    // returned function outlives this call.
    const auto error_of = [](std::size_t n) -> pg::Answer {
        return [n](HostilePeer& p, int fd, const std::string&, bool ext) {
            if (p.send_all(fd, pg::acks(ext) + pg::error_head(n)) && send_filler(p, fd, n, 'e'))
                p.send_all(fd, std::string(2, '\0') + pg::ready());
        };
    };
    // A script that completes without columns, then the describe of its text
    // (a Parse, then a Describe, each with its Sync), answered with `description`.
    const auto described = [](std::string description) -> pg::Answer {
        // Counts the Syncs so that the Parse and the Describe can be told apart: even counts
        // answer the Parse, odd ones the Describe. The counter sits behind a shared pointer
        // because the answer is copied on its way to the server and the copies must count
        // together.
        auto syncs = std::make_shared<int>(0);
        return [syncs, description](HostilePeer& p, int fd, const std::string&, bool ext) {
            if (!ext) p.send_all(fd, pg::complete("SELECT 0") + pg::ready());
            else if ((*syncs)++ % 2 == 0) p.send_all(fd, pg::msg('1', "") + pg::ready());
            else p.send_all(fd, pg::msg('t', be16(0)) + description + pg::ready());
        };
    };
    std::string all_fields = be16(32767);
    for (int i = 0; i < 32767; ++i)
        all_fields += std::string(1, '\0') + be32(0) + be16(0) + be32(25) + be16(0xffff) + be32(0xffffffff) + be16(0);
    const pg::Call script{"SELECT hostile", std::nullopt, std::nullopt, true};
    // The error of 40 MiB is taken in whole and then cut, so this row has to end with the client's
    // cut text and also with the memory given back.
    const std::string cut_error = "error returned from database: " + db_common::cut_text(std::string(40u << 20, 'e'));
    struct Row {
        std::string name;
        pg::Answer answer;
        std::function<std::string(int port)> call;
        std::string error;
    } rows[] = {
        {"postgres 1 GiB value in a script", huge_value, [&](int port) { return pg::query(port, script); },
         db_postgres::wire::held_too_large()},
        {"postgres 1 GiB value in a batch", huge_value, [](int port) { return pg::batch(port, 60000); },
         db_common::batch_failure(0, db_postgres::wire::held_too_large())},
        {"postgres 200 MiB error, and after it", error_of(200u << 20), [](int port) { return pg::query(port, {}); },
         db_postgres::wire::held_too_large()},
        {"postgres 40 MiB error, and after it", error_of(40u << 20), [](int port) { return pg::query(port, {}); },
         cut_error},
        {"postgres 32767 fields announced to a script's describe, none sent",
         described("T" + be32(6) + be16(32767)), [&](int port) { return pg::query(port, script); },
         "error returned from database: insufficient data in \"T\" message"},
        {"postgres 32767 fields described to a script's describe", described(pg::msg('T', all_fields)),
         [&](int port) { return pg::query(port, script); },
         "malformed answer from the server: a result of 32767 columns, more than the 1664 a table can have"},
    };
    for (auto& row : rows) {
        HostilePeer peer([answer = row.answer](HostilePeer& p, int fd) { pg::serve(p, fd, answer); });
        // Read after the server has started, so that its own memory is part of the starting point
        // and only what the call leaves behind is counted.
        const std::size_t rest = quorvy::testing::status_bytes("VmRSS");
        auto got = run_row(row.name, 120s, [&] { return row.call(peer.port()); });
        expect_row(row.name, got, row.error, 30s);
        // libpq's buffers went with the connection (the call disconnects only the pool).
        const std::size_t after = quorvy::testing::status_bytes("VmRSS");
        // Both values are unsigned, so a process that shrank would give an enormous difference;
        // the test in front makes that zero. Growth of up to 64 MiB is let pass, since an
        // allocator may keep some of what was freed.
        EXPECT_LT(after > rest ? after - rest : 0, std::size_t{64} << 20) << row.name << " holds on after it";
    }
}

// ---- rows: the connect, before any statement ----

// A PostgreSQL server whose start-up is hostile: `after_request` answers the
// client's start-up message (TLS requests refused first).
void pg_startup(HostilePeer& peer, int fd, const std::function<void(std::string& buf)>& after_request) {
    // The first half of pg::login(), up to the point where the server would accept. The buffer
    // goes on to the caller, because the bytes of the client's next message may already be in it.
    std::string buf;
    for (;;) {
        if (!need(peer, fd, buf, 8)) return;
        const std::uint32_t len = read_be32(buf, 0), code = read_be32(buf, 4);
        if (!need(peer, fd, buf, len)) return;
        buf.erase(0, len);
        if (code != 80877103 && code != 80877104) break;
        if (!peer.send_all(fd, "N")) return;
    }
    after_request(buf);
}

// Here the server turns hostile before the connection exists, so each expected error carries the
// "connect: " prefix that pg::query() adds. No statement is ever reached.
TEST(HostileConnect, PostgresStartUpIsBoundedAsAStatementIs) {
    const std::uint64_t gib = std::uint64_t{1} << 30;
    struct Row {
        std::string name;
        std::function<void(HostilePeer&, int, std::string&)> startup;
        std::string error;
        std::chrono::milliseconds within = 10s;
    } rows[] = {
        // The hashing runs until the connect's deadline (10 s), then ends.
        {"postgres SCRAM iteration count 2^31-1",
         [](HostilePeer& p, int fd, std::string& buf) {
             // Offers one way to log in. The first zero ends its name and the second ends the list
             // of names.
             if (!p.send_all(fd, pg::msg('R', be32(10) + "SCRAM-SHA-256" + '\0' + '\0'))) return;
             // The SASLInitialResponse: its mechanism, then "n,,n=,r=<nonce>".
             if (!need(p, fd, buf, 5) || !need(p, fd, buf, 1 + read_be32(buf, 1))) return;
             const std::string body = buf.substr(5, read_be32(buf, 1) - 4);
             // The body starts with the mechanism's name and its zero byte, followed by four bytes
             // that give the length of the client's first message. Both are skipped to reach the
             // message itself.
             const std::string first = body.substr(body.find('\0') + 1 + 4);
             const std::string nonce = first.substr(first.find("r=") + 2);
             // The server's nonce has to begin with the client's own, or the client would refuse
             // the message before any hashing. With it in place the client starts on the iteration
             // count, which is the part under test.
             p.send_all(fd, pg::msg('R', be32(11) + "r=" + nonce + "server,s=c2FsdHNhbHQ=,i=2147483647"));
             p.wait(fd, POLLRDHUP);
         },
         std::string(db_common::kPoolTimedOut), 13s},
        {"postgres 1 GiB notice during the start-up",
         [gib](HostilePeer& p, int fd, std::string&) {
             const std::string head = pg::msg('R', be32(0)) + "N" + be32(static_cast<std::uint32_t>(4 + gib)) + "SNOTICE" +
                                      '\0' + "M";
             if (p.send_all(fd, head) && send_filler(p, fd, gib - 10, 'n')) p.send_all(fd, std::string(2, '\0'));
         },
         db_postgres::wire::held_too_large()},
    };
    for (auto& row : rows) {
        HostilePeer peer([startup = row.startup](HostilePeer& p, int fd) {
            pg_startup(p, fd, [&](std::string& buf) { startup(p, fd, buf); });
        });
        auto got = run_row(row.name, 120s, [&] { return pg::query(peer.port(), {}); });
        expect_row(row.name, got, "connect: " + row.error, row.within);
    }
}

// Runs the test named `test` again in a user, mount and network namespace of
// its own (unshare), with `files` written to a fresh folder whose path the run
// inside finds in the variable `env`; false when no namespace can be made.
bool rerun_in_namespace(const std::string& env, const std::string& test,
                        const std::vector<std::pair<std::string, std::string>>& files) {
    // A trial run with the same options, as some machines do not let a plain user create
    // namespaces. The caller then skips its test and does not fail it.
    if (std::system("unshare -Urnm true 2>/dev/null") != 0) return false;
    // A writable array, because mkdtemp puts the real name in place of the X characters.
    char dir[] = "/tmp/quorvy-namespace-XXXXXX";
    EXPECT_TRUE(::mkdtemp(dir));
    for (const auto& [name, text] : files) std::ofstream(std::string(dir) + "/" + name) << text;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The variable is set for the child alone, and finding it is how the child knows to run the
    // rows instead of starting yet another child. The test's name is given as text, so it has to
    // be changed together with the test: a filter that matches nothing normally ends in success.
    const int rc = std::system((env + "=" + dir + " unshare -Urnm " + self + " --gtest_filter=" + test).c_str());
    std::filesystem::remove_all(dir);
    EXPECT_EQ(rc, 0) << "the rows inside the namespace failed";
    // True says that the rows were run, not that they passed: a failure inside has already been
    // recorded by the check above. Only false makes the caller skip.
    return true;
}

// Inside the namespace: `file` of the folder mounted over `over`.
void mount_over(const char* folder, const std::string& file, const char* over) {
    // The mount exists in this namespace only, so the machine's own file is not touched. A failed
    // ASSERT leaves this function and not the test that called it.
    ASSERT_EQ(::mount((std::string(folder) + "/" + file).c_str(), over, nullptr, MS_BIND, nullptr), 0)
        << over << ": " << std::strerror(errno);
}

// Inside the namespace: the loopback interface up, 127.0.0.0/8 and ::1 with it.
void loopback_up() {
    // The socket sends nothing. The ioctl calls below only need some open socket to reach the
    // network interfaces.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &lo), 0);
    lo.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &lo), 0) << std::strerror(errno);
    ::close(s);
}

// A name server on 127.0.0.1 that takes every question and never answers, as
// a dead one does: the questions queue in its sockets, unread.
struct SilentNameServer {
    // Both sockets have to stay open for as long as the lookups run. With the port closed the
    // kernel would report it as unreachable, and a lookup could fail at once instead of waiting.
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0), tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    SilentNameServer() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        // A port below 1024 normally needs privileges. Inside the namespace the test runs as its
        // root user and the port is free, so this object is built only there.
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        EXPECT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        // Listening is enough for the kernel to complete connections, so a resolver that turns to
        // TCP gets a connection and then silence as well.
        EXPECT_EQ(::listen(tcp, 8), 0);
    }
    ~SilentNameServer() {
        ::close(udp);
        ::close(tcp);
    }
};

// Five attempts of 30 seconds are 150 seconds of waiting for one name server, far past the 12
// seconds the rows allow. The resolver's own patience therefore cannot be what ends the connect.
constexpr const char* kSilentResolver = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";

// A dead name server, with the long waits a resolv.conf may ask for.
TEST(HostileConnect, AHostLookupWithoutAnswerEndsAtTheConnectBound) {
    // The test's body runs twice: first without the variable, when it only starts the child and
    // reports how that went, and then in the child with the variable set to the folder of prepared
    // files.
    const char* inside = std::getenv("QUORVY_SILENT_RESOLVER");
    if (!inside) {
        if (!rerun_in_namespace("QUORVY_SILENT_RESOLVER", "HostileConnect.AHostLookupWithoutAnswerEndsAtTheConnectBound",
                                {{"resolv.conf", kSilentResolver}}))
            GTEST_SKIP() << "no user namespaces here";
        return;
    }
    // The resolver's file has to be in place before the first lookup of this process, since the
    // resolver may keep the settings it has read.
    mount_over(inside, "resolv.conf", "/etc/resolv.conf");
    loopback_up();
    SilentNameServer silent;
    const std::string host = "db.quorvy.test";
    const std::string error = "connect: " + db_common::lookup_timed_out(host);
    const Json settings = {{"host", host}, {"user", "quorvy"}, {"password", "secret"}, {"sslMode", "disable"}};
    const struct {
        std::string name;
        std::function<std::string()> connect;
    } rows[] = {
        {"postgres host lookup without answer",
         [&] {
             Json v = settings;
             v["port"] = 5432;
             auto c = db_postgres::connect(kExt, "dns", *db_postgres::read_config(v));
             db_postgres::disconnect(kExt, "dns");
             return c ? std::string("ok") : "connect: " + c.error();
         }},
        {"mysql host lookup without answer",
         [&] {
             Json v = settings;
             v["port"] = 3306;
             auto c = db_mysql::db_mysql_connect(kExt, "dns", *db_mysql::read_config(v));
             db_mysql::disconnect(kExt, "dns");
             return c ? std::string("ok") : "connect: " + c.error();
         }},
    };
    // Both clients must report the lookup, by the host's name, as the step that ran out of time. A
    // general connect error would not match.
    for (const auto& row : rows) {
        auto got = run_row(row.name, 60s, row.connect);
        expect_row(row.name, got, error, 12s);
    }
}

// Only connects, for the rows about names and addresses. The disconnect follows a failed connect
// too, so the name "named" is free for the next row.
std::string connect_by_name(bool postgres, const std::string& host, int port) {
    const Json v = {{"host", host}, {"port", port}, {"user", "quorvy"}, {"password", "secret"}, {"sslMode", "disable"},
                    {"database", postgres ? "postgres" : "quorvy"}};
    if (postgres) {
        auto c = db_postgres::connect(kExt, "named", *db_postgres::read_config(v));
        db_postgres::disconnect(kExt, "named");
        return c ? std::string("ok") : "connect: " + c.error();
    }
    auto c = db_mysql::db_mysql_connect(kExt, "named", *db_mysql::read_config(v));
    db_mysql::disconnect(kExt, "named");
    return c ? std::string("ok") : "connect: " + c.error();
}

// Connects by name inside a namespace of their own, whose hosts file gives
// names of 2 and of 100 addresses (127.0.0.2 on) that drop every packet: each
// address listens with its queue of connections kept full, so the kernel
// drops further SYNs unanswered, as a firewall does. The connect ends by its
// deadline, however many addresses the name has. And while 32 lookups wait
// on a dead name server, "localhost" and a name of the hosts file connect.
TEST(HostileConnect, ConnectsByNameEndWithinTheirDeadlineOverEveryAddress) {
    const char* inside = std::getenv("QUORVY_DROPPING_HOSTS");
    if (!inside) {
        std::string hosts = "127.0.0.1 here.quorvy.test\n127.0.0.2 db2.quorvy.test\n127.0.0.3 db2.quorvy.test\n";
        for (int i = 2; i <= 101; ++i) hosts += "127.0.0." + std::to_string(i) + " db100.quorvy.test\n";
        if (!rerun_in_namespace("QUORVY_DROPPING_HOSTS", "HostileConnect.ConnectsByNameEndWithinTheirDeadlineOverEveryAddress",
                                {{"hosts", hosts}, {"resolv.conf", kSilentResolver}}))
            GTEST_SKIP() << "no user namespaces here";
        return;
    }
    mount_over(inside, "hosts", "/etc/hosts");
    mount_over(inside, "resolv.conf", "/etc/resolv.conf");
    loopback_up();
    SilentNameServer silent;

    // The dropping addresses: a listener of backlog 0 whose queue holds a
    // connection never accepted; a connect that does not complete at once
    // shows the queue full.
    constexpr int kPort = 3306;
    // Holds the listeners and the connections that fill them. They must stay open until the rows
    // are done: closing a listener would have its address refuse connections at once, which is a
    // quick failure and not the silence wanted here.
    std::vector<int> held;
    for (int i = 2; i <= 101; ++i) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPort);
        at.sin_addr.s_addr = htonl(0x7f000000u + static_cast<std::uint32_t>(i));
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(listener, 0), 0);
        held.push_back(listener);
        for (;;) {
            // Non-blocking, so that the attempt which no longer fits can be recognised by a short
            // wait instead of hanging the test.
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
            pollfd p{c, POLLOUT, 0};
            // Nothing within 200 ms means that the queue is full, so this attempt is given up and
            // the address is ready. A connection that did complete is kept, as it is what occupies
            // the queue, and another is tried.
            if (::poll(&p, 1, 200) == 0) {
                ::close(c);
                break;
            }
            held.push_back(c);
        }
    }
    // The same 15 seconds for 2 addresses and for 100. If each address had a limit of its own, the
    // second name would take about fifty times as long as the first.
    for (const std::string host : {"db2.quorvy.test", "db100.quorvy.test"}) {
        const std::string name = "mysql connect to " + host + ", every address dropping";
        auto got = run_row(name, 200s, [&] { return connect_by_name(false, host, kPort); });
        expect_row(name, got, "connect: " + std::string(db_common::kPoolTimedOut), 15s);
    }
    // The SSH clients' connect (SFTP, FTP, git over SSH): one limit over every address.
    {
        const std::string name = "ssh connect to db100.quorvy.test, every address dropping";
        auto got = run_row(name, 200s, [] {
            // Three seconds for the whole name. A limit applied to each address would come to 300
            // seconds here, and the row allows five.
            auto fd = ssh_exec::connect_tcp("db100.quorvy.test", kPort, 3s);
            if (fd) ::close(*fd);
            return fd ? std::string("ok") : fd.error();
        });
        expect_row(name, got, "cannot connect to db100.quorvy.test:3306: connection timed out", 5s);
    }
    for (const int fd : held) ::close(fd);

    // 32 lookups left waiting on the dead name server, each given up on at
    // once; a 33rd is refused by their count.
    for (int i = 0; i < db_common::kMaxWaitingLookups; ++i) {
        // Each lookup gets 100 ms and then returns EAI_AGAIN, but the question behind it goes on
        // waiting for the dead server. That is how the loop fills the count of waiting lookups
        // within a few seconds.
        db_common::LookupScope scope(db_common::Clock::now() + 100ms, nullptr);
        addrinfo* list = nullptr;
        EXPECT_EQ(db_common::bounded_getaddrinfo(("dead" + std::to_string(i) + ".quorvy.test").c_str(), "5432", nullptr, &list),
                  EAI_AGAIN);
    }
    {
        // This one has five seconds to spare, so a refusal now cannot be blamed on its deadline.
        // The message is checked to make sure that the count was the reason.
        db_common::LookupScope scope(db_common::Clock::now() + 5s, nullptr);
        addrinfo* list = nullptr;
        EXPECT_EQ(db_common::bounded_getaddrinfo("dead.quorvy.test", "5432", nullptr, &list), EAI_AGAIN);
        // Has to hold before the next line reads the reason. An ASSERT ends the test here instead
        // of reading from an empty value.
        ASSERT_TRUE(scope.ended());
        EXPECT_NE(scope.ended()->find("too many host lookups"), std::string::npos) << *scope.ended();
    }
    // The case's part is empty because nothing beyond the connect is asked: serve() answers the
    // login and the client's own checks.
    HostilePeer pg_server([](HostilePeer& p, int fd) { pg::serve(p, fd, [](HostilePeer&, int, const std::string&, bool) {}); });
    HostilePeer my_server([](HostilePeer& p, int fd) { my::serve(p, fd, [](HostilePeer&, int, std::uint8_t, const std::string&) {}); });
    for (const std::string host : {"localhost", "here.quorvy.test"}) {
        for (const bool postgres : {true, false}) {
            const std::string name = std::string(postgres ? "postgres" : "mysql") + " connect to " + host +
                                     " while 32 lookups wait";
            // These names need no name server, so they must connect within five seconds even
            // though the count of waiting lookups is full. Taking part in that count would make
            // them fail just like the lookup above.
            auto got = run_row(name, 60s, [&] { return connect_by_name(postgres, host, postgres ? pg_server.port() : my_server.port()); });
            expect_row(name, got, "ok", 5s);
        }
    }
}

// A MySQL server that offers no TLS and, once the client logs in, switches
// it to a plug-in that asks for the password itself. `sent` counts the bytes
// the client sent, `password` whether the password came in clear.
struct ClearTextSwitch {
    // The plug-in the client is told to switch to, which also decides whether a prompt is sent
    // along with the request.
    std::string plugin;
    // Shared pointers because the server is handed to HostilePeer as a copy. The test reads the
    // results from its own object, and both have to see the same counters.
    std::shared_ptr<std::atomic<long>> sent = std::make_shared<std::atomic<long>>(0);
    std::shared_ptr<std::atomic<bool>> password = std::make_shared<std::atomic<bool>>(false);
    void operator()(HostilePeer& p, int fd) const {
        const std::string scramble = "abcdefghijklmnopqrst";
        const std::string hello = std::string("\x0a") + "5.7.0-fake" + '\0' + le(77, 4) + scramble.substr(0, 8) + '\0' +
                                  le(my::kCaps & 0xffff, 2) + "\x21" + le(2, 2) + le(my::kCaps >> 16, 2) + "\x15" +
                                  std::string(10, '\0') + scramble.substr(8) + '\0' + "mysql_native_password" + '\0';
        if (!p.send_all(fd, my::packet(0, hello))) return;
        my::Packets in{p, fd, {}};
        std::string body;
        // The client's packets have odd numbers, so the server's replies go up by two: 2 is the
        // request to switch, 4 and later are approvals. A client that gives in and sends the
        // password is thus let in, and the row sees "ok" instead of the refusal.
        for (std::uint8_t seq = 2; in.next(body); seq += 2) {
            *sent += static_cast<long>(body.size() + 4);
            // The search is for the password that mysql_connect() uses. A login that sends only a
            // hash does not contain it, so a match means that it came across in readable form.
            if (body.find("secret") != std::string::npos) *password = true;
            // The login, then the answer to the switch.
            const std::string next = seq == 2 ? "\xfe" + plugin + '\0' + (plugin == "dialog" ? "\x04Password: " : "")
                                              : my::ok_body();
            if (!p.send_all(fd, my::packet(seq, next))) return;
        }
    }
};

// Returns the error without the "connect: " prefix that my::query() adds, since connecting is all
// that is tested here.
std::string mysql_connect(int port, const std::string& mode) {
    Json v = {{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"password", "secret"}, {"sslMode", mode}};
    auto c = db_mysql::db_mysql_connect(kExt, "tls", *db_mysql::read_config(v));
    if (!c) return c.error();
    db_mysql::disconnect(kExt, "tls");
    return "ok";
}

TEST(HostileConnect, MysqlSendsNoPasswordInClearWhereTlsWasRequired) {
    const std::string no_tls = "TLS was required but the server does not offer it; nothing was sent to it";
    const std::string refused = "the server asked for the password itself over a session without TLS; it was not sent";
    // With TLS required nothing may leave the client, not even its login. With "prefer" and
    // "disable" the login does go out and the client has to stop at the server's next request, so
    // the two groups expect different messages and different byte counts.
    const struct {
        std::string mode, plugin, error;
        bool sends;  // the login goes out (hashed), the password never
    } rows[] = {
        {"require", "mysql_clear_password", no_tls, false},
        {"verify_ca", "mysql_clear_password", no_tls, false},
        {"verify_full", "mysql_clear_password", no_tls, false},
        {"require", "dialog", no_tls, false},
        {"prefer", "mysql_clear_password", refused, true},
        {"prefer", "dialog", refused, true},
        {"disable", "mysql_clear_password", refused, true},
    };
    for (const auto& row : rows) {
        const std::string name = "mysql " + row.mode + ", no TLS offered, switched to " + row.plugin;
        ClearTextSwitch server{row.plugin};
        {
            // The inner block ends the server before its counters are read below, so the checks do
            // not run beside a server that is still counting.
            HostilePeer peer(server);
            auto got = run_row(name, 60s, [&] { return mysql_connect(peer.port(), row.mode); });
            expect_row(name, got, row.error, 10s);
        }
        // Checked for every mode, whatever the message said: an error reported after the password
        // has gone out would still be a failure.
        EXPECT_FALSE(*server.password) << name << ": the password went in clear";
        if (row.sends) EXPECT_GT(*server.sent, 0) << name;
        else EXPECT_EQ(*server.sent, 0) << name << ": bytes were sent before TLS";
    }
}

// A server that answers a text query with a LOCAL INFILE request for `asked`,
// then takes what the client sends up to its empty packet; `got` is the bytes
// it was sent.
my::Answer local_infile(std::string asked, std::shared_ptr<std::atomic<long>> got) {
    // Both arguments are captured by value. The copied pointer still refers to the caller's
    // counter, which is how the test learns the number after the server has ended.
    return [asked, got](HostilePeer& p, int fd, std::uint8_t command, const std::string&) {
        // The reply names a file, and under this protocol the client is then expected to send it.
        // The server can put any name there, which is what the two rows using this differ in.
        if (command != 0x03 || !p.send_all(fd, my::packet(1, "\xfb" + asked))) return;
        // A new reader with an empty buffer will do, because the client sends nothing after its
        // query until the request above reaches it.
        my::Packets in{p, fd, {}};
        long bytes = 0;
        // The request was packet 1, so the file starts at 2 and the approval takes the number
        // after the last packet received. One data packet and the empty one are 2 and 3, and the
        // approval is 4.
        std::uint8_t seq = 2;
        for (std::string body; in.next(body); ++seq) {
            // The count is stored only when the client ends the file properly, and a refusal ends
            // it with an empty packet straight away, which stores 0. A client that just hangs up
            // leaves the caller's starting value in place.
            if (body.empty()) {
                got->store(bytes);
                p.send_all(fd, my::packet(seq + 1, my::ok_body()));
                return;
            }
            bytes += static_cast<long>(body.size());
        }
    };
}

TEST(HostileMysql, EveryAnswerIsBoundedAndEveryWaitEnds) {
    const std::uint64_t gib = std::uint64_t{1} << 30;
    char tmpl[] = "/tmp/quorvy-infile-XXXXXX";
    const std::filesystem::path files = ::mkdtemp(tmpl);
    const std::string secret = (files / "secret.txt").string(), data = (files / "data.csv").string();
    std::ofstream(secret) << "not for the server";
    // Eight bytes, the number the last checks expect for the file that the statement names. The
    // other file's text must not arrive at all.
    std::ofstream(data) << "1,a\n2,b\n";
    // They start at -1, so that "the exchange never ended" can be told from "it ended with no
    // bytes", which is 0.
    auto sent_other = std::make_shared<std::atomic<long>>(-1), sent_named = std::make_shared<std::atomic<long>>(-1);
    auto load = [data](int port) {
        return my::query(port, {"LOAD DATA LOCAL INFILE '" + data + "' INTO TABLE t", std::nullopt, std::nullopt, true});
    };
    // Goes through a prepared statement, so the server's rows have to be in the binary form. The
    // next helper sends the same text as a plain query, for the rows that answer in the text form.
    auto prepared = [](int port) { return my::query(port, {}); };
    auto text = [](int port) { return my::query(port, {"SELECT hostile", std::nullopt, std::nullopt, true}); };
    // The answer to an execute: one text column, then the rows.
    auto execute_head = [] { return my::packet(1, my::lenenc(1)) + my::packet(2, my::column("v", 253)) + my::packet(3, my::eof_body()); };
    struct Row {
        std::string name;
        my::Answer answer;
        std::function<std::string(int port)> call;
        std::string error;
        std::chrono::milliseconds within;
    } rows[] = {
        {"mysql 1 GiB value",
         [&](HostilePeer& p, int fd, std::uint8_t, const std::string&) {
             // Packets of at most 16 MiB carry the value, as a server splits it.
             std::uint64_t left = gib + 5;
             std::string first = my::lenenc(gib);
             if (!p.send_all(fd, execute_head())) return;
             std::uint8_t seq = 4;
             while (left > 0) {
                 // 0xffffff is the most one packet can hold, and a packet of exactly that size
                 // tells the client that the same message goes on in the next one.
                 const std::uint64_t n = std::min<std::uint64_t>(left, 0xffffff);
                 std::string head = le(n, 3) + static_cast<char>(seq++);
                 if (!first.empty()) {
                     // The two zero bytes open a binary row: its header and the map of NULL cells,
                     // none of them set. The value's length follows, nine bytes long for 1 GiB.
                     head += std::string("\0\0", 2) + first;
                     // The opening bytes count towards the first packet's length, so the filler is
                     // shorter by that much: 16,777,215 - 2 - 9 = 16,777,204.
                     if (!p.send_all(fd, head) || !send_filler(p, fd, n - 2 - first.size())) return;
                     // Being empty now also marks the start as sent, so the packets that follow
                     // carry filler alone.
                     first.clear();
                 } else if (!p.send_all(fd, head) || !send_filler(p, fd, n)) {
                     return;
                 }
                 left -= n;
             }
         },
         prepared, db_common::message_too_large(), 60s},
        {"mysql endless result",
         [&](HostilePeer& p, int fd, std::uint8_t, const std::string&) {
             if (!p.send_all(fd, execute_head())) return;
             std::uint8_t seq = 4;
             for (;;) {
                 std::string rows;
                 // Rows of 200 bytes in the binary form, each well formed and small, so that only
                 // their sum can stop the client. The counter wraps after 255 as the protocol's
                 // does.
                 for (int i = 0; i < 256; ++i) rows += my::packet(seq++, std::string("\0\0", 2) + my::lenstr(std::string(200, 'r')));
                 if (!p.send_all(fd, rows)) return;
             }
         },
         prepared, kTooLarge, 60s},
        {"mysql endless text result",
         [](HostilePeer& p, int fd, std::uint8_t, const std::string&) {
             my::send_endless_text_result(p, fd);
         },
         text, kTooLarge, 60s},
        {"mysql huge error",
         [](HostilePeer& p, int fd, std::uint8_t, const std::string&) {
             p.send_all(fd, my::packet(1, "\xff" + le(1105, 2) + "#HY000" + std::string(1 << 20, 'e')));
         },
         prepared, "error returned from database: 1105 (HY000): *", 10s},
        {"mysql silent",
         [](HostilePeer& p, int fd, std::uint8_t, const std::string&) { p.wait(fd, POLLRDHUP); },
         [](int port) { return my::query(port, {"SELECT hostile", 2000}); }, db_common::cancel::timeout_message(2000), 10s},
        {"mysql drip",
         [&](HostilePeer& p, int fd, std::uint8_t, const std::string&) {
             // The row's packet is 15 bytes and takes three seconds to arrive at this pace, so the
             // deadline of two seconds falls before the first row is there.
             if (p.send_all(fd, execute_head())) drip(p, fd, my::packet(4, std::string("\0\0", 2) + my::lenstr("dripping")));
         },
         [](int port) { return my::query(port, {"SELECT hostile", 2000}); }, db_common::cancel::timeout_message(2000), 10s},
        {"mysql batch silent after START TRANSACTION",
         [](HostilePeer& p, int fd, std::uint8_t command, const std::string& sql) {
             // Only the opening of the transaction is approved. The batch's first statement then
             // finds a silent server, while the transaction is open.
             if (command == 0x03 && sql == "START TRANSACTION") p.send_all(fd, my::packet(1, my::ok_body()));
             else p.wait(fd, POLLRDHUP);
         },
         [](int port) { return my::cancelled_batch(port, 3000); }, db_common::batch_timeout_message(3000), 15s},
        {"mysql batch dripped",
         [](HostilePeer& p, int fd, std::uint8_t, const std::string&) { drip(p, fd, my::packet(1, my::ok_body())); },
         [](int port) { return my::cancelled_batch(port, 3000); }, db_common::batch_timeout_message(3000), 15s},
        {"mysql ping silent",
         [](HostilePeer& p, int fd, std::uint8_t, const std::string&) { p.wait(fd, POLLRDHUP); },
         [](int port) {
             // The connect's own check is answered; the ping's is not.
             return my::ping(port);
         },
         "timed out", 20s},
        {"mysql kill accepted and ignored",
         [](HostilePeer& p, int fd, std::uint8_t, const std::string&) { p.wait(fd, POLLRDHUP); },
         [](int port) { return stopped([port](const pg::Call& c) { return my::query(port, c); }); }, kStopped, 15s},
        {"mysql binary value longer than its packet",
         [&](HostilePeer& p, int fd, std::uint8_t, const std::string&) {
             // The value's declared length is 1 GiB, but its packet ends two bytes after it. The
             // client has to hold the length against the packet it has, or it would read past the
             // end.
             p.send_all(fd, execute_head() + my::packet(4, std::string("\0\0", 2) + my::lenenc(gib) + "ab") +
                                my::packet(5, my::eof_body()));
         },
         prepared, "malformed row from the server", 10s},
        {"mysql JSON cell of 20,000,000 objects",
         [](HostilePeer& p, int fd, std::uint8_t, const std::string&) {
             const std::string head = my::packet(1, my::lenenc(1)) + my::packet(2, my::column("j", 245)) +
                                      my::packet(3, my::eof_body());
             if (!p.send_all(fd, head)) return;
             // One binary row, "[{},{},...,{}]", in packets of at most 16 MiB.
             const std::uint64_t objects = 20000000, length = 1 + 3 * objects + 3;
             // Twelve bytes: two for the row's start, nine for the length, which is 60,000,004 and
             // so needs the widest form, and the opening bracket.
             const std::string prefix = std::string("\0\0", 2) + my::lenenc(length) + "[";
             // In all 12 + 60,000,000 + 3 = 60,000,015 bytes. That makes three full packets and
             // one of 9,668,370, numbered 4 to 7, and the closing packet takes 8.
             std::uint64_t left = prefix.size() + 3 * objects + 3, at = 0;
             const std::string unit = "{},";
             // Produces the next n bytes of the row from a running position. Packets and pieces
             // may therefore end in the middle of a "{}," and the text still joins up at the other
             // side.
             auto next = [&](std::size_t n) {
                 std::string out;
                 for (; out.size() < n; ++at) {
                     if (at < prefix.size()) out += prefix[at];
                     else if (at < prefix.size() + 3 * objects) out += unit[(at - prefix.size()) % 3];
                     else out += "{}]"[at - prefix.size() - 3 * objects];
                 }
                 return out;
             };
             std::uint8_t seq = 4;
             for (; left > 0; ++seq) {
                 std::uint64_t n = std::min<std::uint64_t>(left, 0xffffff);
                 if (!p.send_all(fd, le(n, 3) + static_cast<char>(seq))) return;
                 left -= n;
                 while (n > 0) {
                     // Built and sent 64 KiB at a time, since a row of 60 MB held here would be
                     // counted in the memory of the process under test.
                     const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 16));
                     if (!p.send_all(fd, next(piece))) return;
                     n -= piece;
                 }
             }
             p.send_all(fd, my::packet(seq, my::eof_body()));
         },
         prepared, kTooLarge, 60s},
        {"mysql LOCAL INFILE request for another file", local_infile(secret, sent_other), load,
         "LOAD DATA LOCAL INFILE refused: the server asked for \"" + secret +
             "\", a file the statement does not name; nothing was sent",
         10s},
        {"mysql LOCAL INFILE request for the file the statement names", local_infile(data, sent_named), load,
         R"(ok {"columns":["v"],"rows":[],"affectedRows":0,"lastInsertId":null,"truncated":false})", 10s},
    };
    for (auto& row : rows) {
        HostilePeer peer([answer = row.answer](HostilePeer& p, int fd) { my::serve(p, fd, answer); });
        auto got = run_row(row.name, 120s, [&] { return row.call(peer.port()); });
        expect_row(row.name, got, row.error, row.within);
    }
    // Zero means that the client ended the exchange without sending any of the file. The starting
    // value of -1 would fail as well, because it would mean that the exchange was never ended.
    EXPECT_EQ(sent_other->load(), 0) << "bytes of a file the statement does not name reached the server";
    EXPECT_EQ(sent_named->load(), 8) << "the named file did not reach the server whole";
    // The form of remove_all that takes an error code does not throw, so trouble in clearing up
    // does not turn into a failed test.
    std::error_code ec;
    std::filesystem::remove_all(files, ec);
}

// The batch commands run until the user disconnects, as the front end meets
// them: both servers go silent once the transaction is open and take no
// notice of the cancel; each batch answers at the disconnect, with its
// statement cancelled on the server.
TEST(HostileBatches, TheCommandsAnswerWhenTheUserDisconnects) {
    HostilePeer pg_peer([](HostilePeer& p, int fd) {
        pg::serve(p, fd, [](HostilePeer& p, int fd, const std::string& sql, bool ext) {
            if (sql == "BEGIN") p.send_all(fd, pg::acks(ext) + pg::complete("BEGIN") + pg::ready('T'));
            else p.wait(fd, POLLRDHUP);
        });
    });
    HostilePeer my_peer([](HostilePeer& p, int fd) {
        my::serve(p, fd, [](HostilePeer& p, int fd, std::uint8_t command, const std::string& sql) {
            if (command == 0x03 && sql == "START TRANSACTION") p.send_all(fd, my::packet(1, my::ok_body()));
            else p.wait(fd, POLLRDHUP);
        });
    });
    // Declared after the two servers and so destroyed before them: they are still there while the
    // application shuts down.
    quorvy::testing::HeadlessApp app;
    // Calls the command by its name, as the user interface would, and passes no time limit. An
    // error comes back as text and is compared as it is.
    auto batch = [&](const std::string& command, const std::string& conn_id) -> std::string {
        auto a = app.invoke(command, {{"extensionId", kExt}, {"connId", conn_id},
                                      {"statements", Json::array({{{"sql", "UPDATE t SET v = 1"}}})}});
        return a.ok ? "ok" : a.value.get<std::string>();
    };
    // Copies taken before the batches start, since both counters already hold what earlier tests
    // did. They hide the namespaces' own names for the rest of this test, so the live values are
    // read with pg:: and my::.
    const int cancels = pg::cancels, kills = my::kills;
    const std::string name = "postgres and mysql batch commands silent after the transaction opens";
    auto got = run_row(name, 60s, [&]() -> std::string {
        if (auto c = db_postgres::connect(kExt, "dp", pg::config(pg_peer.port())); !c) return "connect: " + c.error();
        if (auto c = db_mysql::db_mysql_connect(kExt, "dm", my::config(my_peer.port())); !c) return "connect: " + c.error();
        // Each batch blocks until its connection is closed, so the two run on threads of their own
        // while this one waits and then disconnects.
        auto pg_answer = std::async(std::launch::async, [&] { return batch("db_postgres_execute_batch", "dp"); });
        auto my_answer = std::async(std::launch::async, [&] { return batch("db_mysql_execute_batch", "dm"); });
        // Still waiting after a while: no fixed deadline ends a batch.
        const bool waiting = pg_answer.wait_for(quorvy::testing::scaled(3s)) == std::future_status::timeout &&
                             my_answer.wait_for(0s) == std::future_status::timeout;
        // These calls are what releases the two batches. Asking for their answers first would wait
        // for something that only the lines below can bring about.
        db_postgres::disconnect(kExt, "dp");
        db_mysql::disconnect(kExt, "dm");
        // An early answer would leave the messages right but the timing wrong, so it is marked in
        // the text and the comparison fails.
        return (waiting ? "" : "answered before the disconnect: ") + pg_answer.get() + " | " + my_answer.get();
    });
    const std::string message(db_common::kBatchStoppedMessage);
    expect_row(name, got, message + " | " + message, 30s);
    EXPECT_GT(pg::cancels, cancels) << "no cancel reached the PostgreSQL server";
    EXPECT_GT(my::kills, kills) << "no KILL QUERY reached the MySQL server";
}

// ---- the CSV import's statements ----
//
// The import runs its own statements on a pooled connection: BEGIN, a
// savepoint, a multi-row INSERT and its release per batch (PostgreSQL sends
// those three as one pipeline), single rows after a failed batch. These
// servers answer all of it as a server would and hand each INSERT to the row.

namespace csv {

using db_csv_import::StopFlag;

// What a row does with an INSERT: `extended` when it came in a pipeline (the
// acknowledgements before it are sent; after the call the rest up to the
// Sync is skipped, as a server does after an error).
using Insert = std::function<void(HostilePeer&, int fd, bool extended)>;

// The first word of the statement, "RELEASE" for a RELEASE SAVEPOINT. A text without a space is
// returned whole, as find then gives the largest position there is, and "BEGIN" stays "BEGIN".
std::string tag_of(const std::string& sql) { return sql.substr(0, sql.find(' ')); }

void serve_postgres(HostilePeer& peer, int fd, const Insert& insert) {
    std::string buf;
    if (!pg::login(peer, fd, buf)) return;
    std::map<std::string, std::string> named;
    // The text of the unnamed statement, the text that was bound last, and the replies not yet
    // sent. Describe and Execute do not repeat the statement, so their answers depend on the bound
    // text.
    std::string unnamed, bound, out;
    bool skipping = false;
    // Reads a string up to its zero byte and moves the position past it, so that one call after
    // another walks through a message's fields in order.
    auto cstring = [](const std::string& body, std::size_t& at) {
        const std::string text = body.substr(at, body.find('\0', at) - at);
        at += text.size() + 1;
        return text;
    };
    for (;;) {
        if (!need(peer, fd, buf, 5)) return;
        const char type = buf[0];
        const std::uint32_t len = read_be32(buf, 1);
        if (!need(peer, fd, buf, 1 + len)) return;
        const std::string body = buf.substr(5, len - 4);
        buf.erase(0, 1 + len);
        std::size_t at = 0;
        if (type == 'X') return;
        // A Sync ends a pipeline: the replies saved up are sent together with the ready message,
        // and skipping stops. Even after an INSERT that failed the ready message comes from here,
        // so the case must not send one of its own.
        if (type == 'S') {
            if (!peer.send_all(fd, out + pg::ready('T'))) return;
            out.clear();
            skipping = false;
            continue;
        }
        if (skipping) continue;
        if (type == 'Q') {
            const std::string sql = body.substr(0, body.find('\0'));
            if (sql.starts_with("INSERT")) {
                // An INSERT sent as a plain query has no Sync after it. Here the case has to send
                // the ready message itself, and the false tells it so.
                insert(peer, fd, false);
                if (peer.stopping()) return;
            } else if (!peer.send_all(fd, pg::complete(tag_of(sql)) + pg::ready('T'))) {
                return;
            }
        } else if (type == 'P') {
            // The name comes before the text, so it has to be read in a step of its own. The line
            // below then reads the text and files it under that name.
            const std::string name = cstring(body, at);
            (name.empty() ? unnamed : named[name]) = cstring(body, at);
            out += pg::msg('1', "");
        } else if (type == 'B') {
            // Read only to move past it. The statement's name is the field behind it.
            cstring(body, at);  // the portal
            const std::string statement = cstring(body, at);
            bound = statement.empty() ? unnamed : named[statement];
            out += pg::msg('2', "");
        } else if (type == 'D') {
            // Everything but the liveness check is described as returning no columns, the INSERT
            // included. A case that then sends columns and rows contradicts what the client has
            // just been told.
            out += bound == "SELECT 1" ? pg::text_columns({"?column?"}, 23) : pg::msg('n', "");
        } else if (type == 'E') {
            if (bound.starts_with("INSERT")) {
                // The replies to the savepoint and to the INSERT's own Parse, Bind and Describe go
                // out before the case starts. The client therefore knows that the statements
                // before the INSERT went through, and the trouble falls on the INSERT itself.
                if (!peer.send_all(fd, out)) return;
                out.clear();
                insert(peer, fd, true);
                if (peer.stopping()) return;
                skipping = true;
            } else {
                out += (bound == "SELECT 1" ? pg::row({"1"}) : std::string()) + pg::complete(tag_of(bound));
            }
        }
    }
}

// The last argument is empty unless a row gives one. When it is there it gets the import's plain
// text statements, so a row can misbehave at START TRANSACTION, before any INSERT has been sent.
void serve_mysql(HostilePeer& peer, int fd, const Insert& insert, const my::Answer& text = {}) {
    my::Packets in{peer, fd, {}};
    if (!my::login(in)) return;
    // Statement texts by the id given out at the prepare. An execute carries only the id, so this
    // is how the server recognises an INSERT.
    std::map<std::uint32_t, std::string> prepared;
    std::uint32_t next_id = 0;
    std::string body;
    while (in.next(body)) {
        if (body.empty() || body[0] == 0x01) return;  // quit
        const auto command = static_cast<std::uint8_t>(body[0]);
        const std::string sql = body.substr(1);
        // Approval is the answer to whatever is not picked out below, which lets the savepoints
        // and the transaction's own statements go through.
        std::string answer = my::packet(1, my::ok_body());
        if (command == 0x19) continue;  // statement close: no answer
        if (command == 0x03 && sql == "SELECT CAST(CONNECTION_ID() AS SIGNED)") {
            answer = my::text_result("id", 8, {"4242"});
        } else if (command == 0x03 && text) {
            text(peer, fd, command, sql);
            if (peer.stopping()) return;
            continue;
        } else if (command == 0x16) {  // no columns, no parameters
            // Ids start at 1 and are not reused on a connection, so a statement the client has
            // closed cannot be mistaken for a later one.
            prepared[++next_id] = sql;
            answer = my::packet(1, std::string("\0", 1) + le(next_id, 4) + le(0, 2) + le(0, 2) +
                                       std::string(1, '\0') + le(0, 2));
        } else if (command == 0x17) {
            // The four bytes are turned round so that read_be32() can read them: 01 00 00 00 on
            // the wire becomes 00 00 00 01, which is id 1.
            const std::string id{body[4], body[3], body[2], body[1]};  // little-endian after the command
            const std::string& statement = prepared[read_be32(id, 0)];
            if (statement.starts_with("INSERT")) {
                insert(peer, fd, false);
                if (peer.stopping()) return;
                continue;
            }
            if (statement.starts_with("SELECT e.TRANSACTIONS"))  // an engine with transactions: no row
                answer = my::packet(1, my::lenenc(1)) + my::packet(2, my::column("TRANSACTIONS", 253)) +
                         my::packet(3, my::eof_body()) + my::packet(4, my::eof_body());
        }
        if (!peer.send_all(fd, answer)) return;
    }
}

// "id,v" then `rows` rows whose values are `width` bytes.
std::string rows_csv(int rows, std::size_t width = 1) {
    std::string csv = "id,v\n";
    for (int i = 1; i <= rows; ++i) csv += std::to_string(i) + "," + std::string(width, 'v') + "\n";
    return csv;
}

// Twenty rows in batches of ten make two INSERTs. Each Import built from the defaults gets a stop
// flag of its own, while copies of one Import share theirs. The statement limit of 2000 ms is the
// one named in the time-out text the rows expect, so the two change together.
struct Import {
    std::string csv = rows_csv(20);
    std::uint64_t batch = 10;
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::chrono::milliseconds statement_timeout{2000};
};

// Created at the first call and kept until the process ends, so the import rows share one
// application.
framework::AppHandle& app() {
    static quorvy::testing::HeadlessApp headless;
    return headless.app();
}

// The import into table t: its summary as "ok {...}", or its error.
std::string run(db_csv_import::insert_sql::Engine engine, int port, const Import& import) {
    using db_csv_import::insert_sql::Engine;
    auto connected = engine == Engine::postgres ? db_postgres::connect(kExt, "i", pg::config(port))
                                                : db_mysql::db_mysql_connect(kExt, "i", my::config(port));
    if (!connected) return "connect: " + connected.error();
    // The table and its two columns, with "id" taken from the CSV's field 0 and "v" from field 1,
    // in the order rows_csv() writes them.
    db_csv_import::insert_sql::ImportTarget target;
    target.table = "t";
    target.columns = {{"id", 0, std::nullopt}, {"v", 1, std::nullopt}};
    target.batch_size = import.batch;
    auto plan = db_csv_import::run::plan(engine, target);
    auto summary = db_csv_import::run_engine(app(), kExt, "i", "imp", import.csv, *plan, {}, target, import.stop,
                                             import.statement_timeout);
    if (engine == Engine::postgres) db_postgres::disconnect(kExt, "i");
    else db_mysql::disconnect(kExt, "i");
    if (!summary) return summary.error();
    return "ok " + db_csv_import::run::to_json(*summary).dump();
}

// The same rendering that run() gives a finished import, so that a row can write down the summary
// it expects as a value and compare texts.
std::string summary_of(const db_csv_import::run::ImportSummary& summary) {
    return "ok " + db_csv_import::run::to_json(summary).dump();
}

}  // namespace csv

TEST(HostileCsvImport, EveryStatementIsBoundedAndEveryWaitEnds) {
    using db_csv_import::insert_sql::Engine;
    // Built from the same 2000 ms that an Import has by default. Rows that set a longer limit must
    // end for another reason and do not expect this text.
    const std::string timed_out = db_csv_import::target::timed_out(std::chrono::milliseconds(2000));
    db_csv_import::run::ImportSummary stopped;
    // A stop is not reported as an error: the import returns a summary that says it was stopped
    // and that its work was undone, with no failed rows.
    stopped.stopped = stopped.rolled_back = true;
    db_csv_import::run::ImportSummary refused;  // every row refused with a 16 MiB error, cut
    const std::size_t error_bytes = std::size_t{16} << 20;
    // A batch that fails is tried again row by row, so 20 rows in batches of ten meet 22 errors of
    // 16 MiB. The summary lists each row once, numbered from 1, with the error's text cut.
    refused.failed = 20;
    for (std::uint64_t r = 1; r <= 20; ++r)
        refused.failures.push_back({r, db_common::cut_text(std::string(error_bytes, 'e'))});
    // 20 MiB in one INSERT: more than the sockets of both ends hold.
    const csv::Import unread{csv::rows_csv(10, std::size_t{2} << 20), 10};
    auto stopping = [](const StopFlag& stop) {
        // The flag is raised only once the INSERT has reached the server. The stop thus meets an
        // import that is already waiting for an answer, and that wait has to end well before its
        // 60 seconds.
        return [stop](HostilePeer& p, int fd, bool) {
            stop->store(true);
            p.wait(fd, POLLRDHUP);
        };
    };
    // Rows that end at a bound, or at a stop, before a deadline they are far from.
    const csv::Import long_deadline{.statement_timeout = 60s};
    // Two objects and not one, because each brings its own stop flag. With a shared flag the MySQL
    // row would start with the stop already raised by the PostgreSQL row.
    const csv::Import stop_pg{.statement_timeout = 60s}, stop_my{.statement_timeout = 60s};
    auto my_head = [] {
        return my::packet(1, my::lenenc(1)) + my::packet(2, my::column("v", 253)) + my::packet(3, my::eof_body());
    };
    // The last field is set by a single row, the one that needs to answer plain text statements.
    // The others leave it empty, and the server approves those statements itself.
    struct Row {
        std::string name;
        Engine engine;
        csv::Insert insert;
        csv::Import import;
        std::string error;
        std::chrono::milliseconds within;
        my::Answer text = {};
    } rows[] = {
        {"postgres import silent", Engine::postgres, [](HostilePeer& p, int fd, bool) { p.wait(fd, POLLRDHUP); }, {},
         timed_out, 10s},
        {"postgres import dripped", Engine::postgres,
         [](HostilePeer& p, int fd, bool) {
             if (p.send_all(fd, pg::text_columns({"v"}))) drip(p, fd, pg::row({"dripping"}));
         },
         {}, timed_out, 10s},
        {"postgres import never reading", Engine::postgres, [](HostilePeer&, int, bool) {}, unread, timed_out, 20s},
        {"postgres import endless rows", Engine::postgres,
         [](HostilePeer& p, int fd, bool) {
             std::string rows;
             for (int i = 0; i < 256; ++i) rows += pg::row({std::string(200, 'r')});
             if (!p.send_all(fd, pg::text_columns({"v"}))) return;
             while (p.send_all(fd, rows)) {
             }
         },
         long_deadline, kTooLarge, 60s},
        {"postgres import notification flood", Engine::postgres,
         [](HostilePeer& p, int fd, bool) {
             std::string flood;
             for (int i = 0; i < 64; ++i) flood += pg::msg('A', be32(1) + "chan" + '\0' + std::string(1024, 'n') + '\0');
             while (p.send_all(fd, flood)) {
             }
         },
         long_deadline, std::string(db_postgres::wire::kNotificationFlood), 30s},
        {"postgres import 16 MiB errors", Engine::postgres,
         [&](HostilePeer& p, int fd, bool extended) {
             // In a pipeline the ready message follows from the server's handling of the Sync, so
             // only a plain INSERT gets one here. A second one would put the client a message
             // behind on everything after it.
             if (p.send_all(fd, pg::error_head(error_bytes)) && send_filler(p, fd, error_bytes, 'e'))
                 p.send_all(fd, std::string(2, '\0') + (extended ? std::string() : pg::ready('T')));
         },
         long_deadline, csv::summary_of(refused), 60s},
        {"postgres import 32767 columns", Engine::postgres,
         [](HostilePeer& p, int fd, bool) {
             std::string body = be16(32767);
             for (int i = 0; i < 32767; ++i)
                 body += std::string(1, '\0') + be32(0) + be16(0) + be32(25) + be16(0xffff) + be32(0xffffffff) + be16(0);
             // Completed without a ready message, which the Sync brings. The client has to refuse
             // the number of columns even though the INSERT claims to have worked.
             p.send_all(fd, pg::msg('T', body) + pg::complete("INSERT 0 10"));
         },
         {}, "malformed answer from the server: a result of 32767 columns, more than the 1664 a table can have", 10s},
        {"postgres import stopped while the server is silent", Engine::postgres, stopping(stop_pg.stop), stop_pg,
         csv::summary_of(stopped), 10s},
        {"mysql import silent", Engine::mysql, [](HostilePeer& p, int fd, bool) { p.wait(fd, POLLRDHUP); }, {},
         timed_out, 10s},
        {"mysql import dripped", Engine::mysql,
         [](HostilePeer& p, int fd, bool) {
             // A packet that says 16 MiB, a byte at a time.
             if (p.send_all(fd, le(0xffffff, 3) + std::string(1, '\x01'))) drip(p, fd, "x");
         },
         {}, timed_out, 10s},
        {"mysql import never reading", Engine::mysql, [](HostilePeer&, int, bool) {}, unread, timed_out, 20s},
        {"mysql import endless result to START TRANSACTION", Engine::mysql, {}, long_deadline, kTooLarge, 60s,
         [](HostilePeer& p, int fd, std::uint8_t, const std::string& sql) {
             // The other text statements are approved, so only the opening of the transaction gets
             // the result without end, and the import has to stop there.
             if (sql != "START TRANSACTION") {
                 p.send_all(fd, my::packet(1, my::ok_body()));
                 return;
             }
             my::send_endless_text_result(p, fd);
         }},
        {"mysql import rows answered to an INSERT", Engine::mysql,
         [&](HostilePeer& p, int fd, bool) {
             // A well-formed result of one row, in the place where an INSERT should have a simple
             // approval. The client must reject the kind of answer, as nothing in its form is
             // wrong.
             p.send_all(fd, my_head() + my::packet(4, std::string("\0\0", 2) + my::lenstr("row")) +
                                my::packet(5, my::eof_body()));
         },
         {}, "malformed answer from the server: rows in answer to an INSERT", 10s},
        {"mysql import stopped while the server is silent", Engine::mysql, stopping(stop_my.stop), stop_my,
         csv::summary_of(stopped), 10s},
    };
    for (auto& row : rows) {
        // The row is taken by reference, which holds because the server is created inside the
        // loop's body and ends before the loop moves on.
        HostilePeer peer([&row](HostilePeer& p, int fd) {
            if (row.engine == Engine::postgres) csv::serve_postgres(p, fd, row.insert);
            else csv::serve_mysql(p, fd, row.insert, row.text);
        });
        auto got = run_row(row.name, 120s, [&] { return csv::run(row.engine, peer.port(), row.import); });
        expect_row(row.name, got, row.error, row.within);
    }
}

}  // namespace
