/*
 * Runs SQL from extensions on pooled SQLite connections and turns the rows into JSON. The three
 * entry points check the text for confinement escapes first, then borrow a connection, and only
 * then prepare anything. for_each_statement cuts a text into statements, and step_all steps one of
 * them, handing rows and completion to callbacks that build the results. The two query calls keep
 * an AbandonWatch on the connection while they work; the batch wraps its statements in a
 * transaction instead. Errors are read from the connection's last-error state, so they are turned
 * into text before the next SQLite call.
 */
#include <sqlite3.h>

#include <cstring>

#include "common/json_canonical.hpp"
#include "common/text.hpp"
#include "db_common/race.hpp"
#include "db_common/result.hpp"
#include "db_sqlite/db_sqlite.hpp"
#include "db_sqlite/execute.hpp"

namespace quorvy::db_sqlite {
namespace {

using db_common::DbQueryResult;
using db_common::Json;
using Lease = SqlitePool::Lease;

constexpr std::string_view kMultipleStatements = "Multiple SQL statements are not allowed here";
constexpr std::string_view kMultiWithParams = "multiStatement queries do not accept bound parameters";
constexpr std::string_view kNotConnected = "Not connected";

// Reads the connection's most recent error, so it must be called before any other SQLite call on
// db replaces it.
std::string error_text(sqlite3* db) {
    return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " +
           sqlite3_errmsg(db);
}

struct Statement {
    sqlite3_stmt* handle = nullptr;
    // Finalizing a null handle does nothing, so a failed prepare or a blank text needs no special
    // case.
    ~Statement() { sqlite3_finalize(handle); }
};

// The class of a declared type.
std::string_view declared_class(const char* declared) {
    // The order decides mixed names: "int" is looked for before "char", so "CHARINT" is INTEGER,
    // while "VARCHAR(20)" is TEXT and "DECIMAL(10,2)" matches nothing and ends as NUMERIC. The
    // date and boolean names must match whole, so "DATETIME(6)" is NUMERIC too.
    const std::string d = common::ascii_lower(declared);
    if (d == "boolean" || d == "bool") return "BOOLEAN";
    if (d == "date") return "DATE";
    if (d == "time") return "TIME";
    if (d == "datetime" || d == "timestamp") return "DATETIME";
    if (d.find("int") != std::string::npos) return "INTEGER";
    if (d.find("char") != std::string::npos || d.find("clob") != std::string::npos ||
        d.find("text") != std::string::npos)
        return "TEXT";
    if (d.find("blob") != std::string::npos) return "BLOB";
    if (d.find("real") != std::string::npos || d.find("floa") != std::string::npos ||
        d.find("doub") != std::string::npos)
        return "REAL";
    return "NUMERIC";
}

// The type class of a column of the current row: its declared type's class,
// or for an expression the value's own storage class. The class of a
// declaration is worked out again only when the declaration differs.
class ColumnTypes {
public:
    std::string_view of(sqlite3_stmt* st, int col) {
        // SQLite gives a declared type only for a result column taken straight from a table
        // column; for an expression it is null and the class can change from row to row.
        if (const char* declared = sqlite3_column_decltype(st, col)) {
            const auto at = static_cast<std::size_t>(col);
            if (at >= seen_.size()) seen_.resize(at + 1);
            auto& [text, name] = seen_[at];
            // An empty name marks a slot not filled yet. The text is compared by content, as the
            // pointer SQLite returns need not stay the same.
            if (name.empty() || text != declared) {
                text = declared;
                name = declared_class(declared);
            }
            return name;
        }
        switch (sqlite3_column_type(st, col)) {
            case SQLITE_INTEGER: return "INTEGER";
            case SQLITE_FLOAT: return "REAL";
            case SQLITE_BLOB: return "BLOB";
            case SQLITE_NULL: return "NULL";
            default: return "TEXT";
        }
    }

private:
    // Indexed by column. The names are views of string literals, so they stay valid when the
    // vector grows.
    std::vector<std::pair<std::string, std::string_view>> seen_;
};

std::string column_bytes(sqlite3_stmt* st, int col, bool as_blob) {
    // The pointer is fetched before the length: asking for text may convert the value, and the
    // byte count must be that of the converted form. A zero-length blob comes back as a null
    // pointer and becomes an empty string.
    const void* data = as_blob ? sqlite3_column_blob(st, col) : static_cast<const void*>(sqlite3_column_text(st, col));
    const int n = sqlite3_column_bytes(st, col);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// SQLite lets a cell hold another storage class than its column declares, so both are consulted:
// `type` picks the preferred form and the stored class decides whether it fits. What does not fit
// falls through to text, so 'abc' in an INTEGER column is answered as "abc".
Json decode_cell(sqlite3_stmt* st, int col, std::string_view type) {
    // Read before any column_text call, since SQLite leaves the reported type undefined after a
    // conversion.
    const int storage = sqlite3_column_type(st, col);
    if (storage == SQLITE_NULL) return nullptr;
    if (type == "INTEGER") {
        if (storage == SQLITE_INTEGER) return db_common::json_i64(sqlite3_column_int64(st, col));
        if (storage == SQLITE_FLOAT) return db_common::json_f64(sqlite3_column_double(st, col));
    } else if (type == "REAL" || type == "NUMERIC") {
        // Whole numbers go through the double form here as well, so a stored 3 in a DECIMAL column
        // is handled as 3.0, not as an integer.
        if (storage == SQLITE_INTEGER || storage == SQLITE_FLOAT)
            return db_common::json_f64(sqlite3_column_double(st, col));
    } else if (type == "BOOLEAN") {
        // Any nonzero integer counts as true, so 2 is true; other storage is marked undecoded
        // instead of being passed on as text.
        if (storage == SQLITE_INTEGER) return sqlite3_column_int64(st, col) != 0;
        return db_common::json_undecoded(type);
    } else if (type == "BLOB") {
        // Applies whatever the storage class, so text kept in a BLOB column is also answered as
        // bytes.
        return db_common::json_bytes(column_bytes(st, col, true));
    }
    if (storage == SQLITE_BLOB) {
        std::string bytes = column_bytes(st, col, true);
        // A JSON string has to be valid UTF-8, so other bytes are marked undecoded rather than
        // placed in the result.
        if (!common::is_valid_utf8(bytes)) return db_common::json_undecoded(type);
        return Json(std::move(bytes));
    }
    return Json(column_bytes(st, col, false));
}

// Binds by position and stops at the first failure. More values than the statement has
// placeholders fail with SQLite's range error; placeholders left without a value read as NULL.
std::expected<void, std::string> bind_params(sqlite3_stmt* st, const std::vector<Json>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Json& p = params[i];
        // SQLite numbers parameters from 1.
        const int at = static_cast<int>(i + 1);
        int rc = SQLITE_OK;
        if (p.is_null()) {
            rc = sqlite3_bind_null(st, at);
        } else if (p.is_boolean()) {
            // SQLite has no boolean storage class, so true and false are stored as 1 and 0.
            rc = sqlite3_bind_int(st, at, p.get<bool>() ? 1 : 0);
        } else if (p.is_number_integer() && !p.is_number_unsigned()) {
            // The JSON library counts unsigned numbers as integers too, hence the second test;
            // they need the range check of the next branch.
            rc = sqlite3_bind_int64(st, at, p.get<std::int64_t>());
        } else if (p.is_number_unsigned()) {
            const auto u = p.get<std::uint64_t>();
            // SQLite integers are signed 64-bit. 9223372036854775807 still binds exactly, while
            // 9223372036854775808 is bound as a double and may lose low digits in general.
            rc = u <= static_cast<std::uint64_t>(INT64_MAX) ? sqlite3_bind_int64(st, at, static_cast<std::int64_t>(u))
                                                            : sqlite3_bind_double(st, at, static_cast<double>(u));
        } else if (p.is_number()) {
            rc = sqlite3_bind_double(st, at, p.get<double>());
        } else if (p.is_string()) {
            const auto& s = p.get_ref<const std::string&>();
            // SQLITE_TRANSIENT makes SQLite copy the data at once; the byte and JSON branches
            // below depend on it, because their buffers are gone before the statement is stepped.
            rc = sqlite3_bind_text64(st, at, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else if (auto bytes = db_common::bytes_from_tag(p)) {
            rc = sqlite3_bind_blob64(st, at, bytes->data(), bytes->size(), SQLITE_TRANSIENT);
        } else {
            // What remains is an array or an object without the bytes tag, which is bound as its
            // compact JSON text.
            auto text = common::json::write_compact(p);
            if (!text) return std::unexpected(text.error());
            rc = sqlite3_bind_text64(st, at, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return std::unexpected(error_text(sqlite3_db_handle(st)));
    }
    return {};
}

namespace {

// One statement stepped to its end; rows go to `on_row`, the completion to `on_done`.
std::expected<void, std::string> step_all(sqlite3* db, sqlite3_stmt* st, std::vector<std::string>& columns,
                                          const std::function<void(Json)>& on_row,
                                          const std::function<void(std::uint64_t, std::uint64_t)>& on_done) {
    ColumnTypes types;
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const int n = sqlite3_column_count(st);
            // Names are taken at the first row and only into an empty vector, so the caller must
            // hand in an empty one for each statement. A statement without rows leaves it empty,
            // which is why callers fall back on describe.
            if (columns.empty())
                for (int c = 0; c < n; ++c) columns.emplace_back(sqlite3_column_name(st, c));
            Json row(Json::value_t::array);
            auto& cells = row.get_ref<Json::array_t&>();
            cells.reserve(static_cast<std::size_t>(n));
            for (int c = 0; c < n; ++c) cells.push_back(decode_cell(st, c, types.of(st, c)));
            on_row(std::move(row));
        } else if (rc == SQLITE_DONE) {
            // A read-only statement does not reset SQLite's change counter, so without this test a
            // SELECT would report the count of an earlier write.
            const std::uint64_t changes = sqlite3_stmt_readonly(st) ? 0 : static_cast<std::uint64_t>(sqlite3_changes64(db));
            on_done(changes, static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db)));
            return {};
        } else {
            return std::unexpected(error_text(db));
        }
    }
}

// Runs each statement of a text in order; `each` gets every prepared statement.
std::expected<void, std::string> for_each_statement(sqlite3* db, std::string_view sql,
                                                    const std::function<std::expected<void, std::string>(sqlite3_stmt*)>& each) {
    // Each statement is prepared only after the one before it has run, so "CREATE TABLE t(a);
    // INSERT INTO t VALUES(1)" works. The first error ends the walk, and what ran before it is not
    // undone here.
    const char* at = sql.data();
    const char* end = sql.data() + sql.size();
    while (at < end) {
        // Declared inside the loop, so each statement is finalized before the next is prepared.
        Statement st;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, at, static_cast<int>(end - at), &st.handle, &tail) != SQLITE_OK)
            return std::unexpected(error_text(db));
        // Moved on before the null test, so that trailing blanks or a comment bring the loop to
        // its end.
        at = tail;
        if (!st.handle) continue;  // blanks or a comment
        if (auto r = each(st.handle); !r) return r;
    }
    return {};
}

// Prepares without stepping, so the text is not run a second time. Only the first statement is
// looked at, and a failed prepare gives no names rather than an error.
std::vector<std::string> describe(sqlite3* db, std::string_view sql) {
    Statement st;
    std::vector<std::string> names;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st.handle, nullptr) != SQLITE_OK ||
        !st.handle)
        return names;
    for (int c = 0; c < sqlite3_column_count(st.handle); ++c) names.emplace_back(sqlite3_column_name(st.handle, c));
    return names;
}

