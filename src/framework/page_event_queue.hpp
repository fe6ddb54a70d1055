#pragma once
// Events on their way to the pages, from any thread to the event loop. The
// loop hands them to the web views in batches, with at most a few batches
// still being evaluated by the web process at once; past its byte bound a
// worker thread waits for room, so a flood (a terminal printing without end)
// slows its producer instead of piling up in memory. A producer that finds no
// room within the wait drops its event and the drop is counted.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

namespace quorvy::framework {

class PageEventQueue : public std::enable_shared_from_this<PageEventQueue> {
public:
    // Runs a function on the event loop later; never inline.
    using PostMain = std::function<void(std::function<void()>)>;
    // On the event loop: evaluate the batch, then call done once (on the loop).
    using Deliver = std::function<void(std::string batch, std::function<void()> done)>;

    struct Limits {
        std::size_t max_bytes = std::size_t{4} << 20;
        std::size_t max_in_flight = 2;
        std::chrono::milliseconds room_wait{5000};
    };

    // Held by a shared pointer: posted drains and pending deliveries keep it alive.
    PageEventQueue(PostMain post_main, Deliver deliver, Limits limits);

    // Queues one script. on_loop is true on the event loop's own thread,
    // which never waits (it is the one that makes room).
    void push(std::string script, bool on_loop);
    // Lets waiting producers go and drops what comes later (the loop is ending).
    void close();

    std::size_t queued_bytes() const;
    std::uint64_t dropped() const;

private:
    void schedule_locked();
    void drain();
    void delivered();

    PostMain post_main_;
    Deliver deliver_;
    Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::string pending_;
    bool drain_posted_ = false;
    std::size_t in_flight_ = 0;
    bool closed_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace quorvy::framework
