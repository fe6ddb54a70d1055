#pragma once
// The import itself: the plan fixed before anything is read, and the run that
// inserts the rows batch by batch inside one transaction, retries a failed
// batch row by row, reports progress and ends with a commit or a rollback.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "db_common/query_commands.hpp"
#include "db_csv_import/csv_source.hpp"
#include "db_csv_import/insert_sql.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::db_csv_import {

inline constexpr std::string_view kProgressEvent = "db-csv-import-progress";

namespace run {

using Json = common::json::Json;

inline constexpr std::string_view kNoTargetTable = "No target table";
inline constexpr std::string_view kMapAColumn = "Map at least one column";
inline constexpr std::string_view kNotConnected = "Not connected";
inline constexpr std::size_t kMaxStoredFailures = 100;
inline constexpr std::size_t kMaxBoundValues = 30000;

struct Plan {
    std::string table_sql;
    std::vector<std::string> columns;
    std::vector<std::optional<std::string>> pg_types;
    std::vector<std::uint64_t> csv_indexes;
    std::uint64_t rows_per_statement = 1;
    bool stop_on_error = false;
    insert_sql::Engine engine = insert_sql::Engine::sqlite;
};

struct RowFailure {
    std::uint64_t row = 0;
    std::string message;
};

struct ImportSummary {
    std::uint64_t imported = 0;
    std::uint64_t failed = 0;
    std::vector<RowFailure> failures;
    bool stopped = false;
    bool rolled_back = false;
    bool created_table = false;
    // A rollback on MySQL left the rows of tables without transactions in
    // place; "imported" then counts the rows that stayed.
    bool rollback_incomplete = false;
};
Json to_json(const ImportSummary& summary);

struct Progress {
    std::string import_id;
    std::uint64_t bytes_read = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t imported = 0;
    std::uint64_t failed = 0;
};
Json to_json(const Progress& progress);

std::expected<Plan, std::string> plan(insert_sql::Engine engine, const insert_sql::ImportTarget& target);
// Counts the failure; keeps the first 100 with the database's prefix removed.
void push_failure(ImportSummary& summary, std::uint64_t row, std::string_view message);

}  // namespace run

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// How long one statement of an import on a server may take; one statement
// carries up to 30000 values.
inline constexpr std::chrono::milliseconds kStatementTimeout{300'000};

// Imports the decoded text into the connection's table; progress goes out as
// "db-csv-import-progress" after every batch. On a server each statement has
// `statement_timeout`; a stop that finds a statement running gives it a short
// grace, then closes its connection and answers as stopped and rolled back.
std::expected<run::ImportSummary, std::string> run_engine(framework::AppHandle& app, std::string_view extension_id,
                                                          std::string_view conn_id, std::string_view import_id,
                                                          std::string_view text, const run::Plan& plan,
                                                          const csv_source::CsvOptions& options,
                                                          const insert_sql::ImportTarget& target,
                                                          const StopFlag& stop,
                                                          std::chrono::milliseconds statement_timeout =
                                                              kStatementTimeout);

}  // namespace quorvy::db_csv_import
