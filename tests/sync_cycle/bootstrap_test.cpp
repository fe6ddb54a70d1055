// The cloud bootstrap's local store (one transaction) and the broadcast apply
// (joins the cursor or wakes the task), with their refusals.
#include "sync_cycle/support.hpp"

#include "sync/engine/bootstrap.hpp"

namespace quorvy::sync::cycle_testing {
namespace {

// Builds one change as the service sends it. Without seq the server_seq key is left out, not set
// to null, which is the form of a change that has no order number.
Json change(const std::string& id, std::optional<std::int64_t> seq, Json data = {{"name", "n"}}) {
    Json c = {{"entity_type", "collections"}, {"entity_id", id}, {"data", std::move(data)}, {"version", 2},
              {"updated_at", 5}};
    if (seq) c["server_seq"] = *seq;
    return c;
}

// Each test starts with workspace ws1 and its cursor at 10, so the order number that joins is 11.
class Broadcast : public EngineApp {
protected:
    void SetUp() override {
        exec("INSERT INTO workspaces (id, name, updated_at) VALUES ('ws1', 'W', 1)");
        exec("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('ws1', 'cloud', '10')");
    }
    // The cursor is stored as text, so the query casts it to get a number to compare.
    std::int64_t cursor() { return count("SELECT CAST(pull_cursor AS INTEGER) FROM sync_state WHERE workspace_id = 'ws1'"); }
    // The order by id lets tests write the expected lists without regard to the order of the
    // inserts.
    std::vector<std::string> collections() {
        std::vector<std::string> out;
        (void)db().with_conn([&](Connection& c) -> std::expected<void, std::string> {
            auto s = Statement::prepare(c, "SELECT id FROM collections WHERE workspace_id = 'ws1' ORDER BY id");
            while (s && s->step().value_or(false)) out.push_back(s->column_text(0));
            return {};
        });
        return out;
    }
    quorvy::testing::HeadlessApp::Answer apply(Json changes) {
        return app.invoke("sync_apply_broadcast", {{"workspaceId", "ws1"}, {"changes", std::move(changes)}});
    }
};

// The cases share one database and run in order, each starting from the cursor and rows the last
// one left. With the cursor at 10, a batch of 12 and 13 lacks 11 and is refused untouched; 11 and
// 12 join and move it to 12; then 11 is old, and the answer is true with nothing changed. A change
// without a number is applied but leaves the cursor alone.
TEST_F(Broadcast, AppliesABatchThatJoinsTheCursorAndRefusesAGap) {
    struct Case {
        const char* name;
        Json changes;
        bool answer;
        std::int64_t cursor;
        std::vector<std::string> rows;
    } cases[] = {
        {"empty", Json::array(), true, 10, {}},
        {"gap of one", {change("c2", 12), change("c3", 13)}, false, 10, {}},
        {"no order numbers", {change("c0", std::nullopt)}, true, 10, {"c0"}},
        {"joins", {change("c1", 11), change("c2", 12)}, true, 12, {"c0", "c1", "c2"}},
        {"already seen", {change("c1", 11)}, true, 12, {"c0", "c1", "c2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = apply(c.changes);
        ASSERT_TRUE(r.ok) << r.value.dump();
        // False is an answer and not an error: the command succeeded, but the batch did not fully
        // take the scope forward.
        EXPECT_EQ(r.value, c.answer);
        EXPECT_EQ(cursor(), c.cursor);
        EXPECT_EQ(collections(), c.rows);
    }
    auto applied = events_named("sync:remote-applied");
    // Only two of the five cases wrote rows: the one without order numbers and the one that joins.
    // The empty, refused and already seen batches must not report anything.
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[1].dump(), R"({"workspaceId":"ws1","entityIds":["c1","c2"]})");
}

// The batch joins at 11, but a local delete of c2 is still unsent. 11 and 13 are applied, 12 is
// deferred and the cursor stops at 11. The answer is false and the task is woken, since a pull
// from 11 is what brings c2 again.
TEST_F(Broadcast, ADeferredChangeHoldsTheCursorAndWakesTheTask) {
    exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
         "VALUES ('ws1', 'collections', 'c2', 'delete', 'null', 1)");
    auto clock = std::make_shared<VirtualClock>();
    ScriptedCycle cycle({TargetResult<bool>(false)});
    engine::ScopeTask task;
    task.scope_id = "ws1";
    ASSERT_TRUE(state().set_auth(auth_for("u1")));
    ASSERT_TRUE(engine::register_scope_task(app.app(), state(), task, {clock, cycle.fn()}).has_value());
    // The first wait has to be on record before the broadcast, so that the second one can only
    // come from the wake.
    EXPECT_EQ(clock->await(1).length, 60s);

    auto r = apply({change("c1", 11), change("c2", 12), change("c3", 13)});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, false);
    EXPECT_EQ(cursor(), 11);
    EXPECT_EQ(collections(), (std::vector<std::string>{"c1", "c3"}));
    EXPECT_TRUE(clock->await(2).sleep);  // woken to pull
    // The scripted cycle is a local of this test, so the task that calls it has to be joined
    // before the test returns.
    engine::evict_and_join_all_tasks(state());
}

// In the first two cases a good change with number 11, which would join, stands before the bad
// one, so the final checks show that all elements are decoded before the first is written. Version
// "2" as text is refused, not converted. The object in the third case already fails when the
// command's arguments are read, hence the different wording.
TEST_F(Broadcast, OneMalformedElementRefusesTheWholeBatch) {
    struct Case {
        Json changes;
        std::string refusal;
    } cases[] = {
        {{change("c1", 11), {{"entity_type", "collections"}}}, "bad sync_delta change: missing field `entity_id`"},
        {{change("c1", 11), {{"entity_type", "collections"}, {"entity_id", "c2"}, {"version", "2"}}},
         "bad sync_delta change: invalid type: string \"2\", expected i64"},
        {Json::object(),
         "invalid args `changes` for command `sync_apply_broadcast`: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changes.dump());
        auto r = apply(c.changes);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, c.refusal);
    }
    // Checked once after the loop, which covers all the refusals together: one write by any of
    // them would show here.
    EXPECT_EQ(cursor(), 10);
    EXPECT_TRUE(collections().empty());
    EXPECT_TRUE(events_named("sync:remote-applied").empty());
}

// Takes over ws1 with its name W and cursor 10, so that a bootstrap that wrote too much or too
// early is noticed.
class Bootstrap : public Broadcast {};

// The sign-in is checked before anything is stored: name and cursor are unchanged and no task has
// been registered.
TEST_F(Bootstrap, WhileSignedOutItIsRefusedAndWritesNothing) {
    auto r = app.invoke("sync_bootstrap_cloud", {{"workspaceId", "ws1"}, {"serverWorkspaceId", "s1"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "not authenticated (sync_set_auth first)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 'ws1' AND name = 'W'"), 1);
    EXPECT_EQ(cursor(), 10);
    EXPECT_EQ(registered(), 0u);
}

// The workspace has an old collection and an unsent op, both of which a bootstrap replaces. If the
// store were not one transaction, a failure halfway would leave the old data gone and the new data
// incomplete.
TEST_F(Bootstrap, ABadRowLeavesTheWorkspaceAsItWas) {
    exec("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('old', 'ws1', '{}', 1)");
    exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
         "VALUES ('ws1', 'collections', 'old', 'delete', 'null', 1)");
    BootstrapAnswer answer;
    answer.workspace_id = "uid-1";
    answer.workspace_name = "From the cloud";
    answer.max_seq = 40;
    answer.collections = {change("c1", 3)};
    // This entry has a type but no id, while the collection beside it is valid. The valid one must
    // not stay behind when the other is refused.
    answer.requests = {{{"entity_type", "requests"}}};
    auto r = db().with_conn([&](Connection& c) { return engine::store_bootstrap(c, "ws1", "s1", answer); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "bad bootstrap entry: missing field `entity_id`");
    EXPECT_EQ(collections(), (std::vector<std::string>{"old"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'ws1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 'ws1' AND name = 'W'"), 1);
    EXPECT_EQ(cursor(), 10);
    // The link to the cloud workspace is part of the same transaction, so a failed bootstrap
    // leaves no sign of it either.
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_prefs WHERE workspace_id = 'ws1'"), 0);

    // The same answer without the bad row replaces the workspace.
    answer.requests.clear();
    auto good = db().with_conn([&](Connection& c) { return engine::store_bootstrap(c, "ws1", "s1", answer); });
    ASSERT_TRUE(good.has_value()) << good.error();
    // The answer lists the number of stored rows for every kind, zeros included.
    EXPECT_EQ(good->dump(),
              R"({"collections":1,"requests":0,"environments":0,"variable_scopes":0,"schema_nodes":0,"extension_documents":0})");
    EXPECT_EQ(collections(), (std::vector<std::string>{"c1"}));
    // Unsent ops belonged to the rows that were just replaced, so they go as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'ws1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 'ws1' AND name = 'From the cloud'"), 1);
    // The cursor takes the answer's max_seq, 40, and not the 3 of its only collection: the answer
    // stands for everything up to 40, and the next pull goes on from there.
    EXPECT_EQ(cursor(), 40);
    // Both ids are kept under their own keys: the server id from the caller and the workspace uid
    // from the answer.
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_prefs WHERE workspace_id = 'ws1' AND "
                    "((key = 'cloud_server_id' AND value = 's1') OR (key = 'cloud_workspace_uid' AND value = 'uid-1'))"),
              2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_migrations WHERE workspace_id = 'ws1' AND schema_version = 1"), 1);
}

}  // namespace
}  // namespace quorvy::sync::cycle_testing
