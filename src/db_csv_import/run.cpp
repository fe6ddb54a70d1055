/*
 * Checks the column mapping, then streams CSV records into a table inside one transaction. A
 * reader thread fills batches from the text while the calling thread sends the previous batch as a
 * multi-row INSERT, and a batch that fails is sent again row by row to find the rows at fault. Row
 * failures are gathered in the summary, whereas errors of the CSV text or the connection end the
 * run. A stop or a stop-on-error failure rolls back; otherwise the good rows are committed even if
 * others failed.
 */
#include "db_csv_import/run.hpp"

#include <unicode/unistr.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/text.hpp"
#include "db_csv_import/target.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::db_csv_import {
namespace run {
namespace {

constexpr std::string_view kDatabasePrefix = "error returned from database: ";

// Lowers through ICU so that letters beyond ASCII are compared too: "É" and "é" count as the same
// column name.
std::string unicode_lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower()
        .toUTF8String(out);
    return out;
}

}  // namespace

Json to_json(const ImportSummary& summary) {
    Json failures = Json::array();
    for (const RowFailure& f : summary.failures) {
        Json one = Json::object();
        one["row"] = f.row;
        one["message"] = f.message;
        failures.push_back(std::move(one));
    }
    Json out = Json::object();
    out["imported"] = summary.imported;
    out["failed"] = summary.failed;
    out["failures"] = std::move(failures);
    out["stopped"] = summary.stopped;
    out["rolledBack"] = summary.rolled_back;
    out["createdTable"] = summary.created_table;
    out["rollbackIncomplete"] = summary.rollback_incomplete;
    return out;
}

Json to_json(const Progress& progress) {
    Json out = Json::object();
    out["importId"] = progress.import_id;
    out["bytesRead"] = progress.bytes_read;
    out["totalBytes"] = progress.total_bytes;
    out["imported"] = progress.imported;
    out["failed"] = progress.failed;
    return out;
}

// Validates the target and lays it out as three parallel lists, columns, pg_types and csv_indexes,
// where entry i of each describes the same column. Two names that differ only in case are refused
// for every engine.
std::expected<Plan, std::string> plan(insert_sql::Engine engine, const insert_sql::ImportTarget& target) {
    if (common::trim_unicode_space(target.table).empty()) return std::unexpected(std::string(kNoTargetTable));
    if (target.columns.empty()) return std::unexpected(std::string(kMapAColumn));
    std::unordered_set<std::string> seen;
    for (const auto& mapped : target.columns)
        if (!seen.insert(unicode_lower(mapped.column)).second)
            return std::unexpected("Column \"" + mapped.column + "\" is mapped twice");

    Plan p;
    p.engine = engine;
    p.table_sql = insert_sql::qualified_table(engine, target.db_name, target.table);
    for (const auto& mapped : target.columns) {
        p.columns.push_back(mapped.column);
        // A blank type means no cast, so it is stored as nullopt and does not reach the type check
        // in insert_sql().
        const bool typed = mapped.pg_type && !common::trim_unicode_space(*mapped.pg_type).empty();
        p.pg_types.push_back(typed ? mapped.pg_type : std::nullopt);
        p.csv_indexes.push_back(mapped.csv_index);
    }
    const std::size_t c = std::max<std::size_t>(p.columns.size(), 1);
    // Keeps rows times columns within the number of values one statement may bind. If the columns
    // alone exceed it, the quotient counts as 0 and is raised to 1. A batch size of 500 with a cap
    // of 200 gives 200 rows, and a batch size of 0 gives 1.
    const std::uint64_t cap = std::max<std::uint64_t>(c <= kMaxBoundValues ? kMaxBoundValues / c : 0, 1);
    p.rows_per_statement = target.batch_size == 0 ? 1 : std::min(target.batch_size, cap);
    p.stop_on_error = target.stop_on_error;
    return p;
}