std::expected<Lease, std::string> borrow(std::string_view extension_id, std::string_view conn_id,
                                         db_common::cancel::Abandon& abandon) {
    auto pool = pool_for(extension_id, conn_id);
    if (!pool) return std::unexpected(std::string(kNotConnected));
    // The callback holds its own shared pointer, so the pool outlives it even if the connection is
    // disconnected during the wait. The scope covers the whole acquire, as the return value is
    // made before locals are destroyed.
    db_common::cancel::InterruptScope wake(abandon, [p = *pool] { p->poke(); });
    return (*pool)->acquire(abandon.flag());
}

// Ends the statements on db once the work is abandoned: sqlite3_interrupt
// for the one running, and a progress check for one that starts just after
// the interrupt (which sqlite3_interrupt alone would miss).
class AbandonWatch {
public:
    AbandonWatch(sqlite3* db, db_common::cancel::Abandon& abandon)
        : db_(db), interrupt_(abandon, [db] { sqlite3_interrupt(db); }) {
        // SQLite calls the check about every 1000 virtual machine instructions; a nonzero answer
        // makes the running step fail as interrupted. The handler keeps a bare pointer to the
        // flag, so `abandon` must outlive this object.
        sqlite3_progress_handler(db, 1000, &stop_if_abandoned,
                                 const_cast<void*>(static_cast<const void*>(abandon.flag())));
    }
    // The connection goes on to other borrowers, so the handler must be gone before the flag it
    // points to is.
    ~AbandonWatch() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
    // The destructor of a copy would remove the handler while the first watch still relies on it.
    AbandonWatch(const AbandonWatch&) = delete;
    AbandonWatch& operator=(const AbandonWatch&) = delete;

private:
    static int stop_if_abandoned(void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; }
    sqlite3* db_;
    db_common::cancel::InterruptScope interrupt_;
};

