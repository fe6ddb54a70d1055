#pragma once
// Events on their way to the pages. Producers on any thread append to one
// ordered log; each page pulls its next batch (a JSON array of [name, payload]
// pairs) once it has handled the last, so at most one batch per page is on its
// way and the pace is the page's own. Past the byte bound a producer waits
// until the slowest page takes some: a terminal printing without end is read
// more slowly instead of piling up here or in the web process. The event loop
// never waits (it serves the pulls).
//
// A page that has taken nothing for the stall limit since its last batch is
// hung: producers stop waiting for it, the oldest of its stream output (as
// each emitter says, see EventKind) is dropped past the bound and counted, and
// every other event is kept for it, up to a bound of its own, until it pulls
// again. A page that is gone (its view closed or showing another origin) is
// forgotten, and what only it still needed is freed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/event_kind.hpp"

namespace quorvy::framework {

// The command-channel path under which a page pulls its events.
inline constexpr std::string_view kPageEventsPath = "__events";

class PageEventQueue : public std::enable_shared_from_this<PageEventQueue> {
public:
    // Runs a function on the event loop later; never inline.
    using PostMain = std::function<void(std::function<void()>)>;
    // Answers one pull with its batch, a JSON array text; called at most once.
    using Answer = std::function<void(std::string batch)>;
    // The web view a page is shown in; any key that stays unique while the view lives.
    using ViewKey = const void*;
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t max_bytes = std::size_t{4} << 20;
        std::size_t batch_bytes = std::size_t{1} << 20;  // a batch holds at least one event
        std::chrono::milliseconds stall{30'000};
        std::size_t max_kept_bytes = std::size_t{16} << 20;
    };

    // Held by a shared pointer: posted work keeps it alive.
    PageEventQueue(PostMain post_main, Limits limits);

    // Queues one event; entry is its [name, payload] JSON text. on_loop is
    // true on the event loop's own thread, which never waits. Dropped at once
    // while no page pulls: nobody would read it.
    void push(EventKind kind, std::string entry, bool on_loop);
    // A page asks for its next batch. page is the id the page chose when it
    // loaded: a new id in a view starts a new reader at the log's end. The
    // answer comes at once when there is something to take, else on the loop
    // as soon as there is; a pull still waiting is dropped unanswered when the
    // page pulls again or is forgotten.
    void pull(ViewKey view, std::string page, Answer answer);
    // The view is gone, or shows a page that is not ours.
    void forget(ViewKey view);
    // Lets waiting producers go and drops everything from now on (the loop is ending).
    void close();

    std::size_t queued_bytes() const;
    std::uint64_t dropped() const;

private:
    struct Entry {
        std::uint64_t seq = 0;
        std::string text;
        bool output = false;
    };
    struct Reader {
        std::string page;
        std::uint64_t next = 0;  // the seq it takes next
        bool hung = false;
        Clock::time_point handed{};  // when it was last handed a batch
        Answer waiting;              // its pull, held until there is something
    };

    std::uint64_t base_locked() const { return next_seq_ - live_.size(); }
    std::string take_locked(Reader& reader);
    void trim_locked();
    // Marks hung the readers that hold the log's front and took nothing for
    // the stall limit; answers when the next of them may be found so.
    Clock::time_point find_hung_locked(Clock::time_point now);
    void schedule_serve_locked();
    void serve();

    PostMain post_main_;
    Limits limits_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::deque<Entry> live_;  // seqs base_locked() .. next_seq_ - 1, in order
    std::size_t live_bytes_ = 0;
    std::deque<Entry> kept_;  // events before the live part that a hung reader has not taken
    std::size_t kept_bytes_ = 0;
    std::uint64_t next_seq_ = 0;
    std::map<ViewKey, Reader> readers_;
    bool serve_posted_ = false;
    bool closed_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace quorvy::framework
