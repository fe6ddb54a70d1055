#pragma once
// Small libpq steps with a deadline: the one way statements on a pooled
// PostgreSQL connection wait for the server, drop its notifications, bound
// what it answers and word its errors. Used by the query commands and by the
// modules that run their own statements on a pooled connection (the CSV
// import). It includes libpq's header, so it is kept out of db_postgres.hpp.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_common/collect.hpp"
#include "db_common/pool.hpp"

namespace quorvy::db_postgres::wire {

struct Param {
    Oid type = 0;
    std::string text;
};
inline constexpr Oid kInt4 = 23;

// A wait that was given up (deadline, stop or abandon): the caller words it.
inline constexpr std::string_view kGaveUp = "abandoned";
// The server's own limit on the columns of a row.
inline constexpr int kMaxColumns = 1664;

// libpq's last error without its trailing line feed, cut to the bound of server texts.
std::string error_text(const PGconn* conn);
// The server's error of a result, "error returned from database: " and its
// primary text cut to the bound.
std::string server_error(const PGresult* res);
// A result no server sends (more columns than a row can have); none for a sound one.
std::optional<std::string> malformed(const PGresult* res);

// Notifications libpq gathered are dropped as they come; the bytes of those of
// one statement are bounded.
inline constexpr std::size_t kMaxNotificationBytes = std::size_t{16} << 20;
inline constexpr std::string_view kNotificationFlood =
    "the server sent more than 16 MiB of notifications during one statement";
// Frees the gathered notifications, adding their bytes to `bytes`; false once
// `bytes` passed kMaxNotificationBytes.
bool drop_notifications(PGconn* conn, std::size_t& bytes);

// libpq takes a message whole (a row with all its values, an error with its
// texts) before it hands anything of it over, and copies it after. What it
// read towards its next result is bounded while it reads, so a huge value or
// error is refused as it arrives, not once it is held twice over.
inline constexpr std::size_t kMaxHeldBytes = db_common::kMaxMessageBytes;
std::string held_too_large();
// libpq keeps the buffers a large message made it grow for as long as the
// connection lives: past this much held at once, the connection is not kept.
inline constexpr std::size_t kKeepHeldBytes = std::size_t{16} << 20;

// What the server says beside an answer (NOTICE, WARNING and the like, and
// libpq's own remarks): taken from libpq, so nothing reaches standard error,
// the last few kept, each cut as server texts are, and all counted.
struct Notices {
    static constexpr std::size_t kKept = 4;
    std::uint64_t count = 0;
    std::vector<std::string> last;  // oldest first
    void take(std::string_view text);
};
// Installed on every connection before it is polled: libpq's notices go to
// the statement being read on this thread, or nowhere.
void take_notices(PGconn* conn);

// What libpq read of one statement's answer: the notifications and notices it
// gathered, and the bytes it read and has not handed over as a result yet,
// counted as its reads hand them over (a notice it dropped is no longer
// held). next_result holds libpq's reads of the socket to room(), since libpq
// reads on for as long as bytes keep coming.
class Reading {
public:
    Reading() = default;
    explicit Reading(PGconn*) {}
    // False once libpq holds more than kMaxHeldBytes towards its next result.
    bool within() const { return held() <= kMaxHeldBytes; }
    // libpq read `bytes` more.
    void read(std::size_t bytes);
    // A result came out of libpq.
    void handed() { mark_ = taken_; }
    // libpq parsed and let go of a message of `bytes` that is no result.
    void dropped(std::size_t bytes) { mark_ += std::min(bytes, held()); }
    // What libpq may still read before the bound is passed.
    std::size_t room() const;
    // Whether libpq held more than kKeepHeldBytes at once.
    bool swollen() const { return most_ > kKeepHeldBytes; }

    std::size_t notified = 0;
    Notices notices;
    // An error result was handed, or libpq's own complaint answered.
    bool failed = false;
    // The caller reads the data of a COPY TO STDOUT with copy_row; otherwise
    // a COPY the server starts is an answer no statement of ours asked for.
    bool takes_copy = false;
    // A COPY FROM STDIN was ended at once: the statement had no data to send.
    bool copy_refused = false;

private:
    std::size_t held() const { return taken_ - mark_; }
    std::size_t taken_ = 0;
    std::size_t mark_ = 0;
    std::size_t most_ = 0;
};

// Waits until the connection's socket is ready; false once the deadline passed.
// With `give_up`, also returns false soon after it is set.
bool wait_socket(PGconn* conn, bool for_reading, db_common::Clock::time_point deadline,
                 const std::atomic<bool>* give_up = nullptr);

// How a step waits for the socket (true once ready, false when the wait was
// given up); the default waits as wait_socket does.
using Wait = std::function<bool(bool for_reading)>;
Wait waiting(PGconn* conn, db_common::Clock::time_point deadline, const std::atomic<bool>* give_up);
// Sends what libpq holds for the server; kGaveUp when the wait was given up.
std::expected<void, std::string> flush(PGconn* conn, const Wait& wait);
// Waits until libpq holds a whole result, dropping the notifications it
// gathers meanwhile and bounding what it holds. Null once the query's results
// have ended; an error (kGaveUp, a flood, too much held, a lost link) leaves
// the connection mid-answer. A COPY FROM STDIN is ended at once (the server
// then answers its error, and `copy_refused` is set); a COPY TO STDOUT is
// handed over only when the reading `takes_copy`.
std::expected<PGresult*, std::string> next_result(PGconn* conn, const Wait& wait, Reading& reading);

// The message PQputCopyEnd gives the server, which it answers as
// "COPY from stdin failed: " and this.
inline constexpr std::string_view kNoCopyData = "the client has no data to send";
inline constexpr std::string_view kCopyInRefused =
    "COPY FROM STDIN is refused here: a query has no data to send, so the COPY was ended and nothing was loaded";

// One data message of a COPY TO STDOUT, as libpq allocated it.
struct CopyRow {
    std::unique_ptr<char, void (*)(void*)> data{nullptr, &PQfreemem};
    std::size_t size = 0;
    std::string_view bytes() const { return {data.get(), size}; }
};
// The next data message of the COPY TO STDOUT whose result was just handed;
// none once its data ended (its completion then comes from next_result).
// Bounded and waited for as next_result is.
std::expected<std::optional<CopyRow>, std::string> copy_row(PGconn* conn, const Wait& wait, Reading& reading);

// Whether libpq's reads, password hashing and host lookups go through the
// bounded calls (taken on the first use); nothing is sent or read otherwise.
bool calls_bounded();

// One step of a connect (PQconnectPoll): libpq's reads are bounded as a
// statement's are, its notices taken by `reading`, and its password hashing
// ends at the deadline or once `give_up` is set (as db_common's time-out and
// abandon texts), however many rounds the server asked for.
std::expected<PostgresPollingStatusType, std::string> connect_poll(PGconn* conn, Reading& reading,
                                                                    db_common::Clock::time_point deadline,
                                                                    const std::atomic<bool>* give_up);

// Runs one statement; answers the first column of the first row, if any, or
// the server's error ("timed out" past the deadline or once `give_up` is set).
std::expected<std::optional<std::string>, std::string> run(PGconn* conn, const char* sql,
                                                           const std::vector<Param>& params,
                                                           db_common::Clock::time_point deadline,
                                                           const std::atomic<bool>* give_up = nullptr);

}  // namespace quorvy::db_postgres::wire
