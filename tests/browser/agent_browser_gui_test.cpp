// Agent browsers with real web views under Xvfb, loopback pages and the
// commands through the program's real dispatcher. The test stands in for the
// MCP browser tools: it sets the caller and calls open_tab_as, touch and the
// gate as a tool does.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "browser/agent_gate.hpp"
#include "browser/agent_sweeper.hpp"
#include "browser/agent_tabs.hpp"
#include "browser/browser.hpp"
#include "browser/tabs.hpp"
#include "browser/gui_support.hpp"
#include "framework/framework.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run.hpp"
#include "local_http_server.hpp"
#include "support/gui_run.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
namespace browser = quorvy::browser;
namespace agent_tabs = quorvy::browser::agent_tabs;
namespace lib = quorvy::lib;
namespace gui = quorvy::test::browser_gui;
using gui::bounds;
using gui::eval_json;
using quorvy::browser::owner::Owner;
using json = quorvy::common::json::Json;
using namespace std::chrono_literals;

namespace {

// Stays null until run_gui_tests, which main hands it to, has set it. The ready callback and the
// tests use it without a check.
fw::App* g_app = nullptr;
std::unique_ptr<quorvy::test::LocalHttpServer> g_server;
std::unique_ptr<lib::Dispatcher> g_dispatcher;

gui::FrontEnd g_assets("<!doctype html><html><head><title>front end</title></head><body></body></html>");
// Filled by the listeners that main registers. A test notes size() before an action and later asks
// for the events since then, so earlier tests do not disturb it.
gui::EventLog g_events;

// Only the agent browser events since `from`, as "event owner detail".
std::vector<std::string> agent_since(std::size_t from) {
    // Other events, such as browser-tab-opened, are dropped, so exact comparisons of the result
    // speak of agent browsers alone. A line reads for example "browser-agent-tabs chat:a
    // shown=null".
    std::vector<std::string> out;
    for (const auto& [name, p] : g_events.since(from)) {
        if (name == agent_tabs::kTabsEvent)
            out.push_back(name + " " + p["owner"].get<std::string>() + " shown=" +
                          (p["shown"].is_null() ? "null" : p["shown"].get<std::string>()));
        else if (name == agent_tabs::kClosedEvent)
            out.push_back(name + " " + p["owner"].get<std::string>() + " " + p["reason"].get<std::string>());
    }
    return out;
}

quorvy::test::HttpResponse serve(const quorvy::test::HttpRequest& req) {
    using R = quorvy::test::HttpResponse;
    // Without a question mark find returns npos, and substr then keeps the whole path.
    const auto path = req.path.substr(0, req.path.find('?'));
    // The counter rises about every 20 ms while the page's scripts run, which lets a test tell a
    // living page from a frozen or reloaded one.
    if (path == "/count.html")
        return R{200, "text/html",
                 "<!doctype html><html><head><title>count</title><script>window.n = 0;"
                 "setInterval(function () { window.n++; }, 20);</script></head><body>count</body></html>",
                 {}};
    if (path == "/a.html") return R{200, "text/html", "<!doctype html><title>a</title>a", {}};
    return R{404, "text/plain", "not found", {}};
}

std::string at(const std::string& path) { return g_server->origin() + path; }

gui::Answer call(const std::string& cmd, json args = json::object()) {
    return gui::call(*g_app, *g_dispatcher, cmd, std::move(args));
}

// Waits until the script's value satisfies the check.
bool eval_until(fw::Webview& view, const std::string& script, const std::function<bool(const json&)>& ok) {
    // Allows 1200 tries with 50 ms between them, so at least a minute before giving up. The
    // script's value may have another type while the page loads, so the check should test the type
    // before converting.
    for (int i = 0; i < 1200; ++i) {
        if (ok(eval_json(view, script))) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Opens a tab as a browser tool would, on a thread whose caller is the owner.
std::expected<std::string, std::string> open_as(const Owner& owner, const std::string& address) {
    auto parsed = browser::url::parse(address);
    if (!parsed) return std::unexpected("unparsable " + address);
    // The caller is set just around the open and put back to the user afterwards, because the
    // tests go on using this thread and some then open tabs as the user. The early return above
    // happens before the caller is changed.
    browser::owner::caller::set(owner);
    auto opened = browser::open_in_new_tab(*g_app, *parsed);
    browser::owner::caller::set(Owner::user());
    return opened;
}

// Returns a shared pointer, so a view dereferenced within a call stays alive until that whole
// expression has finished.
std::shared_ptr<fw::Webview> view(const std::string& id) { return browser::view_of(*g_app, id); }

class AgentBrowsers : public ::testing::Test {
protected:
    // Signing in again lifts the block that the sign-out test leaves behind, so the tests do not
    // depend on what ran before them.
    void SetUp() override { ASSERT_TRUE(call("browser_agent_signed_in").ok); }
    void TearDown() override {
        // Tabs count against a limit per owner and show up in browser_agent_list, so those a test
        // leaves open would change the results of the next.
        for (const auto& [owner, used] : browser::tabs::TABS().lock_ignoring_poison()->agent_owners())
            agent_tabs::close_owner(*g_app, owner, false, "closed");
        ASSERT_TRUE(call("browser_agent_hide").ok);
    }
};

// One owner may hold four tabs. The fifth open must be refused with the limit's own text, and the
// four already open must remain.
TEST_F(AgentBrowsers, LimitsAndFailedOpensLeaveNothingRegistered) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        auto id = open_as(Owner::chat("lim"), at("/a.html"));
        ASSERT_TRUE(id) << id.error();
        ids.push_back(*id);
    }
    auto fifth = open_as(Owner::chat("lim"), at("/a.html"));
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), agent_tabs::tab_limit_text());

    // This is a copy of the order, taken before the failing open, and the lock is released at the
    // end of the statement.
    const auto before = browser::tabs::TABS().lock_ignoring_poison()->order;
    // The address does parse, or open_as would have answered "unparsable". The refusal therefore
    // comes from the later step that secures the browser.
    auto refused = open_as(Owner::chat("fresh"), "javascript:alert(1)");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("the agent browser could not be secured: ")) << refused.error();
    {
        // The block ends the lock before the next command runs, as that command may need the same
        // registry.
        auto r = browser::tabs::TABS().lock_ignoring_poison();
        EXPECT_EQ(r->order, before);
        EXPECT_FALSE(r->current.contains(Owner::chat("fresh")));
    }
    EXPECT_EQ(call("browser_agent_tabs", {{"owner", "chat:fresh"}}).value["tabs"], json::array());

    // The agent entry point must refuse the user as owner, even with a good address.
    auto user = agent_tabs::open_tab_as(*g_app, Owner::user(), *browser::url::parse(at("/a.html")), true);
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error(), "not an agent browser");

    // A user caller gets a tab number the front end shows later.
    const auto from = g_events.size();
    auto user_tab = browser::open_in_new_tab(*g_app, *browser::url::parse(at("/a.html")));
    ASSERT_TRUE(user_tab);
    auto opened = g_events.since(from);
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back().first, "browser-tab-opened");
    EXPECT_EQ(opened.back().second["tabId"], *user_tab);

    auto list = call("browser_agent_list");
    ASSERT_TRUE(list.ok);
    // One owner is listed although the user has a tab open too: neither that tab nor the failed
    // owner "fresh" may appear.
    ASSERT_EQ(list.value.size(), 1u);
    EXPECT_EQ(list.value[0]["owner"], "chat:lim");
    EXPECT_EQ(list.value[0]["tabs"].size(), 4u);
    EXPECT_EQ(list.value[0]["tabs"][0]["current"], false);
    EXPECT_EQ(list.value[0]["tabs"][3]["current"], true) << "a tool's new tab becomes current";
}

