#include <libpq-fe.h>

#include <atomic>

#include "db_common/collect.hpp"
#include "db_common/statement_clock.hpp"
#include "db_csv_import/target.hpp"
#include "db_postgres/db_postgres.hpp"
#include "db_postgres/wire.hpp"

namespace quorvy::db_csv_import::target {
namespace {

namespace wire = db_postgres::wire;
using Outcome = std::expected<std::optional<std::string>, std::string>;

// Every statement goes out and is answered through the shared libpq steps:
// sends never block (a server that does not read is waited for), every wait
// has the statement's deadline and the stop's grace, notifications are
// dropped, rows an answer carries are bounded and server texts cut. A
// connection left mid-answer is closed, and the session fails from then on.
class PgSession final : public Session {
public:
    PgSession(db_postgres::PgPool::Lease lease, const Limits& limits)
        : lease_(std::move(lease)), clock_(limits.timeout, limits.stop) {
        if (PQsetnonblocking(lease_.get(), 1) != 0) broke(wire::error_text(lease_.get()));
    }
    ~PgSession() override {
        for (const auto& [text, name] : prepared_) {
            if (broken_) break;
            (void)exec("DEALLOCATE " + name);
        }
        if (!broken_) PQsetnonblocking(lease_.get(), 0);
    }
    std::expected<void, std::string> exec(std::string_view sql) override {
        PGconn* conn = lease_.get();
        if (broken_) return std::unexpected(*broken_);
        begin(sql != kCommit);
        if (!PQsendQuery(conn, std::string(sql).c_str())) return std::unexpected(broke(wire::error_text(conn)));
        return finish_one();
    }
    std::expected<void, std::string> exec_bound(const std::string& sql, const Values& values) override {
        PGconn* conn = lease_.get();
        if (broken_) return std::unexpected(*broken_);
        if (auto pointed = point_at(values); !pointed) return pointed;
        begin();
        if (!PQsendQueryParams(conn, sql.c_str(), static_cast<int>(pointers_.size()), nullptr, pointers_.data(),
                               nullptr, nullptr, 0))
            return std::unexpected(broke(wire::error_text(conn)));
        return finish_one();
    }
    // The savepoint, the statement and the release go out together and are
    // answered together; a repeated text is prepared once and then only bound.
    std::expected<Guarded, std::string> exec_guarded(const std::string& sql, const Values& values,
                                                     bool repeated) override {
        PGconn* conn = lease_.get();
        if (broken_) return std::unexpected(*broken_);
        if (auto pointed = point_at(values); !pointed) return Guarded{pointed.error()};
        const std::string* name = repeated && !prepare_refused_ ? name_of(sql) : nullptr;
        const bool prepare = name && name == &prepared_.back().second && prepared_.back().first.empty();
        const bool named = name != nullptr;
        begin();
        if (!PQenterPipelineMode(conn)) return std::unexpected(broke(wire::error_text(conn)));
        const int n = static_cast<int>(pointers_.size());
        const bool sent =
            PQsendQueryParams(conn, kSavepoint.data(), 0, nullptr, nullptr, nullptr, nullptr, 0) &&
            (!prepare || PQsendPrepare(conn, name->c_str(), sql.c_str(), 0, nullptr)) &&
            (named ? PQsendQueryPrepared(conn, name->c_str(), n, pointers_.data(), nullptr, nullptr, 0)
                   : PQsendQueryParams(conn, sql.c_str(), n, nullptr, pointers_.data(), nullptr, nullptr, 0)) &&
            PQsendQueryParams(conn, kRelease.data(), 0, nullptr, nullptr, nullptr, nullptr, 0) &&
            PQpipelineSync(conn);
        auto answered = sent ? read_guarded(prepare ? &sql : nullptr) : std::unexpected(broke(wire::error_text(conn)));
        if (!broken_ && !PQexitPipelineMode(conn) && answered)
            answered = std::unexpected(broke(wire::error_text(conn)));
        if (prepare && prepared_.back().first.empty()) prepared_.pop_back();  // never made
        if (!answered) return std::unexpected(answered.error());
        if (*answered) return roll_back_guard(std::move(**answered));
        return Guarded{};
    }
    void discard() override {
        if (!broken_) broken_ = "the connection was closed";
        lease_.discard();
    }

private:
    // A statement starts: its deadline, and its own bounds of notifications and held bytes.
    void begin(bool stoppable = true) {
        clock_.start(stoppable);
        reading_ = wire::Reading(lease_.get());
    }
    // The connection cannot be used again: closed, and `error` (the wait's
    // given-up text worded as the stop or the deadline) answered from now on.
    std::string broke(std::string error) {
        if (error == wire::kGaveUp) error = clock_.stopped() ? std::string(kEndedByStop) : timed_out(clock_.timeout());
        broken_ = error;
        lease_.discard();
        return error;
    }
    // Waits under the clock; a stop seen during the wait starts its grace.
    bool wait(bool for_reading) {
        for (;;) {
            const std::atomic<bool>* give_up = clock_.give_up();
            if (wire::wait_socket(lease_.get(), for_reading, clock_.until(), give_up)) return true;
            if (give_up && give_up->load() && db_common::Clock::now() < clock_.until()) continue;
            return false;
        }
    }
    std::expected<void, std::string> send_all() {
        if (auto sent = wire::flush(lease_.get(), wait_); !sent) return std::unexpected(broke(sent.error()));
        return {};
    }
    // The results of the next statement up to its end: its error, none when
    // it ran; or why the connection broke.
    Outcome read_outcome() {
        PGconn* conn = lease_.get();
        PQsetSingleRowMode(conn);  // rows come one at a time and are only counted
        std::optional<std::string> failure;
        std::size_t row_bytes = 0;
        for (bool first = true;; first = false) {
            auto next = wire::next_result(conn, wait_, reading_);
            if (!next) return std::unexpected(broke(next.error()));
            PGresult* res = *next;
            if (!res) {
                if (first) return std::unexpected(broke(wire::error_text(conn)));  // nothing answered it
                return failure;
            }
            const ExecStatusType status = PQresultStatus(res);
            std::optional<std::string> bad = wire::malformed(res);
            if (!bad && (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK)) {
                for (int r = 0; r < PQntuples(res); ++r)
                    for (int c = 0; c < PQnfields(res); ++c)
                        row_bytes += static_cast<std::size_t>(PQgetlength(res, r, c)) + db_common::kCellAllowance;
                if (row_bytes > db_common::kMaxResultBytes) bad = db_common::result_too_large();
            }
            if (status == PGRES_PIPELINE_ABORTED && !failure) {
                failure = "the statement was skipped after an earlier error";
            } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE &&
                       status != PGRES_EMPTY_QUERY && status != PGRES_PIPELINE_ABORTED && !failure) {
                failure = wire::server_error(res);
            }
            PQclear(res);
            if (bad) return std::unexpected(broke(std::move(*bad)));
        }
    }
    // One statement sent outside a pipeline: its error, or the connection's.
    std::expected<void, std::string> finish_one() {
        PQsetSingleRowMode(lease_.get());
        if (auto sent = send_all(); !sent) return sent;
        auto outcome = read_outcome();
        if (!outcome) return std::unexpected(outcome.error());
        if (*outcome) return std::unexpected(std::move(**outcome));
        return {};
    }
    // Passed as C strings, a value would end at its first NUL.
    std::expected<void, std::string> point_at(const Values& values) {
        pointers_.clear();
        for (const Value* v : values) {
            if (*v && (*v)->find('\0') != std::string::npos)
                return std::unexpected(std::string("a value holds a NUL character, which PostgreSQL text cannot store"));
            pointers_.push_back(*v ? (*v)->c_str() : nullptr);
        }
        return {};
    }
    // The name a repeated text is prepared under; a new one (its text still
    // empty until made) for a text not prepared yet; none past a few texts.
    const std::string* name_of(const std::string& sql) {
        for (const auto& [text, name] : prepared_)
            if (text == sql) return &name;
        if (prepared_.size() >= kMaxPrepared) return nullptr;
        prepared_.emplace_back(std::string(), "quorvy_csv_import_" + std::to_string(next_name()));
        return &prepared_.back().second;
    }
    // The answers of a guarded pipeline: the statement's failure, or the
    // savepoint's error.
    // `preparing` is the text being prepared, if any.
    std::expected<std::optional<std::string>, std::string> read_guarded(const std::string* preparing) {
        if (auto sent = send_all(); !sent) return std::unexpected(sent.error());
        auto opened = read_outcome();
        if (!opened) return opened;
        std::optional<std::string> prepared;
        if (preparing) {
            auto made = read_outcome();
            if (!made) return made;
            if (!*made) prepared_.back().first = *preparing;
            if (*made && !*opened) prepare_refused_ = true;  // unprepared from now on
            prepared = std::move(*made);
        }
        auto ran = read_outcome();
        if (!ran) return ran;
        auto released = read_outcome();
        if (!released) return released;
        auto sync = wire::next_result(lease_.get(), wait_, reading_);
        if (!sync) return std::unexpected(broke(sync.error()));
        const bool synced = *sync && PQresultStatus(*sync) == PGRES_PIPELINE_SYNC;
        PQclear(*sync);
        if (!synced) return std::unexpected(broke(wire::error_text(lease_.get())));
        if (*opened) return std::unexpected(std::move(**opened));
        if (prepared) return prepared;
        if (*ran) return ran;
        if (*released) return std::unexpected(std::move(**released));
        return std::optional<std::string>{};
    }

    db_postgres::PgPool::Lease lease_;
    db_common::StatementClock clock_;
    const wire::Wait wait_ = [this](bool for_reading) { return wait(for_reading); };
    wire::Reading reading_;
    std::optional<std::string> broken_;
    std::vector<const char*> pointers_;
    static constexpr std::size_t kMaxPrepared = 4;
    std::vector<std::pair<std::string, std::string>> prepared_;  // text and statement name
    bool prepare_refused_ = false;

    static std::uint64_t next_name() {
        static std::atomic<std::uint64_t> count{0};
        return ++count;
    }
};

using PgTarget = PooledTarget<db_postgres::PoolHandle, PgSession>;

}  // namespace

std::unique_ptr<Target> postgres_target(std::string_view extension_id, std::string_view conn_id, const Limits& limits) {
    return target_over<PgTarget>(db_postgres::pool_for(extension_id, conn_id), limits);
}

}  // namespace quorvy::db_csv_import::target
