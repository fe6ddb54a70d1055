#pragma once
// The idle sweeper: one thread that, every 15 s, closes the agent browsers
// idle too long and the released ones whose keep time ran out, sparing the one
// the user looks at, then prunes the blocked owners.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "browser/owner.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::browser::sweeper {

using owner::Owner;

inline constexpr std::uint64_t kRunIdleMs = 3'600'000;
inline constexpr auto kInterval = std::chrono::seconds(15);

// The decision of one pass: (owner, "ended" or "idle") in the browsers' order.
std::vector<std::pair<Owner, std::string>> due(const std::vector<std::pair<Owner, std::uint64_t>>& browsers,
                                               const std::vector<std::pair<Owner, std::uint64_t>>& releases,
                                               const std::optional<Owner>& displayed, std::uint64_t now,
                                               std::uint64_t idle_limit_ms);

// One pass over the live state at the clock's now.
void pass(framework::AppHandle& app, std::uint64_t now);

// Runs passes on a thread of its own until stopped; the destructor stops and joins it.
class Sweeper {
public:
    Sweeper(framework::AppHandle& app, std::chrono::milliseconds interval = kInterval, owner::Clock clock = owner::now_ms);
    ~Sweeper() { stop(); }
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;
    void stop();
    // Passes finished so far.
    std::uint64_t passes();

private:
    void loop();

    framework::AppHandle& app_;
    std::chrono::milliseconds interval_;
    owner::Clock clock_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::uint64_t passes_ = 0;
    std::thread thread_;
};

// Starts the process's sweeper once; later calls do nothing.
void start(framework::AppHandle& app);
// Stops and joins the process's sweeper (the exit sequence calls it).
void shutdown();

}  // namespace quorvy::browser::sweeper
