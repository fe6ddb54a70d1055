/*
 * Interrupts work that lost a race and picks the winning branch; the hook and the flag change
 * under one mutex, so an abandon that comes before the hook is installed is not missed.
 */
#include "db_common/race.hpp"

namespace quorvy::db_common::cancel {

std::string timeout_message(std::uint64_t timeout_ms) {
    return "Stopped waiting after " + std::to_string(timeout_ms) +
           " ms. The server may still be running this query \u2014 raise or clear the timeout in Settings if it "
           "needs longer.";
}

void Abandon::on_abandon(std::function<void()> interrupt) {
    std::unique_lock lock(mutex_);
    if (abandoned_) {
        lock.unlock();
        interrupt();
        return;
    }
    interrupt_ = std::move(interrupt);
}

void Abandon::clear() {
    std::lock_guard lock(mutex_);
    interrupt_ = nullptr;
}

void Abandon::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    // Called under the lock, so clear waits until the hook has returned; the hook itself must not
    // call this object's locking methods.
    if (interrupt_) interrupt_();
}

// For example, start 2 with work and stop ready checks 2, then 0, so work wins.
std::size_t pick_ready(const bool (&ready)[3]) {
    thread_local std::mt19937 rng{std::random_device{}()};
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, 2)(rng);
    for (std::size_t i = 0; i < 3; ++i)
        if (ready[(start + i) % 3]) return (start + i) % 3;
    return 0;
}

}  // namespace quorvy::db_common::cancel
