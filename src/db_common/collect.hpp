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

#include "common/json_budget.hpp"
#include "db_common/db_common.hpp"
#include "db_common/result.hpp"

namespace quorvy::db_common {

// What a peer's answer may make us hold beside the row cap: one cell, all the
// kept cells of one result (each counted with what its JSON value costs,
// every element and member a cell is made of included), and the server's
// texts we pass on.
inline constexpr std::size_t kMaxCellBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxResultBytes = std::size_t{64} << 20;
// What one JSON value costs beside its text: the value, the block its
// contents live in, and the allocator's share.
inline constexpr std::size_t kValueBytes = 48;
inline constexpr std::size_t kCellAllowance = kValueBytes;
inline constexpr std::size_t kMaxErrorBytes = 8192;

// The most a client library may hold of one row or message of the server's
// before it is refused: one cell and the message around it.
inline constexpr std::size_t kMaxMessageBytes = kMaxResultBytes + (std::size_t{1} << 20);
// The refusal of a row or message past kMaxMessageBytes, whichever engine sent it.
std::string message_too_large();

// The refusal of a value over kMaxCellBytes, before it is copied.
std::string cell_too_large(std::string_view column, std::size_t bytes);
// The refusal of a result whose kept cells pass kMaxResultBytes.
std::string result_too_large();
// A server's text cut to kMaxErrorBytes on a character boundary, marked when cut.
std::string cut_text(std::string_view text);

// The bytes a row of `cells` values of `value_bytes` in all counts for: its
// values' bytes, one JSON value per cell and the row's own.
constexpr std::size_t row_bytes(std::size_t value_bytes, std::size_t cells) {
    return value_bytes + (cells + 1) * kCellAllowance;
}

// The bytes a result keeps, against kMaxResultBytes. A row is admitted with
// row_bytes; a cell made of more values than one (an array, a JSON document,
// a tagged-bytes object) takes the rest as its conversion makes them, and
// stops once the budget is passed.
class ResultBudget {
public:
    // False once the bytes would pass the bound.
    bool take(std::size_t bytes) {
        if (bytes > kMaxResultBytes - held_) return false;
        held_ += bytes;
        return true;
    }
    // `values` more JSON values; false once they would pass the bound.
    bool take_values(std::size_t values) { return values <= room() / kValueBytes && take(values * kValueBytes); }
    std::size_t room() const { return kMaxResultBytes - held_; }
    // What a JSON document may still make: the parse refuses past it.
    common::JsonBudget json_room() const { return {.values = room() / kValueBytes, .text_bytes = room()}; }
    // Takes a parsed document's values (its text came with the row's bytes).
    bool take_document(const Json& doc) { return take_values(common::json_cost(doc).values); }
    void reset() { held_ = 0; }

private:
    std::size_t held_ = 0;
};

// A JSON document cell as the server holds it: the document itself where it
// prints back exactly as sent, its text where it would not (a number past
// what a double or the page's numbers hold digit for digit, a member named
// twice), so that no digit is rounded and no member dropped. None past the
// budget; the type's marker for text that is not JSON.
std::optional<Json> document_cell(std::string_view text, std::string_view type_name, ResultBudget& budget);

// One statement, or in multi-statement mode an unparameterised text of
// several, as one result: rows beyond `max_rows` only mark it truncated, and
// in multi-statement mode the last statement with rows gives the columns and rows.
// A row is admitted before its cells are converted, then kept.
class StatementCollector {
public:
    StatementCollector(std::optional<std::uint32_t> max_rows, bool multi_statement)
        : max_rows_(max_rows), multi_statement_(multi_statement) {}

    // `columns_of` answers the row's column names; it is asked once a statement.
    // True: convert the row and keep() it; false: it is dropped past the cap;
    // an error once the kept rows would pass kMaxResultBytes.
    template <class ColumnsOf>
    std::expected<bool, std::string> admit(const ColumnsOf& columns_of, std::size_t bytes) {
        if (columns_.empty()) columns_ = columns_of();
        if (max_rows_ && rows_.size() >= *max_rows_) {
            result_.truncated = true;
            return false;
        }
        if (!budget_.take(bytes)) return std::unexpected(result_too_large());
        return true;
    }
    void keep(Json cells) { rows_.push_back(std::move(cells)); }
    // What an admitted row's cells may still make.
    ResultBudget& budget() { return budget_; }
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
    ResultBudget budget_;
};

// A script: one result per statement, each cut at `max_rows`.
class ScriptCollector {
public:
    explicit ScriptCollector(std::optional<std::uint32_t> max_rows) : max_rows_(max_rows) {}

    // As StatementCollector's; the bound holds for all results of the script.
    template <class ColumnsOf>
    std::expected<bool, std::string> admit(const ColumnsOf& columns_of, std::size_t bytes) {
        if (current_.columns.empty()) current_.columns = columns_of();
        if (max_rows_ && current_.rows.size() >= *max_rows_) {
            current_.truncated = true;
            return false;
        }
        if (!budget_.take(bytes)) return std::unexpected(result_too_large());
        return true;
    }
    void keep(Json cells) { current_.rows.push_back(std::move(cells)); }
    // What an admitted row's cells may still make.
    ResultBudget& budget() { return budget_; }
    // A statement's completion; a `last_id` of 0 is none.
    void done(std::uint64_t affected, std::uint64_t last_id = 0);
    // `describe_text` answers the columns of a lone statement that gave neither columns nor rows.
    std::vector<DbQueryResult> finish(const std::function<std::vector<std::string>()>& describe_text);

private:
    std::optional<std::uint32_t> max_rows_;
    std::vector<DbQueryResult> results_;
    DbQueryResult current_;
    ResultBudget budget_;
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
