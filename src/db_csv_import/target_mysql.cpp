#include <mysql.h>

#include <algorithm>

#include "db_common/collect.hpp"
#include "db_common/statement_clock.hpp"
#include "db_csv_import/target.hpp"
#include "db_mysql/db_mysql.hpp"

namespace quorvy::db_csv_import::target {
namespace {

constexpr unsigned kRollbackIncomplete = 1196;  // ER_WARNING_NOT_COMPLETE_ROLLBACK
constexpr std::string_view kRowsFromInsert = "malformed answer from the server: rows in answer to an INSERT";

std::string error_of(MYSQL* conn) {
    return "error returned from database: " + std::to_string(mysql_errno(conn)) + " (" + mysql_sqlstate(conn) +
           "): " + mysql_error(conn);
}
std::string stmt_error(MYSQL_STMT* st) {
    if (mysql_stmt_errno(st) == 0) return error_of(st->mysql);
    return "error returned from database: " + std::to_string(mysql_stmt_errno(st)) + " (" +
           mysql_stmt_sqlstate(st) + "): " + mysql_stmt_error(st);
}

// A connection error that leaves the link unusable (lost, gone, a packet over the bound).
bool link_lost(unsigned error) { return error == 2013 || error == 2006 || error == 2020; }

// The connector's calls block; while one runs, the session's watch shuts the
// connection (mariadb_cancel, as the query commands' abandon does) once the
// statement's deadline or the stop's grace has passed, and the call fails. A
// connection shut or left mid-answer is closed, and the session fails from
// then on. Rows an answer carries are read one at a time and bounded.
class MysqlSession final : public Session {
public:
    MysqlSession(db_mysql::MysqlPool::Lease lease, const Limits& limits)
        : lease_(std::move(lease)), clock_(limits.timeout, limits.stop),
          watch_(clock_, [conn = lease_.get()] { mariadb_cancel(conn); }) {}
    ~MysqlSession() override {
        if (!stmt_) return;
        if (broken_) {
            mysql_stmt_close(stmt_);  // on a shut connection: nothing waits
            return;
        }
        begin();
        mysql_stmt_close(stmt_);
        watch_.end();
        if (watch_.fired()) lease_.discard();
    }
    std::expected<void, std::string> exec(std::string_view sql) override {
        MYSQL* conn = lease_.get();
        incomplete_ = false;
        if (broken_) return std::unexpected(*broken_);
        begin(sql != kCommit);
        auto ran = mysql_real_query(conn, sql.data(), sql.size()) == 0 ? read_results(nullptr)
                                                                       : std::unexpected(error_of(conn));
        if (ran && sql.starts_with("ROLLBACK") && mysql_warning_count(conn) > 0) ran = warned_incomplete();
        return ended(std::move(ran));
    }
    std::expected<void, std::string> exec_bound(const std::string& sql, const Values& values) override {
        MYSQL* conn = lease_.get();
        incomplete_ = false;
        if (broken_) return std::unexpected(*broken_);
        begin();
        if (!stmt_ || sql != prepared_sql_) {
            if (stmt_) mysql_stmt_close(stmt_);
            prepared_sql_.clear();
            stmt_ = mysql_stmt_init(conn);
            if (!stmt_) return ended(std::unexpected(error_of(conn)));
            if (mysql_stmt_prepare(stmt_, sql.data(), sql.size()) != 0) {
                auto error = stmt_error(stmt_);
                mysql_stmt_close(stmt_);
                stmt_ = nullptr;
                return ended(std::unexpected(std::move(error)));
            }
            prepared_sql_ = sql;
        }
        binds_.assign(values.size(), MYSQL_BIND{});
        lengths_.assign(values.size(), 0);
        nulls_.assign(values.size(), 0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            MYSQL_BIND& b = binds_[i];
            if (!*values[i]) {
                b.buffer_type = MYSQL_TYPE_NULL;
                nulls_[i] = 1;
                b.is_null = &nulls_[i];
                continue;
            }
            const std::string& text = **values[i];
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(text.data());
            b.buffer_length = text.size();
            lengths_[i] = text.size();
            b.length = &lengths_[i];
        }
        if (!values.empty() && mysql_stmt_bind_param(stmt_, binds_.data()))
            return ended(std::unexpected(stmt_error(stmt_)));
        if (mysql_stmt_execute(stmt_) != 0) return ended(std::unexpected(stmt_error(stmt_)));
        // An INSERT answers no rows; rows left unread would be read to their end by the next call.
        if (mysql_field_count(conn) != 0) return ended(std::unexpected(broke(std::string(kRowsFromInsert))));
        return ended({});
    }
    bool rollback_incomplete() override { return incomplete_; }
    void discard() override {
        if (!broken_) broken_ = "the connection was closed";
        lease_.discard();
    }

