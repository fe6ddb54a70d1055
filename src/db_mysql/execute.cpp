/*
 * Runs SQL on pooled MySQL connections and turns the answers into JSON cells, within limits on
 * cell and result size. The three entry points at the end open a Session, which leases a
 * connection and, given a query key, registers its backend, then send text through run_text or a
 * prepared statement through run_prepared. Both readers ask an Events object whether to admit a
 * row before converting it, so a collector decides what is kept. An Abandon can interrupt the
 * connection from outside while a call blocks. A connection that was shut mid-answer, abandoned or
 * lost is discarded instead of being handed on.
 */
#include <errmsg.h>
#include <mysql.h>

#include <cstdlib>
#include <cstring>

#include "common/json_canonical.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "db_common/collect.hpp"
#include "db_mysql/db_mysql.hpp"

namespace quorvy::db_mysql {
namespace {

using db_common::DbQueryResult;
using db_common::Json;
using db_common::cancel::Abandon;

constexpr std::string_view kMultiWithParams = "multiStatement queries do not accept bound parameters";
constexpr std::string_view kNotConnected = "Not connected";
constexpr std::string_view kMalformedRow = "malformed row from the server";

std::string error_of(MYSQL* conn) {
    // A packet past the connector's bound ends the link as a lost one would;
    // only its mark on the link (1, where a failed read leaves 2) tells it.
    const unsigned e = mysql_errno(conn);
    if ((e == CR_SERVER_LOST || e == CR_NET_PACKET_TOO_LARGE) && conn->net.error == 1) return db_common::message_too_large();
    return "error returned from database: " + std::to_string(mysql_errno(conn)) + " (" + mysql_sqlstate(conn) +
           "): " + mysql_error(conn);
}
// A statement's error; some (an interrupted fetch) are only on its connection.
std::string stmt_error(MYSQL_STMT* st) {
    if (mysql_stmt_errno(st) == 0) return error_of(st->mysql);
    return "error returned from database: " + std::to_string(mysql_stmt_errno(st)) + " (" +
           mysql_stmt_sqlstate(st) + "): " + mysql_stmt_error(st);
}

// Decides between the byte and character names that share one wire type: MYSQL_TYPE_BLOB becomes
// "BLOB" here and "TEXT" otherwise, and decode_text then treats the two differently.
bool is_binary(const MYSQL_FIELD& f) { return f.charsetnr == 63; }

}  // namespace

// The returned name is more than a label: decode_text picks its conversion by comparing these
// strings, and run_prepared compares against "BOOLEAN". Changing a spelling here without changing
// it there sends the column down the plain text path.
std::string type_name(const MYSQL_FIELD& f) {
    const bool unsigned_ = f.flags & UNSIGNED_FLAG;
    auto integer = [&](const char* name) { return std::string(name) + (unsigned_ ? " UNSIGNED" : ""); };
    switch (f.type) {
        // A signed TINYINT of display width 1 is taken as a boolean. The same width with the
        // unsigned flag gives "TINYINT UNSIGNED", and a signed one of width 4 gives "TINYINT".
        case MYSQL_TYPE_TINY: return f.length == 1 && !unsigned_ ? "BOOLEAN" : integer("TINYINT");
        case MYSQL_TYPE_SHORT: return integer("SMALLINT");
        case MYSQL_TYPE_INT24: return integer("MEDIUMINT");
        case MYSQL_TYPE_LONG: return integer("INT");
        case MYSQL_TYPE_LONGLONG: return integer("BIGINT");
        case MYSQL_TYPE_BIT: return "BIT";
        case MYSQL_TYPE_YEAR: return "YEAR";
        case MYSQL_TYPE_FLOAT: return "FLOAT";
        case MYSQL_TYPE_DOUBLE: return "DOUBLE";
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: return "DATE";
        case MYSQL_TYPE_TIME: return "TIME";
        case MYSQL_TYPE_DATETIME: return "DATETIME";
        case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
        case MYSQL_TYPE_JSON: return "JSON";
        case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
        case MYSQL_TYPE_ENUM: return "ENUM";
        case MYSQL_TYPE_SET: return "SET";
        case MYSQL_TYPE_TINY_BLOB: return is_binary(f) ? "TINYBLOB" : "TINYTEXT";
        case MYSQL_TYPE_MEDIUM_BLOB: return is_binary(f) ? "MEDIUMBLOB" : "MEDIUMTEXT";
        case MYSQL_TYPE_LONG_BLOB: return is_binary(f) ? "LONGBLOB" : "LONGTEXT";
        case MYSQL_TYPE_BLOB: return is_binary(f) ? "BLOB" : "TEXT";
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR: return is_binary(f) ? "VARBINARY" : "VARCHAR";
        // ENUM and SET columns can arrive as plain strings marked only by a flag, so the flags are
        // tested before the character set.
        case MYSQL_TYPE_STRING:
            if (f.flags & ENUM_FLAG) return "ENUM";
            if (f.flags & SET_FLAG) return "SET";
            return is_binary(f) ? "BINARY" : "CHAR";
        case MYSQL_TYPE_NULL: return "NULL";
        default: return "UNKNOWN";
    }
}

// One value in the server's text form as a cell, by its type name. What the
// cell is made of past one value is taken from `budget`: none once it would pass it.
std::optional<Json> decode_text(std::string text, const std::string& type, db_common::ResultBudget& budget) {
    const auto marker = [&type] { return db_common::json_undecoded(type); };
    // Accepts a number only if the whole text was used. errno has to be cleared first because the
    // strto functions report overflow there and leave it alone on success; without that, an old
    // ERANGE would reject a good value. Empty text is refused up front, since the parser would
    // return 0 with nothing left over.
    auto whole = [&](auto parse) -> std::optional<decltype(parse(nullptr, nullptr))> {
        if (text.empty()) return std::nullopt;
        char* end = nullptr;
        errno = 0;
        auto v = parse(text.c_str(), &end);
        if (errno != 0 || *end != '\0') return std::nullopt;
        return v;
    };
    if (type == "INT" || type == "TINYINT" || type == "SMALLINT" || type == "MEDIUMINT" || type == "BIGINT") {
        auto v = whole([](const char* s, char** e) { return std::strtoll(s, e, 10); });
        return v ? db_common::json_i64(*v) : marker();
    }
    if (type.ends_with(" UNSIGNED") || type == "YEAR") {
        // strtoull accepts a minus sign and wraps, so "-1" would come out as 18446744073709551615
        // without this test.
        if (text.starts_with('-')) return marker();
        auto v = whole([](const char* s, char** e) { return std::strtoull(s, e, 10); });
        return v ? db_common::json_u64(*v) : marker();
    }
    // BIT arrives as raw bytes, highest first, not as digits. The bytes 0x01 0x02 give 1 << 8 | 2
    // = 258. Eight bytes fill the 64-bit result, so a longer value gets the marker instead of
    // losing its top bits.
    if (type == "BIT") {
        if (text.size() > 8) return marker();
        std::uint64_t v = 0;
        for (unsigned char c : text) v = v << 8 | c;
        return db_common::json_u64(v);
    }
    // A column named BOOLEAN can still hold other small integers; a 2 gets the marker, not true.
    // The prepared path applies the same rule to its fetched integers.
    if (type == "BOOLEAN") return text == "0" ? Json(false) : text == "1" ? Json(true) : marker();
    if (type == "FLOAT") return db_common::json_f32(std::strtof(text.c_str(), nullptr));
    if (type == "DOUBLE") return db_common::json_f64(std::strtod(text.c_str(), nullptr));
    // Kept as a string, because a JSON number read as a double would round long decimals.
    if (type == "DECIMAL") return Json(std::move(text));
    if (type == "DATE" || type == "DATETIME" || type == "TIMESTAMP") {
        unsigned y, m, d, h = 0, mi = 0, s = 0;
        char frac[16] = "";
        // The count of converted fields tells how much of the form was there: 3 for a bare date, 6
        // with a time, 7 with a fraction. The time parts start at zero and frac starts empty, so a
        // missing fraction reads as none. The width of 9 keeps the digits and their terminator
        // inside frac.
        const int n = std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u.%9[0-9]", &y, &m, &d, &h, &mi, &s, frac);
        if (n < 3 || m == 0 || d == 0) return marker();  // the zero date has no calendar form
        if (type == "DATE") return db_common::date_form(y, m, d);
        if (n < 6) return marker();
        // Each digit is weighted by its place, so short fractions need no padding: ".25" gives 2 *
        // 100,000,000 + 5 * 10,000,000 = 250,000,000 nanoseconds. With at most nine digits the
        // last weight used is 1.
        std::uint32_t nanos = 0, scale = 100'000'000;
        for (const char* c = frac; *c; ++c, scale /= 10) nanos += static_cast<std::uint32_t>(*c - '0') * scale;
        return db_common::date_form(y, m, d) + " " + db_common::time_form(h, mi, s, nanos);
    }
    if (type == "TIME") {
        unsigned h, mi, s;
        char frac[16] = "";
        const int n = std::sscanf(text.c_str(), "%2u:%2u:%2u.%9[0-9]", &h, &mi, &s, frac);
        // MySQL's TIME is a duration that may be negative or exceed a day, while the cell is a
        // time of day. "838:59:59" stops after "83" because no colon follows, "24:00:00" fails the
        // hour test, and "1:02:03" fails the colon position. The sign is tested separately because
        // %u itself accepts one.
        if (n < 3 || text.starts_with('-') || h > 23 || text.find(':') != 2) return marker();
        std::uint32_t nanos = 0, scale = 100'000'000;
        for (const char* c = frac; *c; ++c, scale /= 10) nanos += static_cast<std::uint32_t>(*c - '0') * scale;
        return db_common::time_form(h, mi, s, nanos);
    }
    if (type == "JSON") return db_common::document_cell(text, type, budget);
    if (type == "BLOB" || type == "TINYBLOB" || type == "MEDIUMBLOB" || type == "LONGBLOB" || type == "BINARY" ||
        type == "VARBINARY") {
        // The size is read before the move empties the text. When the bytes become an object, its
        // Base64 length is charged: 10 bytes take (10 + 2) / 3 * 4 = 16 characters, padding
        // included. If the object does not fit the budget, no cell is returned.
        const std::size_t bytes = text.size();
        Json cell = db_common::text_or_bytes(std::move(text));
        // A tagged-bytes object: its three members and its Base64 text.
        if (cell.is_object() && (!budget.take_values(3) || !budget.take((bytes + 2) / 3 * 4))) return std::nullopt;
        return cell;
    }
    // Reached by character types, ENUM, SET and any name without a branch above. Invalid UTF-8
    // gets the marker, since a JSON string has to be valid text.
    if (!common::is_valid_utf8(text)) return marker();
    return Json(std::move(text));
}

namespace {

// The connection of a run, the backend registered under the query key while it runs.
struct Session {
    std::optional<MysqlPool::Lease> lease;
    std::optional<db_common::cancel::BackendGuard> guard;
    std::vector<std::filesystem::path> refused_files;  // the application's own folders
    // The registration goes before the lease. In the other order the connection could be back with
    // the pool, and in another run's hands, while this query's key still pointed at its backend.
    ~Session() {
        guard.reset();
        lease.reset();
    }
};

// Fills the session in steps: find the pool, take a connection, then register the backend. On
// failure the session may already hold a lease, which its destructor releases. Without a usable
// query key it succeeds early, leaving a connection but no guard.
std::expected<void, std::string> open_session(Session& s, std::string_view extension_id, std::string_view conn_id,
                                              const std::optional<std::string>& query_id, Abandon& abandon) {
    auto pool = pool_for(extension_id, conn_id);
    if (!pool) return std::unexpected(std::string(kNotConnected));
    {
        // A silent server must not hold the wait, nor the check of an idle connection.
        HandOutWatch watch(abandon.flag());
        db_common::cancel::InterruptScope wake(abandon, [p = *pool, &watch] {
            watch.cancel();
            p->poke();
        });
        auto lease = (*pool)->acquire(abandon.flag());
        if (!lease) return std::unexpected(lease.error());
        s.lease.emplace(std::move(*lease));
    }
    s.refused_files = (*pool)->driver().config().tls_files.refused;
    auto key = query_id ? db_common::cancel::query_key(extension_id, *query_id) : std::nullopt;
    if (!key) return {};
    MYSQL* conn = s.lease->get();
    // From here on there is a connection to cancel, so the interrupt acts on it directly. This
    // scope ends with the function, and whoever runs a statement next must set up its own.
    db_common::cancel::InterruptScope interrupt(abandon, [conn] { mariadb_cancel(conn); });
    static constexpr std::string_view kBackendId = "SELECT CAST(CONNECTION_ID() AS SIGNED)";
    if (mysql_real_query(conn, kBackendId.data(), kBackendId.size()) != 0) {
        s.lease->discard();
        return std::unexpected(error_of(conn));
    }
    MYSQL_RES* res = mysql_store_result(conn);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    // The id is copied out before the result is freed, because the row points into the result's
    // memory. After that, row is only tested for null and must not be read.
    const std::int64_t id = row && row[0] ? std::atoll(row[0]) : 0;
    if (res) mysql_free_result(res);
    if (!row) {
        s.lease->discard();
        return std::unexpected(error_of(conn));
    }
    s.guard.emplace(db_common::cancel::register_backend(*key, conn_id, id));
    return {};
}

// The link between the two readers and whoever wants the rows. For each row admit is asked first,
// and on_row follows only if it said true; on_done comes once for each statement that ended
// without error.
struct Events {
    // Whether a row of `bytes` (its values and their allowance) is kept, then
    // converted and handed to on_row; an error ends the reading.
    std::function<std::expected<bool, std::string>(const std::vector<std::string>& names, std::size_t bytes)> admit;
    std::function<void(Json cells)> on_row;
    // The numbers are the server's for a statement without a result set, and 0 and 0 after one
    // that returned rows.
    std::function<void(std::uint64_t affected, std::uint64_t last_id)> on_done;
    // What an admitted row's cells may still make.
    db_common::ResultBudget* budget = nullptr;
};

// Keeps nothing and ends nothing: for statements whose rows are not wanted.
Events ignoring() {
    // budget stays null here. That holds only because admit refuses each row with false, and the
    // readers touch the budget only for admitted rows.
    return {[](const std::vector<std::string>&, std::size_t) -> std::expected<bool, std::string> { return false; },
            [](Json) {}, [](std::uint64_t, std::uint64_t) {}};
}

// Events that feed a statement or script collector.
template <class Collector>
Events collecting(Collector& collected) {
    return {[&collected](const std::vector<std::string>& names, std::size_t bytes) {
                return collected.admit([&] { return names; }, bytes);
            },
            [&collected](Json cells) { collected.keep(std::move(cells)); },
            [&collected](std::uint64_t affected, std::uint64_t last_id) { collected.done(affected, last_id); },
            &collected.budget()};
}

// A row refused mid-answer: the rest is never read, so the connection is shut
// first (freeing an unread result would read it all) and cannot be used again.
std::string refuse_rest(MYSQL* conn, std::string error, bool& broken) {
    mariadb_cancel(conn);
    broken = true;
    return error;
}

std::vector<std::string> names_of(MYSQL_FIELD* fields, unsigned n) {
    std::vector<std::string> names;
    for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name);
    return names;
}

// An unparameterised text of one or more statements over the text protocol.
std::expected<void, std::string> run_text(MYSQL* conn, std::string_view sql, const Events& events, bool& broken) {
    if (mysql_real_query(conn, sql.data(), sql.size()) != 0) return std::unexpected(error_of(conn));
    for (;;) {
        // Rows are streamed, not stored, so a huge answer can be refused before it fills memory.
        // The price is that the connection takes no other command until the result has been read
        // out or the link shut. A null result is ambiguous: with a field count above zero it is a
        // failure, with zero a statement that returns no rows.
        if (MYSQL_RES* res = mysql_use_result(conn)) {
            const unsigned n = mysql_num_fields(res);
            MYSQL_FIELD* fields = mysql_fetch_fields(res);
            const auto names = names_of(fields, n);
            std::vector<std::string> types;
            for (unsigned i = 0; i < n; ++i) types.push_back(type_name(fields[i]));
            while (MYSQL_ROW row = mysql_fetch_row(res)) {
                unsigned long* lengths = mysql_fetch_lengths(res);
                std::size_t bytes = 0;
                std::optional<std::string> refused;
                // Sizes are checked on the raw row, before any copy or conversion. The loop stops
                // at the first oversized cell, and its error takes the same way out as a refusal
                // from admit.
                for (unsigned i = 0; i < n && !refused; ++i) {
                    if (lengths[i] > db_common::kMaxCellBytes) refused = db_common::cell_too_large(names[i], lengths[i]);
                    bytes += lengths[i];
                }
                auto admitted = refused ? std::expected<bool, std::string>(std::unexpected(std::move(*refused)))
                                        : events.admit(names, db_common::row_bytes(bytes, n));
                if (!admitted) {
                    auto error = refuse_rest(conn, std::move(admitted.error()), broken);
                    mysql_free_result(res);
                    return std::unexpected(std::move(error));
                }
                // A row that is not wanted is still fetched, because the result must be read to
                // its end before the next one can be taken.
                if (!*admitted) continue;
                Json cells = Json::array();
                bool over = false;
                // A null pointer is an SQL NULL and becomes a JSON null; an empty string has a
                // pointer and length 0. The length is passed explicitly because values may contain
                // zero bytes.
                for (unsigned i = 0; i < n && !over; ++i) {
                    auto cell = row[i] ? decode_text(std::string(row[i], lengths[i]), types[i], *events.budget)
                                       : std::optional<Json>(nullptr);
                    if (!cell) over = true;
                    else cells.push_back(std::move(*cell));
                }
                if (over) {
                    auto error = refuse_rest(conn, db_common::result_too_large(), broken);
                    mysql_free_result(res);
                    return std::unexpected(std::move(error));
                }
                events.on_row(std::move(cells));
            }
            // mysql_fetch_row returns null both at the end and on a failure, so only the error
            // number tells a complete result from one cut off midway.
            const bool failed = mysql_errno(conn) != 0;
            mysql_free_result(res);
            if (failed) return std::unexpected(error_of(conn));
            events.on_done(0, 0);
        } else if (mysql_field_count(conn) != 0) {
            return std::unexpected(error_of(conn));
        } else {
            events.on_done(mysql_affected_rows(conn), mysql_insert_id(conn));
        }
        // The return is below zero when no result is left, zero when another is ready, and above
        // zero when the next statement failed.
        const int next = mysql_next_result(conn);
        if (next < 0) return {};
        if (next > 0) return std::unexpected(error_of(conn));
    }
}

// Closes the handle on whichever return is taken. A copy would close it twice, so keep it in place
// as a local.
struct Stmt {
    MYSQL_STMT* handle = nullptr;
    ~Stmt() {
        if (handle) mysql_stmt_close(handle);
    }
};

// One prepared statement with its parameters bound, its rows fetched as text.
std::expected<void, std::string> run_prepared(MYSQL* conn, std::string_view sql, const std::vector<Json>& params,
                                              const Events& events, std::vector<std::string>& described,
                                              bool& broken) {
    Stmt st{mysql_stmt_init(conn)};
    if (!st.handle) return std::unexpected(error_of(conn));
    if (mysql_stmt_prepare(st.handle, sql.data(), sql.size()) != 0) return std::unexpected(stmt_error(st.handle));

    const std::size_t n = params.size();
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::string> texts(n);
    std::vector<long long> ints(n);
    std::vector<double> doubles(n);
    std::vector<my_bool> nulls(n, 0);
    std::vector<unsigned long> lengths(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Json& p = params[i];
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof b);
        // The pointer is taken after the value has moved into texts[i]; taken earlier it could
        // point at a string that is gone. The length goes along, so zero bytes inside a value
        // survive.
        auto text = [&](std::string value, enum_field_types type) {
            texts[i] = std::move(value);
            lengths[i] = texts[i].size();
            b.buffer_type = type;
            b.buffer = texts[i].data();
            b.buffer_length = texts[i].size();
            b.length = &lengths[i];
        };
        if (p.is_null()) {
            text("", MYSQL_TYPE_STRING);
            nulls[i] = 1;
            b.is_null = &nulls[i];
        } else if (p.is_boolean()) {
            ints[i] = p.get<bool>() ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_TINY;
            b.buffer = &ints[i];  // little-endian: the low byte comes first
        } else if (p.is_number_unsigned()) {
            ints[i] = static_cast<long long>(p.get<std::uint64_t>());
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
            b.is_unsigned = 1;
        } else if (p.is_number_integer()) {
            ints[i] = p.get<std::int64_t>();
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints[i];
        } else if (p.is_number()) {
            doubles[i] = p.get<double>();
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles[i];
        } else if (p.is_string()) {
            text(p.get<std::string>(), MYSQL_TYPE_STRING);
        } else if (auto bytes = db_common::bytes_from_tag(p)) {
            text(std::move(*bytes), MYSQL_TYPE_BLOB);
        } else {
            auto compact = common::json::write_compact(p);
            if (!compact) return std::unexpected(compact.error());
            text(std::move(*compact), MYSQL_TYPE_STRING);
        }
    }
    // Must come before the bind: the connector reads one bind per placeholder, so two placeholders
    // with one parameter would make it read past the vector.
    if (n != mysql_stmt_param_count(st.handle))
        return std::unexpected("error returned from database: the statement has " +
                               std::to_string(mysql_stmt_param_count(st.handle)) + " placeholders but " +
                               std::to_string(n) + " parameters were given");
    if (n && mysql_stmt_bind_param(st.handle, binds.data())) return std::unexpected(stmt_error(st.handle));
    if (mysql_stmt_execute(st.handle) != 0) return std::unexpected(stmt_error(st.handle));

