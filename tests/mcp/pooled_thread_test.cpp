// Threads on kept stacks: they run at once, each on a stack of its own, deep
// calls fit as on a std::thread, and stacks come back for later threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/pooled_thread.hpp"

using quorvy::common::start_pooled_thread;

namespace {

// Recurses through `depth` frames of 4 KiB each; the sum keeps the frames.
__attribute__((noinline)) int deep(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == 0) return frame[0];
    return deep(depth - 1) + frame[0];
}

bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

}  // namespace

TEST(PooledThread, ManyRunAtOnceEachOnItsOwnStack) {
    constexpr int kThreads = 64;  // more than the stacks the pool keeps
    std::latch all_started(kThreads);
    std::mutex mutex;
    std::set<std::uintptr_t> stacks;
    std::atomic<int> ended = 0;
    for (int i = 0; i < kThreads; ++i) {
        auto failed = start_pooled_thread([&] {
            int local = 0;
            {
                std::lock_guard lock(mutex);
                stacks.insert(reinterpret_cast<std::uintptr_t>(&local) >> 20);
            }
            all_started.arrive_and_wait();
            ended.fetch_add(1);
        });
        ASSERT_FALSE(failed) << *failed;
    }
    ASSERT_TRUE(wait_for([&] { return ended.load() == kThreads; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(stacks.size(), static_cast<std::size_t>(kThreads));
}

TEST(PooledThread, DeepCallsFitAndLaterThreadsRunOnKeptStacks) {
    std::atomic<int> result = -1;
    ASSERT_FALSE(start_pooled_thread([&] { result.store(deep(1000)); }));  // some 4 MiB of stack
    ASSERT_TRUE(wait_for([&] { return result.load() != -1; }));

    std::atomic<int> ran = 0;
    for (int i = 0; i < 200; ++i) {
        auto owned = std::make_unique<int>(i);  // a body that can only be moved
        const int before = ran.load();
        ASSERT_FALSE(start_pooled_thread([owned = std::move(owned), &ran] {
            if (deep(16) >= 0 && *owned >= 0) ran.fetch_add(1);
        }));
        ASSERT_TRUE(wait_for([&] { return ran.load() == before + 1; }));
    }
    EXPECT_EQ(ran.load(), 200);
}
