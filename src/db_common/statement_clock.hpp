#pragma once
// How long a statement of a long session (a CSV import) may keep it waiting:
// each statement has a deadline from its start, and once the session's stop
// flag is raised, whatever runs gets a short grace to end before it is ended
// here. The watch ends a blocking driver call through the driver's own
// interrupt when the clock runs out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "db_common/pool.hpp"

namespace quorvy::db_common {

// How long a stop waits for the statement it caught to end before it is ended here.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

class StatementClock {
public:
    StatementClock(std::chrono::milliseconds timeout, std::shared_ptr<const std::atomic<bool>> stop)
        : timeout_(timeout), stop_(std::move(stop)) {}

    // A statement starts: its deadline is the timeout from now. One that is
    // not `stoppable` (a commit, which a closed connection would leave in
    // doubt) has only its deadline.
    void start(bool stoppable = true);
    // The end of the current wait: the statement's deadline, or the grace
    // after the stop was first seen, whichever comes first.
    Clock::time_point until();
    // The flag a wait polls to end early: the stop flag until its grace began, then none.
    const std::atomic<bool>* give_up() const;
    // A wait that ended at until(): true when the stop ended it, false for the deadline.
    bool stopped() const;
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    const std::chrono::milliseconds timeout_;
    const std::shared_ptr<const std::atomic<bool>> stop_;
    mutable std::mutex mutex_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool stoppable_ = true;
    bool stop_seen_ = false;
    Clock::time_point stop_grace_end_ = Clock::time_point::max();
};

// While a statement is on (between begin and end), calls `interrupt` from a
// thread of its own once the clock's until() has passed; the call it ends
// then fails, and fired() says why.
class StatementWatch {
public:
    StatementWatch(StatementClock& clock, std::function<void()> interrupt);
    ~StatementWatch();
    StatementWatch(const StatementWatch&) = delete;
    StatementWatch& operator=(const StatementWatch&) = delete;

    void begin();
    void end();
    // The interrupt ran since the last begin().
    bool fired() const;

private:
    void watch();

    StatementClock& clock_;
    std::function<void()> interrupt_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool on_ = false;
    bool fired_ = false;
    bool quitting_ = false;
    std::thread thread_;
};

}  // namespace quorvy::db_common