// Follows two owners through one display area. Tabs that are not shown live in the host window,
// and showing or hiding moves the same page between the windows without loading it anew.
TEST_F(AgentBrowsers, ShowingATabSendsTheShownOneBackAndKeepsItsPageAlive) {
    auto b1 = open_as(Owner::chat("b"), at("/count.html"));
    auto a1 = open_as(Owner::chat("a"), at("/a.html"));
    auto a2 = open_as(Owner::chat("a"), at("/count.html"));
    ASSERT_TRUE(b1 && a1 && a2);
    // No tab is named, so the owner's current one is shown, here the single tab b1.
    auto shown_b = call("browser_agent_show", {{"owner", "chat:b"}, {"bounds", bounds(10, 20, 300, 200)}});
    ASSERT_TRUE(shown_b.ok) << shown_b.value;
    EXPECT_EQ(shown_b.value, *b1);
    EXPECT_EQ(view(*b1)->window_label(), "main");

    const auto from = g_events.size();
    auto shown_a = call("browser_agent_show", {{"owner", "chat:a"}, {"tab", *a2}, {"bounds", bounds(0, 0, 400, 300)}});
    ASSERT_TRUE(shown_a.ok) << shown_a.value;
    EXPECT_EQ(shown_a.value, *a2);
    EXPECT_EQ(view(*b1)->window_label(), agent_tabs::kHostLabel);
    // Back in the host window the page gets its full 1280 by 800 size again, not the 300 by 200 it
    // had while shown.
    EXPECT_TRUE(eval_until(*view(*b1), "[innerWidth, innerHeight]", [](const json& v) { return v == json{1280, 800}; }));
    EXPECT_EQ(view(*a2)->window_label(), "main");
    // The counter is missing until the page's script has run, so the test waits for a number
    // before reading the starting value.
    ASSERT_TRUE(eval_until(*view(*a2), "window.n", [](const json& v) { return v.is_number(); }));
    const auto n = eval_json(*view(*a2), "window.n").get<int>();
    // With n read as 10, the counter must get to at least 14. A page that had been reloaded would
    // start again from zero and one that was paused would stand still.
    EXPECT_TRUE(eval_until(*view(*a2), "window.n", [&](const json& v) { return v.is_number() && v.get<int>() > n + 3; }))
        << "the moved page goes on running";
    // Swapping owners sends one event, for the owner now shown. The owner sent back gets none of
    // its own.
    EXPECT_EQ(agent_since(from), std::vector<std::string>{"browser-agent-tabs chat:a shown=" + *a2});
    auto a = call("browser_agent_tabs", {{"owner", "chat:a"}}).value;
    EXPECT_EQ(a["tabs"][1]["current"], true) << a.dump();
    EXPECT_EQ(a["shown"], *a2);
    EXPECT_EQ(a["tabs"][1]["url"], at("/count.html"));

    const auto again = g_events.size();
    // Showing the tab that is already shown just moves it and sends no event. The width of 0 is
    // raised to 1, which the next check reads from inside the page.
    ASSERT_TRUE(call("browser_agent_show", {{"owner", "chat:a"}, {"tab", *a2}, {"bounds", bounds(5, 5, 0, 250)}}).ok);
    EXPECT_TRUE(agent_since(again).empty());
    EXPECT_TRUE(eval_until(*view(*a2), "innerWidth", [](const json& v) { return v == 1; }));
    ASSERT_TRUE(call("browser_agent_set_bounds", {{"bounds", bounds(0, 0, 320, 240)}}).ok);
    EXPECT_TRUE(eval_until(*view(*a2), "innerWidth", [](const json& v) { return v == 320; }));

    // Hiding with another owner changes nothing; without an owner it hides.
    ASSERT_TRUE(call("browser_agent_hide", {{"owner", "chat:b"}}).ok);
    EXPECT_EQ(agent_tabs::displayed(), *a2);
    ASSERT_TRUE(call("browser_agent_hide").ok);
    EXPECT_FALSE(agent_tabs::displayed());
    EXPECT_EQ(view(*a2)->window_label(), agent_tabs::kHostLabel);

    // Refusals of the tab.
    EXPECT_EQ(call("browser_agent_show", {{"owner", "chat:a"}, {"tab", *b1}, {"bounds", bounds(0, 0, 9, 9)}}).value,
              "NotYours");
    EXPECT_EQ(call("browser_agent_select", {{"owner", "chat:a"}, {"tab", "9999"}}).value, "NotFound");
    // An owner without tabs is no error here: the call succeeds with null, unlike a tab that is
    // foreign or unknown.
    auto none = call("browser_agent_show", {{"owner", "chat:nobody"}, {"bounds", bounds(0, 0, 9, 9)}});
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.value.is_null());

    // Closing the shown owner leaves nothing shown.
    ASSERT_TRUE(call("browser_agent_show", {{"owner", "chat:b"}, {"bounds", bounds(0, 0, 300, 200)}}).ok);
    const auto closing = g_events.size();
    ASSERT_TRUE(call("browser_agent_close", {{"owner", "chat:b"}}).ok);
    EXPECT_FALSE(agent_tabs::displayed());
    // The order counts: listeners first learn that nothing is shown, then that the owner was
    // closed and why.
    EXPECT_EQ(agent_since(closing),
              (std::vector<std::string>{"browser-agent-tabs chat:b shown=null", "browser-agent-closed chat:b closed"}));
    // The test ends with a tab on display, so the clean-up also has to cope with closing a shown
    // owner.
    ASSERT_TRUE(call("browser_agent_show", {{"owner", "chat:a"}, {"bounds", bounds(0, 0, 300, 200)}}).ok);
}

