// The worker thread in the real shell: started at set-up on the account
// database the start-up opened, following account switches, quiet while an
// encrypted database is locked, and pacing its progress events.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "palette_index/palette_index.hpp"
#include "support/headless_app.hpp"
#include "support/time_scale.hpp"
#include "sync/db/commands.hpp"
#include "sync/db/db.hpp"
#include "sync/records/ext_records.hpp"
#include "sync/sync.hpp"

namespace quorvy::palette_index {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using common::json::Json;

struct Seen {
    std::string name;
    Json payload;
    Clock::time_point at;
};

class Worker : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto name : {kProgressEvent, kReadyEvent})
            app.app().listen(std::string(name), [this, name = std::string(name)](const Json& payload) {
                std::lock_guard lock(mutex_);
                seen_.push_back({name, payload, Clock::now()});
            });
    }
    sync::SyncDb& db() { return *app.app().try_state<sync::SyncDb>(); }

    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    bool wait_ready(const std::string& part, std::chrono::seconds timeout = 60s) {
        for (auto end = Clock::now() + testing::scaled(timeout); Clock::now() < end; std::this_thread::sleep_for(20ms))
            for (const auto& s : seen())
                if (s.name == kReadyEvent && s.payload["part"] == part) return true;
        return false;
    }
    std::int64_t count(const std::string& sql) {
        auto n = db().with_conn([&](sync::Connection& c) { return c.query_int(sql); });
        return n.value_or(-1);
    }
    bool wait_count(const std::string& sql, std::int64_t want, std::chrono::seconds timeout = 20s) {
        for (auto end = Clock::now() + testing::scaled(timeout); Clock::now() < end; std::this_thread::sleep_for(20ms))
            if (count(sql) == want) return true;
        return false;
    }

    // Before the app: the worker's listener writes here until the app is gone.
    std::mutex mutex_;
    std::vector<Seen> seen_;
    testing::HeadlessApp app;
};

// A database filled before the index knew of it: 40,000 requests, 100
// documents and 10,000 blocks, with the queue emptied.
std::filesystem::path big_database(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    auto conn = sync::open_sync_db(path, std::nullopt);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error());
    auto done = conn->exec(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)"
        " INSERT INTO requests (id, workspace_id, collection_id, data, updated_at)"
        " SELECT 'r' || i, 'w', '', json_object('name', 'Request ' || i, 'method', 'get',"
        " 'url', 'https://api.example/items/' || i || '?token=x'), i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99)"
        " INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at)"
        " SELECT 'd' || i, 'w', 'documents', 'document', json_object('title', 'Document ' || i), 1 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)"
        " INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, updated_at)"
        " SELECT 'd' || (i % 100) || '::b:' || printf('%05d', i), 'w', 'documents', 'docblock', 'd' || (i % 100),"
        " json_object('node', json_object('text', 'block words number ' || i)), 1 FROM n;"
        "DELETE FROM palette_queue;"
        "COMMIT;");
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return path;
}

