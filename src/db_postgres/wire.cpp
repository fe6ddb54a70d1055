#include "db_postgres/wire.hpp"

#include <dlfcn.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>

#include "db_common/collect.hpp"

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
// statement being read are held to what the bound leaves. Only this thread's
// reads of that socket, inside that one call, are touched.
thread_local int t_bounded_socket = -1;
thread_local std::size_t t_room = 0;

class BoundedReads {
public:
    BoundedReads(int fd, std::size_t room) {
        t_bounded_socket = fd;
        t_room = room;
    }
    ~BoundedReads() { t_bounded_socket = -1; }
    BoundedReads(const BoundedReads&) = delete;
    BoundedReads& operator=(const BoundedReads&) = delete;
};

}  // namespace

std::string held_too_large() {
    return "the server sent a row or message of more than " + std::to_string(kMaxHeldBytes >> 20) +
           " MiB, more than one value may hold (" + std::to_string(db_common::kMaxCellBytes >> 20) + " MiB)";
}

Reading::Reading(PGconn* conn) : fd_(PQsocket(conn)), mark_(taken()) {}

// What the program has taken from the socket: what the kernel received, less
// what still waits in it.
std::optional<std::uint64_t> Reading::taken() const {
    if (fd_ < 0) return std::nullopt;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return std::nullopt;
    int waiting = 0;
    if (::ioctl(fd_, SIOCINQ, &waiting) != 0 || waiting < 0) return std::nullopt;
    return info.tcpi_bytes_received - std::min<std::uint64_t>(info.tcpi_bytes_received, static_cast<unsigned>(waiting));
}

std::optional<std::size_t> Reading::held() const {
    if (!mark_) return std::nullopt;
    const auto now = taken();
    if (!now) return std::nullopt;
    return *now > *mark_ ? static_cast<std::size_t>(*now - *mark_) : 0;
}

bool Reading::within() {
    const auto now = held();
    if (!now) return true;
    most_ = std::max(most_, *now);
    return *now <= kMaxHeldBytes;
}

std::size_t Reading::room() const {
    const auto now = held();
    if (!now) return std::numeric_limits<std::size_t>::max();
    // One byte past the bound, so that reaching it is seen.
    return *now > kMaxHeldBytes ? 0 : kMaxHeldBytes + 1 - *now;
}

void Reading::handed() {
    if (mark_) mark_ = taken();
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

std::expected<PGresult*, std::string> next_result(PGconn* conn, const Wait& wait, Reading& reading) {
    for (;;) {
        if (!drop_notifications(conn, reading.notified)) return std::unexpected(std::string(kNotificationFlood));
        if (!PQisBusy(conn)) {
            PGresult* res = PQgetResult(conn);
            reading.handed();
            return res;
        }
        // A nonblocking connection may still hold part of what was sent.
        if (PQisnonblocking(conn) && PQflush(conn) < 0) return std::unexpected(error_text(conn));
        if (!wait(true)) return std::unexpected(std::string(kGaveUp));
        bool consumed = false;
        {
            BoundedReads bounded(PQsocket(conn), reading.room());
            consumed = PQconsumeInput(conn) != 0;
        }
        if (!reading.within()) return std::unexpected(held_too_large());
        if (!consumed) return std::unexpected(error_text(conn));
    }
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

// libpq's reads go through the C library's recv, found by name: this
// definition takes them, bounds those of a socket being read under a bound
// and hands every read to the next definition (the C library's, or the
// sanitizer's in front of it).
extern "C" ssize_t recv(int fd, void* buffer, std::size_t length, int flags) {
    using Recv = ssize_t (*)(int, void*, std::size_t, int);
    static const Recv next = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
    if (fd != quorvy::db_postgres::wire::t_bounded_socket) return next(fd, buffer, length, flags);
    auto& room = quorvy::db_postgres::wire::t_room;
    if (room == 0) {
        errno = EAGAIN;
        return -1;
    }
    const ssize_t n = next(fd, buffer, std::min(length, room), flags);
    if (n > 0) room -= static_cast<std::size_t>(n);
    return n;
}
