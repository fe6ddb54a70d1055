#include <libpq-fe.h>

#include <atomic>

#include "db_csv_import/target.hpp"
#include "db_postgres/db_postgres.hpp"

namespace quorvy::db_csv_import::target {
namespace {

std::string connection_error(PGconn* conn) {
    std::string text = PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The server's error of a result as the PostgreSQL client words it; none for a success.
std::optional<std::string> failure_of(PGresult* res) {
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return std::nullopt;
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    std::string text = primary ? primary : PQresultErrorMessage(res);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return primary ? "error returned from database: " + text : text;
}

std::expected<void, std::string> outcome(PGconn* conn, PGresult* res) {
    if (!res) return std::unexpected(connection_error(conn));
    auto failure = failure_of(res);
    PQclear(res);
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// The outcome of the next statement of a pipeline: its error, none when it
// ran, or the connection's error when the pipeline broke.
std::expected<std::optional<std::string>, std::string> next_outcome(PGconn* conn) {
    PGresult* res = PQgetResult(conn);
    if (!res) return std::unexpected(connection_error(conn));
    std::optional<std::string> failure;
    if (PQresultStatus(res) == PGRES_PIPELINE_ABORTED) failure = "the statement was skipped after an earlier error";
    else failure = failure_of(res);
    PQclear(res);
    while (PGresult* more = PQgetResult(conn)) PQclear(more);  // the statement's end
    return failure;
}

class PgSession final : public Session {
public:
    explicit PgSession(db_postgres::PgPool::Lease lease) : lease_(std::move(lease)) {}
    ~PgSession() override {
        if (discarded_) return;
        for (const auto& [text, name] : prepared_) {
            const std::string sql = "DEALLOCATE " + name;
            PQclear(PQexec(lease_.get(), sql.c_str()));
        }
    }
    std::expected<void, std::string> exec(std::string_view sql) override {
        PGconn* conn = lease_.get();
        return outcome(conn, PQexec(conn, std::string(sql).c_str()));
    }
    std::expected<void, std::string> exec_bound(const std::string& sql, const Values& values) override {
        PGconn* conn = lease_.get();
        if (auto pointed = point_at(values); !pointed) return pointed;
        return outcome(conn, PQexecParams(conn, sql.c_str(), static_cast<int>(pointers_.size()), nullptr,
                                          pointers_.data(), nullptr, nullptr, 0));
    }
    // The savepoint, the statement and the release go out together and are
    // answered together; a repeated text is prepared once and then only bound.
    std::expected<Guarded, std::string> exec_guarded(const std::string& sql, const Values& values,
                                                     bool repeated) override {
        PGconn* conn = lease_.get();
        if (auto pointed = point_at(values); !pointed) return Guarded{pointed.error()};
        const std::string* name = repeated && !prepare_refused_ ? name_of(sql) : nullptr;
        const bool prepare = name && name == &prepared_.back().second && prepared_.back().first.empty();
        const bool named = name != nullptr;
        if (!PQenterPipelineMode(conn)) return std::unexpected(connection_error(conn));
        const int n = static_cast<int>(pointers_.size());
        const bool sent =
            PQsendQueryParams(conn, kSavepoint.data(), 0, nullptr, nullptr, nullptr, nullptr, 0) &&
            (!prepare || PQsendPrepare(conn, name->c_str(), sql.c_str(), 0, nullptr)) &&
            (named ? PQsendQueryPrepared(conn, name->c_str(), n, pointers_.data(), nullptr, nullptr, 0)
                   : PQsendQueryParams(conn, sql.c_str(), n, nullptr, pointers_.data(), nullptr, nullptr, 0)) &&
            PQsendQueryParams(conn, kRelease.data(), 0, nullptr, nullptr, nullptr, nullptr, 0) &&
            PQpipelineSync(conn);
        auto answered = sent ? read_guarded(conn, prepare ? &sql : nullptr) : std::unexpected(connection_error(conn));
        if (!PQexitPipelineMode(conn) && answered) answered = std::unexpected(connection_error(conn));
        if (prepare && prepared_.back().first.empty()) prepared_.pop_back();  // never made
        if (!answered) return std::unexpected(answered.error());
        if (*answered) return roll_back_guard(std::move(**answered));
        return Guarded{};
    }
    void discard() override {
        discarded_ = true;
        lease_.discard();
    }

private:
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
    std::expected<std::optional<std::string>, std::string> read_guarded(PGconn* conn, const std::string* preparing) {
        auto opened = next_outcome(conn);
        std::optional<std::string> prepared;
        if (preparing) {
            auto made = next_outcome(conn);
            if (made && !*made) prepared_.back().first = *preparing;
            if (made && *made && opened && !*opened) prepare_refused_ = true;  // unprepared from now on
            prepared = made ? std::move(*made) : std::nullopt;
        }
        auto ran = next_outcome(conn);
        auto released = next_outcome(conn);
        PGresult* sync = PQgetResult(conn);
        const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
        if (!opened) return std::unexpected(opened.error());
        if (*opened) return std::unexpected(std::move(**opened));
        if (prepared) return prepared;
        if (!ran) return std::unexpected(ran.error());
        if (*ran) return ran;
        if (!released) return std::unexpected(released.error());
        if (*released) return std::unexpected(std::move(**released));
        if (!synced) return std::unexpected(connection_error(conn));
        return std::optional<std::string>{};
    }

    db_postgres::PgPool::Lease lease_;
    std::vector<const char*> pointers_;
    static constexpr std::size_t kMaxPrepared = 4;
    std::vector<std::pair<std::string, std::string>> prepared_;  // text and statement name
    bool prepare_refused_ = false;
    bool discarded_ = false;

    static std::uint64_t next_name() {
        static std::atomic<std::uint64_t> count{0};
        return ++count;
    }
};

using PgTarget = PooledTarget<db_postgres::PoolHandle, PgSession>;

}  // namespace

std::unique_ptr<Target> postgres_target(std::string_view extension_id, std::string_view conn_id) {
    return target_over<PgTarget>(db_postgres::pool_for(extension_id, conn_id));
}

}  // namespace quorvy::db_csv_import::target
