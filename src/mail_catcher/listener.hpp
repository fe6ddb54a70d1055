#pragma once
// The network side of the catcher: one accept loop on its own thread, and one
// thread per connection that speaks SMTP through a Session and hands every
// finished message to the store.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "mail_catcher/mail_catcher.hpp"
#include "mail_catcher/smtp_session.hpp"

namespace quorvy::mail_catcher {

struct Limits {
    std::uint64_t max_message_size = kMaxMessageSize;
    std::uint64_t line_cap = kLineCap;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(kIdleTimeoutSeconds);
    std::chrono::milliseconds send_timeout = std::chrono::seconds(kSendTimeoutSeconds);
};

// Stores one finished message: the store's insert in the running catcher.
using Deliver = std::function<std::expected<Summary, std::string>(const smtp::Envelope&)>;
using OnMessage = std::function<void(const Summary&)>;
using OnExit = std::function<void(const std::optional<std::string>&)>;
// Accepts one connection: a socket, or -1 with errno set. A seam for tests.
using AcceptFn = std::function<int(int listen_fd)>;

// The stop channel: send() or dropping the sender ends the accept loop.
class StopSender {
public:
    explicit StopSender(int fd) : fd_(fd) {}
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender();
    void send();

private:
    int fd_;
};
struct StopReceiver {
    int fd = -1;
};
std::expected<std::pair<std::shared_ptr<StopSender>, StopReceiver>, std::string> stop_channel();

// Called by a connection each time its client was heard or answered.
using Touch = std::function<void()>;

// Every open connection with its thread; the owner closes and joins them.
// When `max` are open the one idle longest is shut down to make room, so idle
// clients cannot lock senders out; connections still ending count apart, up to
// as many again.
class Connections {
public:
    Connections() = default;
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    ~Connections() { close_all(); }

    // Runs serve(fd, touch) on a thread of its own; false when no room can be made.
    bool try_add(int fd, std::function<void(int, const Touch&)> serve, std::size_t max = kMaxConnections);
    // Shuts every socket down and joins every thread.
    void close_all();
    std::size_t open_count();

private:
    struct Entry {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
        std::atomic<std::int64_t> heard{0};  // steady clock ticks of the last touch
        bool closing = false;                // shut down to make room
    };
    void reap_locked();
    std::mutex mutex_;
    std::list<Entry> entries_;
};

// The accept loop's thread.
class ListenerTask {
public:
    explicit ListenerTask(std::thread t) : thread_(std::move(t)) {}
    ListenerTask(const ListenerTask&) = delete;
    ListenerTask& operator=(const ListenerTask&) = delete;
    ~ListenerTask();
    void join();

private:
    std::thread thread_;
};

// The accept loop on `listen_fd` (owned from here on), until the stop signal
// or 20 accept failures in a row; on_exit gets the failure text or nothing.
std::shared_ptr<ListenerTask> start_on(int listen_fd, StopReceiver stop, Limits limits, Deliver deliver,
                                       OnMessage on_message, OnExit on_exit, std::shared_ptr<Connections> connections,
                                       AcceptFn accept = {});

// Serves one connection to its end; closes nothing (the caller owns fd).
void handle_connection(int fd, const Limits& limits, const Deliver& deliver, const OnMessage& on_message,
                       const Touch& touch = {});

// One line read from a socket through an 8192-byte buffer.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    struct Line {
        std::string bytes;
    };
    struct TooLong {};
    struct End {};
    struct TimedOut {};
    struct Failed {};
    using Result = std::variant<Line, TooLong, End, TimedOut, Failed>;

    Result read_line(std::uint64_t cap, std::chrono::steady_clock::time_point deadline);

private:
    // False at end of stream; the variant holds why it stopped otherwise.
    std::optional<Result> fill(std::chrono::steady_clock::time_point deadline);
    int fd_;
    char buf_[8192];
    std::size_t pos_ = 0, len_ = 0;
};

}  // namespace quorvy::mail_catcher
