/*
 * Builds query results from what a driver reports, within size limits, and words the errors for
 * values that exceed them. The collectors gather statement by statement: `done` closes each
 * statement and `finish` hands the result over once, by moving it out. The batch runner puts a
 * list of statements into one transaction through steps that the driver supplies.
 */
#include "db_common/collect.hpp"

#include "common/text.hpp"

namespace quorvy::db_common {

std::string cell_too_large(std::string_view column, std::size_t bytes) {
    return "a value in column \"" + cut_text(column) + "\" is " + std::to_string(bytes) +
           " bytes, more than the " + std::to_string(kMaxCellBytes >> 20) + " MiB one value may hold";
}

std::string message_too_large() {
    return "the server sent a row or message of more than " + std::to_string(kMaxMessageBytes >> 20) +
           " MiB, more than one value may hold (" + std::to_string(kMaxCellBytes >> 20) + " MiB)";
}

std::string result_too_large() {
    return "the result is larger than " + std::to_string(kMaxResultBytes >> 20) +
           " MiB; set a row limit or narrow the query";
}

std::string cut_text(std::string_view text) {
    if (text.size() <= kMaxErrorBytes) return std::string(text);
    // The cut moves back while the byte at it is a UTF-8 continuation byte, so no character is
    // split: if a three-byte character starts one byte before the limit, the text ends before that
    // character.
    std::size_t end = kMaxErrorBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "\u2026 (cut at " + std::to_string(kMaxErrorBytes) + " of " +
           std::to_string(text.size()) + " bytes)";
}

// No value means that the budget is used up, which the caller must tell apart from a cell that
// merely could not be decoded; that one gets a placeholder naming the type.
std::optional<Json> document_cell(std::string_view text, std::string_view type_name, ResultBudget& budget) {
    auto doc = common::parse_json_as_sent(text, budget.json_room());
    if (!doc) return common::json_over_budget(doc.error()) ? std::nullopt : std::optional<Json>(json_undecoded(type_name));
    // Its text came with the row's bytes.
    if (!*doc) return common::is_valid_utf8(text) ? Json(std::string(text)) : json_undecoded(type_name);
    if (!budget.take_document(**doc)) return std::nullopt;
    return std::move(**doc);
}

void StatementCollector::done(std::uint64_t affected, std::uint64_t last_id) {
    result_.affected_rows += affected;
    // An id of 0 leaves the one from an earlier statement in place, while the affected rows add
    // up.
    if (last_id != 0) result_.last_insert_id = last_id;
    // Only a statement with columns replaces the result, so after a SELECT and then an UPDATE the
    // rows of the SELECT remain; of several row sets the last one wins.
    if (multi_statement_ && !columns_.empty()) {
        result_.columns = std::move(columns_);
        result_.rows = std::move(rows_);
        columns_.clear();
        rows_.clear();
    }
}

DbQueryResult StatementCollector::finish(const std::function<std::vector<std::string>()>& describe_text) {
    if (!multi_statement_) {
        result_.columns = std::move(columns_);
        result_.rows = std::move(rows_);
    }
    // The description is asked for only when no columns arrived, as for a query without rows.
    if (result_.columns.empty()) result_.columns = multi_statement_ ? describe_text() : std::move(described_);
    return std::move(result_);
}

void ScriptCollector::done(std::uint64_t affected, std::uint64_t last_id) {
    current_.affected_rows = affected;
    if (last_id != 0) current_.last_insert_id = last_id;
    results_.push_back(std::move(current_));
    // A moved-from result has no defined content, so the next statement starts from a fresh one.
    current_ = DbQueryResult{};
}

std::vector<DbQueryResult> ScriptCollector::finish(const std::function<std::vector<std::string>()>& describe_text) {
    // One description cannot be assigned among several results, so it is used only when there is
    // exactly one and it is empty.
    if (results_.size() == 1 && results_[0].columns.empty() && results_[0].rows.empty())
        results_[0].columns = describe_text();
    return std::move(results_);
}

// Runs the statements in order and stops at the first failure; the results gathered so far are
// then dropped, and only the error is returned.
std::expected<std::vector<DbQueryResult>, std::string> run_batch(const std::vector<BatchStatement>& statements,
                                                                 std::string_view begin_sql, const BatchSteps& steps) {
    if (statements.empty()) return std::vector<DbQueryResult>{};
    auto roll_back = [&] {
        // If even the rollback fails, the state of the transaction is unknown, so the connection
        // is discarded.
        if (!steps.control("ROLLBACK")) steps.discard();
    };
    if (auto begun = steps.control(begin_sql); !begun) {
        steps.discard();
        return std::unexpected(begun.error());
    }
    std::vector<DbQueryResult> results;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        auto one = steps.statement(statements[i]);
        if (!one) {
            roll_back();
            return std::unexpected(batch_failure(i, one.error()));
        }
        results.push_back(std::move(*one));
    }
    // The results count only once the commit succeeded; a failed commit is rolled back and
    // reported like a failed statement, but without an index.
    if (auto committed = steps.control("COMMIT"); !committed) {
        roll_back();
        return std::unexpected(committed.error());
    }
    return results;
}

}  // namespace quorvy::db_common
