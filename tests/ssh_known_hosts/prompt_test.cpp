// The host-key question: one per host, port and key, shared by its waiters,
// answered once, lapsing for everybody when its first waiter's time ends.
#include <future>

#include "ssh_known_hosts/prompt.hpp"
#include "support.hpp"

namespace quorvy::ssh_known_hosts::test {
namespace {

using namespace std::chrono_literals;
using Json = common::json::Json;

// Runs prompt::ask on worker threads while the test thread answers through the
// ssh_host_key_respond command. Outcomes are read from the futures and from the events the shell
// recorded. Each test waits for the first prompt event before it starts a further ask, so it is
// known which ask opened the question and which one joined it.
class PromptTest : public ShellTest {
protected:
    // Port and key type are fixed here, so host and print alone decide whether two asks share a
    // question. The lambda copies its arguments because the caller's strings may be gone before
    // the thread reads them.
    std::future<bool> ask_async(const std::string& host, const std::string& print,
                                std::chrono::milliseconds limit = prompt::kTimeout) {
        return std::async(std::launch::async,
                          [=, this] { return prompt::ask(app(), host, 22, "ssh-ed25519", print, limit); });
    }
    // Gives null for an accepted answer and the error value otherwise, so one comparison covers
    // both outcomes.
    Json respond(std::uint64_t id, bool accept) {
        auto r = shell.invoke("ssh_host_key_respond", {{"requestId", id}, {"accept", accept}});
        return r.ok ? Json(nullptr) : r.value;
    }
    // Needs at least one prompt event, since back() on an empty vector is undefined; call
    // wait_events first.
    std::uint64_t last_prompt_id() { return events_named("ssh:host_key_prompt").back()["requestId"]; }
};

TEST_F(PromptTest, OneQuestionServesEveryWaiterOfTheSameKey) {
    auto first = ask_async("h", "SHA256:a");
    ASSERT_TRUE(wait_events("ssh:host_key_prompt", 1));
    auto second = ask_async("h", "SHA256:a");
    auto other = ask_async("h", "SHA256:b");
    ASSERT_TRUE(wait_events("ssh:host_key_prompt", 2));
    // Joining raises no event that could be waited for, so a fixed pause gives the second ask time
    // to attach.
    std::this_thread::sleep_for(50ms);
    const auto prompts = events_named("ssh:host_key_prompt");
    ASSERT_EQ(prompts.size(), 2u) << "the joined waiter opens no question of its own";
    EXPECT_NE(prompts[0]["requestId"], prompts[1]["requestId"]);

    EXPECT_EQ(respond(prompts[0]["requestId"], true), Json(nullptr));
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // Answering removes the question, so the same id is unknown the second time.
    EXPECT_EQ(respond(prompts[0]["requestId"], true), Json(std::string(prompt::kNotFound)));
    EXPECT_TRUE(events_named("ssh:host_key_prompt_closed").empty()) << "an acceptance closes nothing";

    EXPECT_EQ(respond(prompts[1]["requestId"], false), Json(nullptr));
    EXPECT_FALSE(other.get());
    EXPECT_EQ(events_named("ssh:host_key_prompt_closed").size(), 1u);
}

TEST_F(PromptTest, ADeclineClosesEveryWaiter) {
    auto a = ask_async("d", "SHA256:d");
    ASSERT_TRUE(wait_events("ssh:host_key_prompt", 1));
    auto b = ask_async("d", "SHA256:d");
    std::this_thread::sleep_for(50ms);
    respond(last_prompt_id(), false);
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(b.get());
    // The closed event is sent per waiter and not per question: two waiters on one id give two
    // events with the same requestId.
    ASSERT_EQ(events_named("ssh:host_key_prompt_closed").size(), 2u);
    for (const Json& closed : events_named("ssh:host_key_prompt_closed"))
        EXPECT_EQ(closed.dump(), Json({{"requestId", last_prompt_id()}}).dump());
}

TEST_F(PromptTest, ALapsedQuestionEndsForEveryoneAndIsGone) {
    auto first = ask_async("l", "SHA256:l", 300ms);
    ASSERT_TRUE(wait_events("ssh:host_key_prompt", 1));
    auto joined = ask_async("l", "SHA256:l", 60s);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(joined.get());
    // The bound lies between the two limits, 300 ms and 60 s, so it fails if the joined ask runs
    // on its own time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the joined waiter stops with the first one's time";
    EXPECT_TRUE(wait_events("ssh:host_key_prompt_closed", 2));
    EXPECT_EQ(respond(last_prompt_id(), true), Json(std::string(prompt::kNotFound)));
    EXPECT_EQ(respond(987654321, true), Json(std::string(prompt::kNotFound)));
    // These calls bypass respond(), whose unsigned id and required accept could not express a
    // negative id or a missing field.
    EXPECT_FALSE(shell.invoke("ssh_host_key_respond", {{"requestId", -1}, {"accept", true}}).ok);
    EXPECT_FALSE(shell.invoke("ssh_host_key_respond", {{"requestId", 1}}).ok);
}

}  // namespace
}  // namespace quorvy::ssh_known_hosts::test
