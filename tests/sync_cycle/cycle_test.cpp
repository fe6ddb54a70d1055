// One sync cycle against the stand-in sync service: the order of its steps,
// when it stops, the held push that is returned last, the access passes and
// the vault's closing check.
#include "sync_cycle/support.hpp"

#include "standins/sync_service/standin.hpp"
#include "support/hostile_row.hpp"
#include "sync/engine/engine_cycle.hpp"

namespace quorvy::sync::cycle_testing {
namespace {

// Most tests here call engine::cycle directly, so no scope task or clock takes part; the last two
// register a scope through the shell and run a real task. The inherited TearDown joins such tasks
// before the fixture's members are destroyed, so service outlives the requests a task sends to it.
class Cycle : public EngineApp {
protected:
    quorvy::testing::SyncStandIn service;

    void SetUp() override {
        service.token("tok", "u1");
        state().set_auth(service.auth("tok", "client-1", "u1"));
    }
    // The scope name is derived from the target, but the vault flag is not: a vault target needs
    // true passed as well. The result of the cycle, error included, comes back unchanged.
    TargetResult<bool> run(CloudTarget target, bool vault = false) {
        const std::string scope = target.vault ? "vault:u1" : target.team ? "team:" + target.path_id : "personal:u1";
        return engine::cycle(app.app(), scope, target, vault);
    }
    CloudTarget personal() { return CloudTarget::new_personal(*state().auth()); }
    // The values are spliced into the SQL as they stand, so scope and id must hold no single
    // quote.
    void queue(const std::string& scope, const std::string& id) {
        exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES ('" + scope +
             "', 'collections', '" + id + "', 'upsert', '{\"set\":{\"name\":\"x\"},\"unset\":[]}', 1)");
    }
    // The change exists on the service alone, so a row that later shows up in the local database
    // can only have come through a pull.
    void remote(const std::string& scope, const std::string& type, const std::string& id) {
        service.control("POST", "inject",
                        {{"scope", scope}, {"change", {{"entity_type", type}, {"entity_id", id}, {"data", {{"name", "r"}}}}}});
    }
    // The routes of the journal, in order.
    std::vector<std::string> routes() {
        // The journal grows over all cycles of a test, so an expected list covers every run since
        // the start or since the last clear_journal.
        std::vector<std::string> out;
        for (auto& entry : service.journal()) out.push_back(entry["route"].get<std::string>());
        return out;
    }
};

TEST_F(Cycle, APersonalCycleDrainsThenPullsAndReportsWhetherAnythingChanged) {
    auto quiet = run(personal());
    ASSERT_TRUE(quiet.has_value()) << quiet.error().display();
    EXPECT_FALSE(*quiet);
    queue("personal:u1", "c1");
    auto pushed = run(personal());
    ASSERT_TRUE(pushed.has_value());
    EXPECT_TRUE(*pushed);
    remote("personal:u1", "collections", "c2");
    auto pulled = run(personal());
    ASSERT_TRUE(pulled.has_value());
    EXPECT_TRUE(*pulled);
    // The first run finds an empty outbox and only pulls, the second pushes c1 and then pulls, and
    // the third has nothing left to push: 1 + 2 + 1 requests.
    EXPECT_EQ(routes(), (std::vector<std::string>{"pull", "push", "pull", "pull"}));
}

TEST_F(Cycle, AHeldPushLetsThePullRunAndIsReturnedAtTheEnd) {
    queue("personal:u1", "c1");
    remote("personal:u1", "collections", "c2");
    service.faults({{{"match", {{"route", "push"}}}, {"status", 403}, {"json", {{"error", "no"}}}}});
    auto r = run(personal());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_rejected());
    EXPECT_EQ(r.error().status, 403);
    // The arrival of c2 shows that the pull ran after the refused push. The outbox row is still
    // there, so the next run below pushes again without queueing anything new.
    EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE id = 'c2'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);

    // With the pull failing too, the pull's error is the cycle's.
    service.faults({{{"match", {{"route", "push"}}}, {"status", 403}}, {{"match", {{"route", "pull"}}}, {"status", 500}}});
    auto both = run(personal());
    ASSERT_FALSE(both.has_value());
    EXPECT_FALSE(both.error().is_rejected());
}

TEST_F(Cycle, AFailingDrainStopsTheCycleBeforeThePull) {
    queue("personal:u1", "c1");
    // A dropped connection yields no HTTP status at all, which makes the error offline. Unlike the
    // 403 above, it ends the cycle at the drain, so no pull appears in the journal.
    service.faults({{{"match", {{"route", "push"}}}, {"drop", true}}});
    auto r = run(personal());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_offline()) << r.error().display();
    EXPECT_EQ(routes(), (std::vector<std::string>{"push"}));
}

