/*
 * Turns a statement's deadline and a raised stop flag into one end time, and interrupts the
 * statement from a second thread once that time has passed. The watch thread sleeps while no
 * statement is on; begin() wakes it, and it then asks the clock again at least every 50 ms. Only
 * until() loads the stop flag, so a stop takes effect at the first call that sees it.
 */
#include "db_common/statement_clock.hpp"

#include <algorithm>

namespace quorvy::db_common {
namespace {

// How often a wait looks at a flag that nothing signals.
constexpr auto kPollSlice = std::chrono::milliseconds(50);

}  // namespace

void StatementClock::start(bool stoppable) {
    std::lock_guard lock(mutex_);
    stoppable_ = stoppable;
    const auto now = Clock::now();
    // Adding a huge timeout to now would overflow the time point, so a timeout that reaches past
    // the clock's range becomes max().
    deadline_ = timeout_ >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
                    ? Clock::time_point::max()
                    : now + timeout_;
}

Clock::time_point StatementClock::until() {
    std::lock_guard lock(mutex_);
    if (!stoppable_) return deadline_;
    // start() does not reset stop_seen_, so later stoppable statements share one grace: a stop
    // seen at 10 s ends them all by 12 s.
    if (!stop_seen_ && stop_ && stop_->load()) {
        stop_seen_ = true;
        stop_grace_end_ = Clock::now() + kStopGrace;
    }
    return std::min(deadline_, stop_grace_end_);
}

const std::atomic<bool>* StatementClock::give_up() const {
    std::lock_guard lock(mutex_);
    // Null once the grace began, as a flag still raised would end each new wait at once.
    return stop_seen_ || !stop_ || !stoppable_ ? nullptr : stop_.get();
}

bool StatementClock::stopped() const {
    std::lock_guard lock(mutex_);
    return stoppable_ && stop_seen_ && stop_grace_end_ <= deadline_;
}

StatementWatch::StatementWatch(StatementClock& clock, std::function<void()> interrupt)
    : clock_(clock), interrupt_(std::move(interrupt)), thread_([this] { watch(); }) {}

StatementWatch::~StatementWatch() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void StatementWatch::begin() {
    {
        std::lock_guard lock(mutex_);
        on_ = true;
        fired_ = false;
    }
    changed_.notify_all();
}

void StatementWatch::end() {
    std::lock_guard lock(mutex_);
    on_ = false;
}

bool StatementWatch::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

void StatementWatch::watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (quitting_) return;
        // After firing, the thread sleeps until begin() clears fired_, so one statement is
        // interrupted at most once.
        if (!on_ || fired_) {
            changed_.wait(lock);
            continue;
        }
        const auto until = clock_.until();
        const auto now = Clock::now();
        if (now >= until) {
            fired_ = true;
            // The callback must not call begin(), end() or fired(): they take this same mutex.
            interrupt_();  // under the lock, so that end() returns only after it
            continue;
        }
        // The stop flag is polled: nothing signals it.
        changed_.wait_until(lock, std::min(until, now + kPollSlice));
    }
}

}  // namespace quorvy::db_common
