#include <mysql.h>

#include <algorithm>

#include "db_csv_import/target.hpp"
#include "db_mysql/db_mysql.hpp"

namespace quorvy::db_csv_import::target {
namespace {

constexpr unsigned kRollbackIncomplete = 1196;  // ER_WARNING_NOT_COMPLETE_ROLLBACK

std::string error_of(MYSQL* conn) {
    return "error returned from database: " + std::to_string(mysql_errno(conn)) + " (" + mysql_sqlstate(conn) +
           "): " + mysql_error(conn);
}
std::string stmt_error(MYSQL_STMT* st) {
    if (mysql_stmt_errno(st) == 0) return error_of(st->mysql);
    return "error returned from database: " + std::to_string(mysql_stmt_errno(st)) + " (" +
           mysql_stmt_sqlstate(st) + "): " + mysql_stmt_error(st);
}

// Reads and drops every result of the statement just sent.
std::expected<void, std::string> drain(MYSQL* conn) {
    for (;;) {
        if (MYSQL_RES* res = mysql_store_result(conn)) mysql_free_result(res);
        else if (mysql_field_count(conn) != 0) return std::unexpected(error_of(conn));
        const int next = mysql_next_result(conn);
        if (next == -1) return {};
        if (next > 0) return std::unexpected(error_of(conn));
    }
}

class MysqlSession final : public Session {
public:
    explicit MysqlSession(db_mysql::MysqlPool::Lease lease) : lease_(std::move(lease)) {}
    ~MysqlSession() override {
        if (stmt_) mysql_stmt_close(stmt_);
    }
    std::expected<void, std::string> exec(std::string_view sql) override {
        MYSQL* conn = lease_.get();
        incomplete_ = false;
        if (mysql_real_query(conn, sql.data(), sql.size()) != 0) return std::unexpected(error_of(conn));
        auto drained = drain(conn);
        if (drained && sql.starts_with("ROLLBACK") && mysql_warning_count(conn) > 0) incomplete_ = warned_incomplete(conn);
        return drained;
    }
    std::expected<void, std::string> exec_bound(const std::string& sql, const Values& values) override {
        MYSQL* conn = lease_.get();
        incomplete_ = false;
        if (!stmt_ || sql != prepared_sql_) {
            if (stmt_) mysql_stmt_close(stmt_);
            prepared_sql_.clear();
            stmt_ = mysql_stmt_init(conn);
            if (!stmt_) return std::unexpected(error_of(conn));
            if (mysql_stmt_prepare(stmt_, sql.data(), sql.size()) != 0) {
                auto error = stmt_error(stmt_);
                mysql_stmt_close(stmt_);
                stmt_ = nullptr;
                return std::unexpected(std::move(error));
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
        if (!values.empty() && mysql_stmt_bind_param(stmt_, binds_.data())) return std::unexpected(stmt_error(stmt_));
        if (mysql_stmt_execute(stmt_) != 0) return std::unexpected(stmt_error(stmt_));
        return {};
    }
    bool rollback_incomplete() override { return incomplete_; }
    void discard() override { lease_.discard(); }

private:
    static bool warned_incomplete(MYSQL* conn) {
        if (mysql_real_query(conn, "SHOW WARNINGS", 13) != 0) return false;
        bool found = false;
        if (MYSQL_RES* res = mysql_store_result(conn)) {
            while (MYSQL_ROW row = mysql_fetch_row(res))
                if (mysql_num_fields(res) > 1 && row[1] && std::stoul(row[1]) == kRollbackIncomplete) found = true;
            mysql_free_result(res);
        }
        (void)drain(conn);
        return found;
    }

    db_mysql::MysqlPool::Lease lease_;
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
        static constexpr std::string_view kEngineSql =
            "SELECT e.TRANSACTIONS FROM information_schema.TABLES t JOIN information_schema.ENGINES e "
            "ON e.ENGINE = t.ENGINE WHERE t.TABLE_SCHEMA = COALESCE(?, DATABASE()) AND t.TABLE_NAME = ?";
        auto lease = pool()->acquire();
        if (!lease) return std::unexpected(lease.error());
        MYSQL* conn = lease->get();
        MYSQL_STMT* st = mysql_stmt_init(conn);
        if (!st) return std::unexpected(error_of(conn));
        auto failed = [&] {
            auto error = stmt_error(st);
            mysql_stmt_close(st);
            return std::unexpected(std::move(error));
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
        const int rc = mysql_stmt_fetch(st);
        if (rc == 1) return failed();
        mysql_stmt_close(st);
        // No row: a view or a table that is not there, which the insert reports.
        return rc == MYSQL_NO_DATA || answer_null || std::string_view(answer, std::min<unsigned long>(answer_length, 7)) != "NO";
    }
};

}  // namespace

std::unique_ptr<Target> mysql_target(std::string_view extension_id, std::string_view conn_id) {
    return target_over<MysqlTarget>(db_mysql::pool_for(extension_id, conn_id));
}

}  // namespace quorvy::db_csv_import::target
