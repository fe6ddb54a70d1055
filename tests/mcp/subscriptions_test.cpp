// The notification hub and the stream writer, with a writer that records what
// a client would read and a hub whose keep-alive is short.
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/server/subscriptions.hpp"

namespace {

namespace subs = quorvy::mcp::subscriptions;
namespace settings = quorvy::mcp::settings;
using Json = quorvy::common::json::Json;
using namespace std::chrono_literals;

// Finds the two surfaces by key, so the order of SURFACE_KEYS does not matter here. It does rely
// on that list and grants.surfaces sharing positions.
settings::Grants granting(bool documents, bool boards) {
    settings::Grants g;
    for (std::size_t i = 0; i < settings::SURFACE_KEYS.size(); ++i) {
        if (settings::SURFACE_KEYS[i] == "documents") g.surfaces[i].read = documents;
        if (settings::SURFACE_KEYS[i] == "boards") g.surfaces[i].read = boards;
    }
    return g;
}

// One stream on a thread of its own; what it wrote, line by line.
class Stream {
public:
    Stream(std::shared_ptr<subs::SubscriptionHub> hub, bool tools, bool resources, Json id = "listen:1")
        : hub_(std::move(hub)) {
        // Registers on the calling thread, so the place is taken when the constructor returns and
        // a refusal reaches the test as an exception.
        auto registration = hub_->register_stream(tools, resources);
        if (!registration) throw std::runtime_error("refused");
        subs::StreamPlan plan{std::move(*registration), std::move(id), tools, resources};
        // The thread keeps a pointer to this object, so a Stream must not move; tests that need
        // several hold them by unique_ptr. The lambda is mutable so that the plan can be moved out
        // of it.
        done_ = std::async(std::launch::async, [this, plan = std::move(plan)]() mutable {
            subs::run_stream([this](std::string_view bytes) { return write(bytes); }, std::move(plan),
                             [this] { return grants(); }, stop);
        });
    }
    ~Stream() {
        // retire wakes a stream that might otherwise sleep out its keep-alive time, and the wait
        // keeps the members alive until the thread has finished. Other streams on the same hub are
        // closed as well.
        stop = true;
        hub_->retire();
        done_.wait();
    }
    // Wakes nothing: the stream sees the new grants when it next asks for them.
    void set_grants(std::optional<settings::Grants> g) {
        std::lock_guard lock(mutex_);
        grants_ = g;
    }
    // Acts like a closed connection. The stream notices only when its next write returns false.
    void gone() {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }
    // Returns a copy, because the stream's thread may still be appending.
    std::vector<std::string> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    // Waits for the n-th write.
    bool wait_writes(std::size_t n, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        // Counts all writes so far, head and acknowledgement included, so it returns at once if
        // they are already there.
        return cv_.wait_for(lock, limit, [&] { return written_.size() >= n; });
    }
    bool ended(std::chrono::milliseconds limit = 5s) { return done_.wait_for(limit) == std::future_status::ready; }
    std::atomic<bool> stop{false};

private:
    bool write(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        if (gone_) return false;
        written_.emplace_back(bytes);
        cv_.notify_all();
        return true;
    }
    std::optional<settings::Grants> grants() {
        std::lock_guard lock(mutex_);
        return grants_;
    }