// Uses the links the browser code calls for popups. The gate refuses until the owner has an
// automatic allowance, and the new tab must then leave the current one alone.
TEST_F(AgentBrowsers, APopupTheGateAllowsOpensBehindTheCurrentTab) {
    const auto links = browser::agent_links();
    ASSERT_TRUE(links.may_open_popup && links.open_tab_as && links.return_shown && links.stop_gate);
    auto first = open_as(Owner::chat("pop"), at("/a.html"));
    ASSERT_TRUE(first);
    EXPECT_FALSE(links.may_open_popup(Owner::chat("pop"), "127.0.0.1"));
    browser::agent::set_auto("chat:pop", 60);
    EXPECT_TRUE(links.may_open_popup(Owner::chat("pop"), "127.0.0.1"));
    ASSERT_TRUE(links.open_tab_as(*g_app, Owner::chat("pop"), at("/count.html")));
    auto record = call("browser_agent_tabs", {{"owner", "chat:pop"}}).value;
    ASSERT_EQ(record["tabs"].size(), 2u);
    EXPECT_EQ(record["tabs"][0]["current"], true) << "the popup does not take the current tab";
    // The allowance is set back to 0 so that it does not reach into later tests.
    browser::agent::set_auto("chat:pop", 0);
}

TEST_F(AgentBrowsers, ReleasingARunEndsItWithARecordAndBlocksIt) {
    auto tab = open_as(Owner::run("rel"), at("/a.html"));
    ASSERT_TRUE(tab) << tab.error();
    // The record kept after the end holds the page's address, so the page must have arrived before
    // the run is released.
    ASSERT_TRUE(eval_until(*view(*tab), "location.href", [](const json& v) { return v == at("/a.html"); }));
    const auto from = g_events.size();
    // With a keep time of 0 the run ends at once, without waiting for a sweep.
    ASSERT_TRUE(call("browser_agent_release", {{"owner", "run:rel"}, {"keepMs", 0}}).ok);
    EXPECT_EQ(agent_since(from), (std::vector<std::string>{"browser-agent-tabs run:rel shown=null",
                                                                    "browser-agent-closed run:rel ended"}));
    auto record = call("browser_agent_tabs", {{"owner", "run:rel"}}).value;
    EXPECT_EQ(record["tabs"], json::array());
    EXPECT_EQ(record["ended"]["url"], at("/a.html"));
    EXPECT_EQ(record["ended"]["reason"], "ended");
    EXPECT_TRUE(record["ended"]["snapshot"].is_null());
    // A run that has ended cannot come back under the same name; a new tab for it is refused for
    // good.
    auto again = open_as(Owner::run("rel"), at("/a.html"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), agent_tabs::kClosedForGood);

    // A chat released with a keep time stays open; the keep time is capped.
    ASSERT_TRUE(open_as(Owner::chat("keep"), at("/a.html")));
    // The time is read before the call and again after it, so the deadline must fall between the
    // two plus the cap. The 5,000,000 ms asked for become 600,000, which is ten minutes.
    const auto now = browser::owner::now_ms();
    ASSERT_TRUE(call("browser_agent_release", {{"owner", "chat:keep"}, {"keepMs", 5000000}}).ok);
    auto kept = agent_tabs::releases();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_GE(kept[0].second, now + 600000);
    EXPECT_LE(kept[0].second, browser::owner::now_ms() + 600000);
    EXPECT_EQ(call("browser_agent_tabs", {{"owner", "chat:keep"}}).value["tabs"].size(), 1u);
    ASSERT_TRUE(open_as(Owner::chat("keep"), at("/a.html")));
    EXPECT_TRUE(agent_tabs::releases().empty()) << "a new tab takes the release back";
}

