#include "db_postgres/wire.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

#include "db_common/collect.hpp"
#include "db_common/imports.hpp"
#include "db_common/lookup.hpp"

namespace quorvy::db_postgres::wire {

std::string error_text(const PGconn* conn) {
    std::string_view text = PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return db_common::cut_text(text);
}

std::string server_error(const PGresult* res) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    std::string_view text = primary ? primary : PQresultErrorMessage(res);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return "error returned from database: " + db_common::cut_text(text);
}

std::optional<std::string> malformed(const PGresult* res) {
    if (PQnfields(res) <= kMaxColumns) return std::nullopt;
    return "malformed answer from the server: a result of " + std::to_string(PQnfields(res)) +
           " columns, more than the " + std::to_string(kMaxColumns) + " a table can have";
}

void Notices::take(std::string_view text) {
    ++count;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (last.size() == kKept) last.erase(last.begin());
    last.push_back(db_common::cut_text(text));
}

namespace {

// The statement being read on this thread, whose reading takes the notices.
thread_local Reading* t_listening = nullptr;

class Listening {
public:
    explicit Listening(Reading& reading) : outer_(t_listening) { t_listening = &reading; }
    ~Listening() { t_listening = outer_; }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

private:
    Reading* outer_;
};

// The bytes of the message a notice came in, from the fields libpq kept: a
// field of a kind not named here is not counted, so it stays held.
std::size_t notice_bytes(const PGresult* res) {
    static constexpr char kFields[] = {PG_DIAG_SEVERITY, PG_DIAG_SEVERITY_NONLOCALIZED, PG_DIAG_SQLSTATE,
                                       PG_DIAG_MESSAGE_PRIMARY, PG_DIAG_MESSAGE_DETAIL, PG_DIAG_MESSAGE_HINT,
                                       PG_DIAG_STATEMENT_POSITION, PG_DIAG_INTERNAL_POSITION, PG_DIAG_INTERNAL_QUERY,
                                       PG_DIAG_CONTEXT, PG_DIAG_SCHEMA_NAME, PG_DIAG_TABLE_NAME, PG_DIAG_COLUMN_NAME,
                                       PG_DIAG_DATATYPE_NAME, PG_DIAG_CONSTRAINT_NAME, PG_DIAG_SOURCE_FILE,
                                       PG_DIAG_SOURCE_LINE, PG_DIAG_SOURCE_FUNCTION};
    std::size_t bytes = 1 + 4 + 1;  // type, length, the last field's end
    for (const char field : kFields)
        if (const char* value = PQresultErrorField(res, field)) bytes += 1 + std::strlen(value) + 1;
    return bytes;
}

void receive_notice(void*, const PGresult* res) {
    Reading* reading = t_listening;
    if (!reading) return;  // connecting or idle: nobody asked
    // libpq's own remarks come without fields and were never read.
    if (PQresultErrorField(res, PG_DIAG_SEVERITY)) reading->dropped(notice_bytes(res));
    reading->notices.take(PQresultErrorMessage(res));
}

}  // namespace

void take_notices(PGconn* conn) { PQsetNoticeReceiver(conn, &receive_notice, nullptr); }

bool drop_notifications(PGconn* conn, std::size_t& bytes) {
    while (PGnotify* n = PQnotifies(conn)) {
        bytes += std::strlen(n->relname) + std::strlen(n->extra) + sizeof(PGnotify);
        PQfreemem(n);
    }
    return bytes <= kMaxNotificationBytes;
}

