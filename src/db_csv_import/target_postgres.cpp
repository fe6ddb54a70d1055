#include <libpq-fe.h>

#include "db_csv_import/target.hpp"
#include "db_postgres/db_postgres.hpp"

namespace quorvy::db_csv_import::target {
namespace {

std::string connection_error(PGconn* conn) {
    std::string text = PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The server's error as the PostgreSQL client words it.
std::expected<void, std::string> outcome(PGconn* conn, PGresult* res) {
    if (!res) return std::unexpected(connection_error(conn));
    const ExecStatusType status = PQresultStatus(res);
    std::expected<void, std::string> out;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
        std::string text = primary ? primary : PQresultErrorMessage(res);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        out = std::unexpected(primary ? "error returned from database: " + text : text);
    }
    PQclear(res);
    return out;
}

class PgSession final : public Session {
public:
    explicit PgSession(db_postgres::PgPool::Lease lease) : lease_(std::move(lease)) {}
    std::expected<void, std::string> exec(std::string_view sql) override {
        PGconn* conn = lease_.get();
        return outcome(conn, PQexec(conn, std::string(sql).c_str()));
    }
    std::expected<void, std::string> exec_bound(const std::string& sql, const Values& values) override {
        PGconn* conn = lease_.get();
        pointers_.clear();
        for (const Value* v : values) {
            // Passed as C strings, a value would end at its first NUL.
            if (*v && (*v)->find('\0') != std::string::npos)
                return std::unexpected(std::string("a value holds a NUL character, which PostgreSQL text cannot store"));
            pointers_.push_back(*v ? (*v)->c_str() : nullptr);
        }
        return outcome(conn, PQexecParams(conn, sql.c_str(), static_cast<int>(pointers_.size()), nullptr,
                                          pointers_.data(), nullptr, nullptr, 0));
    }
    void discard() override { lease_.discard(); }

private:
    db_postgres::PgPool::Lease lease_;
    std::vector<const char*> pointers_;
};

using PgTarget = PooledTarget<db_postgres::PoolHandle, PgSession>;

}  // namespace

std::unique_ptr<Target> postgres_target(std::string_view extension_id, std::string_view conn_id) {
    return target_over<PgTarget>(db_postgres::pool_for(extension_id, conn_id));
}

}  // namespace quorvy::db_csv_import::target
