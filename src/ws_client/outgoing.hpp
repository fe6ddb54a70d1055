#pragma once
// The outgoing queue of one connection: many senders (through the registry's
// entry), one receiver (the connection's thread), and a wake-up for it.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvy::ws_client {

struct Outgoing {
    enum class Kind { Text, Close } kind = Kind::Text;
    std::string text;
};

class Channel {
public:
    // False once the receiver has gone.
    bool push(Outgoing item) {
        std::lock_guard lock(mutex_);
        if (!receiver_alive_) return false;
        items_.push_back(std::move(item));
        if (waker_) waker_();
        return true;
    }
    // An item, or none; senders_gone tells whether no sender is left.
    std::optional<Outgoing> pop(bool& senders_gone) {
        std::lock_guard lock(mutex_);
        senders_gone = senders_gone_;
        if (items_.empty()) return std::nullopt;
        Outgoing o = std::move(items_.front());
        items_.pop_front();
        return o;
    }
    void set_waker(std::function<void()> waker) {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
        if (waker_ && (!items_.empty() || senders_gone_)) waker_();
    }
    void receiver_gone() {
        std::lock_guard lock(mutex_);
        receiver_alive_ = false;
        waker_ = nullptr;
        items_.clear();
    }
    void senders_gone() {
        std::lock_guard lock(mutex_);
        senders_gone_ = true;
        if (waker_) waker_();
    }

private:
    std::mutex mutex_;
    std::deque<Outgoing> items_;
    std::function<void()> waker_;
    bool receiver_alive_ = true;
    bool senders_gone_ = false;
};

// The registry's end: dropping it tells the connection no sender is left.
class Sender {
public:
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { channel_->senders_gone(); }
    bool push(Outgoing item) { return channel_->push(std::move(item)); }

private:
    std::shared_ptr<Channel> channel_;
};

}  // namespace quorvy::ws_client