    MYSQL_RES* meta = mysql_stmt_result_metadata(st.handle);
    // No metadata means a statement without a result set, so the counts are reported and there is
    // nothing to fetch.
    if (!meta) {
        events.on_done(mysql_stmt_affected_rows(st.handle), mysql_stmt_insert_id(st.handle));
        return {};
    }
    const unsigned cols = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    const auto names = names_of(fields, cols);
    // Handed over before the first fetch, so the column names are known even when no row follows.
    described = names;
    std::vector<std::string> types;
    for (unsigned i = 0; i < cols; ++i) types.push_back(type_name(fields[i]));
    mysql_free_result(meta);

    // Integers and floats are fetched as numbers (a FLOAT widens exactly, where
    // its text would round); everything else as text into buffers kept across
    // rows and grown when a value does not fit.
    enum class Read { integer, boolean, floating, text };
    std::vector<Read> reads(cols, Read::text);
    std::vector<MYSQL_BIND> out(cols);
    std::vector<unsigned long> out_len(cols);
    std::vector<my_bool> out_null(cols), out_err(cols);
    std::vector<long long> out_int(cols);
    std::vector<double> out_double(cols);
    std::vector<std::string> out_text(cols);
    for (unsigned i = 0; i < cols; ++i) {
        MYSQL_BIND& b = out[i];
        std::memset(&b, 0, sizeof b);
        b.length = &out_len[i];
        b.is_null = &out_null[i];
        b.error = &out_err[i];
        switch (fields[i].type) {
            case MYSQL_TYPE_TINY:
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_LONG:
            // The name decides, not the wire type alone, so a TINYINT of width 1 follows the
            // boolean rule on this path too. YEAR and BIT are not listed and go through
            // decode_text.
            case MYSQL_TYPE_LONGLONG: reads[i] = types[i] == "BOOLEAN" ? Read::boolean : Read::integer; break;
            case MYSQL_TYPE_FLOAT:
            case MYSQL_TYPE_DOUBLE: reads[i] = Read::floating; break;
            default: break;
        }
        if (reads[i] == Read::floating) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &out_double[i];
        } else if (reads[i] != Read::text) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &out_int[i];
            b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) ? 1 : 0;
        } else {
            b.buffer_type = fields[i].charsetnr == 63 ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
            // A starting size, not a limit. A 100-byte value is cut at 64 on the first fetch and
            // out_len reports 100, which triggers the second read below.
            out_text[i].resize(64);
            b.buffer = out_text[i].data();
            b.buffer_length = out_text[i].size();
        }
    }
    if (mysql_stmt_bind_result(st.handle, out.data())) return std::unexpected(stmt_error(st.handle));
    for (;;) {
        // A truncated row is not an error here: its return code passes all three tests, and the
        // cut columns are completed later in the loop.
        const int rc = mysql_stmt_fetch(st.handle);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) return std::unexpected(stmt_error(st.handle));
        if (rc == MYSQL_DATA_MALFORMED) return std::unexpected(refuse_rest(conn, std::string(kMalformedRow), broken));
        std::size_t bytes = 0;
        std::optional<std::string> refused;
        for (unsigned i = 0; i < cols && !refused; ++i) {
            // A null counts as nothing and a number as eight bytes, whatever its column width. A
            // row of NULL, an INT and a 20-byte text gives 0 + 8 + 20 = 28 before row_bytes adds
            // its allowance. This runs before any buffer grows, so a false length cannot cause a
            // large allocation.
            const std::size_t length = out_null[i] ? 0 : reads[i] == Read::text ? out_len[i] : sizeof(long long);
            // The row came whole in the connector's packet buffer: a longer
            // value is a length the server claimed, not one it sent.
            if (length > conn->net.max_packet) refused = std::string(kMalformedRow);
            else if (length > db_common::kMaxCellBytes) refused = db_common::cell_too_large(names[i], length);
            bytes += length;
        }
        auto admitted = refused ? std::expected<bool, std::string>(std::unexpected(std::move(*refused)))
                                : events.admit(names, db_common::row_bytes(bytes, cols));
        if (!admitted) return std::unexpected(refuse_rest(conn, std::move(admitted.error()), broken));
        if (!*admitted) continue;
        Json cells(Json::value_t::array);
        auto& list = cells.get_ref<Json::array_t&>();
        list.reserve(cols);
        bool grown = false;
        // The continue statements inside the switch belong to this loop: nulls, integers, booleans
        // and floats are finished there, and only text columns get past it.
        for (unsigned i = 0; i < cols; ++i) {
            if (out_null[i]) {
                list.emplace_back(nullptr);
                continue;
            }
            switch (reads[i]) {
                case Read::integer: {
                    const long long v = out_int[i];
                    list.push_back(out[i].is_unsigned ? db_common::json_u64(static_cast<std::uint64_t>(v))
                                                      : db_common::json_i64(v));
                    continue;
                }
                case Read::boolean:
                    list.push_back(out_int[i] == 0   ? Json(false)
                                   : out_int[i] == 1 ? Json(true)
                                                     : db_common::json_undecoded(types[i]));
                    continue;
                case Read::floating: list.push_back(db_common::json_f64(out_double[i])); continue;
                case Read::text: break;
            }
            std::string& buffer = out_text[i];
            // The column is read again from offset 0, not from where it was cut. The buffer keeps
            // its new size, so after a 100-byte value a later one of 90 bytes needs no second
            // read.
            if (out_len[i] > buffer.size()) {  // cut short: the whole value, into a buffer that holds it
                buffer.resize(out_len[i]);
                MYSQL_BIND one;
                std::memset(&one, 0, sizeof one);
                unsigned long got = 0;
                one.buffer_type = out[i].buffer_type;
                one.buffer = buffer.data();
                one.buffer_length = buffer.size();
                one.length = &got;
                if (mysql_stmt_fetch_column(st.handle, &one, i, 0) != 0) return std::unexpected(stmt_error(st.handle));
                if (got != out_len[i]) return std::unexpected(refuse_rest(conn, std::string(kMalformedRow), broken));
                out[i].buffer = buffer.data();
                out[i].buffer_length = buffer.size();
                grown = true;
            }
            // Only out_len[i] bytes are taken, because the buffer may still hold the tail of a
            // longer value from an earlier row.
            auto cell = decode_text(std::string(buffer.data(), out_len[i]), types[i], *events.budget);
            if (!cell) return std::unexpected(refuse_rest(conn, db_common::result_too_large(), broken));
            list.push_back(std::move(*cell));
        }
        // Resizing may have moved a buffer, and the statement still holds the old address from the
        // last bind. It must learn the new one before the next fetch writes there.
        if (grown && mysql_stmt_bind_result(st.handle, out.data())) return std::unexpected(stmt_error(st.handle));
        events.on_row(std::move(cells));
    }
    events.on_done(0, 0);
    return {};
}

