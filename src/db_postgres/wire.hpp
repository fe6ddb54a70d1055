#pragma once
// Small libpq steps with a deadline (module-internal).
#include <libpq-fe.h>

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_common/pool.hpp"

namespace quorvy::db_postgres::wire {

struct Param {
    Oid type = 0;
    std::string text;
};
inline constexpr Oid kInt4 = 23;

// libpq's last error without its trailing line feed, cut to the bound of server texts.
std::string error_text(const PGconn* conn);

// Notifications libpq gathered are dropped as they come; the bytes of those of
// one statement are bounded.
inline constexpr std::size_t kMaxNotificationBytes = std::size_t{16} << 20;
inline constexpr std::string_view kNotificationFlood =
    "the server sent more than 16 MiB of notifications during one statement";
// Frees the gathered notifications, adding their bytes to `bytes`; false once
// `bytes` passed kMaxNotificationBytes.
bool drop_notifications(PGconn* conn, std::size_t& bytes);
// Waits until the connection's socket is ready; false once the deadline passed.
// With `give_up`, also returns false soon after it is set.
bool wait_socket(PGconn* conn, bool for_reading, db_common::Clock::time_point deadline,
                 const std::atomic<bool>* give_up = nullptr);
// Runs one statement; answers the first column of the first row, if any, or
// the server's error ("timed out" past the deadline or once `give_up` is set).
std::expected<std::optional<std::string>, std::string> run(PGconn* conn, const char* sql,
                                                           const std::vector<Param>& params,
                                                           db_common::Clock::time_point deadline,
                                                           const std::atomic<bool>* give_up = nullptr);

}  // namespace quorvy::db_postgres::wire