    // Whether the table's engine has transactions; a table that is not there
    // (or a view) says yes, and the insert reports it.
    std::expected<bool, std::string> keeps_transactions(const std::optional<std::string>& db_name,
                                                        std::string_view table) {
        static constexpr std::string_view kEngineSql =
            "SELECT e.TRANSACTIONS FROM information_schema.TABLES t JOIN information_schema.ENGINES e "
            "ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = COALESCE(?, DATABASE()) AND t.TABLE_NAME = ?";
        MYSQL* conn = lease_.get();
        if (broken_) return std::unexpected(*broken_);
        begin();
        MYSQL_STMT* st = mysql_stmt_init(conn);
        if (!st) return std::unexpected(ended(std::unexpected(error_of(conn))).error());
        auto failed = [&] {
            auto error = stmt_error(st);
            mysql_stmt_close(st);
            return std::unexpected(ended(std::unexpected(std::move(error))).error());
        };
        if (mysql_stmt_prepare(st, kEngineSql.data(), kEngineSql.size()) != 0) return failed();
        MYSQL_BIND in[2]{};
        unsigned long lengths[2] = {db_name ? db_name->size() : 0, table.size()};
        my_bool no_db = db_name ? 0 : 1;
        in[0].buffer_type = db_name ? MYSQL_TYPE_STRING : MYSQL_TYPE_NULL;
        in[0].buffer = db_name ? const_cast<char*>(db_name->data()) : nullptr;
        in[0].buffer_length = lengths[0];
        in[0].length = &lengths[0];
        in[0].is_null = &no_db;
        in[1].buffer_type = MYSQL_TYPE_STRING;
        in[1].buffer = const_cast<char*>(table.data());
        in[1].buffer_length = lengths[1];
        in[1].length = &lengths[1];
        if (mysql_stmt_bind_param(st, in) != 0 || mysql_stmt_execute(st) != 0) return failed();
        char answer[8] = {};
        unsigned long answer_length = 0;
        my_bool answer_null = 0;
        MYSQL_BIND out{};
        out.buffer_type = MYSQL_TYPE_STRING;
        out.buffer = answer;
        out.buffer_length = sizeof answer - 1;
        out.length = &answer_length;
        out.is_null = &answer_null;
        if (mysql_stmt_bind_result(st, &out) != 0) return failed();
        const int rc = mysql_field_count(conn) == 0 ? MYSQL_NO_DATA : mysql_stmt_fetch(st);
        if (rc == 1) return failed();
        mysql_stmt_close(st);  // reads what rows are left, under the watch
        auto closed = ended({});
        if (!closed) return std::unexpected(closed.error());
        // No row: a view or a table that is not there, which the insert reports.
        return rc == MYSQL_NO_DATA || answer_null ||
               std::string_view(answer, std::min<unsigned long>(answer_length, 7)) != "NO";
    }

private:
    void begin(bool stoppable = true) {
        clock_.start(stoppable);
        watch_.begin();
    }
    // The statement is over; a watch that fired, or a link lost, breaks the session.
    std::expected<void, std::string> ended(std::expected<void, std::string> outcome) {
        watch_.end();
        if (broken_) return std::unexpected(*broken_);
        if (watch_.fired()) {
            return std::unexpected(broke(clock_.stopped() ? std::string(kEndedByStop) : timed_out(clock_.timeout())));
        }
        if (!outcome && link_lost(mysql_errno(lease_.get()))) return std::unexpected(broke(outcome.error()));
        return outcome;
    }
    // The connection is shut first (freeing an unread result would read it
    // all), then closed instead of going back to the pool.
    std::string broke(std::string error) {
        if (!broken_) mariadb_cancel(lease_.get());
        broken_ = error;
        lease_.discard();
        return error;
    }
    // Reads every result of the text just sent, one row at a time, each row
    // handed to `on_row`; the rows of one text are bounded.
    std::expected<void, std::string> read_results(const std::function<void(MYSQL_RES*, MYSQL_ROW)>& on_row) {
        MYSQL* conn = lease_.get();
        std::size_t bytes = 0;
        for (;;) {
            if (MYSQL_RES* res = mysql_use_result(conn)) {
                const unsigned n = mysql_num_fields(res);
                while (MYSQL_ROW row = mysql_fetch_row(res)) {
                    const unsigned long* lengths = mysql_fetch_lengths(res);
                    for (unsigned i = 0; i < n; ++i) bytes += lengths[i] + db_common::kCellAllowance;
                    if (bytes > db_common::kMaxResultBytes) {
                        auto error = broke(db_common::result_too_large());
                        mysql_free_result(res);
                        return std::unexpected(std::move(error));
                    }
                    if (on_row) on_row(res, row);
                }
                const bool failed = mysql_errno(conn) != 0;
                mysql_free_result(res);
                if (failed) return std::unexpected(error_of(conn));
            } else if (mysql_field_count(conn) != 0) {
                return std::unexpected(error_of(conn));
            }
            const int next = mysql_next_result(conn);
            if (next == -1) return {};
            if (next > 0) return std::unexpected(error_of(conn));
        }
    }
    // After a rollback with warnings: whether one says changes stayed.
    std::expected<void, std::string> warned_incomplete() {
        MYSQL* conn = lease_.get();
        if (mysql_real_query(conn, "SHOW WARNINGS", 13) != 0) return {};
        return read_results([this](MYSQL_RES* res, MYSQL_ROW row) {
            if (mysql_num_fields(res) > 1 && row[1] &&
                std::string_view(row[1]) == std::to_string(kRollbackIncomplete))
                incomplete_ = true;
        });
    }