// Gets column names by preparing the text without executing it. Failure gives an empty list, not
// an error; a text of several statements cannot be prepared and ends that way too.
std::vector<std::string> describe(MYSQL* conn, std::string_view sql) {
    Stmt st{mysql_stmt_init(conn)};
    std::vector<std::string> names;
    if (!st.handle || mysql_stmt_prepare(st.handle, sql.data(), sql.size()) != 0) return names;
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(st.handle)) {
        names = names_of(mysql_fetch_fields(meta), mysql_num_fields(meta));
        mysql_free_result(meta);
    }
    return names;
}

// A connection error that leaves the link unusable (lost, gone, a packet over the bound).
bool link_lost(MYSQL* conn) {
    const unsigned e = mysql_errno(conn);
    return e == 2013 || e == 2006 || e == 2020;
}

// One statement (or an unparameterised text of several) on the session's connection.
std::expected<DbQueryResult, std::string> run_statement(Session& session, std::string_view sql,
                                                        const std::vector<Json>& params,
                                                        std::optional<std::uint32_t> max_rows, bool multi_statement,
                                                        Abandon& abandon) {
    // The interrupt covers the whole function, including the describe call that finish may make,
    // as that talks to the server as well.
    MYSQL* conn = session.lease->get();
    db_common::cancel::InterruptScope interrupt(abandon, [conn] { mariadb_cancel(conn); });

    db_common::StatementCollector collected(max_rows, multi_statement);
    const Events events = collecting(collected);
    bool broken = false;
    LocalFiles files(sql, session.refused_files);
    auto ran = multi_statement ? run_text(conn, sql, events, broken)
                               : run_prepared(conn, sql, params, events, collected.described(), broken);
    if (!ran) {
        // An ordinary server error, such as a syntax error, leaves the connection fit for reuse.
        // It is discarded if this run shut it, if the run was abandoned and may have been
        // cancelled, or if the link itself failed.
        if (broken || abandon.abandoned() || link_lost(conn)) session.lease->discard();
        // A failure recorded by the local file handling takes precedence over the error from the
        // run.
        return std::unexpected(files.failure().value_or(ran.error()));
    }
    return collected.finish([&] { return describe(conn, sql); });
}

}  // namespace

