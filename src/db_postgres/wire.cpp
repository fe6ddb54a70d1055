#include "db_postgres/wire.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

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

std::expected<PGresult*, std::string> next_result(PGconn* conn, const Wait& wait, std::size_t& notified) {
    for (;;) {
        if (!drop_notifications(conn, notified)) return std::unexpected(std::string(kNotificationFlood));
        if (!PQisBusy(conn)) return PQgetResult(conn);
        // A nonblocking connection may still hold part of what was sent.
        if (PQisnonblocking(conn) && PQflush(conn) < 0) return std::unexpected(error_text(conn));
        if (!wait(true)) return std::unexpected(std::string(kGaveUp));
        if (!PQconsumeInput(conn)) return std::unexpected(error_text(conn));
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
    std::size_t notified = 0;
    for (;;) {
        auto next = next_result(conn, wait, notified);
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
