// The approval gate with its commands through the command table of a headless
// application; a helper thread stands in for a browser tool: it sets the
// caller and asks the gate as a tool does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "browser/agent_commands.hpp"
#include "browser/agent_gate.hpp"
#include "browser/browser.hpp"
#include "browser/tabs.hpp"
#include "command/command_table.hpp"
#include "framework/framework.hpp"
#include "framework/headless/headless_backend.hpp"
#include "support/table_app.hpp"

namespace fw = quorvy::framework;
namespace browser = quorvy::browser;
namespace agent = quorvy::browser::agent;
using quorvy::browser::owner::Owner;
using json = quorvy::common::json::Json;
using agent::AskOutcome;
using namespace std::chrono_literals;

namespace {

// This bounds how long question() waits for an event. The wait ends as soon as the event arrives,
// so the full minute is spent only in a failing test.
constexpr auto kLong = 60s;

// One gate event as it reached the listener. Keeping the three kinds in one list lets a test check
// their order as well as their content.
struct Seen {
    std::string event;
    json payload;
};

// The gate, the auto-allow windows and the tools are process-wide and outlive a fixture, so both
// SetUp and TearDown put them back.
class AgentGate : public ::testing::Test {
protected:
    void SetUp() override {
        // host_ owns the application. app_ and headless_ are plain pointers into it and are good
        // only until TearDown resets host_.
        host_ = std::make_unique<quorvy::testing::TableApp>(
            "AgentGate", [](quorvy::command::CommandTable& table) { browser::register_commands(table); });
        app_ = &host_->app();
        headless_ = &host_->headless();
        for (auto event : {agent::kAskEvent, agent::kAskClosedEvent, agent::kActivityEvent}) {
            std::string name(event);
            // Questions come from helper threads while the test thread reads the list, so seen_ is
            // touched under mutex_. The notification makes question() look through the list again.
            app_->listen(name, [this, name](const json& payload) {
                std::lock_guard lock(mutex_);
                seen_.push_back({name, payload});
                cv_.notify_all();
            });
        }
        agent::GATE().stop(std::nullopt);
        agent::clear_auto();
        // Empty waits bring back the standard ones: 1800 s for a run and 120 s for a chat or the
        // user, as checked in ALateAnswerFindsNoQuestion.
        agent::GATE().set_waits({});
    }

    void TearDown() override {
        agent::GATE().stop(std::nullopt);
        agent::clear_auto();
        agent::GATE().set_waits({});
        // A stop does not lift a pause, so the keys used here are released by name. A test that
        // pauses another owner has to add its key.
        for (auto key : {"chat:a", "chat:b", "chat:p", "run:r"}) agent::GATE().set_paused(key, false);
        // The in-app test installs a tool that captures its locals by reference, so the tool is
        // taken out before the next test can reach it.
        agent::set_tools({});
        // The listeners capture the fixture, and members declared after host_ are destroyed before
        // it. Resetting here ends the application while mutex_ and seen_ still exist.
        host_.reset();
    }

    fw::headless::Answer call(const std::string& cmd, json args) {
        return headless_->invoke(*app_, cmd, std::move(args)).get();
    }

    // Asks on a thread of its own as the owner's tool would.
    std::future<AskOutcome> ask_as(Owner owner, std::string host, std::string action = "click") {
        // launch::async is needed: a deferred task would start only at get(), after the test had
        // already waited in question(). The arguments are captured by value because the task
        // outlives this call.
        return std::async(std::launch::async, [this, owner, host, action] {
            // ask_user is given no owner and takes the caller set here, so this has to come first.
            browser::owner::caller::set(owner);
            return agent::ask_user(*app_, host, action, "#go");
        });
    }

    // The id of the n-th question shown (counting from 1).
    std::string question(std::size_t n) {
        std::unique_lock lock(mutex_);
        std::string id;
        // The predicate scans seen_ from its start on each wake-up, so a question shown before
        // this call is found at once. It runs with the lock held, so no event can be appended
        // during the scan.
        const bool found = cv_.wait_for(lock, kLong, [&] {
            std::size_t count = 0;
            for (const auto& s : seen_)
                if (s.event == agent::kAskEvent && ++count == n) {
                    id = s.payload["id"].get<std::string>();
                    return true;
                }
            return false;
        });
        // ASSERT cannot be used in a function that returns a value, so a miss is recorded and an
        // empty id goes back to the caller.
        EXPECT_TRUE(found) << "question " << n << " was not shown";
        return id;
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& s : seen_) out.push_back(s.event);
        return out;
    }
    // A copy, so a test can index it without the lock while events still arrive.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // This also restarts the numbering of question(), which counts what is in seen_: after it,
    // question(1) is the next question asked.
    void forget_events() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