// One statement (or an unparameterised text of several) on a borrowed connection.
std::expected<DbQueryResult, std::string> run_statement(sqlite3* db, std::string_view sql,
                                                        const std::vector<Json>& params,
                                                        std::optional<std::uint32_t> max_rows, bool multi_statement) {
    DbQueryResult result;
    std::vector<std::string> columns;
    std::vector<Json> rows;
    auto on_row = [&](Json row) {
        // Rows past the limit are dropped but stepping goes on, so the statement still finishes:
        // with a limit of 2 and 5 rows, 2 are kept and `truncated` is set.
        if (max_rows && rows.size() >= *max_rows) {
            result.truncated = true;
            return;
        }
        rows.push_back(std::move(row));
    };
    auto on_done = [&](std::uint64_t changes, std::uint64_t last_id) {
        // Summed over a text of several statements: updates of 2 and 3 rows give 5.
        result.affected_rows += changes;
        // Zero means that the connection has made no insert yet, so the id is left unset.
        if (last_id != 0) result.last_insert_id = last_id;
        // In multi-statement mode the last statement that gave rows wins: "SELECT 1; SELECT 2;
        // DELETE FROM t" answers the row 2. Both vectors are cleared after the move so that
        // step_all collects the next statement's names afresh.
        if (multi_statement && !columns.empty()) {
            result.columns = std::move(columns);
            result.rows = std::move(rows);
            columns.clear();
            rows.clear();
        }
    };
    auto run_one = [&](sqlite3_stmt* st) -> std::expected<void, std::string> {
        // db_sqlite_query_inner has refused parameters in multi-statement mode, so there is
        // nothing to bind there.
        if (!multi_statement)
            if (auto bound = bind_params(st, params); !bound) return bound;
        return step_all(db, st, columns, on_row, on_done);
    };
    if (auto ran = for_each_statement(db, sql, run_one); !ran) return std::unexpected(ran.error());
    if (!multi_statement) {
        result.columns = std::move(columns);
        result.rows = std::move(rows);
    }
    // Gives a SELECT that found no rows its column headings; a plain write has none and stays
    // empty.
    if (result.columns.empty()) result.columns = describe(db, sql);
    return result;
}

