/*
 * Wraps SQLite handles in owning C++ types and turns result codes into std::expected errors. A
 * Connection owns the database handle and a cache of prepared statements; a Statement owns its
 * compiled form and borrows the database handle to read error messages. A statement is prepared,
 * bound, stepped and read row by row, then reset before it is bound again. The two helpers at the
 * end quote text for SQL that has to be assembled as a string.
 */
#include "sync/db/connection.hpp"

#include <sqlite3.h>

#include <map>
#include <utility>

namespace quorvy::sync {

struct Connection::StatementCache {
    // std::less<> lets find take a string_view without building a string first. Map nodes do not
    // move when others are added, so the pointers lent by cached stay valid until the cache is
    // destroyed.
    std::map<std::string, Statement, std::less<>> statements;
};

Connection::Connection() noexcept = default;

Connection::Connection(sqlite3* handle) noexcept : db_(handle) {}

// Cached statements refer to the sqlite3 handle, not to this object's address, so they remain
// usable after the cache moves along with the handle.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Cached statements are finalized before the connection they belong to.
    cache_.reset();
    // The exchange leaves db_ null, so a second close, or the destructor after an explicit close,
    // does nothing.
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

std::expected<Statement*, std::string> Connection::cached(std::string_view sql) {
    if (!db_) return std::unexpected(std::string("no connection"));
    if (!cache_) cache_ = std::make_unique<StatementCache>();
    auto it = cache_->statements.find(sql);
    if (it == cache_->statements.end()) {
        auto stmt = Statement::prepare(*this, sql);
        // A text that fails to prepare is not stored, so the next call with it tries again.
        if (!stmt) return std::unexpected(stmt.error());
        it = cache_->statements.emplace(std::string(sql), std::move(*stmt)).first;
    }
    // A reset reports the statement's last error again; the lend is still good.
    [[maybe_unused]] auto reset = it->second.reset();
    // Resetting a statement keeps its bindings; without this call, a parameter the next borrower
    // leaves unbound would still carry the previous value.
    it->second.clear_bindings();
    return &it->second;
}

std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

std::expected<void, std::string> Connection::exec(std::string_view sql) {
    char* err = nullptr;
    // sqlite3_exec needs a terminated string, which a string_view does not promise, hence the
    // copy.
    std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    // SQLite may fail without setting err; the generic text for the code is used then. The message
    // is copied before err is freed.
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return std::unexpected(message);
}

// No row is an error, but a NULL in the first column reads as 0.
std::expected<std::int64_t, std::string> Connection::query_int(std::string_view sql) {
    auto stmt = Statement::prepare(*this, sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("query returned no rows"));
    return stmt->column_int(0);
}

// Compiles only the first statement of the text, since the tail pointer is null; batches go
// through exec.
std::expected<Statement, std::string> Statement::prepare(Connection& conn, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(conn.last_error());
    }
    return Statement(conn.handle(), stmt);
}

// Nulling the source leaves one owner to finalize the statement; finalizing null is a no-op.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::string Statement::error() const { return sqlite3_errmsg(db_); }

std::expected<void, std::string> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go away
    // before the statement is stepped.
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

std::expected<void, std::string> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
    return {};
}

std::expected<void, std::string> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
    return {};
}

std::expected<bool, std::string> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error());
}

std::expected<void, std::string> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
    }
}

std::expected<void, std::string> Statement::reset() {
    if (sqlite3_reset(stmt_) != SQLITE_OK) return std::unexpected(error());
    return {};
}

// Prepares once and reuses the statement. It opens no transaction, so when a value fails, the
// effects of earlier ones stay unless the caller's own transaction undoes them.
std::expected<void, std::string> run_for_each(Connection& conn, std::string_view sql,
                                              const std::vector<std::int64_t>& values) {
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    for (auto v : values) {
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
        // must come before the bind.
        if (auto r = stmt->reset(); !r) return r;
        if (auto b = stmt->bind(1, v); !b) return b;
        if (auto r = stmt->run(); !r) return r;
    }
    return {};
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string Statement::column_text(int index) const {
    const auto* text = sqlite3_column_text(stmt_, index);
    // SQL NULL and an empty text both come back empty; column_is_null tells them apart.
    if (!text) return {};
    // The byte count is read after the text call, which may convert the value and so change its
    // length. Using the count also keeps embedded NUL characters.
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::string_view Statement::column_view(int index) const {
    const auto* text = sqlite3_column_text(stmt_, index);
    if (!text) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

Statement::Type Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return Type::Integer;
        case SQLITE_FLOAT: return Type::Float;
        case SQLITE_TEXT: return Type::Text;
        case SQLITE_BLOB: return Type::Blob;
        default: return Type::Null;
    }
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

// For example, it's becomes it''s; the caller supplies the surrounding quotes.
std::string escape_sql_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

// For example, a"b becomes "a""b", with the outer quotes included.
std::string sql_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

}  // namespace quorvy::sync
