#pragma once
// The owner of the subsystem's threads (output readers, exit watchers,
// escalations, the reload's stop): it starts them, joins those that have
// finished whenever it starts another, and at exit asks all of them to stop
// and joins them, so none outlives the application.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "terminal/fd.hpp"

namespace quorvy::terminal {

class Workers {
public:
    Workers();
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts body on a thread of its own; the error text when the system
    // refuses a thread or the owner is stopping already.
    std::expected<void, std::string> start(const std::string& name, std::function<void()> body);

    // Asks every thread to stop (stop_fd becomes readable, wait_stop returns
    // true) and joins them. Later starts are refused.
    void stop_and_join();

    bool stopping() const { return stopping_.load(); }
    // Readable once a stop was asked for; for threads that poll.
    int stop_fd() const { return stop_fd_.get(); }
    // Sleeps up to `timeout`; true when a stop was asked for meanwhile.
    bool wait_stop(std::chrono::milliseconds timeout) const;

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_finished_locked();

    std::mutex mutex_;
    std::list<Entry> threads_;
    std::atomic<bool> stopping_{false};
    Fd stop_fd_;
};

}  // namespace quorvy::terminal
