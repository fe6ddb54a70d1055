/*
 * Runs one long-lived loop per sync scope: it waits for a wake message or a timer, checks
 * credentials, runs one cycle against a freshly built target and turns the result into a reported
 * state and the next wait. A wake resets the idle count, an uneventful cycle lengthens the poll,
 * and a failed one leads to a growing back-off. The task registry in the engine state is shared
 * with ending tasks, which look into it themselves, so whoever stops tasks must not hold its lock
 * while waiting. Stopping everything for a checkpoint relies on that order: vault lock first, then
 * the tasks, then the database.
 */
#include "sync/engine/engine_tasks.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine_cycle.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/pull.hpp"
#include "sync/records/store.hpp"
#include "sync/engine/vault_records.hpp"

namespace quorvy::sync::engine {

namespace {

auto log() { return common::logger("quorvy::sync::engine"); }

// Keeps no state of its own, which is why one instance can serve every task.
class SteadyClock final : public TaskClock {
public:
    WaitResult wait(WakeReceiver& rx, std::chrono::milliseconds limit) override { return rx.wait_for(limit); }
    bool sleep(WakeReceiver& rx, std::chrono::milliseconds d) override { return rx.sleep_for(d); }
};

// Being noreturn, it lets engine_db and engine_state end without a return value after a failed
// lookup.
[[noreturn]] void missing_state(const char* what) {
    std::fprintf(stderr, "%s is not registered as managed state\n", what);
    std::fflush(stderr);
    std::abort();
}

// Stays at 4294967295 instead of wrapping to 0, which would drop a long back-off or poll back to
// its shortest step.
std::uint32_t saturating_inc(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// A failed count is shown as 0, so a database error here never stops a status report.
std::int64_t pending_of(framework::AppHandle& app, std::string_view scope_id) {
    auto n = engine_db(app).with_conn([&](Connection& conn) { return remote::count_pending(conn, scope_id); });
    return n ? *n : 0;
}

void report(framework::AppHandle& app, std::string_view scope_id, std::string_view state,
            const std::optional<std::string>& last_error = std::nullopt) {
    emit_status(app, scope_id, state, pending_of(app, scope_id), last_error);
}

// An empty refusal is passed on as the cleared mark. A failed write is only logged, so the loop
// carries on and the next cycle result writes the mark again.
void note_revoked(framework::AppHandle& app, std::string_view scope_id, const std::optional<std::string>& refusal) {
    auto r = engine_db(app).with_conn(
        [&](Connection& conn) { return store::set_device_pref(conn, scope_id, kRevokedPref, refusal); });
    if (!r) log()->debug("sync: could not record the revoked mark of {}: {}", scope_id, r.error());
}

// Keeps a vault task from running with another account's credentials: scope "vault:42" matches
// only user id "42". Without a user id nothing matches, and the loop reports auth_required.
bool vault_owner_matches(std::string_view scope_id, const AuthCfg& auth) {
    constexpr std::string_view prefix = "vault:";
    if (!auth.user_id || !scope_id.starts_with(prefix)) return false;
    return scope_id.substr(prefix.size()) == *auth.user_id;
}

// The order of the tests decides when several kinds are set: team, then personal, then vault, then
// plain workspace. The vault flag in run_workspace_task follows the same order and must change
// together with it.
CloudTarget build_target(framework::AppHandle& app, const ScopeTask& task, AuthCfg auth, const WakeReceiver& rx) {
    CloudTarget target = [&] {
        if (task.team_id) return CloudTarget::new_team(std::move(auth), *task.team_id);
        if (task.personal) return CloudTarget::new_personal(std::move(auth));
        if (task.vault) return CloudTarget::new_vault(std::move(auth));
        return CloudTarget::new_workspace(std::move(auth), task.server_workspace_id,
                                          read_pref(app, task.scope_id, "cloud_workspace_uid").value_or(""));
    }();
    // A cancelled task stops at its network calls too.
    target.client.cancel = rx.stop_token();
    return target;
}

}  // namespace

std::shared_ptr<TaskClock> steady_task_clock() {
    static const std::shared_ptr<TaskClock> clock = std::make_shared<SteadyClock>();
    return clock;
}

SyncDb& engine_db(framework::AppHandle& app) {
    if (auto db = account_db(app)) return **db;
    missing_state("SyncDb");
}

EngineState& engine_state(framework::AppHandle& app) {
    if (auto* state = app.try_state<EngineState>()) return *state;
    missing_state("EngineState");
}

// Idle rounds 0, 1, 2 and 3 give 30, 60, 120 and 240 seconds, and later rounds stay at 240. The
// cap also keeps the shift small, however high the counter climbs.
std::chrono::milliseconds poll_interval(bool run_now, std::uint32_t idle_rounds) {
    if (run_now) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(kPollBase) * (1 << std::min<std::uint32_t>(idle_rounds, 3));
}

// One failure gives 2 seconds, eight give 256, and nine would give 512 but are cut to 300.
// Shifting a 64-bit value by 64 or more is undefined, so such counts take the largest value before
// the cap applies.
std::uint64_t backoff_seconds(std::uint32_t failures) {
    const std::uint64_t power = failures >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << failures);
    return std::min(power, kBackoffCapSeconds);
}

// The quotes are part of the search, so the text must hold device_revoked as a quoted string, as
// in a JSON body. Other 401 texts do not match and the loop treats them as offline.
bool is_device_revoked(const TargetError& error) {
    return error.is_server() && error.text.starts_with("401: ") && error.text.find("\"device_revoked\"") != std::string::npos;
}

BackoffEnd interruptible_backoff_wait(std::uint64_t seconds, std::uint32_t nanos, WakeReceiver& rx,
                                      TaskClock& clock) {
    // Leaves room for the millisecond part: with nanos below one second, the sum still fits the
    // signed count that chrono uses.
    constexpr std::uint64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, max_seconds) * 1000 +
                                                                           nanos / 1'000'000));
    switch (clock.wait(rx, limit)) {
    case WaitResult::Elapsed:
        return BackoffEnd::Elapsed;
    case WaitResult::Woken:
        // The wait took one message; the others are dropped too, because the single cycle that
        // follows answers them all.
        rx.drain();
        return BackoffEnd::Woken;
    case WaitResult::Closed:
        break;
    }
    return BackoffEnd::Closed;
}

