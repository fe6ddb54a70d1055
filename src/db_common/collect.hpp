#pragma once
// What the server engines' execute loops share: the gathering of streamed rows
// and completions into results, and the batch inside one transaction.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_common/db_common.hpp"
#include "db_common/result.hpp"

namespace quorvy::db_common {

// One statement, or in multi-statement mode an unparameterised text of
// several, as one result: rows beyond `max_rows` only mark it truncated, and
// in multi-statement mode the last statement with rows gives the columns and rows.
class StatementCollector {
public:
    StatementCollector(std::optional<std::uint32_t> max_rows, bool multi_statement)
        : max_rows_(max_rows), multi_statement_(multi_statement) {}

    // `columns_of` answers the row's column names; it is asked once a statement.
    template <class ColumnsOf>
    void row(const ColumnsOf& columns_of, Json cells) {
        if (columns_.empty()) columns_ = columns_of();
        if (max_rows_ && rows_.size() >= *max_rows_) {
            result_.truncated = true;
            return;
        }
        rows_.push_back(std::move(cells));
    }
    // A statement's completion; a `last_id` of 0 is none.
    void done(std::uint64_t affected, std::uint64_t last_id = 0);
    // The columns of a single statement that completed without rows.
    std::vector<std::string>& described() { return described_; }
    // `describe_text` answers the columns of a multi-statement text that gave none.
    DbQueryResult finish(const std::function<std::vector<std::string>()>& describe_text);

private:
    std::optional<std::uint32_t> max_rows_;
    bool multi_statement_;
    DbQueryResult result_;
    std::vector<std::string> columns_;
    std::vector<Json> rows_;
    std::vector<std::string> described_;
};

// A script: one result per statement, each cut at `max_rows`.
class ScriptCollector {
public:
    explicit ScriptCollector(std::optional<std::uint32_t> max_rows) : max_rows_(max_rows) {}

    template <class ColumnsOf>
    void row(const ColumnsOf& columns_of, Json cells) {
        if (current_.columns.empty()) current_.columns = columns_of();
        if (max_rows_ && current_.rows.size() >= *max_rows_) {
            current_.truncated = true;
            return;
        }
        current_.rows.push_back(std::move(cells));
    }
    // A statement's completion; a `last_id` of 0 is none.
    void done(std::uint64_t affected, std::uint64_t last_id = 0);
    // `describe_text` answers the columns of a lone statement that gave neither columns nor rows.
    std::vector<DbQueryResult> finish(const std::function<std::vector<std::string>()>& describe_text);

private:
    std::optional<std::uint32_t> max_rows_;
    std::vector<DbQueryResult> results_;
    DbQueryResult current_;
};

// A batch on one open connection: `begin_sql`, every statement in order, then
// COMMIT; the first failure rolls all of them back and is answered with its
// position. A connection whose transaction could not be opened or ended is
// discarded, never handed out inside a transaction.
struct BatchSteps {
    std::function<std::expected<void, std::string>(std::string_view sql)> control;
    std::function<std::expected<DbQueryResult, std::string>(const BatchStatement& statement)> statement;
    std::function<void()> discard;
};
std::expected<std::vector<DbQueryResult>, std::string> run_batch(const std::vector<BatchStatement>& statements,
                                                                 std::string_view begin_sql, const BatchSteps& steps);

}  // namespace quorvy::db_common