namespace {

// libpq reads on while bytes keep coming (a peer on a fast link keeps it
// reading for hundreds of MiB in one call), so its reads of the socket of the
// statement being read are held to what the bound leaves, and counted. Only
// this thread's reads of that socket, inside that one call, are touched.
thread_local int t_bounded_socket = -1;
// A connect's reads: every socket libpq reads inside the step (it may open another).
constexpr int kAnySocket = -2;
thread_local std::size_t t_room = 0;
thread_local std::size_t t_read = 0;

ssize_t bounded_recv(int fd, void* buffer, std::size_t length, int flags) {
    if (t_bounded_socket == -1 || (t_bounded_socket != kAnySocket && fd != t_bounded_socket))
        return ::recv(fd, buffer, length, flags);
    if (t_room == 0) {
        errno = EAGAIN;
        return -1;
    }
    const ssize_t n = ::recv(fd, buffer, std::min(length, t_room), flags);
    if (n > 0) {
        t_room -= static_cast<std::size_t>(n);
        t_read += static_cast<std::size_t>(n);
    }
    return n;
}

// The hashing of a SCRAM login inside one connect step on this thread: libpq
// computes every round inside one PQconnectPoll, so its HMAC rounds are
// watched here and refused once the step should end.
struct Hashing {
    db_common::Clock::time_point deadline;
    const std::atomic<bool>* give_up = nullptr;
    std::size_t rounds = 0;
    std::optional<std::string> ended;
};
thread_local Hashing* t_hashing = nullptr;

using HmacInit = int (*)(void*, const void*, int, const void*, void*);
HmacInit real_hmac_init = nullptr;

int bounded_hmac_init(void* ctx, const void* key, int length, const void* md, void* engine) {
    if (Hashing* h = t_hashing) {
        if (!h->ended) {
            // No cap on the count: a server may ask for any number of rounds,
            // and the connect's deadline and its cancel end them.
            ++h->rounds;
            if (h->give_up && h->give_up->load())
                h->ended = std::string(db_common::kAcquireAbandoned);
            else if ((h->rounds & 255) == 0 && db_common::Clock::now() >= h->deadline)
                h->ended = std::string(db_common::kPoolTimedOut);
        }
        if (h->ended) return 0;  // libpq fails the login
    }
    return real_hmac_init(ctx, key, length, md, engine);
}

// Points libpq's own imports of recv, HMAC_Init_ex and getaddrinfo at the
// bounded ones, so that no other library's calls pass through them.
bool take_libpq_calls() {
    real_hmac_init = reinterpret_cast<HmacInit>(::dlsym(RTLD_DEFAULT, "HMAC_Init_ex"));
    if (!real_hmac_init) return false;
    return db_common::redirect_imports(
        "libpq.so.5", {{"HMAC_Init_ex", reinterpret_cast<void*>(&bounded_hmac_init)},
                       {"recv", reinterpret_cast<void*>(&bounded_recv)},
                       {"getaddrinfo", reinterpret_cast<void*>(&db_common::bounded_getaddrinfo)}});
}

class BoundedReads {
public:
    BoundedReads(int fd, std::size_t room) {
        t_bounded_socket = fd;
        t_room = room;
        t_read = 0;
    }
    ~BoundedReads() { t_bounded_socket = -1; }
    // What libpq read of the socket in this scope.
    std::size_t read() const { return t_read; }
    BoundedReads(const BoundedReads&) = delete;
    BoundedReads& operator=(const BoundedReads&) = delete;
};

}  // namespace

bool calls_bounded() {
    static const bool taken = take_libpq_calls();
    return taken;
}

std::string held_too_large() { return db_common::message_too_large(); }

void Reading::read(std::size_t bytes) {
    taken_ += bytes;
    most_ = std::max(most_, held());
}

std::size_t Reading::room() const {
    // One byte past the bound, so that reaching it is seen.
    return held() > kMaxHeldBytes ? 0 : kMaxHeldBytes + 1 - held();
}

bool wait_socket(PGconn* conn, bool for_reading, db_common::Clock::time_point deadline,
                 const std::atomic<bool>* give_up) {
    const int fd = PQsocket(conn);
    if (fd < 0) return false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - db_common::Clock::now());
        if (left.count() <= 0 || (give_up && give_up->load())) return false;
        pollfd p{fd, static_cast<short>(for_reading ? POLLIN : POLLOUT), 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), give_up ? 50 : 1000)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

Wait waiting(PGconn* conn, db_common::Clock::time_point deadline, const std::atomic<bool>* give_up) {
    return [=](bool for_reading) { return wait_socket(conn, for_reading, deadline, give_up); };
}

std::expected<void, std::string> flush(PGconn* conn, const Wait& wait) {
    for (;;) {
        const int f = PQflush(conn);
        if (f == 0) return {};
        if (f < 0) return std::unexpected(error_text(conn));
        if (!wait(false)) return std::unexpected(std::string(kGaveUp));
    }
}

namespace {

// Waits for the server and lets libpq read what came, within the bound.
std::expected<void, std::string> consume(PGconn* conn, const Wait& wait, Reading& reading) {
    // A nonblocking connection may still hold part of what was sent.
    if (PQisnonblocking(conn) && PQflush(conn) < 0) return std::unexpected(error_text(conn));
    if (!wait(true)) return std::unexpected(std::string(kGaveUp));
    if (!calls_bounded()) return std::unexpected(std::string("libpq's reads of the server could not be bounded"));
    bool consumed = false;
    {
        BoundedReads bounded(PQsocket(conn), reading.room());
        consumed = PQconsumeInput(conn) != 0;
        reading.read(bounded.read());
    }
    if (!reading.within()) return std::unexpected(held_too_large());
    if (!consumed) return std::unexpected(error_text(conn));
    return {};
}

// Ends a COPY FROM STDIN with an error, so that the server aborts it. The
// message goes out without blocking: a server that does not read is waited for.
std::expected<void, std::string> refuse_copy_in(PGconn* conn, const Wait& wait) {
    const bool blocking = !PQisnonblocking(conn);
    if (blocking && PQsetnonblocking(conn, 1) != 0) return std::unexpected(error_text(conn));
    if (PQputCopyEnd(conn, kNoCopyData.data()) < 0) return std::unexpected(error_text(conn));
    if (auto sent = flush(conn, wait); !sent) return sent;
    if (blocking && PQsetnonblocking(conn, 0) != 0) return std::unexpected(error_text(conn));
    return {};
}

}  // namespace

