// The scope task loop in virtual time: debounce, polling intervals, back-off,
// pause, sign-in checks, the reported states and the task's end.
#include "palette_index/palette_index.hpp"
#include "sync_cycle/support.hpp"

#include <atomic>
#include <future>
#include <stdexcept>

#include "sync/records/notify.hpp"

namespace quorvy::sync::cycle_testing {
namespace {

using engine::ScopeTask;

TargetResult<bool> ok(bool changed) { return changed; }
TargetResult<bool> fail(TargetError e) { return std::unexpected(std::move(e)); }

// Drives registered scope tasks with scripted cycles and virtual time. Tests step a task by its
// numbered waits: await(n) returns once wait n was entered, and by then the cycle before it has
// finished and reported, so run counts and statuses can be read without a race. A test must await
// a wait before advancing past it, because its deadline is set from the clock at entry.
class TaskLoop : public EngineApp {
protected:
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    // Owned here so that they outlive the tasks, which TearDown joins.
    std::deque<ScriptedCycle> scripts;

    // Adding to the end of a deque leaves references to earlier elements valid. That matters
    // because fn() captures the address of its ScriptedCycle and tests keep the returned
    // reference.
    ScriptedCycle& script(std::vector<TargetResult<bool>> answers) { return scripts.emplace_back(std::move(answers)); }