// Counts each failure but stores only the first kMaxStoredFailures messages, so failed can be
// larger than the length of the list. The driver's prefix is cut: "error returned from database:
// duplicate key" is kept as "duplicate key".
void push_failure(ImportSummary& summary, std::uint64_t row, std::string_view message) {
    ++summary.failed;
    if (summary.failures.size() >= kMaxStoredFailures) return;
    if (message.starts_with(kDatabasePrefix)) message.remove_prefix(kDatabasePrefix.size());
    summary.failures.push_back({row, std::string(common::trim_unicode_space(message))});
}

}  // namespace run

namespace {

using run::ImportSummary;
using Value = target::Value;

// The row number counts data records from 1, without the header. The cells are sized once to the
// mapped width and reused from batch to batch.
struct PendingRow {
    std::uint64_t row = 0;
    std::vector<Value> cells;
};

// PostgreSQL text cannot hold U+0000: such a row is refused rather than cut short.
std::optional<std::string> refuse_for_engine(const run::Plan& plan, const std::vector<Value>& cells) {
    if (plan.engine != insert_sql::Engine::postgres) return std::nullopt;
    for (std::size_t i = 0; i < cells.size() && i < plan.columns.size(); ++i)
        if (cells[i] && cells[i]->find('\0') != std::string::npos)
            return "column \"" + plan.columns[i] + "\" holds a NUL character, which PostgreSQL text cannot store";
    return std::nullopt;
}

// A cell that was NULL has no string left to reuse, so it gets a new one.
void set_cell(Value& cell, std::string_view field) {
    if (cell) cell->assign(field);  // keeps the string's storage
    else cell.emplace(field);
}

// Up to one statement's rows as read from the CSV text, the reader's offset
// after the last of them, and whether the text ended with them; or the
// reader's error, which ends the import.
struct Batch {
    // Sized for a full statement, with only the first count entries belonging to this batch. The
    // entries after them still hold rows of an earlier one.
    std::vector<PendingRow> rows;
    std::size_t count = 0;
    std::size_t position = 0;
    bool end = false;
    std::optional<std::string> error;
};

// Reads the next batch while the caller runs the one before it: a thread of
// its own fills one batch ahead (read, decoded and set into its cells), so
// that the database's work on batch k and ours on batch k+1 overlap. Each
// batch is the caller's until its next call of next(). Without a thread to
// be had, next() fills the batch itself.
class BatchReader {
public:
    using Fill = std::function<void(Batch&)>;
    BatchReader(std::size_t per_statement, std::size_t width, Fill fill) : fill_(std::move(fill)) {
        // Both batches get their final size before the thread starts, so filling them later
        // changes cell contents but not the vectors.
        for (auto& b : batches_) {
            b.rows.resize(per_statement);
            for (auto& pending : b.rows) pending.cells.resize(width);
        }
        try {
            // Started in the constructor's body, when the mutex and the other members declared
            // after thread_ already exist. If no thread can be created, thread_ stays unjoinable,
            // which next() takes as the sign to fill by itself.
            thread_ = std::thread([this] { read_ahead(); });
        } catch (const std::system_error&) {
        }
    }
    ~BatchReader() {
        {
            // The flag is set under the lock so that the reader cannot miss it between testing its
            // condition and going to sleep. A fill that is under way is finished before join()
            // returns.
            std::lock_guard lock(mutex_);
            quitting_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    BatchReader(const BatchReader&) = delete;
    BatchReader& operator=(const BatchReader&) = delete;

    // Must not be called again after a batch with end or error set: the reader thread has returned
    // by then, and the wait would not finish.
    Batch& next() {
        if (!thread_.joinable()) {
            Batch& b = batches_[0];
            fill_(b);
            return b;
        }
        std::unique_lock lock(mutex_);
        held_.reset();  // the batch the caller had goes back to the reader
        changed_.notify_all();
        changed_.wait(lock, [&] { return ready_.has_value() || failure_; });
        // A batch that is ready is handed out first, and an exception from the thread surfaces on
        // a call that finds none.
        if (!ready_) std::rethrow_exception(failure_);
        held_ = ready_;
        ready_.reset();
        // Taking the batch empties ready_, which is what the reader waits for before it fills the
        // other one.
        changed_.notify_all();
        return batches_[*held_];
    }

private:
    void read_ahead() {
        try {
            for (std::size_t i = 0;; i = 1 - i) {
                {
                    std::unique_lock lock(mutex_);
                    // Waits until the last batch has been taken and batch i is not with the
                    // caller. With batch 0 held, batch 1 is filled; batch 0 is then reused only
                    // after next() has given it back and taken batch 1.
                    changed_.wait(lock, [&] { return quitting_ || (!ready_ && held_ != i); });
                    if (quitting_) return;
                }
                Batch& b = batches_[i];
                // Runs without the lock, so the caller is free to take part in the exchange
                // meanwhile. No one else touches this batch, as it is neither ready nor held.
                fill_(b);
                std::lock_guard lock(mutex_);
                ready_ = i;
                changed_.notify_all();
                if (b.end || b.error) return;
            }
        } catch (...) {
            // An exception that left the thread function would terminate the program, so it is
            // stored and rethrown in the caller's thread by next().
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
            changed_.notify_all();
        }
    }

    Fill fill_;
    Batch batches_[2];
    std::thread thread_;
    // Under mutex_:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::size_t> ready_;  // filled, not yet taken
    std::optional<std::size_t> held_;   // the caller's
    std::exception_ptr failure_;
    bool quitting_ = false;
};

// The import transaction: rolled back when the run leaves it open.
class Transaction {
public:
    explicit Transaction(target::Session& session) : session_(session) {}
    ~Transaction() {
        // If even the rollback fails, the session is discarded, as its transaction state is no
        // longer known.
        if (open_ && !session_.exec("ROLLBACK")) session_.discard();
    }
    // Called before an explicit COMMIT or ROLLBACK, so that the destructor does not send a second
    // one.
    void ended() { open_ = false; }

private:
    target::Session& session_;
    bool open_ = true;
};

}  // namespace

// Runs one import to its end on the calling thread. An unexpected result means the run broke off;
// rejected rows and a stop are reported inside the summary instead.
std::expected<ImportSummary, std::string> run_engine(framework::AppHandle& app, std::string_view extension_id,
                                                     std::string_view conn_id, std::string_view import_id,
                                                     std::string_view text, const run::Plan& plan,
                                                     const csv_source::CsvOptions& options,
                                                     const insert_sql::ImportTarget& target, const StopFlag& stop,
                                                     std::chrono::milliseconds statement_timeout) {
    std::optional<std::string> create;
    if (target.create_sql && !common::trim_unicode_space(*target.create_sql).empty()) create = target.create_sql;

    auto db = target::find(plan.engine, extension_id, conn_id, {statement_timeout, stop});
    if (!db) return std::unexpected(std::string(run::kNotConnected));

    ImportSummary summary;
    std::optional<bool> transactional;
    bool created = false;
    // A statement the stop ended here: its connection was closed, so the
    // server rolls back what the transaction held; a table without
    // transactions keeps the rows counted so far.
    auto failed = [&](std::string error) -> std::expected<ImportSummary, std::string> {
        if (error != target::kEndedByStop) return std::unexpected(std::move(error));
        summary.stopped = true;
        summary.rolled_back = true;
        if (transactional && !*transactional) summary.rollback_incomplete = true;
        else summary.imported = 0;
        summary.created_table = created;
        return summary;
    };

    if (create) {
        // Runs before the import transaction begins, so rolling back the rows does not undo it,
        // and created_table tells the caller about it. It also precedes the question below, which
        // is about a table that may not have existed until now.
        if (auto made = db->run_once(*create); !made) return failed(made.error());
        created = true;
    }

    // A table without transactions keeps the rows a failed statement of several
    // wrote before its failing row, and a retry would write them again: each
    // row goes alone there.
    auto keeps = db->keeps_transactions(target.db_name, target.table);
    if (!keeps) return failed(keeps.error());
    transactional = *keeps;

    auto dialect = csv_source::resolve(options, text);
    if (!dialect) return std::unexpected(dialect.error());
    csv_source::CsvReader records = csv_source::reader(text, dialect->delimiter, dialect->quote);

    auto opened = db->session();
    if (!opened) return std::unexpected(opened.error());
    target::Session& session = **opened;
    if (auto begun = session.exec(db->begin_sql()); !begun) {
        session.discard();
        return failed(begun.error());
    }
    // Declared only after BEGIN has succeeded, and after the session, so that on each early return
    // the rollback runs while the session still exists.
    Transaction transaction(session);

    const std::size_t width = plan.columns.size();
    const std::size_t per_statement = *keeps ? plan.rows_per_statement : 1;
    std::vector<const Value*> values;
    values.reserve(per_statement * width);
    // Batches of full size share one statement text. With 1200 rows at 500 per statement, the
    // first two use this string and the last builds its own for 200 rows.
    std::optional<std::string> full_batch_sql;
    bool error_stop = false;

    // The position comes from the batch rather than from the CSV reader, which another thread is
    // using and which may already be a batch ahead. Both byte counts refer to the decoded text,
    // not to the file on disk.
    auto emit_progress = [&](std::size_t position) {
        run::Progress progress{std::string(import_id), position, text.size(), summary.imported, summary.failed};
        app.emit(std::string(kProgressEvent), run::to_json(progress), framework::EventKind::stream);
    };
    // Collects pointers, not copies, in row-major order to match the placeholders. They are valid
    // as long as the batch is held, that is until the next call of next().
    auto bind_rows = [&](const Batch& batch, std::size_t from, std::size_t count) {
        values.clear();
        for (std::size_t r = from; r < from + count; ++r)
            for (const Value& cell : batch.rows[r].cells) values.push_back(&cell);
    };
    // Sends one batch, which must hold at least one row. Failed rows and a stop do not make it
    // return an error; they set summary.stopped or error_stop, which the main loop checks
    // afterwards.
    auto flush = [&](const Batch& batch) -> std::expected<void, std::string> {
        if (stop->load()) {
            summary.stopped = true;
            return {};
        }
        const std::size_t pending = batch.count;
        const bool full = pending == per_statement;
        std::string tail_sql;  // a last, shorter batch
        if (!full_batch_sql || !full) {
            auto built = insert_sql::insert_sql(plan.engine, plan.table_sql, plan.columns, plan.pg_types, pending);
            if (!built) return std::unexpected(built.error());
            (full ? full_batch_sql.emplace() : tail_sql) = std::move(*built);
        }
        const std::string& sql = full ? *full_batch_sql : tail_sql;
        bind_rows(batch, 0, pending);
        auto batch_ran = session.exec_guarded(sql, values, full);
        if (!batch_ran) return std::unexpected(batch_ran.error());
        if (batch_ran->rollback_incomplete) summary.rollback_incomplete = true;
        if (!batch_ran->failure) {
            summary.imported += pending;
        } else if (pending == 1) {  // the one row has failed; sending it again repeats it
            // The row has been tried by now, so this only decides which message is recorded,
            // preferring the one that names the column.
            auto refused = refuse_for_engine(plan, batch.rows[0].cells);
            run::push_failure(summary, batch.rows[0].row, refused ? *refused : *batch_ran->failure);
            if (plan.stop_on_error) error_stop = true;
        } else {
            // Repeats the batch one row at a time: if 1 of 500 rows is bad, 499 are imported and 1
            // is recorded. Tables without transactions do not come here, as their batches hold a
            // single row.
            auto single = insert_sql::insert_sql(plan.engine, plan.table_sql, plan.columns, plan.pg_types, 1);
            if (!single) return std::unexpected(single.error());
            for (std::size_t r = 0; r < pending; ++r) {
                if (stop->load()) {
                    summary.stopped = true;
                    break;
                }
                bind_rows(batch, r, 1);
                auto refused = refuse_for_engine(plan, batch.rows[r].cells);
                std::optional<std::string> failure;
                if (refused) {
                    failure = std::move(refused);
                } else {
                    auto one = session.exec_guarded(*single, values, true);
                    if (!one) return std::unexpected(one.error());
                    if (one->rollback_incomplete) summary.rollback_incomplete = true;
                    failure = std::move(one->failure);
                }
                if (!failure) {
                    ++summary.imported;
                    continue;
                }
                run::push_failure(summary, batch.rows[r].row, *failure);
                if (plan.stop_on_error) {
                    error_stop = true;
                    break;
                }
            }
        }
        emit_progress(batch.position);
        return {};
    };

    // Fills one batch from the text, on the reader's thread; the reader and
    // these counters are that thread's alone.
    csv_source::CsvRecord record;
    bool header_pending = options.header;
    std::uint64_t row = 0;
    auto fill = [&](Batch& batch) {
        batch.count = 0;
        while (batch.count < per_statement) {
            auto got = records.read(record);
            if (!got) {
                // The number is that of the last data row read successfully, so the fault lies in
                // the record after it.
                batch.error = "CSV error after row " + std::to_string(row) + ": " + got.error();
                return;
            }
            if (!*got) {
                // The batch may be empty at this point. With 1000 rows at 500 per statement, the
                // end shows only on the third fill, which returns a count of 0.
                batch.end = true;
                break;
            }
            if (header_pending) {
                header_pending = false;
                continue;
            }
            PendingRow& slot = batch.rows[batch.count++];
            slot.row = ++row;
            for (std::size_t i = 0; i < width; ++i) {
                Value& cell = slot.cells[i];
                const std::uint64_t at = plan.csv_indexes[i];
                // A record shorter than the mapping gives NULL for the missing fields, whatever
                // empty_as_null says.
                if (at >= record.size()) {
                    cell.reset();
                    continue;
                }
                const std::string_view field = record[at];
                // An empty marker means that none was set. Without that test it would match every
                // empty field and turn it into NULL even when empty_as_null is off.
                if (!options.null_marker.empty() && field == options.null_marker) cell.reset();
                else if (field.empty() && options.empty_as_null) cell.reset();
                else set_cell(cell, field);
            }
        }
        batch.position = records.position();
    };

    {
        // The block ends the reader, and joins its thread, before the transaction is closed. The
        // thread uses records, record and row by reference, so it has to be gone before they are.
        BatchReader reader(per_statement, width, fill);
        for (;;) {
            Batch& batch = reader.next();
            // Tested before the count, so rows read ahead of the fault in this batch are not sent,
            // and the transaction guard rolls back the earlier batches.
            if (batch.error) return std::unexpected(*batch.error);
            if (batch.count == 0) break;
            if (auto flushed = flush(batch); !flushed) return failed(flushed.error());
            if (summary.stopped || error_stop || batch.end) break;
        }
    }

    transaction.ended();
    if (summary.stopped || error_stop) {
        if (auto back = session.exec("ROLLBACK"); !back) {
            session.discard();
            return failed(back.error());
        }
        summary.rolled_back = true;
        if (session.rollback_incomplete()) summary.rollback_incomplete = true;
        // The count returns to 0 only if the rollback undid everything; otherwise it still tells
        // how many rows were written.
        if (!summary.rollback_incomplete) summary.imported = 0;
    } else if (auto committed = session.exec(target::kCommit); !committed) {
        if (!session.exec("ROLLBACK")) session.discard();
        return failed(committed.error());
    }
    summary.created_table = created;
    return summary;
}

}  // namespace quorvy::db_csv_import