// Four owners cover the cases: an idle chat, an idle but shown chat, a run with a longer limit and
// a chat whose keep time has passed. No real waiting is needed, because the sweeper takes its
// clock as a function.
TEST_F(AgentBrowsers, TheSweeperClosesIdleAndReleasedBrowsersButSparesTheShownOne) {
    auto idle = open_as(Owner::chat("idle"), at("/a.html"));
    auto shown = open_as(Owner::chat("shown"), at("/a.html"));
    auto run = open_as(Owner::run("sw"), at("/a.html"));
    auto released = open_as(Owner::chat("rel2"), at("/a.html"));
    ASSERT_TRUE(idle && shown && run && released);
    ASSERT_TRUE(call("browser_agent_show", {{"owner", "chat:shown"}, {"bounds", bounds(0, 0, 300, 200)}}).ok);
    ASSERT_TRUE(call("browser_agent_release", {{"owner", "chat:rel2"}, {"keepMs", 1000}}).ok);
    browser::agent_tabs::touch(Owner::run("sw"));

    // 16 minutes later: chats are idle, the run is not (its limit is an hour).
    std::atomic<std::uint64_t> later = browser::owner::now_ms() + 16 * 60'000;
    const auto from = g_events.size();
    {
        // The sweeper looks every 50 ms but reads the time from "later", which is atomic as
        // another thread may read it. The block destroys the sweeper before the test changes
        // settings and sweeps by hand.
        browser::sweeper::Sweeper sweeper(*g_app, 50ms, [&] { return later.load(); });
        // Waits up to 2400 times 25 ms, about a minute, for two passes. A second pass that closed
        // an owner again would add events and break the count below.
        for (int i = 0; i < 2400 && sweeper.passes() < 2; ++i) std::this_thread::sleep_for(25ms);
        ASSERT_GE(sweeper.passes(), 2u);
    }
    auto closed = agent_since(from);
    // Each line is searched for on its own, so the test does not fix the order in which the two
    // owners are closed.
    EXPECT_NE(std::ranges::find(closed, "browser-agent-closed chat:idle idle"), closed.end());
    EXPECT_NE(std::ranges::find(closed, "browser-agent-closed chat:rel2 ended"), closed.end());
    // Each closed owner sends two events, one for its tabs and one for the closing, so two owners
    // give four.
    EXPECT_EQ(closed.size(), 4u) << "only two owners closed";
    EXPECT_EQ(call("browser_agent_tabs", {{"owner", "chat:shown"}}).value["tabs"].size(), 1u);
    // A chat closed for idleness leaves no record of its end, while the run further down does.
    EXPECT_TRUE(call("browser_agent_tabs", {{"owner", "chat:idle"}}).value["ended"].is_null());

    // With no idle limit chats stay; the run goes after an hour, with a record.
    ASSERT_TRUE(call("browser_agent_settings", {{"idleMinutes", 0}}).ok);
    // Nothing is shown from here on, so the chat's survival in the next pass is owed to the
    // setting of 0 and not to being on display.
    ASSERT_TRUE(call("browser_agent_hide").ok);
    later = browser::owner::now_ms() + 61 * 60'000;
    // Sweeps once on this thread, with a time 61 minutes ahead and therefore just past the run's
    // hour.
    browser::sweeper::pass(*g_app, later);
    EXPECT_EQ(call("browser_agent_tabs", {{"owner", "chat:shown"}}).value["tabs"].size(), 1u);
    auto run_record = call("browser_agent_tabs", {{"owner", "run:sw"}}).value;
    EXPECT_EQ(run_record["tabs"], json::array());
    EXPECT_EQ(run_record["ended"]["reason"], "idle");
    // Too large a value is accepted but cut to 1440 minutes, which is one day.
    ASSERT_TRUE(call("browser_agent_settings", {{"idleMinutes", 5000}}).ok);
    EXPECT_EQ(agent_tabs::IDLE_MINUTES().load(), 1440u);
    // Puts back 15 minutes, the value the next test expects to find unchanged.
    ASSERT_TRUE(call("browser_agent_settings", {{"idleMinutes", 15}}).ok);
}