// Runs a transaction control statement.
std::expected<void, std::string> control(sqlite3* db, const char* sql) {
    // No message buffer is requested, as error_text takes the message from the connection and
    // nothing has to be freed.
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(error_text(db));
    return {};
}

}  // namespace

std::expected<DbQueryResult, std::string> db_sqlite_query_inner(std::string_view extension_id,
                                                                 std::string_view conn_id, std::string_view sql,
                                                                 const std::vector<Json>& params,
                                                                 std::optional<std::uint32_t> max_rows,
                                                                 bool multi_statement,
                                                                 db_common::cancel::Abandon& abandon) {
    if (auto ok = reject_confinement_escapes(sql); !ok) return std::unexpected(ok.error());
    if (!multi_statement && carries_multiple_statements(sql)) return std::unexpected(std::string(kMultipleStatements));
    if (multi_statement && !params.empty()) return std::unexpected(std::string(kMultiWithParams));
    auto lease = borrow(extension_id, conn_id, abandon);
    if (!lease) return std::unexpected(lease.error());
    sqlite3* db = lease->get();
    // Declared after the lease and so destroyed before it: the handler is off before the
    // connection goes back.
    AbandonWatch watch(db, abandon);
    return run_statement(db, sql, params, max_rows, multi_statement);
}

