/*
 * Wraps SQLite statements and typed column values, and opens the account database with the
 * signed-out one attached. A statement is prepared, bound, stepped and read, then reset before its
 * next use; failures travel as text in std::expected. The query helpers run that cycle to its end
 * and hand back plain containers or a bool. Opening follows a fixed order: key, busy timeout,
 * attachment. Any failure on the way closes the connection again.
 */
#include "device_migration/sql_value.hpp"

#include <cmath>

#include "common/secret.hpp"
#include "common/text.hpp"
#include "sync/db/open.hpp"

namespace quorvy::device_migration::detail {

// The kinds must match before the contents are compared, so Integer 1 differs from Real 1.0, and
// Text differs from a Blob with the same bytes. Unlike in SQL, Null equals Null.
bool Value::operator==(const Value& o) const {
    if (kind != o.kind) return false;
    switch (kind) {
        case Kind::Null: return true;
        case Kind::Integer: return integer == o.integer;
        case Kind::Real: return real == o.real;
        default: return bytes == o.bytes;
    }
}

std::string Value::describe() const {
    switch (kind) {
        case Kind::Null: return "Null";
        case Kind::Integer: return "Integer(" + std::to_string(integer) + ")";
        case Kind::Real: {
            // std::to_string prints six decimals, so 0.5 reads "Real(0.500000)" and very small
            // values show as zero. Good for messages, not for storing the number.
            std::string n = std::to_string(real);
            return "Real(" + n + ")";
        }
        case Kind::Text: return "Text(" + common::debug_quoted(bytes) + ")";
        case Kind::Blob: {
            std::string out = "Blob([";
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (i) out += ", ";
                // Goes through unsigned char so that high bytes are not printed as negative
                // numbers: the bytes 01 ff give "Blob([1, 255])".
                out += std::to_string(static_cast<unsigned char>(bytes[i]));
            }
            return out + "])";
        }
    }
    return "Null";
}

// The length is passed explicitly because a string_view need not end in a zero byte. Only the
// first statement in sql is compiled; text after it is ignored without an error.
std::expected<Stmt, std::string> Stmt::prepare(sync::Connection& conn, std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
        // The message belongs to the connection and later calls may overwrite it, so it is copied
        // before the finalize.
        std::string why = sqlite3_errmsg(conn.handle());
        sqlite3_finalize(st);
        return std::unexpected(why);
    }
    return Stmt(conn.handle(), st);
}

// The statement has to be finalized while its connection is still open, so a Stmt must not outlive
// the connection it was prepared on.
Stmt::~Stmt() {
    if (st_) sqlite3_finalize(st_);
}

// Indexes start at 1. SQLITE_TRANSIENT makes SQLite take its own copy of text and blobs, so the
// Value may be destroyed as soon as this returns.
std::expected<void, std::string> Stmt::bind(int index, const Value& v) {
    int rc = SQLITE_OK;
    switch (v.kind) {
        case Value::Kind::Null: rc = sqlite3_bind_null(st_, index); break;
        case Value::Kind::Integer: rc = sqlite3_bind_int64(st_, index, v.integer); break;
        case Value::Kind::Real: rc = sqlite3_bind_double(st_, index, v.real); break;
        case Value::Kind::Text:
            rc = sqlite3_bind_text(st_, index, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
            break;
        case Value::Kind::Blob:
            rc = sqlite3_bind_blob(st_, index, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
            break;
    }
    if (rc != SQLITE_OK) return std::unexpected(error());
    return {};
}

// Callers may pass temporaries, as merge_into does with the result of adoption_pref_key, because
// SQLite copies the bytes here as well.
std::expected<void, std::string> Stmt::bind_text(int index, std::string_view text) {
    if (sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

// True means a row is ready to read, false that the statement has finished. A successful INSERT
// therefore gives false, and callers that write must test the expected itself and not the bool
// inside.
std::expected<bool, std::string> Stmt::step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error());
}

// sqlite3_reset keeps the old bindings, so they are cleared separately; a parameter left unbound
// next time is then NULL and not the previous row's value. The result of the reset is ignored
// because it only repeats the error of the last step.
void Stmt::reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
}

int Stmt::column_count() const { return sqlite3_column_count(st_); }

// Valid only after step has returned true. The result owns its bytes and stays usable after the
// next step or reset.
Value Stmt::column(int i) const {
    Value v;
    // Goes by the type of the stored value, not the declared type of the column; SQLite lets the
    // two differ.
    switch (sqlite3_column_type(st_, i)) {
        case SQLITE_INTEGER:
            v.kind = Value::Kind::Integer;
            v.integer = sqlite3_column_int64(st_, i);
            break;
        case SQLITE_FLOAT:
            v.kind = Value::Kind::Real;
            v.real = sqlite3_column_double(st_, i);
            break;
        case SQLITE_TEXT: {
            v.kind = Value::Kind::Text;
            // The text pointer is fetched before the size is asked for, so the size is that of the
            // UTF-8 form. Using the size also keeps zero bytes inside the text.
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
            v.bytes.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
            break;
        }
        case SQLITE_BLOB: {
            v.kind = Value::Kind::Blob;
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
            // SQLite returns a null pointer for a blob of length zero; the value is then a Blob
            // with no bytes.
            if (p) v.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
            break;
        }
        default: break;
    }
    return v;
}

std::expected<std::vector<std::string>, std::string> table_columns(sync::Connection& conn, std::string_view table) {
    auto st = Stmt::prepare(conn, "PRAGMA table_info(" + std::string(table) + ")");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // In a table_info row, column 0 is the position and column 1 the name.
        out.push_back(st->column(1).bytes);
    }
    return out;
}