TEST_F(AgentBrowsers, BadInput) {
    const std::string long_owner = "chat:" + std::string(81, 'x');
    // Four commands meet four bad owners: one that is not an agent, one without a name, a blank
    // and one with 81 characters after the prefix. All must answer alike, before looking for any
    // tab.
    for (const char* cmd : {"browser_agent_tabs", "browser_agent_close", "browser_agent_release", "browser_agent_capture"})
        for (const std::string bad : {"user", "chat:", " ", long_owner.c_str()}) {
            auto r = call(cmd, {{"owner", bad}});
            EXPECT_FALSE(r.ok) << cmd << " " << bad;
            EXPECT_EQ(r.value, "bad owner") << cmd << " " << bad;
        }
    EXPECT_EQ(call("browser_agent_hide", {{"owner", "user"}}).value, "bad owner");
    // The owner is well formed but has no tabs, so the answer differs from that for a bad owner.
    EXPECT_EQ(call("browser_agent_nav", {{"owner", "chat:empty"}, {"action", "back"}}).value,
              "This browser has no page open.");
    auto tab = open_as(Owner::chat("nav"), at("/a.html"));
    ASSERT_TRUE(tab);
    // Action names are matched by case: "Back" is unknown although "back" is an action.
    EXPECT_EQ(call("browser_agent_nav", {{"owner", "chat:nav"}, {"action", "Back"}}).value,
              "unknown browser action: Back");
    EXPECT_TRUE(call("browser_agent_nav", {{"owner", "chat:nav"}, {"action", "reload"}}).ok);
    // The tab exists but belongs to chat:nav, so naming its id does not let another owner steer
    // it.
    EXPECT_EQ(call("browser_agent_nav", {{"owner", "chat:other"}, {"tab", *tab}, {"action", "back"}}).value,
              "NotYours");
    auto capture = call("browser_agent_capture", {{"owner", "chat:nav"}});
    EXPECT_TRUE(capture.ok);
    EXPECT_TRUE(capture.value.is_null());
    // Negative and fractional numbers must be refused and not rounded or clamped. The checks after
    // the loop confirm that neither the idle limit nor the open tab was touched.
    for (const json& bad : {json(-1), json(2.5)}) {
        EXPECT_FALSE(call("browser_agent_release", {{"owner", "chat:nav"}, {"keepMs", bad}}).ok) << bad;
        EXPECT_FALSE(call("browser_agent_settings", {{"idleMinutes", bad}}).ok) << bad;
        EXPECT_FALSE(call("browser_agent_auto_allow", {{"seconds", bad}}).ok) << bad;
    }
    EXPECT_EQ(agent_tabs::IDLE_MINUTES().load(), 15u);
    EXPECT_EQ(call("browser_agent_tabs", {{"owner", "chat:nav"}}).value["tabs"].size(), 1u);
}