std::expected<PGresult*, std::string> next_result(PGconn* conn, const Wait& wait, Reading& reading) {
    Listening listening(reading);
    for (;;) {
        if (!drop_notifications(conn, reading.notified)) return std::unexpected(std::string(kNotificationFlood));
        if (!PQisBusy(conn)) {
            PGresult* res = PQgetResult(conn);
            reading.handed();
            const ExecStatusType status = res ? PQresultStatus(res) : PGRES_EMPTY_QUERY;
            if (res && status == PGRES_FATAL_ERROR) reading.failed = true;
            // libpq hands the same COPY result again until the COPY ends.
            if (res && status == PGRES_COPY_IN) {
                PQclear(res);
                reading.copy_refused = true;
                if (auto ended = refuse_copy_in(conn, wait); !ended) return std::unexpected(ended.error());
                continue;
            }
            if (res && (status == PGRES_COPY_BOTH || (status == PGRES_COPY_OUT && !reading.takes_copy))) {
                PQclear(res);
                return std::unexpected(std::string(
                    "malformed answer from the server: a COPY in answer to a statement that asked for none"));
            }
            // libpq drops the error of a message it could not read when the
            // answer ends before another result: its complaint still stands.
            if (!res && !reading.failed && *PQerrorMessage(conn)) {
                reading.failed = true;
                return std::unexpected("error returned from database: " + error_text(conn));
            }
            return res;
        }
        if (auto read = consume(conn, wait, reading); !read) return std::unexpected(read.error());
    }
}

std::expected<std::optional<CopyRow>, std::string> copy_row(PGconn* conn, const Wait& wait, Reading& reading) {
    Listening listening(reading);
    for (;;) {
        if (!drop_notifications(conn, reading.notified)) return std::unexpected(std::string(kNotificationFlood));
        char* data = nullptr;
        const int n = PQgetCopyData(conn, &data, 1);
        if (n > 0) {
            reading.handed();
            CopyRow row;
            row.data.reset(data);
            row.size = static_cast<std::size_t>(n);
            return row;
        }
        if (n == -1) return std::nullopt;
        if (n < -1) return std::unexpected("error returned from database: " + error_text(conn));
        if (auto read = consume(conn, wait, reading); !read) return std::unexpected(read.error());
    }
}

std::expected<PostgresPollingStatusType, std::string> connect_poll(PGconn* conn, Reading& reading,
                                                                    db_common::Clock::time_point deadline,
                                                                    const std::atomic<bool>* give_up) {
    if (!calls_bounded()) return std::unexpected(std::string("libpq's reads of the server could not be bounded"));
    Listening listening(reading);
    Hashing hashing{.deadline = deadline, .give_up = give_up};
    t_hashing = &hashing;
    PostgresPollingStatusType state;
    {
        BoundedReads bounded(kAnySocket, reading.room());
        state = PQconnectPoll(conn);
        reading.read(bounded.read());
    }
    t_hashing = nullptr;
    if (hashing.ended) return std::unexpected(std::move(*hashing.ended));
    if (!reading.within()) return std::unexpected(held_too_large());
    return state;
}

std::expected<std::optional<std::string>, std::string> run(PGconn* conn, const char* sql,
                                                           const std::vector<Param>& params,
                                                           db_common::Clock::time_point deadline,
                                                           const std::atomic<bool>* give_up) {
    std::vector<Oid> types;
    std::vector<const char*> values;
    for (const auto& p : params) {
        types.push_back(p.type);
        values.push_back(p.text.c_str());
    }
    if (!PQsendQueryParams(conn, sql, static_cast<int>(params.size()), types.data(), values.data(), nullptr,
                           nullptr, 0))
        return std::unexpected(error_text(conn));
    const Wait wait = waiting(conn, deadline, give_up);
    if (auto sent = flush(conn, wait); !sent) return std::unexpected(std::string("timed out"));
    std::optional<std::string> first;
    std::optional<std::string> error;
    Reading reading(conn);
    for (;;) {
        auto next = next_result(conn, wait, reading);
        if (!next) return std::unexpected(next.error() == kGaveUp ? std::string("timed out") : next.error());
        PGresult* res = *next;
        if (!res) break;
        const auto status = PQresultStatus(res);
        if (status == PGRES_TUPLES_OK) {
            if (!first && PQntuples(res) > 0 && PQnfields(res) > 0 && !PQgetisnull(res, 0, 0))
                first = db_common::cut_text(PQgetvalue(res, 0, 0));
        } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && !error) {
            std::string_view text = PQresultErrorMessage(res);
            while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
            error = db_common::cut_text(text);
        }
        PQclear(res);
    }
    if (error) return std::unexpected(std::move(*error));
    return first;
}

}  // namespace quorvy::db_postgres::wire
