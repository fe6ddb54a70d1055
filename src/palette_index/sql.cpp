#include "palette_index/sql.hpp"

#include <sqlite3.h>

#include <type_traits>

namespace quorvy::palette_index {

Error sql_error(sync::Connection& conn, std::string detail) {
    const int code = conn.handle() ? sqlite3_errcode(conn.handle()) & 0xFF : SQLITE_OK;
    switch (code) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return {"busy", std::move(detail)};
        case SQLITE_CORRUPT: return {"corrupt", std::move(detail)};
        case SQLITE_NOTADB: return {"not_a_database", std::move(detail)};
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE: return {"other", std::move(detail)};
        default: return {"sqlite", std::move(detail)};
    }
}

Error other_error(std::string detail) { return {"other", std::move(detail)}; }

Query::Query(sync::Connection& conn, sync::Statement* cached, std::optional<sync::Statement> owned)
    : conn_(&conn), owned_(std::move(owned)), stmt_(cached ? cached : &*owned_), from_cache_(cached != nullptr) {}

Query::Query(Query&& other) noexcept
    : conn_(other.conn_), owned_(std::move(other.owned_)),
      stmt_(other.from_cache_ ? other.stmt_ : (owned_ ? &*owned_ : nullptr)), from_cache_(other.from_cache_) {
    other.stmt_ = nullptr;
    other.from_cache_ = false;
}

Query::~Query() {
    // A cached statement must not stay active: it would hold the table it
    // reads and keep a DROP or COMMIT from going through.
    if (from_cache_ && stmt_) [[maybe_unused]] auto r = stmt_->reset();
}

Result<Query> Query::cached(sync::Connection& conn, std::string_view sql) {
    auto stmt = conn.cached(sql);
    if (!stmt) return std::unexpected(sql_error(conn, stmt.error()));
    return Query(conn, *stmt, std::nullopt);
}

Result<Query> Query::prepare(sync::Connection& conn, std::string_view sql) {
    auto stmt = sync::Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(sql_error(conn, stmt.error()));
    return Query(conn, nullptr, std::move(*stmt));
}

Result<void> Query::bind_params(const std::vector<Param>& params) {
    int index = 1;
    for (const auto& param : params) {
        auto r = std::visit(
            [&](const auto& value) {
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
                    return stmt_->bind(index, std::string_view(value));
                else
                    return stmt_->bind(index, value);
            },
            param);
        if (!r) return std::unexpected(sql_error(*conn_, r.error()));
        ++index;
    }
    return {};
}

Result<bool> Query::next() {
    auto row = stmt_->step();
    if (!row) return std::unexpected(sql_error(*conn_, row.error()));
    return *row;
}

Result<void> Query::run() {
    for (;;) {
        auto row = next();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

Result<std::int64_t> Query::scalar() {
    auto row = next();
    if (!row) return std::unexpected(row.error());
    return *row ? stmt_->column_int(0) : 0;
}

std::optional<std::string> Query::text(int column) const {
    if (stmt_->column_type(column) != sync::Statement::Type::Text) return std::nullopt;
    return stmt_->column_text(column);
}

std::optional<std::string_view> Query::text_view(int column) const {
    if (stmt_->column_type(column) != sync::Statement::Type::Text) return std::nullopt;
    return stmt_->column_view(column);
}

bool Query::is_null(int column) const { return stmt_->column_type(column) == sync::Statement::Type::Null; }

std::optional<std::string> Query::text_or_number(int column) const {
    switch (stmt_->column_type(column)) {
        case sync::Statement::Type::Text:
        case sync::Statement::Type::Integer:
        case sync::Statement::Type::Float: return stmt_->column_text(column);
        default: return std::nullopt;
    }
}

std::optional<std::int64_t> Query::integer(int column) const {
    if (stmt_->column_type(column) != sync::Statement::Type::Integer) return std::nullopt;
    return stmt_->column_int(column);
}

Result<void> exec(sync::Connection& conn, std::string_view sql) {
    if (auto r = conn.exec(sql); !r) return std::unexpected(sql_error(conn, r.error()));
    return {};
}

std::int64_t changes(sync::Connection& conn) { return sqlite3_changes64(conn.handle()); }

std::int64_t last_insert_rowid(sync::Connection& conn) { return sqlite3_last_insert_rowid(conn.handle()); }

bool in_transaction(sync::Connection& conn) { return sqlite3_get_autocommit(conn.handle()) == 0; }

void rollback_if_open(sync::Connection& conn) {
    if (in_transaction(conn)) [[maybe_unused]] auto r = conn.exec("ROLLBACK");
}

Result<Transaction> Transaction::begin(sync::Connection& conn) {
    if (auto r = exec(conn, "BEGIN IMMEDIATE"); !r) {
        rollback_if_open(conn);
        return std::unexpected(r.error());
    }
    return Transaction(conn);
}

Transaction::~Transaction() {
    if (conn_) rollback_if_open(*conn_);
}

Result<void> Transaction::commit() {
    auto* conn = std::exchange(conn_, nullptr);
    if (auto r = exec(*conn, "COMMIT"); !r) {
        rollback_if_open(*conn);
        return std::unexpected(r.error());
    }
    return {};
}

}  // namespace quorvy::palette_index
