#include <mysql.h>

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
};

}  // namespace

std::unique_ptr<Target> mysql_target(std::string_view extension_id, std::string_view conn_id) {
    return target_over<MysqlTarget>(db_mysql::pool_for(extension_id, conn_id));
}

}  // namespace quorvy::db_csv_import::target