std::expected<std::vector<DbQueryResult>, std::string> db_sqlite_query_multi_inner(
    std::string_view extension_id, std::string_view conn_id, std::string_view sql, const std::vector<Json>& params,
    const std::optional<std::string>& context_sql, std::optional<std::uint32_t> max_rows,
    db_common::cancel::Abandon& abandon) {
    if (auto ok = reject_confinement_escapes(sql); !ok) return std::unexpected(ok.error());
    // The context text runs on the same connection as the script, so it has to pass the same
    // check.
    if (context_sql)
        if (auto ok = reject_confinement_escapes(*context_sql); !ok) return std::unexpected(ok.error());
    // Parameters belong to one statement, so the single-statement call takes over and refuses a
    // text of several. It borrows for itself, which is why this comes before the borrow below:
    // holding a lease here could leave a pool of one connection waiting on itself.
    if (!params.empty()) {
        auto one = db_sqlite_query_inner(extension_id, conn_id, sql, params, max_rows, false, abandon);
        if (!one) return std::unexpected(one.error());
        return std::vector<DbQueryResult>{std::move(*one)};
    }
    auto lease = borrow(extension_id, conn_id, abandon);
    if (!lease) return std::unexpected(lease.error());
    sqlite3* db = lease->get();
    AbandonWatch watch(db, abandon);

    if (context_sql && !common::trim_unicode_space(*context_sql).empty()) {
        // Runs before the script on the same connection, so settings it makes there are in force
        // for the script. Its rows are thrown away, but a failure ends the call.
        auto discard = for_each_statement(db, *context_sql, [&](sqlite3_stmt* st) -> std::expected<void, std::string> {
            std::vector<std::string> ignored;
            return step_all(db, st, ignored, [](Json) {}, [](std::uint64_t, std::uint64_t) {});
        });
        if (!discard) return std::unexpected(discard.error());
    }

    std::vector<DbQueryResult> results;
    // The result being filled: step_all writes its columns, on_row its rows, and on_done files it
    // and starts a new one.
    DbQueryResult current;
    auto on_row = [&](Json row) {
        // The limit counts per statement, since `current` starts empty for each.
        if (max_rows && current.rows.size() >= *max_rows) {
            current.truncated = true;
            return;
        }
        current.rows.push_back(std::move(row));
    };
    auto on_done = [&](std::uint64_t changes, std::uint64_t last_id) {
        current.affected_rows = changes;
        if (last_id != 0) current.last_insert_id = last_id;
        results.push_back(std::move(current));
        // Besides dropping the old values, this leaves the columns empty, as step_all needs for
        // the next statement.
        current = DbQueryResult{};
    };
    auto ran = for_each_statement(db, sql, [&](sqlite3_stmt* st) {
        return step_all(db, st, current.columns, on_row, on_done);
    });
    if (!ran) return std::unexpected(ran.error());
    // Limited to a single result because describe sees only the first statement of the text and
    // could label another one's result wrongly.
    if (results.size() == 1 && results[0].columns.empty() && results[0].rows.empty())
        results[0].columns = describe(db, sql);
    return results;
}

std::expected<std::vector<DbQueryResult>, std::string> db_sqlite_execute_batch_inner(
    std::string_view extension_id, std::string_view conn_id, const std::vector<db_common::BatchStatement>& statements) {
    // Every text is checked before the pool is looked up.
    for (const auto& statement : statements)
        if (auto ok = reject_confinement_escapes(statement.sql); !ok) return std::unexpected(ok.error());
    db_common::cancel::Abandon abandon;  // a batch has no stop or time-out
    auto lease = borrow(extension_id, conn_id, abandon);
    if (!lease) return std::unexpected(lease.error());
    // Tested after the borrow, so an empty batch on an unknown connection still answers "Not
    // connected".
    if (statements.empty()) return std::vector<DbQueryResult>{};
    sqlite3* db = lease->get();
    // Some errors make SQLite roll back by itself; autocommit is then on again and a second
    // ROLLBACK would fail. If a needed ROLLBACK fails, the lease is discarded.
    auto roll_back = [&] {
        // A connection left inside a transaction must not go back to the pool.
        if (!sqlite3_get_autocommit(db) && !control(db, "ROLLBACK")) lease->discard();
    };
    if (auto begun = control(db, "BEGIN"); !begun) return std::unexpected(begun.error());
    std::vector<DbQueryResult> results;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const auto& statement = statements[i];
        // Tested when its turn comes, so the refusal carries the statement's position and undoes
        // the earlier ones like any other failure.
        auto one = carries_multiple_statements(statement.sql)
                       ? std::expected<DbQueryResult, std::string>(std::unexpected(std::string(kMultipleStatements)))
                       : run_statement(db, statement.sql, statement.params, std::nullopt, false);
        if (!one) {
            roll_back();
            // The error already holds its own copy of the message, so the ROLLBACK before it
            // cannot overwrite the text.
            return std::unexpected(db_common::batch_failure(i, one.error()));
        }
        results.push_back(std::move(*one));
    }
    // A failed COMMIT, for example on a busy database, can leave the transaction open, so it is
    // rolled back as well.
    if (auto committed = control(db, "COMMIT"); !committed) {
        roll_back();
        return std::unexpected(committed.error());
    }
    return results;
}

}  // namespace quorvy::db_sqlite
