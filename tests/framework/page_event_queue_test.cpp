// The queue of events to the pages, driven by a loop thread of its own and
// pages that pull their batches as slowly as a busy web process would.
#include "framework/page_event_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/time_scale.hpp"

namespace fw = quorvy::framework;
using json = quorvy::common::json::Json;
using namespace std::chrono_literals;
using quorvy::testing::scaled;

namespace {

// A main loop: posted functions run in order on its thread.
class Loop {
public:
    Loop() : thread_([this] { run(); }) {}
    ~Loop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(fn));
        }
        wake_.notify_all();
    }
    // Returns once everything posted so far has run.
    void flush() {
        std::promise<void> done;
        post([&] { done.set_value(); });
        done.get_future().wait();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto fn = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

std::string entry(const std::string& event, const json& payload) { return json::array({event, payload}).dump(); }

// What one pull answered, waited for.
struct Pulled {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::string> batch;

    fw::PageEventQueue::Answer answer() {
        return [this](std::string b) {
            {
                std::lock_guard lock(mutex);
                batch = std::move(b);
            }
            cv.notify_all();
        };
    }
    std::optional<json> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, scaled(limit), [&] { return batch.has_value(); })) return std::nullopt;
        return json::parse(*std::exchange(batch, std::nullopt));
    }
};

constexpr auto kStream = fw::EventKind::stream;
constexpr auto kKept = fw::EventKind::kept;

const int kView = 0;
const fw::PageEventQueue::ViewKey kViewKey = &kView;

TEST(PageEventQueue, AFloodWaitsForThePageAndReachesItWholeAndInOrder) {
    Loop loop;
    const fw::PageEventQueue::Limits limits{64 << 10, 16 << 10, 60s, 1 << 20};
    auto queue = std::make_shared<fw::PageEventQueue>([&](std::function<void()> fn) { loop.post(std::move(fn)); },
                                                      limits);
    // The page: takes a batch, handles it for 1 ms, then asks for the next one.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::string> batches;
    bool stop = false;
    std::vector<std::vector<int>> seen(3);
    std::size_t largest_batch = 0;
    std::atomic<int> taken{0};
    std::atomic<bool> reading{false};
    std::function<void()> pull = [&] {
        queue->pull(kViewKey, "page-1", [&](std::string batch) {
            {
                std::lock_guard lock(mutex);
                batches.push_back(std::move(batch));
            }
            arrived.notify_all();
        });
    };
    std::thread page([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            arrived.wait(lock, [&] { return stop || !batches.empty(); });
            if (stop) return;
            const std::string batch = std::move(batches.front());
            batches.pop_front();
            largest_batch = std::max(largest_batch, batch.size());
            reading = true;
            for (const auto& e : json::parse(batch)) {
                if (e[0] != "terminal-output") continue;
                seen[e[1]["p"].get<int>()].push_back(e[1]["i"].get<int>());
                ++taken;
            }
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            loop.post(pull);
            lock.lock();
        }
    });
    loop.post(pull);
    for (int i = 0; i < 200 && !reading; ++i) {
        queue->push(kKept, entry("warm-up", nullptr), false);  // dropped until the page has pulled once
        std::this_thread::sleep_for(5ms);
    }

    const std::string chunk(1000, 'x');
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 2000; ++i) {
                queue->push(kStream, entry("terminal-output", {{"p", p}, {"i", i}, {"data", chunk}}), false);
                EXPECT_LE(queue->queued_bytes(), (64u << 10) + 3 * 1100);
            }
        });
    for (auto& t : producers) t.join();
    const auto until = std::chrono::steady_clock::now() + scaled(30s);
    while (taken < 6000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    queue->close();
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    arrived.notify_all();
    page.join();
    // The page's last pull may still wait in the loop; it refers to this case's locals.
    loop.flush();

    std::lock_guard lock(mutex);
    EXPECT_EQ(queue->dropped(), 0u);
    EXPECT_LE(largest_batch, 16u << 10);
    for (int p = 0; p < 3; ++p) {
        std::vector<int> want(2000);
        for (int i = 0; i < 2000; ++i) want[i] = i;
        EXPECT_EQ(seen[p], want) << "producer " << p;
    }
}

