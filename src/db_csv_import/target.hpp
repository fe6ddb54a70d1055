#pragma once
// An import's target connection (module-internal): statements with text or
// NULL values on one pooled connection of the chosen engine, in the error
// texts of the SQL clients.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_csv_import/insert_sql.hpp"

namespace quorvy::db_csv_import::target {

using Value = std::optional<std::string>;  // none binds NULL
using Values = std::vector<const Value*>;

// What bounds the statements of an import on a server: each has the timeout
// from its start, and once the stop is raised what runs has a short grace to
// end before its connection is closed (db_common::StatementClock).
struct Limits {
    std::chrono::milliseconds timeout{0};
    std::shared_ptr<const std::atomic<bool>> stop;
};

// A statement that passed its timeout; its connection was closed.
inline std::string timed_out(std::chrono::milliseconds timeout) {
    return "Stopped waiting for a statement of the import after " + std::to_string(timeout.count()) +
           " ms; its connection was closed, so the server rolls back what the import had not committed.";
}
// A statement the stop ended here, past its grace: its connection was closed
// and every later statement of the session fails at once; the import answers
// as stopped and rolled back.
inline constexpr std::string_view kEndedByStop = "the import was stopped while the server ran a statement";

// The end of an import: a stop does not cut it short.
inline constexpr std::string_view kCommit = "COMMIT";

inline constexpr std::string_view kSavepoint = "SAVEPOINT quorvy_csv_import";
inline constexpr std::string_view kRelease = "RELEASE SAVEPOINT quorvy_csv_import";
inline constexpr std::string_view kRollbackTo = "ROLLBACK TO SAVEPOINT quorvy_csv_import";

// What a statement run in its own savepoint came to.
struct Guarded {
    std::optional<std::string> failure;  // the statement's error; none when it ran
    bool rollback_incomplete = false;    // the rollback to the savepoint left changes in place
};

// One pooled connection, held until the session ends.
class Session {
public:
    virtual ~Session() = default;
    // A statement without values (transaction control, savepoints).
    virtual std::expected<void, std::string> exec(std::string_view sql) = 0;
    // One statement binding every value as text or NULL.
    virtual std::expected<void, std::string> exec_bound(const std::string& sql, const Values& values) = 0;
    // The last statement was a rollback that left changes to tables without
    // transactions in place (MySQL's warning 1196).
    virtual bool rollback_incomplete() { return false; }
    // The connection is closed instead of going back to the pool.
    virtual void discard() = 0;
    // One bound statement in a savepoint of its own: released after the
    // statement ran, rolled back to and released after it failed. The error
    // is a savepoint that could not be opened, released or rolled back to.
    // `repeated`: the same text comes again, so the session may keep it prepared.
    virtual std::expected<Guarded, std::string> exec_guarded(const std::string& sql, const Values& values,
                                                             bool repeated);
    // After a failed statement: back to the savepoint, which is then released.
    std::expected<Guarded, std::string> roll_back_guard(std::string failure);
};

inline std::expected<Guarded, std::string> Session::roll_back_guard(std::string failure) {
    Guarded out{std::move(failure)};
    if (auto back = exec(kRollbackTo); !back) return std::unexpected(back.error());
    out.rollback_incomplete = rollback_incomplete();
    if (auto released = exec(kRelease); !released) return std::unexpected(released.error());
    return out;
}

inline std::expected<Guarded, std::string> Session::exec_guarded(const std::string& sql, const Values& values, bool) {
    if (auto opened = exec(kSavepoint); !opened) return std::unexpected(opened.error());
    auto ran = exec_bound(sql, values);
    if (!ran) return roll_back_guard(std::move(ran.error()));
    if (auto released = exec(kRelease); !released) return std::unexpected(released.error());
    return Guarded{};
}

class Target {
public:
    virtual ~Target() = default;
    // One statement (or several) on a connection of its own, outside any transaction.
    virtual std::expected<void, std::string> run_once(std::string_view sql) = 0;
    virtual std::expected<std::unique_ptr<Session>, std::string> session() = 0;
    virtual std::string_view begin_sql() const { return "BEGIN"; }
    // False for a table whose engine has no transactions, whose rows a failed
    // statement can leave in place; none is asked of engines that always have them.
    virtual std::expected<bool, std::string> keeps_transactions(const std::optional<std::string>& db_name,
                                                                std::string_view table) {
        (void)db_name;
        (void)table;
        return true;
    }
};

// A target over an engine's pool; `S` is that engine's session over one lease.
template <class PoolHandle, class S>
class PooledTarget : public Target {
public:
    PooledTarget(PoolHandle pool, Limits limits) : pool_(std::move(pool)), limits_(std::move(limits)) {}
    std::expected<void, std::string> run_once(std::string_view sql) override {
        auto s = session();
        if (!s) return std::unexpected(s.error());
        return (*s)->exec(sql);
    }
    std::expected<std::unique_ptr<Session>, std::string> session() override {
        auto lease = pool_->acquire();
        if (!lease) return std::unexpected(lease.error());
        return std::make_unique<S>(std::move(*lease), limits_);
    }

protected:
    const PoolHandle& pool() const { return pool_; }
    const Limits& limits() const { return limits_; }

private:
    PoolHandle pool_;
    Limits limits_;
};

// The target over the pool, none when there is none.
template <class T, class PoolHandle>
std::unique_ptr<Target> target_over(std::optional<PoolHandle> pool, const Limits& limits) {
    if (!pool) return nullptr;
    return std::make_unique<T>(std::move(*pool), limits);
}

// The open pool of the connection; none when it is not connected.
std::unique_ptr<Target> find(insert_sql::Engine engine, std::string_view extension_id, std::string_view conn_id,
                             const Limits& limits);

std::unique_ptr<Target> postgres_target(std::string_view extension_id, std::string_view conn_id, const Limits& limits);
std::unique_ptr<Target> mysql_target(std::string_view extension_id, std::string_view conn_id, const Limits& limits);
std::unique_ptr<Target> sqlite_target(std::string_view extension_id, std::string_view conn_id, const Limits& limits);

}  // namespace quorvy::db_csv_import::target