TEST_F(Cycle, ATeamScopeRepullsAtMostThreeTimes) {
    service.control("POST", "team", {{"team_id", "t1"}, {"members", {{"u1", "member"}}}, {"areas", Json::object()},
                                     {"access_rev", 1}});
    // Every access answer names revision 99, so the scope never looks caught up. The fault lasts
    // for 5 requests and the cycle makes 3, so the loop ends by its own limit and not because the
    // fault ran out: 4 pulls with 3 access passes between them.
    service.faults({{{"match", {{"route", "access"}}}, {"json", {{"access_rev", 99}, {"areas", Json::array()}}},
                     {"times", 5}}});
    auto r = run(CloudTarget::new_team(*state().auth(), "t1"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(routes(), (std::vector<std::string>{"pull", "access", "pull", "access", "pull", "access", "pull"}));
}

TEST_F(Cycle, VaultRowsThatArriveWhileLockedStayStagedAndAreAnnounced) {
    // The opening pull sees nothing; the pull after the drain brings a vault row.
    remote("vault:u1", "vault_records", "item-1");
    // The empty answer has to serve the opening pull alone, since the later pull must reach the
    // injected row. An unfaulted opening pull would already bring item-1.
    service.faults({{{"match", {{"route", "pull"}}}, {"json", {{"changes", Json::array()}, {"max_seq", 0}}}}});
    auto r = run(CloudTarget::new_vault(*state().auth()), true);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_incoming"), 1);
    auto incoming = events_named("vault:incoming");
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming[0].dump(), R"({"scopeId":"vault:u1","staged":1})");
    EXPECT_EQ(routes().front(), "pull");

    // A vault whose opening pull fails pushes nothing.
    queue("vault:u1", "x");
    // Without clearing, the routes of the successful cycle above would still be in the list
    // compared below.
    service.clear_journal();
    service.faults({{{"match", {{"route", "pull"}}}, {"status", 500}}});
    ASSERT_FALSE(run(CloudTarget::new_vault(*state().auth()), true).has_value());
    EXPECT_EQ(routes(), (std::vector<std::string>{"pull"}));
}

TEST_F(Cycle, ARegisteredScopeSyncsThroughTheShellOnceSignedIn) {
    ASSERT_TRUE(app.invoke("sync_set_auth", {{"token", "tok"}, {"baseUrl", service.base()}, {"clientId", "client-1"},
                                             {"userId", "u1"}}).ok);
    remote("personal:u1", "collections", "c7");
    ASSERT_TRUE(app.invoke("sync_register_personal", {{"scopeId", "personal:u1"}}).ok);
    // This task runs in real time, so the test polls for about 20 s at most. Running out of time
    // is not reported here but by the comparison that follows.
    for (int i = 0; i < 20000 && !(states("personal:u1").size() >= 2); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(states("personal:u1"), (std::vector<std::string>{"pulling", "idle"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE id = 'c7'"), 1);
    auto status = app.invoke("sync_status", {{"workspaceId", "personal:u1"}});
    // One change was injected into this scope, so the cursor stands at 1 after the pull.
    EXPECT_EQ(status.value["pullCursor"], 1);
}

// A pull answer holding a long token: the status the task reports carries the
// error with the token cut short, and the program grows within its bound.
TEST_F(Cycle, ALongTokenInAPullReachesTheStatusEventCut) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::string scope = "personal:u1";
    const std::string row_head = R"({"entity_type":"collections","entity_id":"c1","version":1,"updated_at":1,)";
    // Sent as single bytes: the string ends in 0xFF.
    const std::string bad_string = std::string(60 * kMiB, 'a') + "\xc3\xbf";
    auto fault = [](std::string body, bool latin1) {
        Json f = {{"match", {{"route", "pull"}}}, {"status", 200}, {"body", std::move(body)},
                  {"content_type", "application/json"}};
        if (latin1) f["body_latin1"] = true;
        return f;
    };
    const std::string bad = "server: bad response body: JSON parse error at byte ";
    struct Case {
        std::string what;
        Json fault;
        std::string expect;
    };
    // Both offsets count from 0. In the first body 12 bytes open the object and array, row_head
    // takes 73 and the start of the data object 16, so the text begins at 101 and the 0xFF follows
    // 60 Mi letters later. In the second, the number starts right after the 11 bytes of
    // {"max_seq": and is reported at its start.
    const std::vector<Case> cases = {
        {"sync:status: a pull with a 60 MiB string ending in a byte that is not UTF-8",
         fault(R"({"changes":[)" + row_head + R"("data":{"name":")" + bad_string + R"("}}]})", true),
         bad + std::to_string(60 * kMiB + 101) + ": a string that is not UTF-8"},
        {"sync:status: a pull with a number of 30 Mi digits",
         fault(R"({"max_seq":)" + std::string(30 * kMiB, '7') + "}", false),
         bad + "11: a number longer than 1024 characters"},
    };
    ASSERT_TRUE(app.invoke("sync_set_auth", {{"token", "tok"}, {"baseUrl", service.base()}, {"clientId", "client-1"},
                                             {"userId", "u1"}}).ok);
    bool registered = false;
    for (const auto& c : cases) {
        service.faults(Json::array({c.fault}));
        auto got = quorvy::testing::run_row(c.what, 120s, [&] {
            // Counted before the pull is started, so that the error left by the previous case is
            // not taken for this one's.
            const std::size_t seen = statuses(scope).size();
            // Registering makes the new task sync at once; the second case finds the scope
            // registered and has to ask for a pull.
            const auto started = registered ? app.invoke("sync_pull_now", {{"workspaceId", scope}})
                                            : app.invoke("sync_register_personal", {{"scopeId", scope}});
            registered = true;
            if (!started.ok) return started.value.dump();
            for (int i = 0; i < 60000; ++i) {
                const auto all = statuses(scope);
                for (std::size_t k = seen; k < all.size(); ++k) {
                    // A status without an error, such as the one sent while pulling, is passed
                    // over.
                    if (all[k]["lastError"].is_null()) continue;
                    const std::string error = all[k]["lastError"].get<std::string>();
                    // An error that was not cut would run to tens of MiB, so its size is returned
                    // in place of its text.
                    return error.size() < 4096 ? error : "an error of " + std::to_string(error.size()) + " bytes";
                }
                std::this_thread::sleep_for(1ms);
            }
            // The explicit std::string keeps the lambda's return type the same on all paths.
            return std::string("no status with an error");
        });
        quorvy::testing::expect_row(c.what, got, c.expect, 60s);
    }
}

}  // namespace
}  // namespace quorvy::sync::cycle_testing