std::expected<DbQueryResult, std::string> db_mysql_query_inner(std::string_view extension_id,
                                                               std::string_view conn_id, std::string_view sql,
                                                               const std::vector<Json>& params,
                                                               const std::optional<std::string>& query_id,
                                                               std::optional<std::uint32_t> max_rows,
                                                               bool multi_statement, Abandon& abandon) {
    // Refused before a connection is taken, because the text protocol used for several statements
    // has no way to bind values.
    if (multi_statement && !params.empty()) return std::unexpected(std::string(kMultiWithParams));
    Session session;
    if (auto opened = open_session(session, extension_id, conn_id, query_id, abandon); !opened)
        return std::unexpected(opened.error());
    return run_statement(session, sql, params, max_rows, multi_statement, abandon);
}

std::expected<std::vector<DbQueryResult>, std::string> db_mysql_query_multi_inner(
    std::string_view extension_id, std::string_view conn_id, std::string_view sql, const std::vector<Json>& params,
    const std::optional<std::string>& context_sql, std::optional<std::uint32_t> max_rows,
    const std::optional<std::string>& query_id, Abandon& abandon) {
    // Parameters need a prepared statement, which holds a single statement, so this path yields a
    // list of exactly one result.
    if (!params.empty()) {
        auto one = db_mysql_query_inner(extension_id, conn_id, sql, params, query_id, max_rows, false, abandon);
        if (!one) return std::unexpected(one.error());
        return std::vector<DbQueryResult>{std::move(*one)};
    }
    Session session;
    if (auto opened = open_session(session, extension_id, conn_id, query_id, abandon); !opened)
        return std::unexpected(opened.error());
    MYSQL* conn = session.lease->get();
    db_common::cancel::InterruptScope interrupt(abandon, [conn] { mariadb_cancel(conn); });
    bool broken = false;
    // Applies the same discard rule as run_statement. broken is captured by reference, so the
    // value that counts is the one left by the latest run_text.
    auto failed = [&](std::string error) -> std::expected<std::vector<DbQueryResult>, std::string> {
        if (broken || abandon.abandoned() || link_lost(conn)) session.lease->discard();
        return std::unexpected(std::move(error));
    };

    // Runs on the same connection just before the script, so session state it sets, such as the
    // current database, is in force there. Its rows are dropped and its failure stops the script
    // from running. Blank text is skipped because the server rejects an empty query.
    if (context_sql && !common::trim_unicode_space(*context_sql).empty()) {
        if (auto ran = run_text(conn, *context_sql, ignoring(), broken); !ran) return failed(ran.error());
    }
    db_common::ScriptCollector collected(max_rows);
    LocalFiles files(sql, session.refused_files);
    if (auto ran = run_text(conn, sql, collecting(collected), broken); !ran)
        return failed(files.failure().value_or(ran.error()));
    return collected.finish([&] { return describe(conn, sql); });
}

