#pragma once
// One SQLite connection to an account database file, and a prepared
// statement on it. The SQLite header stays out: callers that need the raw
// handle include <sqlite3.h> in their own source file.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvy::sync {

class Statement;

namespace statement_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace statement_detail

class Connection {
public:
    Connection() noexcept;
    explicit Connection(sqlite3* handle) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    void close();

    // Runs a batch of statements; the error is SQLite's message.
    std::expected<void, std::string> exec(std::string_view sql);
    // The first column of the first row as an integer.
    std::expected<std::int64_t, std::string> query_int(std::string_view sql);
    std::string last_error() const;

    // A statement from the connection's cache, keyed by its text, prepared on
    // first use: reset, with its bindings cleared. The next lend of the same
    // text resets it again, so reset it once read when it may still hold a row.
    std::expected<Statement*, std::string> cached(std::string_view sql);

private:
    struct StatementCache;
    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
};

class Statement {
public:
    static std::expected<Statement, std::string> prepare(Connection& conn, std::string_view sql);
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    ~Statement();

    // Parameters count from 1, as in "?1".
    std::expected<void, std::string> bind(int index, std::string_view text);
    std::expected<void, std::string> bind(int index, std::int64_t value);
    std::expected<void, std::string> bind_null(int index);
    // Binds the values to ?1, ?2, ... in order; a value is a text, an integer,
    // std::nullopt (null) or an optional of those (null when empty). The first
    // failing bind ends it.
    template <class... V>
    std::expected<void, std::string> bind_all(const V&... values) {
        std::expected<void, std::string> ok;
        int index = 1;
        auto one = [&](const auto& value) {
            ok = bind_value(index++, value);
            return ok.has_value();
        };
        (one(values) && ...);
        return ok;
    }
    // True while a row is available, false once the statement is done.
    std::expected<bool, std::string> step();
    // Steps until the statement is done, passing over any rows.
    std::expected<void, std::string> run();
    std::expected<void, std::string> reset();

    std::int64_t column_int(int index) const;
    std::string column_text(int index) const;
    // The column's text without a copy, valid until the statement steps, resets or converts the column.
    std::string_view column_view(int index) const;
    bool column_is_null(int index) const;
    // The storage class of a column of the current row.
    enum class Type { Integer, Float, Text, Blob, Null };
    Type column_type(int index) const;
    void clear_bindings();

private:
    template <class V>
    std::expected<void, std::string> bind_value(int index, const V& value) {
        if constexpr (std::is_same_v<V, std::nullopt_t>)
            return bind_null(index);
        else if constexpr (statement_detail::is_optional<V>::value)
            return value ? bind_value(index, *value) : bind_null(index);
        else if constexpr (std::is_integral_v<V>)
            return bind(index, static_cast<std::int64_t>(value));
        else
            return bind(index, std::string_view(value));
    }

    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    std::string error() const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs one statement once for each value, bound as ?1.
std::expected<void, std::string> run_for_each(Connection& conn, std::string_view sql,
                                              const std::vector<std::int64_t>& values);

// Doubles every single quote, for text placed between the quotes of an SQL string literal.
std::string escape_sql_string(std::string_view text);
// Doubles every double quote and wraps the name in double quotes.
std::string sql_identifier(std::string_view name);

}  // namespace quorvy::sync
