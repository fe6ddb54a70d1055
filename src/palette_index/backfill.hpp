#pragma once
// Keeping the index in step with its sources: the table check and the
// trigram probe, the state row, the queue drain, the title backfill with its
// positions, the count check and the rebuild. Every writer runs in one
// IMMEDIATE transaction of its own and rolls it back on an error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "palette_index/sql.hpp"

namespace quorvy::palette_index::backfill {

// The palette_index_state row; all zero and false when the row is missing.
struct State {
    std::int64_t backfill_rowid = 0;
    std::int64_t backfill_req_rowid = 0;
    std::int64_t backfill_col_rowid = 0;
    bool backfilled = false;
    std::optional<std::int64_t> rebuilt_at;
    std::int64_t body_backfill_rowid = 0;
    bool body_backfilled = false;
};
Result<State> state(sync::Connection& conn);

// Both palette migrations have been applied. Never fails: an error is false.
bool has_tables(sync::Connection& conn);
// The SQLite in use has FTS5 with the trigram tokenizer and remove_diacritics.
// Touches only the connection's temporary schema; an error is false.
bool trigram_probe(sync::Connection& conn);

// Consumes up to 500 queue rows, stopping once the budget is spent; answers
// how many it consumed.
Result<std::int64_t> drain(sync::Connection& conn, std::chrono::nanoseconds budget);

struct TitlesProgress {
    std::int64_t done = 0;
    std::int64_t total = 0;
};
struct TitlesReady {};
using TitlesStep = std::variant<TitlesProgress, TitlesReady>;
// About 20 ms of the title backfill over requests, collections and records.
Result<TitlesStep> backfill_titles_step(sync::Connection& conn);

struct Positions {
    std::int64_t done = 0;
    std::int64_t total = 0;
};
// How far the title backfill has come, in rowids.
Result<Positions> positions(sync::Connection& conn);

struct CountCheck {
    std::int64_t rowid = 0;
    std::int64_t counted = 0;
    std::uint8_t mismatches = 0;
    bool settled = false;
};
enum class CountAnswer { Counting, Agree, Disagree };
// Counts 2000 more record rowids, or draws the verdict once all are counted.
// Pending queue rows leave the verdict open: Counting, and not settled.
Result<CountAnswer> count_check_step(sync::Connection& conn, CountCheck& check);

// Empties the title index, the body index or both and restarts their backfills.
Result<void> rebuild(sync::Connection& conn, bool titles, bool bodies);
// The same emptying without a transaction and without touching the state row.
Result<void> recreate_indexes(sync::Connection& conn);

inline constexpr std::string_view kCreateTitleFts =
    "CREATE VIRTUAL TABLE palette_fts USING fts5(title, detail, content = '', contentless_delete = 1, "
    "detail = none, tokenize = 'trigram remove_diacritics 1')";
inline constexpr std::string_view kCreateBodyFts =
    "CREATE VIRTUAL TABLE palette_body_fts USING fts5(text, content = '', contentless_delete = 1, "
    "detail = none, tokenize = 'trigram remove_diacritics 1')";

}  // namespace quorvy::palette_index::backfill
