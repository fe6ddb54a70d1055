#pragma once
// The serving thread: its stop channel, its loop, and the owner that stops
// and joins it.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/guarded.hpp"
#include "mock_server/dataset.hpp"
#include "mock_server/http_server.hpp"

namespace quorvy::mock_server {

namespace detail {
struct StopChannel {
    std::atomic<bool> sent{false};
    std::atomic<bool> receiver_open{true};
    std::function<void()> wake;  // interrupts the receiver's current wait
};
}  // namespace detail

class StopSender {
public:
    explicit StopSender(std::shared_ptr<detail::StopChannel> channel) : channel_(std::move(channel)) {}
    // False when the receiving end is already gone.
    bool send();

private:
    std::shared_ptr<detail::StopChannel> channel_;
};

class StopReceiver {
public:
    explicit StopReceiver(std::shared_ptr<detail::StopChannel> channel) : channel_(std::move(channel)) {}
    StopReceiver(StopReceiver&&) noexcept = default;
    ~StopReceiver();
    bool received() const;

private:
    std::shared_ptr<detail::StopChannel> channel_;
};

// A channel whose sender also calls `wake`, so a stop does not wait for the
// receiver's time-out.
std::pair<StopSender, StopReceiver> stop_channel(std::function<void()> wake);

// Answers requests one at a time until a stop arrives or receiving fails;
// the server (and with it the port) is released when it returns. Gives why
// it ended when it ended by itself.
std::optional<std::string> serve_loop(HttpServer server, std::shared_ptr<common::Guarded<MockDataset>> dataset,
                                      StopReceiver stop);

// The running serving thread with its stop sender. Destroying it sends the
// stop and joins the thread.
class ServingThread {
public:
    // Throws std::system_error when the thread cannot be started (the server is then released).
    ServingThread(HttpServer server, std::shared_ptr<common::Guarded<MockDataset>> dataset);
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;
    ~ServingThread();

    // The loop has ended by itself (receiving failed) or after a stop.
    bool finished() const { return finished_->load(); }
    // Once finished: why the loop ended by itself, if it did.
    std::optional<std::string> failure() const { return finished() ? *failure_ : std::nullopt; }

private:
    std::optional<StopSender> stop_;
    std::shared_ptr<std::atomic<bool>> finished_;
    std::shared_ptr<std::optional<std::string>> failure_ = std::make_shared<std::optional<std::string>>();
    std::thread thread_;
};

}  // namespace quorvy::mock_server
