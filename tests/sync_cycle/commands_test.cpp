// Registration, unregistration, pull-now, the active flag and the status,
// through the real dispatcher; refusals leave the registry and the database
// as they were.
#include "sync_cycle/support.hpp"

namespace quorvy::sync::cycle_testing {
namespace {

class EngineCommands : public EngineApp {
protected:
    // A refusal is recorded but does not stop the test, and the refusal's value is what comes
    // back.
    Json ok(const std::string& cmd, Json args) {
        auto r = app.invoke(cmd, std::move(args));
        EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
        return r.value;
    }
    // A refusal that is not plain text is dumped, so the comparison in the test shows what came
    // instead.
    std::string refused(const std::string& cmd, Json args) {
        auto r = app.invoke(cmd, std::move(args));
        EXPECT_FALSE(r.ok) << cmd;
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }
    // Copies the names while the lock is held and lets it go before returning, so tests compare a
    // snapshot that running tasks cannot change.
    std::vector<std::string> scopes() {
        std::vector<std::string> out;
        if (auto tasks = state().tasks.lock("tasks"))
            for (auto& [scope, handle] : **tasks) out.push_back(scope);
        return out;
    }
};

// The prefix includes the colon: "vault" alone is an ordinary personal scope, while "vault:" with
// nothing after it is accepted as a vault. "vaul" is shorter than the prefix and must be refused
// cleanly. The workspace command is judged by its workspaceId, "vault:w"; the scopeId "x" beside
// it makes no difference.
TEST_F(EngineCommands, ScopeIdPrefixRules) {
    struct Case {
        const char* cmd;
        Json args;
        const char* refusal;  // null: answers null
    } cases[] = {
        {"sync_register_personal", {{"scopeId", "vault:local"}}, "a 'vault:' scope belongs to sync_register_vault"},
        {"sync_register_personal", {{"scopeId", "vault"}}, nullptr},
        {"sync_register_team", {{"scopeId", "vault:t"}, {"teamId", "t"}}, "a 'vault:' scope belongs to sync_register_vault"},
        {"sync_register_workspace", {{"scopeId", "x"}, {"workspaceId", "vault:w"}, {"serverWorkspaceId", "s"}},
         "a 'vault:' scope belongs to sync_register_vault"},
        {"sync_register_vault", {{"scopeId", "personal:u1"}}, "vault sync scope must start with 'vault:'"},
        {"sync_register_vault", {{"scopeId", "vaul"}}, "vault sync scope must start with 'vault:'"},
        {"sync_register_vault", {{"scopeId", "vault:"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
        if (c.refusal)
            EXPECT_EQ(refused(c.cmd, c.args), c.refusal);
        else
            EXPECT_TRUE(ok(c.cmd, c.args).is_null());
    }
    // Only the two accepted calls left an entry, so a refused registration never reaches the
    // registry.
    EXPECT_EQ(scopes(), (std::vector<std::string>{"vault", "vault:"}));
}

// A second registration of the same scope is answered like the first but starts nothing, even with
// another team id. Only after unregistering does the scope get a new task, which reports from the
// beginning.
TEST_F(EngineCommands, RegisteringTwiceKeepsTheFirstTaskAndUnregisteringLetsANewOneStart) {
    EXPECT_TRUE(ok("sync_register_team", {{"scopeId", "team:t1"}, {"teamId", "t1"}}).is_null());
    ASSERT_TRUE(await_statuses("team:t1", 1));  // signed out: the first cycle reports at once
    EXPECT_TRUE(ok("sync_register_team", {{"scopeId", "team:t1"}, {"teamId", "other"}}).is_null());
    EXPECT_EQ(scopes(), (std::vector<std::string>{"team:t1"}));
    // A second task would have added its own auth_required, so the single entry shows that only
    // the first one runs.
    EXPECT_EQ(states("team:t1"), (std::vector<std::string>{"auth_required"}));

    EXPECT_TRUE(ok("sync_unregister_workspace", {{"workspaceId", "team:t1"}}).is_null());
    EXPECT_TRUE(scopes().empty());
    // Waiting for the stop report before registering again keeps the order clear: the third status
    // can only come from the new task.
    ASSERT_TRUE(await_statuses("team:t1", 2));
    EXPECT_EQ(states("team:t1").back(), "stopped");
    EXPECT_TRUE(ok("sync_register_team", {{"scopeId", "team:t1"}, {"teamId", "t1"}}).is_null());
    ASSERT_TRUE(await_statuses("team:t1", 3));
    EXPECT_EQ(states("team:t1").back(), "auth_required");
}

// The two commands treat an unknown scope differently: unregistering has nothing to do and
// succeeds, while a pull request is refused, since no task could carry it out.
TEST_F(EngineCommands, PullNowNeedsARegisteredScopeAndWakesIt) {
    EXPECT_TRUE(ok("sync_unregister_workspace", {{"workspaceId", "never"}}).is_null());
    EXPECT_EQ(refused("sync_pull_now", {{"workspaceId", "never"}}), "workspace not registered with the sync engine");
    EXPECT_TRUE(ok("sync_register_workspace", {{"workspaceId", "ws1"}, {"serverWorkspaceId", "s1"}, {"mode", "team"}}).is_null());
    // The first round must have reported before the pull request, or the second status could not
    // be told from it.
    ASSERT_TRUE(await_statuses("ws1", 1));
    EXPECT_TRUE(ok("sync_pull_now", {{"workspaceId", "ws1"}}).is_null());
    // The wake runs the 250 ms debounce, then a round that finds the engine signed out.
    ASSERT_TRUE(await_statuses("ws1", 2));
    EXPECT_EQ(states("ws1"), (std::vector<std::string>{"auth_required", "auth_required"}));
}

// Turning the flag off is only stored; turning it on also wakes the tasks, and the second status
// is the sign of that wake. The text "yes" is refused instead of being read as true.
TEST_F(EngineCommands, SetActiveStoresTheFlagAndWakesOnlyWhenTurnedOn) {
    EXPECT_TRUE(ok("sync_register_personal", {{"scopeId", "personal:u1"}}).is_null());
    ASSERT_TRUE(await_statuses("personal:u1", 1));
    EXPECT_TRUE(ok("sync_set_active", {{"active", false}}).is_null());
    EXPECT_FALSE(state().active.load());
    EXPECT_TRUE(ok("sync_set_active", {{"active", true}}).is_null());
    EXPECT_TRUE(state().active.load());
    ASSERT_TRUE(await_statuses("personal:u1", 2));
    EXPECT_EQ(refused("sync_set_active", {{"active", "yes"}}),
              "invalid args `active` for command `sync_set_active`: invalid type: string \"yes\", expected a boolean");
}

TEST_F(EngineCommands, StatusReadsTheScopesCountsAndCursor) {
    // A workspace without any stored sync state is no error: the counts and the cursor are 0 and
    // the last pull is null.
    EXPECT_EQ(ok("sync_status", {{"workspaceId", "ws1"}}).dump(),
              R"({"pending":0,"pullCursor":0,"parked":0,"lastPullAt":null,"deviceRevoked":false})");
    // Two ops belong to ws1 and one to ws2, so a count over the whole outbox would give 3 instead
    // of 2.
    exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
         "('ws1', 'collections', 'c1', 'delete', 'null', 1), ('ws1', 'collections', 'c2', 'delete', 'null', 1), "
         "('ws2', 'collections', 'c3', 'delete', 'null', 1)");
    // A parked op is counted by itself and does not add to pending: the result is 2 and 1, not 3.
    exec("INSERT INTO outbox_parked (workspace_id, entity_type, entity_id, op, fields, created_at, parked_at, http_status, reason) "
         "VALUES ('ws1', 'collections', 'c9', 'delete', 'null', 1, 1, 404, 'gone')");
    // The stored values are SQL fragments with their own quotes, so NULL stays a real NULL. The
    // status reads a cursor text by the same rule as the pull: "+42" is 42, "4x" is 0.
    for (auto [stored, cursor] : std::vector<std::pair<std::string, std::int64_t>>{
             {"'42'", 42}, {"'+42'", 42}, {"'-3'", -3}, {"''", 0}, {"'4x'", 0}, {"NULL", 0}}) {
        SCOPED_TRACE(stored);
        // Replaces the row on each pass, so the status sees only the current text.
        exec("INSERT OR REPLACE INTO sync_state (workspace_id, target, pull_cursor, last_pull_at) VALUES ('ws1', 'cloud', " +
             stored + ", 1700)");
        auto status = ok("sync_status", {{"workspaceId", "ws1"}});
        EXPECT_EQ(status["pending"], 2);
        EXPECT_EQ(status["pullCursor"], cursor);
        EXPECT_EQ(status["parked"], 1);
        // The time of the last pull is passed on as stored, whatever the cursor text reads as.
        EXPECT_EQ(status["lastPullAt"], 1700);
    }
    EXPECT_EQ(refused("sync_status", Json::object()),
              "invalid args `workspaceId` for command `sync_status`: command sync_status missing required key workspaceId");
}

}  // namespace
}  // namespace quorvy::sync::cycle_testing
