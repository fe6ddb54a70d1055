/*
 * Runs the mock server's request loop on its own thread and ends it on demand. A stop sets a flag
 * shared by StopSender and StopReceiver, then calls the wake function taken from the server, so
 * the loop notices without sitting out its time-out. ServingThread moves the server into the
 * thread, shares the failure and finished cells with it, and on destruction sends the stop before
 * joining.
 */
#include "mock_server/serve_loop.hpp"

#include <pthread.h>

#include "common/log.hpp"
#include "mock_server/routing.hpp"

namespace quorvy::mock_server {

namespace {
auto log() { return common::logger("quorvy::mock_server"); }
constexpr std::chrono::milliseconds kWait{250};
}  // namespace

bool StopSender::send() {
    if (!channel_->receiver_open.load()) return false;
    // Set before waking: a loop woken first could find no stop and go back to waiting for up to
    // 250 ms.
    channel_->sent.store(true);
    if (channel_->wake) channel_->wake();
    return true;
}

StopReceiver::~StopReceiver() {
    // A moved-from receiver holds no channel, so only the final holder marks the receiving end as
    // gone.
    if (channel_) channel_->receiver_open.store(false);
}

bool StopReceiver::received() const { return channel_->sent.load(); }

std::pair<StopSender, StopReceiver> stop_channel(std::function<void()> wake) {
    auto channel = std::make_shared<detail::StopChannel>();
    channel->wake = std::move(wake);
    return {StopSender(channel), StopReceiver(channel)};
}

std::optional<std::string> serve_loop(HttpServer server, std::shared_ptr<common::Guarded<MockDataset>> dataset,
                                      StopReceiver stop) {
    try {
        while (!stop.received()) {
            auto next = server.recv_timeout(kWait);
            if (!next) {
                log()->warn("mock-server: receiving failed, serving ends: {}", next.error());
                return next.error();
            }
            if (!*next) continue;
            PendingRequest& pending = **next;
            pending.respond(answer_request(pending.request(), *dataset));
        }
    } catch (const std::exception& e) {
        log()->error("mock-server: serving ends: {}", e.what());
        return std::string(e.what());
    }
    return std::nullopt;
}

ServingThread::ServingThread(HttpServer server, std::shared_ptr<common::Guarded<MockDataset>> dataset)
    : finished_(std::make_shared<std::atomic<bool>>(false)) {
    // The interrupter is taken while server is still here; the lambda below moves the server away.
    auto [sender, receiver] = stop_channel(server.interrupter());
    stop_.emplace(std::move(sender));
    thread_ = std::thread([server = std::move(server), dataset = std::move(dataset), receiver = std::move(receiver),
                           finished = finished_, failure = failure_]() mutable {
        pthread_setname_np(pthread_self(), "mock-server");
        *failure = serve_loop(std::move(server), std::move(dataset), std::move(receiver));
        // Stored after the failure is written, so whoever sees true here can read the failure
        // without a lock.
        finished->store(true);
    });
}

ServingThread::~ServingThread() {
    if (stop_) stop_->send();  // a loop that already ended makes this a no-op
    stop_.reset();
    if (thread_.joinable()) thread_.join();
}

}  // namespace quorvy::mock_server