    // Returns whether a waiting question took the answer. An id that is unknown or already closed
    // is no command error: the command succeeds with false.
    bool respond(const std::string& id, bool allow) {
        auto answer = call("browser_agent_respond", {{"id", id}, {"allow", allow}});
        EXPECT_TRUE(answer.ok) << answer.value;
        return answer.value.get<bool>();
    }

    std::unique_ptr<quorvy::testing::TableApp> host_;
    fw::App* app_ = nullptr;
    fw::headless::HeadlessBackend* headless_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

const std::vector<std::string> kAskedAndAllowed = {std::string(agent::kAskEvent), std::string(agent::kAskClosedEvent),
                                                   std::string(agent::kActivityEvent)};

// An approval is kept per owner and host, not per action. Once chat:a may click on shop.test it
// may also type there, but bank.test, or chat:b on shop.test, is asked about.
TEST_F(AgentGate, AnAllowCoversTheOwnerOnTheHostForAnyActionUntilStopped) {
    auto first = ask_as(Owner::chat("a"), "shop.test");
    const auto id = question(1);
    // The helper thread stays blocked in ask_user until this answer, so respond() has to come
    // before first.get().
    EXPECT_TRUE(respond(id, true));
    EXPECT_EQ(first.get(), AskOutcome::Allowed);
    EXPECT_EQ(events(), kAskedAndAllowed);
    const auto all = seen();
    // Comparing the serialised text pins the order of the members as well as their values.
    EXPECT_EQ(all[0].payload.dump(), json({{"id", id}, {"host", "shop.test"}, {"action", "click"}, {"detail", "#go"},
                                           {"owner", "chat:a"}, {"remote", true}})
                                         .dump());
    EXPECT_EQ(all[1].payload.dump(), json({{"id", id}, {"reason", "allowed"}}).dump());
    EXPECT_EQ(all[2].payload.dump(),
              json({{"host", "shop.test"}, {"action", "click"}, {"detail", "#go"}, {"owner", "chat:a"}}).dump());
    EXPECT_FALSE(respond(id, true)) << "an answered question is gone";

    forget_events();
    EXPECT_EQ(ask_as(Owner::chat("a"), "shop.test", "type").get(), AskOutcome::Allowed);
    EXPECT_EQ(events(), std::vector<std::string>{std::string(agent::kActivityEvent)});

    // Another host of the same chat, the same host of another chat: both asked.
    forget_events();
    auto other_host = ask_as(Owner::chat("a"), "bank.test");
    EXPECT_TRUE(respond(question(1), false));
    EXPECT_EQ(other_host.get(), AskOutcome::Refused);
    auto other_chat = ask_as(Owner::chat("b"), "shop.test");
    EXPECT_TRUE(respond(question(2), false));
    EXPECT_EQ(other_chat.get(), AskOutcome::Refused);
    // Entry 0 is the bank.test question and entry 1 its closing, so this is the reason given for
    // the first refusal.
    EXPECT_EQ(seen()[1].payload["reason"], "refused");

    // Stopping the chat forgets its approval; the user owner is what a bare stop names.
    EXPECT_TRUE(call("browser_agent_stop", json::object()).ok);
    EXPECT_TRUE(agent::GATE().is_approved("chat:a", "shop.test"));
    EXPECT_TRUE(call("browser_agent_stop", {{"owner", "chat:a"}}).ok);
    EXPECT_FALSE(agent::GATE().is_approved("chat:a", "shop.test"));
    forget_events();
    auto again = ask_as(Owner::chat("a"), "shop.test");
    EXPECT_TRUE(respond(question(1), false));
    EXPECT_EQ(again.get(), AskOutcome::Refused);
}

TEST_F(AgentGate, StoppingAnOwnerRefusesItsQuestionsAndLeavesOthersWaiting) {
    auto mine = ask_as(Owner::chat("a"), "shop.test");
    // Waiting for the first question before asking the second fixes their numbers; two threads
    // started together could show theirs in either order.
    const auto my_id = question(1);
    auto theirs = ask_as(Owner::run("r"), "shop.test");
    const auto their_id = question(2);
    EXPECT_TRUE(call("browser_agent_stop", {{"owner", "chat:a"}}).ok);
    EXPECT_EQ(mine.get(), AskOutcome::Refused);
    // A zero wait only polls: timeout means the run's thread is still blocked in ask_user,
    // untouched by the stop.
    EXPECT_EQ(theirs.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(respond(my_id, true));
    EXPECT_TRUE(respond(their_id, true));
    EXPECT_EQ(theirs.get(), AskOutcome::Allowed);
}

TEST_F(AgentGate, AFileUploadAsksEachTimeAndIsNotRemembered) {
    // The window stays open for the whole test, so the upload's question cannot be put down to a
    // window that had run out.
    agent::set_auto("chat:a", 600);
    auto remembered = ask_as(Owner::chat("a"), "shop.test");
    EXPECT_EQ(remembered.get(), AskOutcome::Allowed) << "inside the auto-allow window";
    EXPECT_EQ(events(), std::vector<std::string>{std::string(agent::kActivityEvent)});

    auto upload = std::async(std::launch::async, [this] {
        browser::owner::caller::set(Owner::chat("a"));
        // The name and size come back in the question as filePath and fileSize, and the trailing
        // false as remote.
        return agent::ask_user_each_time_with(*app_, "shop.test", "upload a file", "#file",
                                              {agent::FileNamed{"/tmp/cv.pdf", 1234}, false});
    });
    const auto id = question(1);
    // Entry 0 is the activity event of the remembered ask, which makes the upload's question entry
    // 1.
    const auto ask = seen()[1].payload;
    EXPECT_EQ(ask["remote"], false) << "no remote check asked for";
    EXPECT_EQ(ask["filePath"], "/tmp/cv.pdf");
    EXPECT_EQ(ask["fileSize"], 1234);
    EXPECT_TRUE(respond(id, true));
    EXPECT_EQ(upload.get(), AskOutcome::Allowed);
    EXPECT_FALSE(agent::GATE().is_approved("chat:a", "shop.test"));
    EXPECT_EQ(events().back(), agent::kActivityEvent);
}

TEST_F(AgentGate, TakingOverRefusesTheWaitingAndStopsLaterAsksSilently) {
    auto one = ask_as(Owner::chat("p"), "shop.test");
    // The id is not needed, but the wait is: a take-over before the question is pending would end
    // the ask as Stopped instead of Refused.
    question(1);
    auto two = ask_as(Owner::chat("p"), "mail.test");
    question(2);
    EXPECT_TRUE(call("browser_agent_take_over", {{"owner", "chat:p"}, {"on", true}}).ok);
    EXPECT_EQ(one.get(), AskOutcome::Refused);
    EXPECT_EQ(two.get(), AskOutcome::Refused);
    for (const auto& s : seen()) {
        if (s.event == agent::kAskClosedEvent) {
            EXPECT_EQ(s.payload["reason"], "refused");
        }
    }

    forget_events();
    // The open window shows that a pause wins over auto-allow, for asks and for popups.
    agent::set_auto("chat:p", 600);
    EXPECT_EQ(ask_as(Owner::chat("p"), "shop.test").get(), AskOutcome::Stopped);
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(agent::may_open_popup(Owner::chat("p"), "shop.test"));

    // Stop leaves the pause; take-over off lifts it.
    EXPECT_TRUE(call("browser_agent_stop", {{"owner", "chat:p"}}).ok);
    EXPECT_TRUE(agent::GATE().is_paused("chat:p"));
    EXPECT_TRUE(call("browser_agent_take_over", {{"owner", "chat:p"}, {"on", false}}).ok);
    EXPECT_FALSE(agent::GATE().is_paused("chat:p"));

    // "user" is a valid owner in OwnerArguments but cannot be taken over; "chat:" has no id and
    // "nobody" is no known kind.
    for (auto bad : {"user", "chat:", "nobody"}) {
        auto answer = call("browser_agent_take_over", {{"owner", bad}, {"on", true}});
        EXPECT_FALSE(answer.ok) << bad;
        EXPECT_EQ(answer.value, "bad owner") << bad;
    }
}

TEST_F(AgentGate, ALateAnswerFindsNoQuestion) {
    // The question lapses by itself after 200 ms. question(1) still finds its id, because the
    // event stays in seen_ after the question is closed.
    agent::GATE().set_waits({200ms, 200ms});
    auto late = ask_as(Owner::chat("a"), "shop.test");
    const auto id = question(1);
    EXPECT_EQ(late.get(), AskOutcome::Timeout);
    EXPECT_FALSE(respond(id, true));
    EXPECT_EQ(seen().back().payload["reason"], "timeout");
    EXPECT_EQ(events().size(), 2u) << "a timed-out action is not announced";
    EXPECT_FALSE(respond("5f0c8a57-0000-4000-8000-000000000000", true));

    agent::GATE().set_waits({});
    EXPECT_EQ(agent::GATE().wait_for(Owner::run("r")), 1800s);
    EXPECT_EQ(agent::GATE().wait_for(Owner::chat("a")), 120s);
    EXPECT_EQ(agent::GATE().wait_for(Owner::user()), 120s);
}

TEST_F(AgentGate, AutoAllowWindowsAreCappedAndClosedWithZero) {
    // The exact end cannot be known, so it is bracketed by two clock readings. A request for 86400
    // s is cut to 3600 s and must end 3,600,000 ms after some moment between them.
    const auto before = browser::owner::now_ms();
    ASSERT_TRUE(call("browser_agent_auto_allow", {{"seconds", 86400}, {"owner", "chat:a"}}).ok);
    const auto end = agent::auto_until("chat:a");
    ASSERT_TRUE(end);
    EXPECT_GE(*end, before + 3600 * 1000);
    EXPECT_LE(*end, browser::owner::now_ms() + 3600 * 1000);
    ASSERT_TRUE(call("browser_agent_auto_allow", {{"seconds", 10}, {"owner", "chat:a"}}).ok);
    EXPECT_LE(*agent::auto_until("chat:a"), browser::owner::now_ms() + 10 * 1000) << "a shorter call shortens";
    EXPECT_TRUE(agent::auto_allowed("chat:a"));
    EXPECT_TRUE(agent::may_open_popup(Owner::chat("a"), "shop.test"));
    ASSERT_TRUE(call("browser_agent_auto_allow", {{"seconds", 0}, {"owner", "chat:a"}}).ok);
    // Zero removes the window, so there is no end time at all rather than one in the past.
    EXPECT_FALSE(agent::auto_until("chat:a"));

    ASSERT_TRUE(call("browser_agent_auto_allow", {{"seconds", 30}}).ok);
    EXPECT_TRUE(agent::auto_allowed("user")) << "no owner is the user";
    agent::set_auto("chat:b", 30);
    ASSERT_TRUE(call("browser_agent_stop", {{"owner", "chat:b"}}).ok);
    EXPECT_FALSE(agent::auto_allowed("chat:b")) << "stop closes the window";

    for (const json& seconds : {json(-1), json(2.5), json("5")}) {
        auto answer = call("browser_agent_auto_allow", {{"seconds", seconds}, {"owner", "chat:a"}});
        EXPECT_FALSE(answer.ok) << seconds.dump();
        EXPECT_NE(answer.value.get<std::string>().find("seconds"), std::string::npos) << answer.value;
    }
    auto bad = call("browser_agent_auto_allow", {{"seconds", 5}, {"owner", "chat:"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "bad owner");
    // The refused call must not have opened a window under the malformed key.
    EXPECT_FALSE(agent::auto_until("chat:"));
}

TEST_F(AgentGate, PopupsNeedAnApprovalOrAWindowAndNeverAsk) {
    EXPECT_FALSE(agent::may_open_popup(Owner::chat("a"), "shop.test"));
    auto asked = ask_as(Owner::chat("a"), "shop.test");
    EXPECT_TRUE(respond(question(1), true));
    ASSERT_EQ(asked.get(), AskOutcome::Allowed);
    EXPECT_TRUE(agent::may_open_popup(Owner::chat("a"), "shop.test"));
    EXPECT_FALSE(agent::may_open_popup(Owner::chat("a"), "other.test"));
    EXPECT_FALSE(agent::may_open_popup(Owner::chat("a"), ""));
    // Even an open window does not let the user owner's popup through here, unlike the chat's in
    // the test above.
    agent::set_auto("user", 60);
    EXPECT_FALSE(agent::may_open_popup(Owner::user(), "shop.test"));
    // The three events are the ask, its closing and the activity of the one question, so no popup
    // check has sent one.
    EXPECT_EQ(events().size(), 3u);
}

TEST_F(AgentGate, OwnerArguments) {
    // The last case has 81 characters after "chat:" and is refused for its length alone, as the
    // letters themselves are accepted.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, "user"}, {"user", "user"},         {"chat:abc", "chat:abc"}, {"run:r.1", "run:r.1"},
        {"chat:", std::nullopt}, {" ", std::nullopt}, {"chat:a b", std::nullopt}, {"chat:" + std::string(81, 'x'), std::nullopt},
    };
    for (const auto& [text, key] : cases) {
        auto owner = agent::owner_arg(text);
        if (key) {
            ASSERT_TRUE(owner) << text.value_or("(none)");
            EXPECT_EQ(owner->key(), *key);
        } else {
            // Reading *text is fine in this branch, because the case without a text maps to "user"
            // and takes the other one.
            ASSERT_FALSE(owner) << *text;
            EXPECT_EQ(owner.error(), "bad owner");
        }
    }
}

TEST_F(AgentGate, TheInAppAgentPassesRememberedKindsButStillAsksEachTimeOnes) {
    auto result = agent::in_app_job(*app_, "browser_click", json::object(), Owner::chat("a"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "not_ready: the Browser is not available");

    std::promise<std::string> each_time_id;
    // This runs on the thread of in_app_job, so it sees the in-app flag and the caller as a real
    // tool would. The failing tool returns before it asks anything, so no question is left to
    // answer.
    agent::set_tools({[&](fw::AppHandle& app, const std::string& tool, const json&, const Owner& caller) -> agent::ToolResult {
                          EXPECT_TRUE(agent::in_app_agent());
                          EXPECT_EQ(browser::owner::caller::read(), caller);
                          if (tool == "browser_fail") return std::unexpected(agent::ToolError{"no_tab", "No tab."});
                          auto click = agent::ask_user(app, "shop.test", "click", "#go");
                          auto upload = agent::ask_user_each_time_with(app, "shop.test", "upload a file", "#f", {});
                          return json{{"click", agent::outcome_text(click)}, {"upload", agent::outcome_text(upload)}};
                      },
                      [](fw::AppHandle&, const json&, bool user) -> agent::ToolResult { return json{{"user", user}}; }});
    // The job needs its own thread, since the upload's question blocks it until the test answers
    // below.
    auto job = std::async(std::launch::async,
                          [this] { return agent::in_app_job(*app_, "browser_click", json::object(), Owner::chat("a")); });
    EXPECT_TRUE(respond(question(1), true));
    auto done = job.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->dump(), R"({"click":"allowed","upload":"allowed"})");
    // The first activity is the click passing without a question; the ask, closing and second
    // activity belong to the upload.
    EXPECT_EQ(events(), (std::vector<std::string>{std::string(agent::kActivityEvent), std::string(agent::kAskEvent),
                                                  std::string(agent::kAskClosedEvent),
                                                  std::string(agent::kActivityEvent)}));
    EXPECT_FALSE(agent::GATE().is_approved("chat:a", "shop.test")) << "the in-app pass remembers nothing";
    EXPECT_FALSE(agent::in_app_agent());
    EXPECT_EQ(browser::owner::caller::read(), Owner::user());

    auto failed = agent::in_app_job(*app_, "browser_fail", json::object(), Owner::chat("a"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no_tab: No tab.");

    // The screenshot reaches the second handler, which returns its user flag: false for a run.
    auto shot = agent::with_caller(Owner::run("r"), *app_, "browser_screenshot", json::object());
    ASSERT_TRUE(shot);
    EXPECT_EQ((*shot)["user"], false);
    // with_caller ran on this very thread, so the caller it set has been put back.
    EXPECT_EQ(browser::owner::caller::read(), Owner::user());
}

}  // namespace
