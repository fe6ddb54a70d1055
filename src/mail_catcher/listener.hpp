#pragma once
// The network side of the catcher on the accept loop: every connection speaks
// SMTP through a Session, read line by line as its bytes come, and every
// finished message is stored on a pooled thread while its connection waits.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accept_loop/accept_loop.hpp"
#include "mail_catcher/mail_catcher.hpp"
#include "mail_catcher/smtp_session.hpp"

namespace quorvy::mail_catcher {

struct Limits {
    std::uint64_t max_message_size = kMaxMessageSize;
    std::uint64_t line_cap = kLineCap;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(kIdleTimeoutSeconds);
    std::chrono::milliseconds send_timeout = std::chrono::seconds(kSendTimeoutSeconds);
    // What the transactions of all connections may hold at once.
    std::uint64_t listener_bytes = kListenerBytes;
};

// Stores one finished message: the store's insert in the running catcher.
using Deliver = std::function<std::expected<Summary, std::string>(const smtp::Envelope&)>;
using OnMessage = std::function<void(const Summary&)>;
using OnExit = std::function<void(const std::optional<std::string>&)>;
// Accepts one connection: a socket, or -1 with errno set. A seam for tests.
using AcceptFn = accept_loop::AcceptFn;

struct StopState;
// The stop channel: send() or dropping the sender ends the accept loop.
class StopSender {
public:
    explicit StopSender(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender();
    void send();

private:
    std::shared_ptr<StopState> state_;
};
struct StopReceiver {
    std::shared_ptr<StopState> state;
};
std::expected<std::pair<std::shared_ptr<StopSender>, StopReceiver>, std::string> stop_channel();

// The catcher's loops: the running one and those whose listener is closed
// while connections they took are still open. The owner stops them all.
class Connections {
public:
    Connections() = default;
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    ~Connections() { close_all(); }

    void add(std::shared_ptr<accept_loop::Loop> loop);
    // Closes every connection and ends every loop.
    void close_all();
    std::size_t open_count();

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<accept_loop::Loop>> loops_;
};

// The accept loop of one start.
class ListenerTask {
public:
    explicit ListenerTask(std::shared_ptr<accept_loop::Loop> loop) : loop_(std::move(loop)) {}
    // A listener that never started, and why.
    explicit ListenerTask(std::string failure) : failure_(std::move(failure)) {}
    ListenerTask(const ListenerTask&) = delete;
    ListenerTask& operator=(const ListenerTask&) = delete;
    // Waits until the listener is closed and the on-exit callback has run.
    void join();
    // Why the accept loop could not start; none when it runs.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    std::shared_ptr<accept_loop::Loop> loop_;
    std::optional<std::string> failure_;
};

// The connection bounds the limits give.
accept_loop::Bounds catcher_bounds(const Limits& limits);

// The accept loop on `listen_fd` (owned from here on), until the stop signal
// or 20 accept failures in a row; on_exit gets the failure text or nothing.
// A loop that cannot start gives a task with its failure() and closes the fd.
// Connections already open go on after it ends.
std::shared_ptr<ListenerTask> start_on(int listen_fd, StopReceiver stop, Limits limits, Deliver deliver,
                                       OnMessage on_message, OnExit on_exit, std::shared_ptr<Connections> connections,
                                       AcceptFn accept = {}, std::optional<accept_loop::Bounds> bounds = {});

}  // namespace quorvy::mail_catcher
