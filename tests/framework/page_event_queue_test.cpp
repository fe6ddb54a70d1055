// The queue of events to the pages, driven by a loop thread of its own that
// evaluates batches as slowly as a busy web process would.
#include "framework/page_event_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace fw = quorvy::framework;
using namespace std::chrono_literals;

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
    bool on_loop() const { return std::this_thread::get_id() == thread_.get_id(); }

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

struct Page {
    std::mutex mutex;
    std::string seen;
    std::size_t largest_held = 0;  // bytes in batches handed over and not yet evaluated
    std::size_t held = 0;
    std::atomic<int> evaluating{0};
    std::atomic<std::size_t> events{0};
};

TEST(PageEventQueue, AFloodWaitsForThePageAndLosesNothingInOrder) {
    Page page;
    auto loop = std::make_unique<Loop>();
    std::shared_ptr<fw::PageEventQueue> queue;
    // The web process evaluates each batch 2 ms after it was handed over.
    queue = std::make_shared<fw::PageEventQueue>(
        [&](std::function<void()> fn) { loop->post(std::move(fn)); },
        [&](std::string batch, std::function<void()> done) {
            {
                std::lock_guard lock(page.mutex);
                page.held += batch.size();
                page.largest_held = std::max(page.largest_held, page.held);
                page.seen += batch + ";\n";  // a web process evaluates in the order handed over
            }
            ++page.evaluating;
            std::thread([&, batch = std::move(batch), done = std::move(done)]() mutable {
                std::this_thread::sleep_for(2ms);
                {
                    std::lock_guard lock(page.mutex);
                    page.held -= batch.size();
                }
                page.events += static_cast<std::size_t>(std::count(batch.begin(), batch.end(), 'e'));
                loop->post(std::move(done));
                --page.evaluating;
            }).detach();
        },
        fw::PageEventQueue::Limits{64 << 10, 2, std::chrono::milliseconds(60000)});
    const std::string chunk(1000, 'x');
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 2000; ++i) {
                queue->push("e" + std::to_string(p) + "." + std::to_string(i) + chunk, false);
                EXPECT_LE(queue->queued_bytes(), (64u << 10) + 2000);
            }
        });
    for (auto& t : producers) t.join();
    for (int i = 0; i < 3000 && (page.events < 6000 || page.evaluating > 0); ++i)
        std::this_thread::sleep_for(10ms);
    loop.reset();

    std::lock_guard lock(page.mutex);
    EXPECT_EQ(queue->dropped(), 0u);
    // Two batches of at most the bound (and one event past it) in the page at once.
    EXPECT_LE(page.largest_held, 2 * ((64u << 10) + 2000));
    for (int p = 0; p < 3; ++p) {
        std::size_t at = 0;
        for (int i = 0; i < 2000; ++i) {
            const auto found = page.seen.find("e" + std::to_string(p) + "." + std::to_string(i) + "x", at);
            ASSERT_NE(found, std::string::npos) << "event " << p << "." << i << " lost or out of order";
            at = found;
        }
    }
}

TEST(PageEventQueue, APageThatNeverEvaluatesCostsAProducerOnlyItsWait) {
    Loop loop;
    auto queue = std::make_shared<fw::PageEventQueue>([&](std::function<void()> fn) { loop.post(std::move(fn)); },
                                                      [](std::string, std::function<void()>) {},
                                                      fw::PageEventQueue::Limits{4096, 1, 50ms});
    const std::string chunk(1024, 'y');
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) queue->push(chunk, false);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LE(queue->queued_bytes(), 4096u + 1024u + 16u);
    EXPECT_GT(queue->dropped(), 0u);
    EXPECT_LT(took, 20 * 50ms + 2s);
    // Once closed, a producer never waits.
    queue->close();
    const auto closed_at = std::chrono::steady_clock::now();
    queue->push(chunk, false);
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 40ms);
}

TEST(PageEventQueue, TheLoopsOwnEventsGoOutAtOnce) {
    std::vector<std::string> delivered;
    std::vector<std::function<void()>> posted;
    auto queue = std::make_shared<fw::PageEventQueue>(
        [&](std::function<void()> fn) { posted.push_back(std::move(fn)); },
        [&](std::string batch, std::function<void()> done) {
            delivered.push_back(std::move(batch));
            done();
        },
        fw::PageEventQueue::Limits{});
    queue->push("a()", true);
    queue->push("b()", true);
    EXPECT_EQ(delivered, (std::vector<std::string>{"a()", "b()"}));
    EXPECT_TRUE(posted.empty());
}

}  // namespace
