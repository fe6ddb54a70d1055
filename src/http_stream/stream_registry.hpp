#pragma once
// A process-wide map from a stream id to the handle of the task serving it,
// behind one lock held only for single map operations.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/guarded.hpp"

namespace quorvy::http_stream {

// What the registry holds for a running stream: abort is cooperative, the
// task checks the flag before each piece of work and each event. A transfer
// working for the handle says so, and says when it has ended and closed its
// connection, so that a cancel can wait for that.
struct StreamHandle {
    std::atomic<bool> aborted{false};
    void abort() { aborted.store(true); }

    void begin_work();
    void end_work();
    // Until no transfer works for the handle any more, at most the given
    // time; true when none does.
    bool wait_stopped(std::chrono::milliseconds at_most);

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    int working_ = 0;
};

// How long a cancel waits for the transfer to stop: it checks for the abort
// at least once a second, whatever stage it is in.
inline constexpr std::chrono::seconds kStopWait{10};

class StreamRegistry {
public:
    // Inserts a fresh handle under id, aborting and dropping an older one; null
    // when the lock is poisoned.
    std::shared_ptr<StreamHandle> insert(const std::string& id);
    // Inserts a fresh handle under id only when none is there, in the same
    // step as the check; null when id is taken. A poisoned lock gives a
    // handle that is not registered.
    std::shared_ptr<StreamHandle> claim(const std::string& id);
    // Removes the id's entry and aborts it, then waits (outside the lock, at
    // most kStopWait) until its transfer has stopped; false when absent or
    // poisoned.
    bool cancel(const std::string& id);
    // Removes the id's entry without aborting it, only while it is own (or
    // whatever it is, when own is null).
    void forget(const std::string& id, const StreamHandle* own = nullptr);
    bool contains(const std::string& id);

private:
    common::Guarded<std::map<std::string, std::shared_ptr<StreamHandle>>> map_;
};

}  // namespace quorvy::http_stream