TEST_F(Worker, FollowsTheAccountDatabaseThroughLockAndSwitch) {
    // The start-up's empty database: ready at once, without progress. Those
    // events may precede the test's listener; the pages saw them all.
    auto page_events = [&] {
        std::vector<std::string> out;
        for (const auto& [name, payload] : app.events())
            if (name.starts_with("palette-index:")) out.push_back(name + " " + payload["part"].get<std::string>());
        return out;
    };
    for (auto end = Clock::now() + testing::scaled(20s); Clock::now() < end && page_events().size() < 2;)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(page_events(), (std::vector<std::string>{"palette-index:ready titles", "palette-index:ready bodies"}));

    // Encrypted and locked: every tick fails quietly.
    auto words = sync::sync_encryption_enable(db(), "open sesame");
    ASSERT_TRUE(words) << words.error();
    ASSERT_TRUE(sync::sync_lock(db()));
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%v");
    auto logger = common::logger("quorvy::palette_index");
    logger->sinks().push_back(sink);
    std::this_thread::sleep_for(2300ms);
    std::erase(logger->sinks(), sink);
    EXPECT_EQ(sink->last_formatted(), std::vector<std::string>{});

    // Unlocked, the same database is indexed again as it changes.
    ASSERT_TRUE(sync::sync_unlock(db(), "open sesame"));
    auto put = db().with_conn([](sync::Connection& c) {
        sync::records::RecordInput r;
        r.id = "t1";
        r.record_type = "task";
        r.data = Json::object({{"title", "After unlock"}});
        return sync::records::upsert_record(c, "w", "task-manager", r);
    });
    ASSERT_TRUE(put) << put.error();
    EXPECT_TRUE(wait_count("SELECT count(*) FROM palette_entries WHERE src_id = 't1'", 1, 10s));

    // Another account's database: its own backfill, paced progress, titles then bodies.
    forget();
    const auto path = big_database(app.app().paths().app_data / "users" / "big" / "quorvy.db");
    // The pacing itself is checked on the worker's own clock (ProgressPace).
    ASSERT_TRUE(db().switch_to(sync::DbTarget::user("big"), path));
    ASSERT_TRUE(wait_ready("bodies", 120s));
    const auto events = seen();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, kProgressEvent);
    EXPECT_EQ(events.front().payload["part"], "titles");
    std::vector<std::string> order;
    for (const auto& e : events) {
        const std::string part = e.payload["part"];
        if (order.empty() || order.back() != e.name + " " + part) order.push_back(e.name + " " + part);
        if (e.name != kProgressEvent) continue;
        EXPECT_LE(e.payload["done"].get<std::int64_t>(), e.payload["total"].get<std::int64_t>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"palette-index:progress titles", "palette-index:ready titles",
                                               "palette-index:progress bodies", "palette-index:ready bodies"}));
    EXPECT_EQ(count("SELECT count(*) FROM palette_entries"), 40'100);
    EXPECT_EQ(count("SELECT count(*) FROM palette_body_map"), 10'000);
    EXPECT_EQ(count("SELECT count(*) FROM palette_entries WHERE detail LIKE '%token=x%'"), 0);
}

// An idle worker leaves its ticks out while the database stays as it was;
// a change through the shared connection or through a connection of another
// program still reaches the index.
TEST_F(Worker, IdleWorkerStillSeesChangesFromAnywhere) {
    auto bodies_ready = [&] {
        for (const auto& [name, payload] : app.events())
            if (name == kReadyEvent && payload["part"] == "bodies") return true;
        return false;
    };
    for (auto end = Clock::now() + testing::scaled(20s); Clock::now() < end && !bodies_ready();)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(bodies_ready());
    std::this_thread::sleep_for(testing::scaled(1500ms));  // idle ticks: the mark is kept
    auto put = db().with_conn([](sync::Connection& c) {
        sync::records::RecordInput r;
        r.id = "t1";
        r.record_type = "task";
        r.data = Json::object({{"title", "Through the shared connection"}});
        return sync::records::upsert_record(c, "w", "task-manager", r);
    });
    ASSERT_TRUE(put) << put.error();
    EXPECT_TRUE(wait_count("SELECT count(*) FROM palette_entries WHERE src_id = 't1'", 1, 10s));

    std::this_thread::sleep_for(testing::scaled(1500ms));
    auto path = db().current_path();
    ASSERT_TRUE(path) << path.error();
    {
        auto other = sync::open_sync_db(*path, std::nullopt);
        ASSERT_TRUE(other) << other.error();
        auto done = other->exec(
            "INSERT INTO requests (id, workspace_id, collection_id, data, updated_at)"
            " VALUES ('r1', 'w', 'c1', '{\"name\":\"From another program\"}', 5)");
        ASSERT_TRUE(done) << done.error();
    }
    EXPECT_TRUE(wait_count("SELECT count(*) FROM palette_entries WHERE src_id = 'r1'", 1, 10s));
}

}  // namespace
}  // namespace quorvy::palette_index
