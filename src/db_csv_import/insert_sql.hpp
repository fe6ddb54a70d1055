#pragma once
// The SQL text with which an import inserts its rows: identifiers quoted per
// engine, the target table, and multi-row INSERT statements whose values are
// all placeholders. Also the import target the front end sends.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"

namespace quorvy::db_csv_import::insert_sql {

using Json = common::json::Json;

enum class Engine { mysql, postgres, sqlite };
// Exactly "mysql", "postgres" or "sqlite".
std::expected<Engine, std::string> parse_engine(std::string_view engine);

struct MappedColumn {
    std::string column;
    std::uint64_t csv_index = 0;
    std::optional<std::string> pg_type;
};

struct ImportTarget {
    std::optional<std::string> db_name;
    std::string table;
    std::vector<MappedColumn> columns;
    std::optional<std::string> create_sql;
    std::uint64_t batch_size = 500;
    bool stop_on_error = false;
};
std::expected<MappedColumn, std::string> read_mapped_column(const Json& value);
std::expected<ImportTarget, std::string> read_import_target(const Json& value);

inline constexpr std::string_view kNoColumnMapped = "No column is mapped";

std::string quote_ident(Engine engine, std::string_view name);
// The quoted table, after the quoted database or schema when one is named
// (never for SQLite).
std::string qualified_table(Engine engine, const std::optional<std::string>& db_name, std::string_view table);
// One INSERT of `rows` rows, a placeholder per value in row-major order; for
// PostgreSQL a column with a cast type binds CAST($n AS type).
std::expected<std::string, std::string> insert_sql(Engine engine, std::string_view table_sql,
                                                   const std::vector<std::string>& columns,
                                                   const std::vector<std::optional<std::string>>& pg_types,
                                                   std::size_t rows);

}  // namespace quorvy::db_csv_import::insert_sql

template <>
struct quorvy::common::FromJson<quorvy::db_csv_import::insert_sql::MappedColumn> {
    static constexpr std::string_view expecting = "struct MappedColumn";
    static Result<quorvy::db_csv_import::insert_sql::MappedColumn> read(const Json& v) {
        return quorvy::db_csv_import::insert_sql::read_mapped_column(v);
    }
};
template <>
struct quorvy::common::FromJson<quorvy::db_csv_import::insert_sql::ImportTarget> {
    static constexpr std::string_view expecting = "struct ImportTarget";
    static Result<quorvy::db_csv_import::insert_sql::ImportTarget> read(const Json& v) {
        return quorvy::db_csv_import::insert_sql::read_import_target(v);
    }
};