    std::shared_ptr<subs::SubscriptionHub> hub_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> written_;
    // Starts with both reads granted, so a test sets only what it withdraws.
    std::optional<settings::Grants> grants_ = granting(true, true);
    bool gone_ = false;
    std::future<void> done_;
};

// The head and keep-alive lines come back unchanged. For an event, the six characters of "data: "
// are cut off, and a message without a method is reported as "result".
std::string method_of(const std::string& line) {
    if (!line.starts_with("data: ")) return line;
    auto j = Json::parse(line.substr(6));
    return j.contains("method") ? j["method"].get<std::string>() : "result";
}

TEST(Subscriptions, TheHeadAndTheAcknowledgementNameWhatWasAsked) {
    EXPECT_EQ(subs::STREAM_HEAD.size(), 119u);
    struct Case {
        bool tools, resources;
        std::string notifications;
    };
    for (const auto& c : {Case{true, true, R"({"toolsListChanged":true,"resourcesListChanged":true})"},
                          Case{true, false, R"({"toolsListChanged":true})"},
                          Case{false, true, R"({"resourcesListChanged":true})"}}) {
        // Ten seconds of keep-alive time keep silent-wait lines out of the writes being compared.
        auto hub = subs::SubscriptionHub::create(10s);
        // The numeric id must come back as a bare 7, not as a string.
        Stream s(hub, c.tools, c.resources, Json(7));
        ASSERT_TRUE(s.wait_writes(2));
        auto lines = s.written();
        EXPECT_EQ(lines[0], subs::STREAM_HEAD);
        EXPECT_EQ(lines[1], "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/subscriptions/acknowledged\","
                            "\"params\":{\"_meta\":{\"io.modelcontextprotocol/subscriptionId\":7},\"notifications\":" +
                                c.notifications + "}}\n\n");
    }
}

TEST(Subscriptions, KeepAliveLinesInSilence) {
    auto hub = subs::SubscriptionHub::create(40ms);
    Stream s(hub, true, false);
    // Two writes for the head and acknowledgement, then two silent waits of 40 ms each.
    ASSERT_TRUE(s.wait_writes(4));
    auto lines = s.written();
    EXPECT_EQ(lines[2], ":\r\n");
    EXPECT_EQ(lines[3], ":\r\n");
}

TEST(Subscriptions, ABurstBeforeTheStreamWakesIsOneEventPerKind) {
    auto hub = subs::SubscriptionHub::create(10s);
    // Both kinds published before the stream first waits: a stream that has not
    // started yet holds the wake-up for it.
    auto registration = hub->register_stream(true, true);
    ASSERT_TRUE(registration);
    // Five documents changes and one boards change are all resource changes, so they are expected
    // as a single event.
    for (int i = 0; i < 5; ++i) hub->publish(subs::ChangeKind::Documents);
    hub->publish(subs::ChangeKind::Boards);
    hub->publish(subs::ChangeKind::Tools);
    std::vector<std::string> lines;
    std::atomic<bool> stop{false};
    std::thread t([&] {
        subs::run_stream(
            [&](std::string_view b) {
                lines.emplace_back(b);
                // The fourth write is the resources event. Retiring here ends the following wait
                // at once, where the stream would otherwise sleep for ten seconds, and the closing
                // result becomes the fifth line.
                if (lines.size() == 4) hub->retire();
                return true;
            },
            subs::StreamPlan{std::move(*registration), "L", true, true}, [] { return granting(true, true); }, stop);
    });
    // Only the stream's thread touches lines until this join, so the vector needs no lock.
    t.join();
    ASSERT_EQ(lines.size(), 5u);
    // Tools was published last but is delivered first: the order follows the kind, not the time of
    // publishing.
    EXPECT_EQ(method_of(lines[2]), "notifications/tools/list_changed");
    EXPECT_EQ(lines[3], "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/resources/list_changed\","
                        "\"params\":{\"_meta\":{\"io.modelcontextprotocol/subscriptionId\":\"L\"}}}\n\n");
    EXPECT_EQ(lines[4], "data: {\"jsonrpc\":\"2.0\",\"id\":\"L\",\"result\":{\"resultType\":\"complete\","
                        "\"_meta\":{\"io.modelcontextprotocol/subscriptionId\":\"L\"}}}\n\n");
    EXPECT_EQ(hub->open_streams(), 0u);
}

TEST(Subscriptions, ResourceChangesFollowTheReadGrantsAtDelivery) {
    auto hub = subs::SubscriptionHub::create(10s);
    Stream s(hub, false, true);
    // Lets the head and acknowledgement go out first, so that the count of two below can only grow
    // through a change.
    ASSERT_TRUE(s.wait_writes(2));
    s.set_grants(granting(false, true));
    hub->publish(subs::ChangeKind::Documents);
    hub->publish(subs::ChangeKind::Tools);  // not asked for
    // Nothing for documents; a boards change then comes through.
    std::this_thread::sleep_for(50ms);
    // A missing event gives nothing to wait for, hence the short sleep before counting.
    EXPECT_EQ(s.written().size(), 2u);
    hub->publish(subs::ChangeKind::Boards);
    ASSERT_TRUE(s.wait_writes(3));
    EXPECT_EQ(method_of(s.written()[2]), "notifications/resources/list_changed");

    // Both read grants gone: the next wake-up ends the stream with its result.
    s.set_grants(granting(false, false));
    hub->publish(subs::ChangeKind::Boards);
    ASSERT_TRUE(s.ended());
    auto lines = s.written();
    // Head, acknowledgement, the one boards event and the result. The last publish only woke the
    // stream and was not delivered.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(method_of(lines[3]), "result");
}

TEST(Subscriptions, NoGrantsEndAResourcesStreamButNotAToolsStream) {
    // Nothing is published before the resources stream ends, so it is the end of a silent 30 ms
    // wait that makes it look at its grants.
    auto hub = subs::SubscriptionHub::create(30ms);
    Stream resources(hub, false, true), tools(hub, true, false);
    resources.set_grants(std::nullopt);
    tools.set_grants(std::nullopt);
    ASSERT_TRUE(resources.ended());
    EXPECT_EQ(method_of(resources.written().back()), "result");
    hub->publish(subs::ChangeKind::Tools);
    ASSERT_TRUE(tools.wait_writes(3));
    // A zero limit asks for the present state without waiting.
    EXPECT_FALSE(tools.ended(0ms));
}

TEST(Subscriptions, FourPlacesFreedWhenAStreamEnds) {
    auto hub = subs::SubscriptionHub::create(20ms);
    std::vector<std::unique_ptr<Stream>> open;
    for (int i = 0; i < 4; ++i) open.push_back(std::make_unique<Stream>(hub, true, false));
    EXPECT_FALSE(hub->register_stream(true, false));
    // A client that went away fails its next keep-alive write and leaves.
    open[1]->gone();
    ASSERT_TRUE(open[1]->ended());
    // The count is exact as soon as the stream has ended, so its place is given back before the
    // thread finishes.
    EXPECT_EQ(hub->open_streams(), 3u);
    // After a failed write nothing more is sent, not even the closing result.
    for (const auto& line : open[1]->written()) EXPECT_NE(method_of(line), "result");
    EXPECT_TRUE(hub->register_stream(true, false));
}

TEST(Subscriptions, RetireClosesEveryStreamAndRefusesNewOnes) {
    auto hub = subs::SubscriptionHub::create(10s);
    Stream a(hub, true, false, Json(1)), b(hub, false, true, Json("two"));
    // Both acknowledgements must be out before retiring, so that the last line of each stream is
    // its closing result.
    ASSERT_TRUE(a.wait_writes(2) && b.wait_writes(2));
    hub->retire();
    ASSERT_TRUE(a.ended() && b.ended());
    // Each id returns with its own JSON type, the number 1 and the string "two".
    EXPECT_EQ(Json::parse(a.written().back().substr(6))["id"], 1);
    EXPECT_EQ(Json::parse(b.written().back().substr(6))["id"], "two");
    // Both streams have ended and their places are free, so it is the retirement that refuses this
    // one, not the limit of four.
    EXPECT_FALSE(hub->register_stream(true, true));
    hub->publish(subs::ChangeKind::Tools);  // a retired hub publishes nothing
}

}  // namespace
