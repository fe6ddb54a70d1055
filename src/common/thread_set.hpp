#pragma once
// Threads that end on their own and are joined when the application finishes:
// the ended ones are joined as the next one starts, and `finish` wakes every
// `pause` and joins the rest, threads started meanwhile included.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace quorvy::common {

class ThreadSet {
public:
    ThreadSet() = default;
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    // Runs `body` on a new thread; the system's refusal when none could start.
    std::optional<std::string> start(std::function<void()> body);
    // Sleeps for the period; false when the set is finishing.
    bool pause(std::chrono::milliseconds period);
    // Wakes the paused threads and joins every thread; the set serves again afterwards.
    void finish();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false;
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;
};

}  // namespace quorvy::common
