#pragma once
// The index's use of the account database connection: errors that keep
// SQLite's failure kind, statements (cached or one-off) that read values by
// their storage class, and IMMEDIATE transactions that roll back unless
// committed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sync/db/connection.hpp"

namespace quorvy::palette_index {

// kind: "busy", "corrupt", "not_a_database", "sqlite" or "other"; detail:
// SQLite's message, for the log only.
struct Error {
    std::string kind;
    std::string detail;
};
template <class T>
using Result = std::expected<T, Error>;

// A positional SQL parameter: text or a 64-bit integer.
using Param = std::variant<std::string, std::int64_t>;

// The error of the connection's last failed call, by its SQLite code.
Error sql_error(sync::Connection& conn, std::string detail);
Error other_error(std::string detail);

class Query {
public:
    // From the connection's statement cache; reset again when the query ends.
    static Result<Query> cached(sync::Connection& conn, std::string_view sql);
    static Result<Query> prepare(sync::Connection& conn, std::string_view sql);
    Query(Query&& other) noexcept;
    Query& operator=(Query&&) = delete;
    ~Query();

    template <class... V>
    Result<void> bind(const V&... values) {
        if constexpr (sizeof...(V) > 0)
            if (auto r = stmt_->bind_all(values...); !r) return std::unexpected(sql_error(*conn_, r.error()));
        return {};
    }
    // Binds the list to ?1, ?2, ... in order.
    Result<void> bind_params(const std::vector<Param>& params);
    // True while a row is there.
    Result<bool> next();
    // Steps to the end, passing over any rows.
    Result<void> run();
    // The first row's first column as an integer, 0 without a row.
    Result<std::int64_t> scalar();

    // TEXT as it is; any other storage class reads as none.
    std::optional<std::string> text(int column) const;
    // The same without a copy, valid until the query steps again.
    std::optional<std::string_view> text_view(int column) const;
    bool is_null(int column) const;
    // TEXT, or an INTEGER or REAL as its decimal text; else none.
    std::optional<std::string> text_or_number(int column) const;
    // INTEGER as it is; any other storage class reads as none.
    std::optional<std::int64_t> integer(int column) const;
    // The column converted to an integer by SQLite (NULL and text give 0).
    std::int64_t int_value(int column) const { return stmt_->column_int(column); }

private:
    Query(sync::Connection& conn, sync::Statement* cached, std::optional<sync::Statement> owned);
    sync::Connection* conn_;
    std::optional<sync::Statement> owned_;
    sync::Statement* stmt_;
    bool from_cache_;
};

// A batch of statements.
Result<void> exec(sync::Connection& conn, std::string_view sql);
// Rows changed by the last INSERT, UPDATE or DELETE; the last inserted rowid.
std::int64_t changes(sync::Connection& conn);
std::int64_t last_insert_rowid(sync::Connection& conn);
bool in_transaction(sync::Connection& conn);
// ROLLBACK when a transaction is open; its own failure is discarded.
void rollback_if_open(sync::Connection& conn);

// "BEGIN IMMEDIATE" on construction; rolled back on destruction unless committed.
class Transaction {
public:
    static Result<Transaction> begin(sync::Connection& conn);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Result<void> commit();

private:
    explicit Transaction(sync::Connection& conn) : conn_(&conn) {}
    sync::Connection* conn_;
};

}  // namespace quorvy::palette_index
