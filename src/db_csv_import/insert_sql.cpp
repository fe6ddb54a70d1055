/*
 * Turns the front end's JSON into an ImportTarget and builds the SQL text that an import runs from
 * it. The readers check the shape of the JSON and fill in defaults, while the quoting functions
 * make names usable as identifiers for the engine at hand. insert_sql() then joins a table name
 * that is already quoted, the column names and numbered or plain placeholders into one statement.
 * Cell values do not appear in that text; the caller binds them in the same order as the
 * placeholders.
 */
#include "db_csv_import/insert_sql.hpp"

#include "common/text.hpp"

namespace quorvy::db_csv_import::insert_sql {
namespace {

// Only the characters of type names (numeric(10,2), integer[], "my type",
// double precision); no statement separator, comment or cast operator.
bool acceptable_type(std::string_view type) {
    // The limit counts bytes, and a type made of spaces alone is refused like an empty one.
    if (type.size() > 128 || common::trim_unicode_space(type).empty()) return false;
    if (type.find("--") != std::string_view::npos) return false;
    for (const char c : type) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '_' || c == ',' || c == '(' || c == ')' || c == '[' || c == ']' || c == '.' || c == '"';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::expected<Engine, std::string> parse_engine(std::string_view engine) {
    if (engine == "mysql") return Engine::mysql;
    if (engine == "postgres") return Engine::postgres;
    if (engine == "sqlite") return Engine::sqlite;
    return std::unexpected("Unsupported engine: " + std::string(engine));
}

std::expected<MappedColumn, std::string> read_mapped_column(const Json& value) {
    if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct MappedColumn"));
    MappedColumn m;
    if (auto ok = common::read_fields(value, common::field_into("column", m.column),
                                      common::field_into("csvIndex", m.csv_index),
                                      common::field_into("pgType", m.pg_type));
        !ok)
        return std::unexpected(ok.error());
    return m;
}

std::expected<ImportTarget, std::string> read_import_target(const Json& value) {
    if (!value.is_object()) return std::unexpected(common::invalid_type(value, "struct ImportTarget"));
    ImportTarget t;
    // Read as optionals so that an absent key can be told from a given value: when the key is
    // missing, the struct's defaults of 500 and false stay in place.
    std::optional<std::uint64_t> batch_size;
    std::optional<bool> stop_on_error;
    if (auto ok = common::read_fields(
            value, common::field_into("dbName", t.db_name), common::field_into("table", t.table),
            common::field_into("columns", t.columns), common::field_into("createSql", t.create_sql),
            common::field_into("batchSize", batch_size), common::field_into("stopOnError", stop_on_error));
        !ok)
        return std::unexpected(ok.error());
    // A present key must have its type: null is not a number or a boolean.
    for (const char* key : {"batchSize", "stopOnError"})
        if (auto it = value.find(key); it != value.end() && it->is_null())
            return std::unexpected(common::invalid_type(*it, key == std::string_view("batchSize") ? "u64" : "a boolean"));
    if (batch_size) t.batch_size = *batch_size;
    if (stop_on_error) t.stop_on_error = *stop_on_error;
    return t;
}

// Wraps the name in the engine's quote character and doubles that character inside it: for MySQL
// a`b becomes `a``b`, for the other two a"b becomes "a""b". A dot gets no special treatment, so
// "x.y" stays one identifier.
std::string quote_ident(Engine engine, std::string_view name) {
    const char q = engine == Engine::mysql ? '`' : '"';
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back(q);
    for (const char c : name) {
        if (c == q) out.push_back(q);
        out.push_back(c);
    }
    out.push_back(q);
    return out;
}

std::string qualified_table(Engine engine, const std::optional<std::string>& db_name, std::string_view table) {
    if (engine == Engine::sqlite || !db_name || db_name->empty()) return quote_ident(engine, table);
    return quote_ident(engine, *db_name) + "." + quote_ident(engine, table);
}

// The parameter rows must be at least 1, since 0 would leave VALUES with nothing after it.
// pg_types runs parallel to columns and may be shorter, in which case the remaining columns get no
// cast; the other engines ignore it.
std::expected<std::string, std::string> insert_sql(Engine engine, std::string_view table_sql,
                                                   const std::vector<std::string>& columns,
                                                   const std::vector<std::optional<std::string>>& pg_types,
                                                   std::size_t rows) {
    if (columns.empty()) return std::unexpected(std::string(kNoColumnMapped));
    const bool pg = engine == Engine::postgres;
    if (pg)
        for (std::size_t i = 0; i < columns.size() && i < pg_types.size(); ++i)
            if (pg_types[i] && !acceptable_type(*pg_types[i]))
                return std::unexpected("Unsupported column type: " + *pg_types[i]);

    std::string sql = "INSERT INTO ";
    // An estimate that spares most reallocations. Two MySQL rows of three columns reserve 2 * 3 *
    // 3 = 18 bytes for "?, " groups; casts may need more, and the string then grows as usual.
    sql.reserve(64 + table_sql.size() + rows * columns.size() * (pg ? 9 : 3));
    sql += table_sql;
    sql += " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) sql += ", ";
        sql += quote_ident(engine, columns[i]);
    }
    sql += ") VALUES ";
    // Runs on across rows and does not restart. Two PostgreSQL rows of two columns, the second
    // cast to integer, give ($1, CAST($2 AS integer)), ($3, CAST($4 AS integer)).
    std::size_t n = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        if (r) sql += ", ";
        sql += '(';
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i) sql += ", ";
            ++n;
            if (!pg) {
                sql += '?';
            } else if (i < pg_types.size() && pg_types[i]) {
                sql += "CAST($" + std::to_string(n) + " AS " + *pg_types[i] + ")";
            } else {
                sql += '$';
                sql += std::to_string(n);
            }
        }
        sql += ')';
    }
    return sql;
}

}  // namespace quorvy::db_csv_import::insert_sql