// A page that stops pulling holds its producers for the stall limit only;
// from then on it loses stream output past the bound, but ends and errors
// wait for it.
TEST(PageEventQueue, AHungPageLosesOnlyStreamOutputAndGetsItsEndsWhenItReadsAgain) {
    Loop loop;
    const fw::PageEventQueue::Limits limits{4096, 64 << 10, 200ms, 1 << 20};
    auto queue = std::make_shared<fw::PageEventQueue>([&](std::function<void()> fn) { loop.post(std::move(fn)); },
                                                      limits);
    Pulled first;
    queue->pull(kViewKey, "page-1", first.answer());  // held: nothing yet
    queue->push(kKept, entry("sync:status", "busy"), false);
    ASSERT_TRUE(first.wait(5s));  // handed a batch; the page never pulls again

    const std::string chunk(1024, 'y');
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) queue->push(kStream, entry("terminal-output", chunk), false);
    // Ends whose names read like stream output are kept all the same: the emitter says what each is.
    queue->push(kKept, entry("ws-close-progress", nullptr), false);
    queue->push(kKept, entry("http-stream-done-ws-message-chunk-output", {{"id", "term-1"}, {"code", 0}}), false);
    for (int i = 0; i < 20; ++i) queue->push(kStream, entry("ws-message-w1", chunk), false);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 150ms) << "producers waited for the page first";
    EXPECT_LT(took, 200ms + scaled(5s)) << "and then no longer";
    EXPECT_GT(queue->dropped(), 0u);
    EXPECT_LE(queue->queued_bytes(), 4096u + 2 * 1100u);

    Pulled again;
    queue->pull(kViewKey, "page-1", again.answer());
    auto batch = again.wait(5s);
    ASSERT_TRUE(batch);
    // The ends, in order; of the output, only the latest that fitted the bound.
    std::vector<std::string> names;
    int messages = 0;
    for (const auto& e : *batch) {
        if (e[0] == "ws-message-w1") ++messages;
        else if (e[0] != "terminal-output") names.push_back(e[0].get<std::string>());
        else EXPECT_EQ(messages, 0) << "in order";
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ws-close-progress", "http-stream-done-ws-message-chunk-output"}));
    EXPECT_LT(messages, 20);
    EXPECT_EQ(batch->back()[0], "ws-message-w1");
    // Read again, it holds its producers back as before.
    queue->push(kStream, entry("terminal-output", "after"), false);
    Pulled after;
    queue->pull(kViewKey, "page-1", after.answer());
    auto later = after.wait(5s);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->back()[1], "after");
    queue->close();
}

TEST(PageEventQueue, NoPageMeansNoWaitAndAGonePageReleasesItsProducers) {
    Loop loop;
    auto queue = std::make_shared<fw::PageEventQueue>([&](std::function<void()> fn) { loop.post(std::move(fn)); },
                                                      fw::PageEventQueue::Limits{4096, 64 << 10, 60s, 1 << 20});
    const std::string chunk(1024, 'z');
    // Nobody reads: nothing is kept and nobody waits.
    for (int i = 0; i < 50; ++i) queue->push(kStream, entry("terminal-output", chunk), false);
    EXPECT_EQ(queue->queued_bytes(), 0u);

    Pulled first;
    queue->pull(kViewKey, "page-1", first.answer());
    queue->push(kStream, entry("terminal-output", "one"), false);
    ASSERT_TRUE(first.wait(5s));
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 50; ++i) queue->push(kStream, entry("terminal-output", chunk), false);
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << "the producer waits for the page";
    queue->forget(kViewKey);  // the window closed
    producer.join();
    EXPECT_EQ(queue->queued_bytes(), 0u);
    EXPECT_EQ(queue->dropped(), 0u) << "a gone page is not a hung one";
    queue->close();
}

TEST(PageEventQueue, ANewPageStartsAtTheEndAndTheLoopNeverWaits) {
    std::vector<std::function<void()>> posted;
    auto queue = std::make_shared<fw::PageEventQueue>([&](std::function<void()> fn) { posted.push_back(std::move(fn)); },
                                                      fw::PageEventQueue::Limits{64, 64 << 10, 60s, 1 << 20});
    std::vector<json> got;
    auto answer = [&](std::string b) { got.push_back(json::parse(b)); };
    queue->pull(kViewKey, "page-1", answer);  // held
    // On the loop, past the bound, nothing waits; the held pull is served by the loop.
    for (int i = 0; i < 5; ++i) queue->push(kKept, entry("e", std::string(40, 'a' + i)), true);
    ASSERT_EQ(posted.size(), 1u);
    posted[0]();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 5u);
    queue->push(kKept, entry("e", "old page"), true);
    // A reload: the new page does not get what was meant for the old one.
    queue->pull(kViewKey, "page-2", answer);
    EXPECT_EQ(got.size(), 1u);
    queue->push(kKept, entry("e", "new page"), true);
    for (std::size_t i = 1; i < posted.size(); ++i) posted[i]();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], json::parse(R"([["e", "new page"]])"));
    queue->close();
}

}  // namespace
