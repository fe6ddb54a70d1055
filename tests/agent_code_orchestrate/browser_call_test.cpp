// The in-app agent's browser call through the real dispatcher: the tool list,
// the owner text, the arguments handed on, and the calling owner of the
// blocking thread put back after every call, a throwing tool's included.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>

#include "agent_code/orchestrate/orchestrate_cmds.hpp"
#include "browser/agent_gate.hpp"
#include "browser/owner.hpp"
#include "support/headless_app.hpp"

namespace ab = quorvy::agent_code::browser;
namespace bagent = quorvy::browser::agent;
namespace owner = quorvy::browser::owner;
using quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;

namespace {

// One record per call that reached the installed tool. owner_arg is the owner handed over as a
// parameter, caller_during the one the running thread reports for itself, so a test can hold the
// two against each other.
struct Seen {
    std::string tool;
    Json args;
    std::string owner_arg, caller_during;
    bool in_app = false;
};

class BrowserCall : public ::testing::Test {
protected:
    HeadlessApp app;
    std::mutex mutex;
    // The tool appends under the mutex; the tests read it without the lock, after their calls have
    // returned an answer.
    std::vector<Seen> seen;
    // Owner keys the blocking threads hold once a call is over, probed by a later task.
    bagent::ToolError next_error;
    // Neither this nor next_error is reset by the tool: each stays in force until the test changes
    // it, and the throw is looked at first.
    bool throw_next = false;

    // The installed lambda captures this, and the tools are set through a free function rather
    // than held by the fixture. Emptying them here, while the members still exist, keeps a later
    // call from reaching a destroyed fixture.
    ~BrowserCall() override { bagent::set_tools({}); }

    void install() {
        bagent::Tools tools;
        tools.call_as = [this](quorvy::framework::AppHandle&, const std::string& tool, const Json& args,
                               const owner::Owner& who) -> bagent::ToolResult {
            std::lock_guard lock(mutex);
            // Recorded before an outcome is picked, so calls that throw or return an error are
            // counted in seen too.
            seen.push_back({tool, args, who.key(), owner::caller::read().key(), bagent::in_app_agent()});
            if (throw_next) throw std::runtime_error("tool blew up");
            if (!next_error.code.empty()) return std::unexpected(next_error);
            return Json{{"ok", tool}};
        };
        bagent::set_tools(std::move(tools));
    }

    HeadlessApp::Answer call(Json args) { return app.invoke("agent_browser_call", std::move(args)); }

    // What every blocking-pool thread sees as its caller once the calls are over.
    std::vector<std::string> idle_callers() {
        std::vector<std::string> out;
        // The tasks run one after another, because f.get() waits for each before the next is
        // spawned. That wait also keeps p, which the task holds by reference, in scope until its
        // value is set.
        for (int i = 0; i < 8; ++i) {
            std::promise<std::string> p;
            auto f = p.get_future();
            // A thread whose in-app flag was left set would give "user+in-app" here and fail the
            // comparison with "user".
            app.app().runtime().spawn_blocking([&p] { p.set_value(owner::caller::read().key() + (bagent::in_app_agent() ? "+in-app" : "")); });
            out.push_back(f.get());
        }
        return out;
    }
};

TEST_F(BrowserCall, RefusalsComeBeforeTheOwnerIsRead) {
    struct Case {
        Json args;
        std::string expected;
    };
    // The first case is wrong in both tool and owner and expects tool_not_allowed, which fixes the
    // order of the two checks. The third shows that tool names are matched with case, and "chat:"
    // is an owner kind with an empty id.
    const Case cases[] = {
        {Json{{"tool", "browser_fill_login"}, {"owner", "not an owner"}}, "tool_not_allowed"},
        {Json{{"tool", "browser_login_options"}}, "tool_not_allowed"},
        {Json{{"tool", "Browser_Navigate"}}, "tool_not_allowed"},
        {Json{{"tool", "browser_navigate"}, {"owner", "chat:"}}, "bad_owner"},
        {Json{{"tool", "browser_navigate"}, {"owner", "someone"}}, "bad_owner"},
    };
    // With the recording tool in place, an empty seen shows that the refusals happened before the
    // tool was called.
    install();
    for (const auto& c : cases) {
        auto a = call(c.args);
        ASSERT_FALSE(a.ok) << c.args.dump();
        EXPECT_EQ(a.value, c.expected) << c.args.dump();
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(call(Json{{"args", Json::object()}}).ok);  // tool is required
}

TEST_F(BrowserCall, WithoutTheBrowserToolsEveryCallIsNotReady) {
    bagent::set_tools({});  // the shell installs them; take them away
    // The names are allowed ones and the owner is valid, so the answer can come from the missing
    // tools and not from an earlier check.
    for (const char* tool : {"browser_navigate", "browser_tabs_list", "browser_screenshot"}) {
        auto a = call(Json{{"tool", tool}, {"owner", "chat:c1"}});
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.value, "not_ready: the Browser is not available") << tool;
    }
}

// The paused gate refuses with the browser tools' user_took_over text once they
// serve the call; until then the call is not ready. Either way it is refused.
TEST_F(BrowserCall, APausedGateRefusesTheCall) {
    auto paused = app.invoke("browser_agent_take_over", Json{{"owner", "chat:c1"}, {"on", true}});
    ASSERT_TRUE(paused.ok) << paused.value.dump();
    auto a = call(Json{{"tool", "browser_tabs_list"}, {"owner", "chat:c1"}});
    ASSERT_FALSE(a.ok);
    const std::string text = a.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("user_took_over: ") || text == "not_ready: the Browser is not available") << text;
    ASSERT_TRUE(app.invoke("browser_agent_take_over", Json{{"owner", "chat:c1"}, {"on", false}}).ok);
}