std::expected<std::vector<DbQueryResult>, std::string> db_mysql_execute_batch_inner(
    std::string_view extension_id, std::string_view conn_id, const std::vector<db_common::BatchStatement>& statements,
    const std::optional<std::string>& query_id, Abandon& abandon) {
    Session session;
    if (auto opened = open_session(session, extension_id, conn_id, query_id, abandon); !opened)
        return std::unexpected(opened.error());
    MYSQL* conn = session.lease->get();
    // The transaction's own commands go through control as plain text with their rows ignored, the
    // batch's statements through run_statement without a row limit. Each call sets up its own
    // interrupt, and all share the one leased connection, without which they would not be in the
    // same transaction.
    auto ran = db_common::run_batch(
        statements, "START TRANSACTION",
        {.control = [&](std::string_view sql) -> std::expected<void, std::string> {
             db_common::cancel::InterruptScope interrupt(abandon, [conn] { mariadb_cancel(conn); });
             bool broken = false;
             auto ran = run_text(conn, sql, ignoring(), broken);
             if (!ran && (broken || abandon.abandoned() || link_lost(conn))) session.lease->discard();
             return ran;
         },
         .statement =
             [&](const db_common::BatchStatement& one) {
                 return run_statement(session, one.sql, one.params, std::nullopt, false, abandon);
             },
         .discard = [&] { session.lease->discard(); }});
    // Abandoned at the deadline: the connection goes even when the batch's
    // last step had just ended cleanly.
    if (abandon.abandoned() && session.lease) session.lease->discard();
    return ran;
}

}  // namespace quorvy::db_mysql
