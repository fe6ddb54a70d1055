// The worker's tick on real databases, plain and encrypted: order of work,
// events, the lost state row and the count check policy.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <functional>

#include "common/log.hpp"
#include "palette_index/body_worker.hpp"
#include "palette_index/palette_index.hpp"
#include "palette_index/support.hpp"

namespace quorvy::palette_index::testing {
namespace {

class Ticks : public PaletteDb {
protected:
    TickOutcome tick_ok() {
        auto r = tick(conn, worker);
        EXPECT_TRUE(r) << (r ? "" : r.error().kind + ": " + r.error().detail);
        return r.value_or(TickOutcome{});
    }
    // Ticks until one is idle; the events of all of them, as "progress titles" and "ready bodies".
    std::vector<std::string> run_until_idle(int limit = 1000) {
        std::vector<std::string> seen;
        for (int i = 0; i < limit; ++i) {
            auto out = tick_ok();
            for (const auto& e : out.events) {
                if (const auto* p = std::get_if<Progress>(&e)) seen.push_back("progress " + p->part);
                else seen.push_back("ready " + std::get<Ready>(e).part);
            }
            if (!out.busy) return seen;
        }
        ADD_FAILURE() << "still busy";
        return seen;
    }
    WorkerState worker;
};

TEST_F(Ticks, FreshDatabaseReadyThenIdle) {
    EXPECT_EQ(run_until_idle(), (std::vector<std::string>{"ready titles", "ready bodies"}));
    EXPECT_EQ(worker.probe, Probe::Passed);
    EXPECT_TRUE(worker.count_check.settled);
    EXPECT_FALSE(tick_ok().busy);
}

TEST_F(Ticks, ChangesGoBeforeBackfill) {
    exec("UPDATE palette_index_state SET backfilled = 1, body_backfilled = 1");
    request("r1", R"({"name":"Queued"})");
    auto out = tick_ok();
    EXPECT_TRUE(out.busy);
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(entry("req", "r1"), "request|w|c1|Queued|-|queued|{}");
}

TEST_F(Ticks, LostStateRowRestartsBothBackfills) {
    request("r1", R"({"name":"One"})");
    put("documents", "d1", "document", R"({"title":"Doc"})");
    put("documents", "d1::b:1", "docblock", R"({"node":{"text":"body words"}})", "d1");
    run_until_idle();
    ASSERT_EQ(body_hits("words").size(), 1u);
    exec("DELETE FROM palette_index_state");
    // An entry that the rebuild must drop, though its source is gone.
    exec("DELETE FROM requests");
    clear_queue();
    auto first = tick_ok();
    EXPECT_TRUE(first.busy);
    EXPECT_EQ(count("SELECT count(*) FROM palette_index_state"), 1);
    EXPECT_EQ(run_until_idle().back(), "ready bodies");
    EXPECT_EQ(entry("req", "r1"), "<none>");
    EXPECT_EQ(entry("ext", "d1"), "document|w|-|Doc|-|doc|{}");
    EXPECT_EQ(body_hits("words"), std::vector<std::string>{"d1::b:1"});
    EXPECT_EQ(count("SELECT rebuilt_at IS NULL FROM palette_index_state"), 1);
}

TEST_F(Ticks, TwoDisagreementsRebuildTitlesOnce) {
    request("r1", R"({"name":"One"})");
    run_until_idle();
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%v");
    auto logger = common::logger("quorvy::palette_index");
    logger->sinks().push_back(sink);

    // An entry without a source row: a disagreement the queue knows nothing of.
    exec("INSERT INTO palette_entries (src, src_id, kind, scope, title, title_norm, updated_at, meta) "
         "VALUES ('req', 'ghost', 'request', 'w', 'Ghost', 'ghost', 1, '{}')");
    worker.count_check = {};
    run_until_idle();
    std::erase(logger->sinks(), sink);
    EXPECT_EQ(sink->last_formatted(),
              std::vector<std::string>{"palette_index: index and sources disagree twice, rebuilding titles\n"});
    EXPECT_EQ(entry("req", "ghost"), "<none>");
    EXPECT_EQ(entry("req", "r1"), "request|w|c1|One|-|one|{}");
    EXPECT_GT(count("SELECT rebuilt_at FROM palette_index_state"), 0);
    EXPECT_TRUE(worker.count_check.settled);
}

TEST_F(Ticks, OneDisagreementThenAgreementRebuildsNothing) {
    request("r1", R"({"name":"One"})");
    run_until_idle();
    backfill::CountCheck& check = worker.count_check;
    check = {};
    exec("INSERT INTO palette_entries (src, src_id, kind, scope, title, title_norm, updated_at, meta) "
         "VALUES ('req', 'ghost', 'request', 'w', 'Ghost', 'ghost', 1, '{}')");
    // Count, then disagree once.
    for (int i = 0; i < 10 && check.mismatches == 0; ++i) tick_ok();
    ASSERT_EQ(check.mismatches, 1);
    exec("DELETE FROM palette_entries WHERE src_id = 'ghost'");
    run_until_idle();
    EXPECT_TRUE(check.settled);
    EXPECT_EQ(count("SELECT rebuilt_at IS NULL FROM palette_index_state"), 1);
}

TEST_F(Ticks, EncryptedDatabase) {
    conn = sync::Connection();
    const auto path = dir.path() / "users" / "u1" / "quorvy.db";
    conn = sync::testing::open_ok(path, "correct horse battery staple");
    put("task-manager", "t1", "task", R"({"title":"Secret plans"})");
    run_until_idle();
    EXPECT_EQ(title_hits("plans"), std::vector<std::string>{"t1"});
    conn = sync::Connection();
    // Without the key the file is no database.
    auto raw = sync::open_sync_db(path, std::nullopt);
    EXPECT_FALSE(raw.has_value());
}

TEST_F(Ticks, WithoutPaletteTablesIdlesAndWritesNothing) {
    exec("DROP TABLE palette_body_fts");
    request("r1", R"({"name":"One"})");
    auto out = tick_ok();
    EXPECT_FALSE(out.busy);
    EXPECT_EQ(worker.probe, Probe::NotRun);
    EXPECT_EQ(queue(), std::vector<std::string>{"req r1"});
}

// The worker leaves a tick out while the mark an idle tick left stays the
// same: every change a tick could find must move it, and an idle tick must not.
// Before reading the mark again it asks the write watch and the connection:
// they must give the same answer without reading the database.
TEST_F(Ticks, IdleMarkMovesWithEveryChangeATickCouldFind) {
    WriteWatch writes;
    run_until_idle();
    const auto path = dir.path() / "users" / "_local" / "quorvy.db";
    struct Case {
        const char* what;
        std::function<void()> act;
        bool moves;
    } cases[] = {
        {"an idle tick", [&] { EXPECT_FALSE(tick_ok().busy); }, false},
        {"a read", [&] { count("SELECT count(*) FROM palette_entries"); }, false},
        {"a row written here, the trigger's too", [&] { request("r1", R"({"name":"Here"})"); }, true},
        {"a row written by another connection", [&] {
             auto other = sync::testing::open_ok(path);
             sync::testing::exec(other, "DELETE FROM palette_index_state");
         }, true},
        {"a table made here", [&] { exec("CREATE TABLE scratch (x)"); }, true},
        {"a table dropped here", [&] { exec("DROP TABLE scratch"); }, true},
        {"a table made by another connection", [&] {
             auto other = sync::testing::open_ok(path);
             sync::testing::exec(other, "CREATE TABLE scratch_other (x)");
         }, true},
        {"the same file opened anew", [&] {
             conn = sync::Connection();
             conn = sync::testing::open_ok(path);
         }, true},
    };
    for (const auto& c : cases) {
        idle_mark(conn);  // tags the connection
        writes.arm(conn);
        const auto before = idle_mark(conn);
        ASSERT_TRUE(before && before->tagged) << c.what;
        c.act();
        EXPECT_EQ(!(writes.quiet() && unchanged_here(conn, *before)), c.moves) << c.what;
        EXPECT_EQ(idle_mark(conn) != before, c.moves) << c.what;
        run_until_idle();
    }
}

TEST(ProgressPace, FirstAtOnceThenOneEveryInterval) {
    using namespace std::chrono_literals;
    const std::chrono::steady_clock::time_point t0{};
    ProgressPace pace;
    struct Step {
        std::chrono::milliseconds at;
        bool due;
    } steps[] = {{0ms, true}, {1ms, false}, {249ms, false}, {250ms, true}, {499ms, false},
                 {900ms, true}, {1149ms, false}, {1150ms, true}};
    for (const auto& s : steps) EXPECT_EQ(pace.due(t0 + s.at), s.due) << s.at.count() << " ms";
}

}  // namespace
}  // namespace quorvy::palette_index::testing
