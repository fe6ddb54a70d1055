// sync_set_auth through the dispatcher: sign-in, token refresh and sign-out
// move the open account database between the user's and the `_local` store.
#include "sync_cycle/support.hpp"

#include <atomic>
#include <fstream>

#include "tunnel_client/tunnel_client.hpp"

namespace quorvy::sync::cycle_testing {
namespace {

namespace fs = std::filesystem;

// Reads the bytes as they are. A file that cannot be opened gives an empty string, so a missing
// device.json differs from one that holds "{}".
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AccountSwitch : public EngineApp {
protected:
    fs::path root() { return app.app().paths().app_local_data; }
    // Keeps three outcomes apart in one text: the lookup failed, no account database is open, or
    // the id of the open one.
    std::string owner() {
        auto o = db().current_owner();
        if (!o) return "error: " + o.error();
        return *o ? (*o)->account_id() : "none";
    }
    std::string device_json() { return read_file(root() / "device.json"); }
    std::vector<std::string> switched() {
        std::vector<std::string> out;
        for (auto& p : events_named("sync:db-switched")) out.push_back(p["accountId"].get<std::string>());
        return out;
    }
    quorvy::testing::HeadlessApp::Answer set_auth(Json args) { return app.invoke("sync_set_auth", std::move(args)); }
    // Without a user the userId key is left out altogether, which is how a token refresh that does
    // not name its user looks.
    static Json sign_in(const std::string& token, std::optional<std::string> user) {
        Json args = {{"token", token}, {"baseUrl", "http://127.0.0.1:9"}, {"clientId", "client-1"}};
        if (user) args["userId"] = *user;
        return args;
    }
    // Joins token and user id, so one comparison shows whether a refresh changed the first and
    // kept the second.
    std::string auth_user() {
        auto a = state().auth();
        if (!a) return "signed out";
        return std::string(a->token.view()) + "/" + a->user_id.value_or("<none>");
    }
};

TEST_F(AccountSwitch, SignInRefreshAndSignOutMoveBetweenTheDatabases) {
    ASSERT_EQ(owner(), "_local");
    // The stop callback holds its own share of the counter, so it can still be called however long
    // the tunnel list keeps it.
    auto tunnel_stops = std::make_shared<std::atomic<int>>(0);
    const auto tunnel = tunnel_client::track({"run-1", [tunnel_stops] { ++*tunnel_stops; }});
    exec("INSERT INTO workspaces (id, name, updated_at) VALUES ('local-ws', 'made while signed out', 1)");
    ASSERT_TRUE(app.invoke("sync_register_personal", {{"scopeId", "personal:local"}}).ok);
    // The task must have reported once before the sign-in, so that a running task is there to be
    // stopped.
    ASSERT_TRUE(await_statuses("personal:local", 1));

    // Sign-in: the scope tasks stop, the user's database opens, device.json and the event follow.
    ASSERT_TRUE(set_auth(sign_in("t1", "u1")).ok);
    EXPECT_EQ(owner(), "u1");
    EXPECT_TRUE(fs::exists(root() / "users" / "u1" / "quorvy.db"));
    EXPECT_EQ(Json::parse(device_json()), Json({{"lastUserId", "u1"}}));
    EXPECT_EQ(switched(), (std::vector<std::string>{"u1"}));
    EXPECT_EQ(registered(), 0u);
    EXPECT_EQ(states("personal:local").back(), "stopped");
    EXPECT_EQ(auth_user(), "t1/u1");
    // The row was written to the signed-out store. Not finding it shows that another database is
    // open and that sign-in does not carry rows over.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 'local-ws'"), 0);

    // Refresh without a user id: same database, no event, the new token with the known user; tasks are woken.
    auto clock = std::make_shared<VirtualClock>();
    ScriptedCycle cycle({TargetResult<bool>(false)});
    engine::ScopeTask task;
    task.scope_id = "personal:u1";
    task.personal = true;
    ASSERT_TRUE(engine::register_scope_task(app.app(), state(), task, {clock, cycle.fn()}).has_value());
    // Once the task has reached its first wait of 60 s, the next wait on the clock must come from
    // the wake that set_auth causes.
    EXPECT_EQ(clock->await(1).length, 60s);
    ASSERT_TRUE(set_auth(sign_in("t2", std::nullopt)).ok);
    EXPECT_TRUE(clock->await(2).sleep);  // the wake's debounce
    EXPECT_EQ(owner(), "u1");
    EXPECT_EQ(switched().size(), 1u);
    EXPECT_EQ(auth_user(), "t2/u1");
    EXPECT_EQ(registered(), 1u);
    EXPECT_EQ(*tunnel_stops, 0) << "signed in, the tunnels stay";

    // Sign-out: back to the signed-out store, which kept its rows.
    ASSERT_TRUE(set_auth(Json::object()).ok);
    EXPECT_EQ(owner(), "_local");
    // Signing out writes an empty object instead of deleting the file, so no last user is
    // remembered.
    EXPECT_EQ(device_json(), "{}");
    EXPECT_EQ(switched(), (std::vector<std::string>{"u1", "_local"}));
    EXPECT_EQ(auth_user(), "signed out");
    EXPECT_EQ(registered(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 'local-ws'"), 1);
    EXPECT_EQ(*tunnel_stops, 1) << "a sign-out closes the public tunnels";
    // The tunnel list is not part of the fixture, so the entry is taken out by hand to keep it
    // from reaching later tests.
    tunnel_client::forget(tunnel);

    // Sign-out again: nothing to switch.
    ASSERT_TRUE(set_auth({{"token", ""}, {"userId", "u1"}}).ok);
    // An empty token counts as signed out even when a user id comes with it, so the database stays
    // on _local and no third event is sent.
    EXPECT_EQ(switched().size(), 2u);
    EXPECT_EQ(auth_user(), "signed out");
}

// One call decides two things separately. Token and user id choose the database, while the
// settings are stored only if baseUrl and clientId are both given. The first call lacks clientId:
// u1's database opens, but the engine stays signed out.
TEST_F(AccountSwitch, SettingsNeedBaseUrlAndClientIdButTheDatabaseFollowsTheToken) {
    ASSERT_TRUE(set_auth({{"token", "t1"}, {"userId", "u1"}, {"baseUrl", ""}}).ok);
    EXPECT_EQ(owner(), "u1");
    EXPECT_EQ(auth_user(), "signed out");
    ASSERT_TRUE(set_auth({{"token", "t1"}, {"userId", "u1"}, {"baseUrl", ""}, {"clientId", "c"}}).ok);
    EXPECT_EQ(auth_user(), "t1/u1");
    // An empty baseUrl is enough as long as the key is present, and it is stored as given.
    EXPECT_EQ(state().auth()->base_url, "");
}

// The database switch can fail and has to come before the other effects: settings, device.json and
// the event may change only after it succeeded. Otherwise u2's token would be used with u1's
// database still open.
TEST_F(AccountSwitch, AFailedSwitchKeepsTheOldDatabaseAndSettings) {
    ASSERT_TRUE(set_auth(sign_in("t1", "u1")).ok);
    exec("INSERT INTO workspaces (id, name, updated_at) VALUES ('u1-ws', 'x', 1)");
    // u2's account folder cannot be made: a file stands in its place.
    fs::create_directories(root() / "users");
    // A file in place of the folder makes the mkdir fail whatever rights the test runs with, which
    // removed permissions would not. The temporary stream closes the file at the end of this
    // statement.
    std::ofstream(root() / "users" / "u2") << "not a folder";
    auto r = set_auth(sign_in("t2", "u2"));
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("mkdir ")) << r.value.dump();
    EXPECT_EQ(owner(), "u1");
    // The row is still found, so u1's database is open and usable and was not closed ahead of the
    // failed attempt.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE id = 'u1-ws'"), 1);
    EXPECT_EQ(auth_user(), "t1/u1");
    EXPECT_EQ(Json::parse(device_json()), Json({{"lastUserId", "u1"}}));
    EXPECT_EQ(switched(), (std::vector<std::string>{"u1"}));

    // An id that is not one plain folder name never reaches the file system.
    for (const char* bad : {"../u3", "a/b", "..", "_local"}) {
        SCOPED_TRACE(bad);
        auto refused = set_auth(sign_in("t3", bad));
        ASSERT_FALSE(refused.ok);
        EXPECT_TRUE(refused.value.get<std::string>().starts_with("refusing an account id that is not a plain folder name: "));
        EXPECT_EQ(owner(), "u1");
    }
    // "../u3" joined to the users folder would end up here, one level above the account folders.
    EXPECT_FALSE(fs::exists(root() / "u3"));
    EXPECT_EQ(auth_user(), "t1/u1");
}

}  // namespace
}  // namespace quorvy::sync::cycle_testing