TEST_F(BrowserCall, ArgumentsAndOwnerReachTheToolAndTheCallerIsPutBack) {
    install();
    // A null args must arrive as an empty object and a missing owner as "user"; both are checked
    // on seen[0] below.
    auto plain = call(Json{{"tool", "browser_tabs_list"}, {"args", nullptr}});
    ASSERT_TRUE(plain.ok) << plain.value.dump();
    EXPECT_EQ(plain.value, (Json{{"ok", "browser_tabs_list"}}));
    ASSERT_TRUE(call(Json{{"tool", "browser_type"}, {"args", Json::array({1, "x"})}, {"owner", "run:r-7"}}).ok);

    // Code and text come back joined by ": ", as one string.
    next_error = {"user_took_over", "The user has taken over this browser for now."};
    auto coded = call(Json{{"tool", "browser_read_page"}, {"owner", "chat:c2"}});
    ASSERT_FALSE(coded.ok);
    EXPECT_EQ(coded.value, "user_took_over: The user has taken over this browser for now.");
    next_error = {};
    // The exception has to turn into a failed answer. The text is searched rather than compared,
    // so wording around it is allowed.
    throw_next = true;
    auto thrown = call(Json{{"tool", "browser_click"}, {"owner", "chat:c3"}});
    ASSERT_FALSE(thrown.ok);
    EXPECT_NE(thrown.value.get<std::string>().find("tool blew up"), std::string::npos) << thrown.value.dump();

    // Two successes, one coded error and one throw make four records.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].args, Json::object());
    EXPECT_EQ(seen[0].owner_arg, "user");
    EXPECT_EQ(seen[1].args, Json::array({1, "x"}));
    EXPECT_EQ(seen[1].owner_arg, "run:r-7");
    for (const auto& s : seen) {
        EXPECT_EQ(s.caller_during, s.owner_arg);
        EXPECT_TRUE(s.in_app);
    }
    // Checked after the throwing call, so a caller that was put back only on a normal return could
    // show up here as "chat:c3".
    for (const auto& key : idle_callers()) EXPECT_EQ(key, "user");
}

TEST(BrowserMessage, CodedAndBareErrors) {
    EXPECT_EQ(ab::message(std::string("user_took_over"), std::string("Wait.")), "user_took_over: Wait.");
    EXPECT_EQ(ab::message(std::nullopt, std::nullopt), "not_ready: the Browser is not available");
    EXPECT_TRUE(ab::allowed("browser_upload_file"));
    // The trailing space makes it a different name: the lookup does not trim.
    EXPECT_FALSE(ab::allowed("browser_navigate "));
}

}  // namespace