// Runs last: sign-out switches every agent browser off.
TEST_F(AgentBrowsers, ZSignOutClosesEveryBrowserAndRebindsSessions) {
    ASSERT_TRUE(open_as(Owner::chat("s1"), at("/a.html")));
    ASSERT_TRUE(open_as(Owner::run("s2"), at("/a.html")));
    ASSERT_TRUE(call("browser_agent_show", {{"owner", "run:s2"}, {"bounds", bounds(0, 0, 300, 200)}}).ok);
    // Ties a session to the chat so that the test can see what sign-out does to the binding.
    browser::owner::remember_session("sess-1", Owner::chat("s1"));
    const auto from = g_events.size();
    ASSERT_TRUE(call("browser_agent_close_all").ok);
    auto events = agent_since(from);
    EXPECT_EQ(events, (std::vector<std::string>{"browser-agent-tabs chat:s1 shown=null",
                                                "browser-agent-closed chat:s1 signed out",
                                                "browser-agent-tabs run:s2 shown=null",
                                                "browser-agent-closed run:s2 signed out"}));
    EXPECT_FALSE(agent_tabs::displayed());
    EXPECT_TRUE(browser::tabs::TABS().lock_ignoring_poison()->agent_owners().empty());
    // The session is still known after sign-out but now belongs to a placeholder, so it no longer
    // leads to the closed chat.
    auto bound = browser::owner::session_owner("sess-1");
    ASSERT_TRUE(bound);
    EXPECT_TRUE(bound->is_placeholder());
    auto refused = open_as(Owner::chat("s1"), at("/a.html"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), agent_tabs::kClosedForGood);
    // The same owner is refused before this call and accepted after it, so the block lasts until
    // the next sign-in.
    ASSERT_TRUE(call("browser_agent_signed_in").ok);
    EXPECT_TRUE(open_as(Owner::chat("s1"), at("/a.html")));
}

}  // namespace

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    // The server and the dispatcher must exist before the application runs, because the pages and
    // the command handler reach them through the globals.
    g_server = std::make_unique<quorvy::test::LocalHttpServer>(serve);
    g_dispatcher = std::make_unique<lib::Dispatcher>(lib::make_command_table());

    fw::Builder builder;
    builder.invoke_handler([](fw::AppHandle& app, fw::InvokeRequest& req, const fw::Resolver& res) {
        return (*g_dispatcher)(app, req, res);
    });
    auto context = gui::context_for("AgentBrowserTest", "agent browser test", g_assets);

    quorvy::testing::GuiRun run;
    run.ready = [] {
        // The listeners are registered before waiting for the window, so the log is in place when
        // the first test opens a tab. Each one keeps its own copy of the event name, as the loop
        // variable is gone when the event arrives.
        for (auto name : {agent_tabs::kTabsEvent, agent_tabs::kClosedEvent, browser::kTabOpenedEvent})
            g_app->listen(std::string(name), [name = std::string(name)](const json& p) { g_events.put(name, p); });
        return gui::main_window_shown(*g_app);
    };
    run.not_ready = "the main window never came up";
    run.on_run_event = [](fw::AppHandle&, const fw::RunEvent& e) {
        if (e.kind == fw::RunEvent::Kind::Exit) browser::shutdown();
    };
    const int rc = quorvy::testing::run_gui_tests(builder, std::move(context), g_app, std::move(run));
    // The server is stopped after the application has finished, so pages can still load from it
    // until then, and before static objects are destroyed.
    g_server.reset();
    return rc;
}