// Reads the first column of each row. Stmt::column fills bytes only for text and blobs, so the
// query should select a text column.
std::expected<std::vector<std::string>, std::string> text_column(sync::Connection& conn, std::string_view sql) {
    auto st = Stmt::prepare(conn, sql);
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(st->column(0).bytes);
    }
    return out;
}

// Expects a query with one parameter, ?1, and an integer in its first column. A query that returns
// no row counts as false.
std::expected<bool, std::string> exists(sync::Connection& conn, std::string_view sql, std::string_view param) {
    auto st = Stmt::prepare(conn, sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_text(1, param); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row && st->column(0).integer != 0;
}

// The separator goes only between parts: a and b with ", " give "a, b", and an empty list gives an
// empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string path_text(const std::string& native) { return common::utf8_lossy(native); }

std::expected<sync::Connection, std::string> open_account(const std::string& account_db, std::string_view key_text) {
    auto conn = sync::open_raw(account_db);
    if (!conn) return conn;
    // The key must be set before any statement that reads the file, so this comes first after
    // opening. Without key text the step is skipped.
    if (!key_text.empty()) {
        std::string statement = "PRAGMA key = '" + sync::escape_sql_string(key_text) + "';";
        auto keyed = conn->exec(statement);
        // Wiped before the result is looked at, so the copy of the key in this string is erased on
        // the error path as well.
        common::wipe(statement.data(), statement.size());
        if (!keyed) return std::unexpected("keying failed: " + keyed.error());
    }
    // The shared connection's background writers (the palette index among
    // them) hold the write lock for short moments; wait for them.
    if (auto r = conn->exec("PRAGMA busy_timeout = 10000;"); !r) return std::unexpected(r.error());
    return conn;
}

// The path is bound as a parameter and may contain quotes, but the alias becomes part of the SQL
// and must be a plain identifier chosen by the code.
std::expected<void, std::string> attach_local(sync::Connection& conn, const std::string& local_db,
                                              std::string_view alias, bool keyed) {
    // A keyed main database would lend its key to the attachment; the
    // signed-out file is plain.
    auto st = Stmt::prepare(conn, "ATTACH DATABASE ?1 AS " + std::string(alias) + (keyed ? " KEY ''" : ""));
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_text(1, path_text(local_db)); !b) return std::unexpected(b.error());
    if (auto r = st->step(); !r) return std::unexpected(r.error());
    return {};
}

// Whether the attachment needs its own KEY clause follows from whether the account was opened with
// key text. If attaching fails, the account connection is dropped too, so a caller gets both
// databases or neither.
std::expected<sync::Connection, std::string> open_account_with_local(const std::string& account_db,
                                                                     const std::string& local_db,
                                                                     std::string_view alias,
                                                                     std::string_view key_text) {
    auto conn = open_account(account_db, key_text);
    if (!conn) return conn;
    if (auto a = attach_local(*conn, local_db, alias, !key_text.empty()); !a) return std::unexpected(a.error());
    return conn;
}

}  // namespace quorvy::device_migration::detail