    db_mysql::MysqlPool::Lease lease_;
    db_common::StatementClock clock_;
    db_common::StatementWatch watch_;
    std::optional<std::string> broken_;
    MYSQL_STMT* stmt_ = nullptr;
    std::string prepared_sql_;
    std::vector<MYSQL_BIND> binds_;
    std::vector<unsigned long> lengths_;
    std::vector<my_bool> nulls_;
    bool incomplete_ = false;
};

class MysqlTarget final : public PooledTarget<db_mysql::PoolHandle, MysqlSession> {
public:
    using PooledTarget::PooledTarget;
    std::string_view begin_sql() const override { return "START TRANSACTION"; }

    std::expected<bool, std::string> keeps_transactions(const std::optional<std::string>& db_name,
                                                        std::string_view table) override {
        auto lease = pool()->acquire();
        if (!lease) return std::unexpected(lease.error());
        MysqlSession session(std::move(*lease), limits());
        return session.keeps_transactions(db_name, table);
    }
};

}  // namespace

std::unique_ptr<Target> mysql_target(std::string_view extension_id, std::string_view conn_id, const Limits& limits) {
    return target_over<MysqlTarget>(db_mysql::pool_for(extension_id, conn_id), limits);
}

}  // namespace quorvy::db_csv_import::target