    // Tasks share the fixture's clock unless given their own, and tasks on one clock also share
    // its numbering of waits.
    void start(ScriptedCycle& cycle, ScopeTask task, std::shared_ptr<VirtualClock> on = nullptr) {
        auto r = engine::register_scope_task(app.app(), state(), std::move(task), {on ? on : clock, cycle.fn()});
        ASSERT_TRUE(r.has_value());
    }
    // With the team, personal and vault fields left alone, the task gets a plain workspace target.
    static ScopeTask workspace(std::string id, bool quick = false) {
        ScopeTask t;
        t.scope_id = std::move(id);
        t.server_workspace_id = "srv";
        t.quick_debounce = quick;
        return t;
    }
    // The lengths (ms) of waits n..m, marking debounce sleeps with a minus sign.
    std::vector<long> lengths(std::size_t from, std::size_t to) {
        // The wait numbered to is not included, so lengths(5, 7) reads waits 5 and 6. Nothing is
        // advanced here, so the task must be able to reach the last one by itself.
        std::vector<long> out;
        for (std::size_t i = from; i < to; ++i) {
            auto e = clock->await(i);
            out.push_back(e.sleep ? -e.length.count() : e.length.count());
        }
        return out;
    }
};

TEST_F(TaskLoop, TenWakesWithinTheDebounceGiveOneCycleAfterIt) {
    for (bool quick : {false, true}) {
        SCOPED_TRACE(quick ? "quick" : "slow");
        // A new clock starts its history at 0, so both rounds can use the same wait numbers.
        clock = std::make_shared<VirtualClock>();
        const std::string scope = quick ? "ws-quick" : "ws-slow";
        const milliseconds debounce = quick ? 250ms : 800ms;
        auto& cycle = script({ok(true)});
        // Signing in comes before the start, because the first wait is 0 ms and a signed-out task
        // would report auth_required in place of running the cycle.
        ASSERT_TRUE(state().set_auth(auth_for("u1")));
        start(cycle, workspace(scope, quick));

        EXPECT_EQ(clock->await(0).length, 0ms);  // a new task syncs at once
        EXPECT_EQ(clock->await(1).length, 30s);
        EXPECT_EQ(cycle.runs(), 1u);

        for (int i = 0; i < 10; ++i) engine::notify_outbox(app.app(), scope);
        auto debouncing = clock->await(2);
        EXPECT_TRUE(debouncing.sleep);
        EXPECT_EQ(debouncing.length, debounce);
        // One millisecond short of the debounce, 799 of 800 ms or 249 of 250 ms, the cycle must
        // not have run again.
        clock->advance(debounce - 1ms);
        EXPECT_EQ(cycle.runs(), 1u);
        clock->advance(1ms);

        // The burst was absorbed: the next wait is an ordinary one, ended by its timer.
        EXPECT_EQ(clock->await(3).length, 30s);
        EXPECT_EQ(cycle.runs(), 2u);
        clock->advance(30s);
        // A wake left over from the burst would have ended wait 3 early and made this entry
        // another debounce sleep.
        auto after = clock->await(4);
        EXPECT_FALSE(after.sleep);
        EXPECT_EQ(cycle.runs(), 3u);
        engine::evict_and_join_all_tasks(state());
    }
}

TEST_F(TaskLoop, FailuresBackOffUpToFiveMinutesAndAWakeBreaksTheBackOff) {
    auto& cycle = script({fail(TargetError::offline("connection refused"))});
    ASSERT_TRUE(state().set_auth(auth_for("u1")));
    start(cycle, workspace("ws1"));

    // Each failure: its back-off, then the ordinary 30 s wait.
    std::vector<long> expected{0};
    // The back-off is 2 to the power of the failure count, in seconds, cut at 300: the 8th failure
    // gives 256, the 9th would give 512.
    for (long backoff : {2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) {
        expected.push_back(backoff * 1000);
        expected.push_back(30'000);
    }
    std::vector<long> seen;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto e = clock->await(i);
        // Debounce sleeps come out negative, so the comparison also shows that a back-off is an
        // ordinary wait, which a wake can end.
        seen.push_back(e.sleep ? -e.length.count() : e.length.count());
        clock->advance(e.length);
    }
    EXPECT_EQ(seen, expected);

    // In the back-off after the next failure, a wake ends it; the 0 s wait follows and the cycle runs again.
    const std::size_t n = expected.size();
    // Ten failures fill waits 0 to 20. Advancing past the last one lets the 11th cycle fail, so
    // wait 21 is its back-off.
    EXPECT_EQ(clock->await(n).length, 300s);
    const auto runs = cycle.runs();
    engine::notify_outbox(app.app(), "ws1");
    // Wait 22 is the 0 s one, with no debounce sleep before it, and wait 23 is the back-off after
    // the 12th cycle, still at the limit.
    EXPECT_EQ(lengths(n + 1, n + 3), (std::vector<long>{0, 300'000}));
    EXPECT_EQ(cycle.runs(), runs + 1);

    auto reported = statuses("ws1");
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back()["state"], "offline");
    EXPECT_EQ(reported.back()["lastError"], "offline: connection refused");
}

TEST_F(TaskLoop, IdleRoundsSlowThePollingAndAChangeOrAWakeResetsIt) {
    ASSERT_TRUE(state().set_auth(auth_for("u1")));
    // Separate clocks let each task be advanced without moving the other.
    auto changing = std::make_shared<VirtualClock>();
    start(script({ok(false), ok(false), ok(false), ok(false), ok(true), ok(false)}), workspace("ws1"), changing);
    auto woken = std::make_shared<VirtualClock>();
    start(script({ok(false)}), workspace("ws2"), woken);

    std::vector<long> seen;
    for (std::size_t i = 0; i < 6; ++i) {
        auto e = changing->await(i);
        seen.push_back(e.length.count());
        changing->advance(e.length);
    }
    // After 1, 2, 3 and 4 idle cycles: 60, 120, 240, 240 s; a changing cycle brings back 30 s.
    EXPECT_EQ(seen, (std::vector<long>{0, 60'000, 120'000, 240'000, 240'000, 30'000}));

    // Four waits of 0, 60, 120 and 240 s are run out, so the task has four idle cycles behind it
    // and sits at the longest interval.
    for (std::size_t i = 0; i < 4; ++i) woken->advance(woken->await(i).length);
    EXPECT_EQ(woken->await(4).length, 240s);
    // A wake message resets the idle rounds before its cycle, which then counts one.
    engine::notify_outbox(app.app(), "ws2");
    EXPECT_TRUE(woken->await(5).sleep);
    woken->advance(800ms);
    // The idle count went to 0 with the wake and to 1 with the unchanged cycle, hence 60 s.
    // Without the reset it would be 240 s, and with a reset after the cycle 30 s.
    EXPECT_EQ(woken->await(6).length, 60s);
}

TEST_F(TaskLoop, InactiveTimerTicksReportPausedButWakesStillSync) {
    auto& cycle = script({ok(false)});
    ASSERT_TRUE(state().set_auth(auth_for("u1")));
    engine::sync_set_active(state(), false);
    start(cycle, workspace("ws1"));
    // The first tick ran no cycle, yet the interval is the one that follows a single idle cycle.
    EXPECT_EQ(clock->await(1).length, 60s);
    EXPECT_EQ(cycle.runs(), 0u);
    EXPECT_EQ(states("ws1"), (std::vector<std::string>{"paused"}));

    engine::notify_outbox(app.app(), "ws1");
    // The debounce sleep must have been entered before the clock moves; otherwise its deadline
    // would lie 800 ms after the new time and the task would stay asleep.
    clock->await(2);
    clock->advance(800ms);
    clock->await(3);
    EXPECT_EQ(cycle.runs(), 1u);
    EXPECT_EQ(states("ws1"), (std::vector<std::string>{"paused", "idle"}));
}

TEST_F(TaskLoop, ATaskThatThrowsSaysWhyAndRegisteringAgainStartsATask) {
    ASSERT_TRUE(state().set_auth(auth_for("u1")));
    std::atomic<int> runs{0};
    const engine::CycleFn boom = [&](framework::AppHandle&, std::string_view, CloudTarget&, bool) -> TargetResult<bool> {
        // Only the first run throws, so the same function serves the failing task and its
        // successor.
        if (runs++ == 0) throw std::runtime_error("database handle vanished");
        return false;
    };
    ASSERT_TRUE(engine::register_scope_task(app.app(), state(), workspace("ws1"), {clock, boom}).has_value());
    clock->await(0);
    ASSERT_TRUE(await_statuses("ws1", 1));
    const Json last = statuses("ws1").back();
    EXPECT_EQ(last["state"], "stopped");
    EXPECT_EQ(last["lastError"], "sync task failed: database handle vanished");
    // The failed task left the registry, so a new registration runs a new task.
    ASSERT_TRUE(engine::register_scope_task(app.app(), state(), workspace("ws1"), {clock, boom}).has_value());
    // Both tasks use one clock: wait 0 belonged to the failed task, so wait 1 is the first of the
    // new one. The cycle comes after that wait, which is why the status is awaited separately.
    clock->await(1);
    ASSERT_TRUE(await_statuses("ws1", 2));
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(statuses("ws1").back()["state"], "idle");
}

TEST_F(TaskLoop, SignedOutOrAnotherUsersVaultReportsAuthRequiredWithoutSyncing) {
    auto& cycle = script({ok(false)});
    start(cycle, workspace("ws1"));
    EXPECT_EQ(clock->await(1).length, 30s);
    clock->advance(30s);
    EXPECT_EQ(clock->await(2).length, 30s);  // signed out: the interval does not grow
    EXPECT_EQ(states("ws1"), (std::vector<std::string>{"auth_required", "auth_required"}));

    ASSERT_TRUE(state().set_auth(auth_for("u1")));
    ScopeTask vault;
    vault.scope_id = "vault:u2";
    vault.vault = true;
    auto other = std::make_shared<VirtualClock>();
    // The vault task gets its own clock so that it adds no entries to the numbering of ws1.
    start(cycle, vault, other);
    EXPECT_EQ(other->await(1).length, 30s);
    EXPECT_EQ(states("vault:u2"), (std::vector<std::string>{"auth_required"}));
    // Both tasks share this script, so the zero covers the signed-out workspace as well as the
    // vault of u2 while u1 is signed in.
    EXPECT_EQ(cycle.runs(), 0u);

    // Signed in now, the workspace syncs and reports its pending count.
    exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
         "VALUES ('ws1', 'collections', 'c1', 'delete', 'null', 1)");
    clock->advance(30s);
    clock->await(3);
    EXPECT_EQ(cycle.kinds(), (std::vector<std::string>{"workspace"}));
    auto last = statuses("ws1").back();
    EXPECT_EQ(last["state"], "idle");
    // The scripted cycle pushes nothing, so the inserted outbox row is still waiting when the
    // status is built.
    EXPECT_EQ(last["pending"], 1);
    EXPECT_TRUE(last["lastError"].is_null());
}

TEST_F(TaskLoop, ARevokedDeviceIsReportedAsSuchUntilACycleSucceeds) {
    // The code is recognised inside the text of a 401 server error; there is no separate error
    // kind for it in this test.
    const TargetError revoked = TargetError::server("401: {\"error\": \"device_revoked\"}");
    auto& cycle = script({fail(revoked), fail(TargetError::auth()), ok(false)});
    ASSERT_TRUE(state().set_auth(auth_for("u1")));
    start(cycle, workspace("ws1"));

    clock->await(1);  // the back-off after the revoked cycle
    auto reported = statuses("ws1");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0]["state"], "device_revoked");
    EXPECT_EQ(reported[0]["lastError"], "server: 401: {\"error\": \"device_revoked\"}");
    // The status is asked from the database and not from the task, so the mark has been stored
    // there.
    auto status = engine::sync_status(db(), "ws1");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["deviceRevoked"], true);

    // The refused token is auth_error, without a text; a good cycle clears the mark.
    for (std::size_t i = 1; i < 5; ++i) clock->advance(clock->await(i).length);
    clock->await(5);
    EXPECT_EQ(states("ws1"), (std::vector<std::string>{"device_revoked", "auth_error", "idle"}));
    EXPECT_TRUE(statuses("ws1")[1]["lastError"].is_null());
    EXPECT_EQ((*engine::sync_status(db(), "ws1"))["deviceRevoked"], false);
}

TEST_F(TaskLoop, AStoppedTaskSendsAFinalStatusAndEvictionEmptiesTheRegistry) {
    auto& cycle = script({ok(false)});
    ASSERT_TRUE(state().set_auth(auth_for("u1")));
    start(cycle, workspace("ws1"));
    start(cycle, workspace("ws2"));
    // Without an advance each task enters exactly two waits, 0 s and 60 s, so the fourth entry
    // means both are in the long one, whatever their order.
    clock->await(3);  // both tasks are in their 60 s wait
    ASSERT_TRUE(await_statuses("ws1", 1));
    ASSERT_TRUE(await_statuses("ws2", 1));

    ASSERT_TRUE(engine::sync_unregister_workspace(state(), "ws1").has_value());
    ASSERT_TRUE(await_statuses("ws1", 2));
    EXPECT_EQ(states("ws1"), (std::vector<std::string>{"idle", "stopped"}));

    engine::evict_and_join_all_tasks(state());
    EXPECT_EQ(registered(), 0u);
    // No waiting is needed here, because the eviction joined the task and its final status is
    // already out.
    EXPECT_EQ(states("ws2"), (std::vector<std::string>{"idle", "stopped"}));
    const auto entries = clock->entries();
    engine::notify_outbox(app.app(), "ws2");
    // Ten minutes is far beyond the 60 s wait, so a task still running would enter another wait
    // and change the count.
    clock->advance(10min);
    EXPECT_EQ(clock->entries(), entries);
    EXPECT_EQ(cycle.runs(), 2u);
}

TEST_F(TaskLoop, AStoppingTaskLeavesTheStatusToTheScopesNewTask) {
    ASSERT_TRUE(state().set_auth(auth_for("u1")));
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    engine::CycleFn slow = [&entered, released](framework::AppHandle&, std::string_view, CloudTarget&,
                                                bool) -> TargetResult<bool> {
        // A promise can be set only once, so this cycle must not run a second time; the cancel
        // before the release below sees to that.
        entered.set_value();
        released.wait();
        return false;
    };
    // The old task is in its cycle when the scope is registered anew.
    auto old = engine::start_workspace_task(app.app(), workspace("ws1"), {clock, slow});
    entered.get_future().wait();
    auto& cycle = script({ok(false)});
    start(cycle, workspace("ws1"), std::make_shared<VirtualClock>());
    ASSERT_TRUE(await_statuses("ws1", 1));
    // Cancelled while its cycle is still held, the old task already knows it has to stop when the
    // cycle returns. Released first, it could go on to report a state of its own.
    old.join.cancel();
    release.set_value();
    // The join comes before the check, so a late status from the old task would be seen. It also
    // keeps entered alive for as long as the cycle refers to it.
    old.join.wait();
    // The single idle is from the new task; the old one added neither idle nor stopped.
    EXPECT_EQ(states("ws1"), (std::vector<std::string>{"idle"}));
}

TEST_F(TaskLoop, QuiesceStopsEveryTaskAndCheckpoints) {
    auto& cycle = script({ok(false)});
    ASSERT_TRUE(state().set_auth(auth_for("u1")));
    start(cycle, workspace("ws1"));
    clock->await(1);
    // The insert gives the checkpoint a recent write to carry over.
    exec("INSERT INTO workspaces (id, name, updated_at) VALUES ('ws1', 'W', 1)");
    // The palette index's worker writes to the same database on its own.
    palette_index::stop_worker(app.app());
    auto r = engine::quiesce_and_checkpoint(app.app());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(registered(), 0u);
    EXPECT_EQ(states("ws1"), (std::vector<std::string>{"idle", "stopped"}));
    // The checkpoint emptied the write-ahead log into the database file.
    auto wal = db().current_path().value().string() + "-wal";
    // A log file that no longer exists counts as empty too.
    EXPECT_EQ(std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0u, 0u);
}

TEST_F(TaskLoop, EveryRegistrationBuildsItsKindOfTarget) {
    auto& cycle = script({ok(false)});
    ASSERT_TRUE(state().set_auth(auth_for("u1")));
    ScopeTask team;
    team.scope_id = "team:t1";
    team.team_id = "t1";
    team.personal = true;  // team wins over personal
    ScopeTask personal;
    personal.scope_id = "personal:u1";
    personal.personal = true;
    personal.vault = true;  // personal wins over vault
    ScopeTask vault;
    // The scope names the signed-in user; another user's vault would end in auth_required and
    // never reach the cycle.
    vault.scope_id = "vault:u1";
    vault.vault = true;
    for (const ScopeTask& t : {team, personal, vault, workspace("ws1")}) {
        auto own = std::make_shared<VirtualClock>();
        start(cycle, t, own);
        // The second wait comes after the cycle, so each kind is recorded before the next task
        // starts and the order of the list is fixed.
        own->await(1);
    }
    EXPECT_EQ(cycle.kinds(), (std::vector<std::string>{"team", "personal", "vault", "workspace"}));
}

TEST(TaskIntervals, PollAndBackOffFormulas) {
    // With the first argument true, the result is 0 whatever the idle count.
    EXPECT_EQ(engine::poll_interval(true, 7), 0ms);
    EXPECT_EQ(engine::poll_interval(false, 0), 30s);
    // A count near the top of the 32-bit range must still give the longest interval, so the
    // doubling has to be limited before it can overflow.
    EXPECT_EQ(engine::poll_interval(false, 4'000'000'000u), 240s);
    EXPECT_EQ(engine::backoff_seconds(1), 2u);
    EXPECT_EQ(engine::backoff_seconds(8), 256u);
    EXPECT_EQ(engine::backoff_seconds(9), 300u);
    EXPECT_EQ(engine::backoff_seconds(4'000'000'000u), 300u);
    // This text has no space after the colon, unlike the one in the revoked-device test, and both
    // are recognised. The word alone is not enough: with status 500 it does not count.
    EXPECT_TRUE(engine::is_device_revoked(TargetError::server("401: {\"error\":\"device_revoked\"}")));
    EXPECT_FALSE(engine::is_device_revoked(TargetError::server("500: device_revoked")));
    EXPECT_FALSE(engine::is_device_revoked(TargetError::auth()));
}

}  // namespace
}  // namespace quorvy::sync::cycle_testing
