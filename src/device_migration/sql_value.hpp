#pragma once
// Rows read and written column by column whatever their storage class, for
// the merge's copy and its verification. Internal to the hand-off.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sync/db/connection.hpp"

namespace quorvy::device_migration::detail {

struct Value {
    enum class Kind { Null, Integer, Real, Text, Blob };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string bytes;  // text or blob

    static Value null() { return {}; }
    static Value text(std::string t) {
        Value v;
        v.kind = Kind::Text;
        v.bytes = std::move(t);
        return v;
    }
    static Value of_int(std::int64_t n) {
        Value v;
        v.kind = Kind::Integer;
        v.integer = n;
        return v;
    }
    bool is_text() const { return kind == Kind::Text; }
    // Same kind and equal content; reals as numbers, so NaN never matches.
    bool operator==(const Value& other) const;
    // Integer(7), Null, Text("a"), Real(1.5), Blob([1, 2]).
    std::string describe() const;
};

// A prepared statement on a raw handle, finalized when dropped.
class Stmt {
public:
    static std::expected<Stmt, std::string> prepare(sync::Connection& conn, std::string_view sql);
    Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
    Stmt(const Stmt&) = delete;
    ~Stmt();

    std::expected<void, std::string> bind(int index, const Value& value);
    std::expected<void, std::string> bind_text(int index, std::string_view text);
    std::expected<bool, std::string> step();
    void reset();
    Value column(int index) const;
    int column_count() const;
    std::string error() const { return sqlite3_errmsg(db_); }

private:
    Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    sqlite3* db_;
    sqlite3_stmt* st_;
};

// Column names of <schema><table> in table order ("PRAGMA table_info").
std::expected<std::vector<std::string>, std::string> table_columns(sync::Connection& conn, std::string_view table);
// Every value of column 0 of a query, as text.
std::expected<std::vector<std::string>, std::string> text_column(sync::Connection& conn, std::string_view sql);
// SELECT EXISTS(...) with ?1 bound.
std::expected<bool, std::string> exists(sync::Connection& conn, std::string_view sql, std::string_view param);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A connection of its own to the account database (keyed when key_text is not
// empty) with the signed-out file attached under `alias`.
std::expected<sync::Connection, std::string> open_account_with_local(const std::string& account_db,
                                                                     const std::string& local_db,
                                                                     std::string_view alias,
                                                                     std::string_view key_text);
std::expected<sync::Connection, std::string> open_account(const std::string& account_db, std::string_view key_text);
std::expected<void, std::string> attach_local(sync::Connection& conn, const std::string& local_db,
                                              std::string_view alias, bool keyed);
// Path as text, invalid UTF-8 replaced.
std::string path_text(const std::string& native);

}  // namespace quorvy::device_migration::detail