std::optional<std::string> read_pref(framework::AppHandle& app, std::string_view workspace_id, std::string_view key) {
    auto r = engine_db(app).with_conn([&](Connection& conn) -> std::expected<std::optional<std::string>, std::string> {
        auto stmt = Statement::prepare(conn, "SELECT value FROM device_prefs WHERE workspace_id = ?1 AND key = ?2");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind(1, workspace_id); !b) return std::unexpected(b.error());
        if (auto b = stmt->bind(2, key); !b) return std::unexpected(b.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row || stmt->column_is_null(0)) return std::nullopt;
        return stmt->column_text(0);
    });
    if (!r) return std::nullopt;
    return *r;
}

// An error leaves last_synced_at as it was, so the time of the last good cycle stays readable
// beside the error. A success removes the error first and then stamps the time. The outcome of the
// write is ignored, and the loop does not depend on it.
void record_vault_error(framework::AppHandle& app, const std::optional<std::string>& error) {
    (void)engine_db(app).with_conn([&](Connection& conn) -> std::expected<void, std::string> {
        if (error) return vault_records::device_set(conn, "last_transport_error", *error);
        auto stmt = Statement::prepare(conn, "DELETE FROM vault_device WHERE key = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind(1, std::string_view("last_transport_error")); !b) return std::unexpected(b.error());
        if (auto s = stmt->step(); !s) return std::unexpected(s.error());
        return vault_records::device_set(conn, "last_synced_at", std::to_string(neighbours::now_unix_millis()));
    });
}

void run_workspace_task(framework::AppHandle& app, const ScopeTask& task, WakeReceiver rx,
                        const TaskOptions& options) {
    // Both lookups happen before the first wait, so a missing registration aborts at the start of
    // the task and not in the middle of a cycle.
    EngineState& state = engine_state(app);
    (void)engine_db(app);
    const std::shared_ptr<TaskClock> clock = options.clock ? options.clock : steady_task_clock();
    const CycleFn run_cycle = options.cycle ? options.cycle : CycleFn(&cycle);
    const auto debounce = task.quick_debounce ? kQuickDebounce : kDebounce;
    const std::string& scope = task.scope_id;
    // One kind applies: team over personal, personal over vault.
    const bool vault = task.vault && !task.team_id && !task.personal;

    std::uint32_t failures = 0;
    std::uint32_t idle_rounds = 0;
    // The first round waits 0 ms, so a newly started task syncs without waiting for a full poll.
    bool run_now = true;
    for (;;) {
        const auto limit = poll_interval(run_now, idle_rounds);
        // Holds for one wait only; left set, the loop would spin without pause.
        run_now = false;
        const WaitResult woke = clock->wait(rx, limit);
        if (woke == WaitResult::Closed) break;
        const bool timer_fired = woke == WaitResult::Elapsed;
        if (!timer_fired) {
            idle_rounds = 0;
            // Lets a burst of changes settle: five wakes within the debounce time are drained
            // together and lead to one cycle. The drain comes before the cycle, so a message that
            // arrives while the cycle runs stays queued and wakes the next wait.
            if (!clock->sleep(rx, debounce)) break;
            rx.drain();
        }
        // Only timer rounds are skipped while the engine is inactive; an explicit wake still
        // syncs. Each skipped round counts as idle, so the poll slows down to 240 seconds.
        if (timer_fired && !state.active.load()) {
            idle_rounds = saturating_inc(idle_rounds);
            report(app, scope, kStatePaused);
            continue;
        }
        auto auth = state.auth();
        // Missing credentials are not counted as a failure: no back-off starts, and the next timer
        // or wake looks again.
        if (!auth || (vault && !vault_owner_matches(scope, *auth))) {
            report(app, scope, kStateAuthRequired);
            continue;
        }
        // Built anew each round, so that changed credentials take effect with the next cycle.
        CloudTarget target = build_target(app, task, std::move(*auth), rx);
        auto result = run_cycle(app, scope, target, vault);
        // A cycle cut short by cancellation is not reported as a failure.
        if (rx.cancelled()) break;
        if (vault) record_vault_error(app, result ? std::nullopt : std::optional(result.error().display()));

        if (result) {
            failures = 0;
            // A cycle that changed something polls again after 30 seconds; the first one that
            // changed nothing moves the next poll to 60.
            idle_rounds = *result ? 0 : saturating_inc(idle_rounds);
            note_revoked(app, scope, std::nullopt);
            report(app, scope, kStateIdle);
            continue;
        }
        failures = saturating_inc(failures);
        idle_rounds = 0;
        const TargetError& error = result.error();
        if (error.is_auth()) {
            report(app, scope, kStateAuthError);
        } else if (is_device_revoked(error)) {
            note_revoked(app, scope, error.display());
            report(app, scope, kStateDeviceRevoked, error.display());
        } else {
            report(app, scope, kStateOffline, error.display());
        }
        // When the back-off elapses, run_now stays false and the ordinary poll follows: after a
        // first failure without any wake, 2 seconds and then 30 pass before the next cycle. A wake
        // skips that poll.
        const BackoffEnd end = interruptible_backoff_wait(backoff_seconds(failures), 0, rx, *clock);
        if (end == BackoffEnd::Closed) break;
        if (end == BackoffEnd::Woken) run_now = true;
    }
    // The front end may still show the last step's state (pushing, pulling),
    // unless a task registered anew under this scope speaks for it now.
    if (auto tasks = state.tasks.lock("tasks"); tasks && (**tasks).contains(scope)) return;
    // The registry lock ended with the if statement above, so the report runs without it.
    report(app, scope, kStateStopped);
}

namespace {
// A task that threw: it says why, and gives up its registry entry (only its
// own, found by its stop token) so that registering the scope again starts a task.
void task_failed(framework::AppHandle& app, const std::string& scope, const std::stop_token& own,
                 const std::string& why) {
    log()->error("sync: the task of {} failed: {}", scope, why);
    // Declared outside the lock's scope, so the handle is destroyed only after the registry is
    // unlocked. If the scope was registered again meanwhile, the stop tokens differ and the new
    // entry stays.
    std::optional<TaskHandle> dropped;
    if (auto tasks = engine_state(app).tasks.lock("tasks")) {
        if (auto it = (**tasks).find(scope); it != (**tasks).end() && it->second.join.stop_token() == own) {
            dropped.emplace(std::move(it->second));
            (**tasks).erase(it);
        }
    }
    report(app, scope, kStateStopped, "sync task failed: " + why);
}
}  // namespace

TaskHandle start_workspace_task(framework::AppHandle& app, ScopeTask task, TaskOptions options) {
    // The task keeps a plain pointer, so the app handle must outlive it.
    framework::AppHandle* handle = &app;
    return spawn_task(app, [handle, task = std::move(task), options = std::move(options)](WakeReceiver rx) {
        // Taken before the receiver is moved into the loop, since task_failed needs it afterwards
        // to find the entry.
        const std::stop_token own = rx.stop_token();
        std::string why;
        try {
            run_workspace_task(*handle, task, std::move(rx), options);
            return;
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
            why = "unknown exception";
        }
        // Reporting can throw as well; whatever it throws ends here, so no exception leaves the
        // task body.
        try {
            task_failed(*handle, task.scope_id, own, why);
        } catch (...) {
        }
    });
}

// Must not be called from a scope task, which would then wait for its own end.
void evict_and_join_all_tasks(EngineState& state) {
    std::map<std::string, TaskHandle> evicted;
    {
        auto tasks = state.tasks.lock("tasks");
        if (!tasks) return;
        // Emptying the registry under the lock and waiting after its release avoids a deadlock,
        // because an ending task locks the registry too. It also means the task finds no entry for
        // its scope and reports stopped.
        evicted.swap(**tasks);
    }
    for (auto it = evicted.begin(); it != evicted.end(); it = evicted.erase(it)) {
        it->second.join.cancel();
        it->second.join.wait();
    }
}

// The tasks end before the checkpoint because TRUNCATE needs the database free of other readers
// and writers to empty the write-ahead log. A failed vault lock or checkpoint is only logged; an
// error comes back only when with_conn itself fails.
std::expected<void, std::string> quiesce_and_checkpoint(framework::AppHandle& app) {
    if (auto locked = neighbours::vault_lock(app); !locked)
        log()->warn("device_migration: vault_lock before quiesce failed (continuing): {}", locked.error());
    evict_and_join_all_tasks(engine_state(app));
    return engine_db(app).with_conn([](Connection& conn) -> std::expected<void, std::string> {
        if (auto r = conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r)
            log()->warn("device_migration: wal_checkpoint before quiesce failed (continuing): {}", r.error());
        return {};
    });
}

}  // namespace quorvy::sync::engine
