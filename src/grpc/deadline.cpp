/*
 * Puts a time limit on work that may be blocked inside a gRPC call. A timer thread sleeps until
 * the limit, then marks the deadline expired and cancels the call being watched. One mutex covers
 * the flag and the watched pointer: a call registered too late is cancelled at once, and after
 * unwatch() returns the timer no longer touches the context, which may then be destroyed.
 */
#include <charconv>

#include "grpc/client.hpp"

namespace quorvy::grpc {

std::string timed_out_text(std::string_view label, std::chrono::nanoseconds limit) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit);
    // For 1500 ms, whole is 1 s and the rest 500000000 ns, which gives "1.5"; 20 s prints as "20".
    const float seconds = static_cast<float>(whole.count()) + static_cast<float>((limit - whole).count()) / 1e9f;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
    std::string text(label);
    text += " timed out after ";
    text.append(buf, ec == std::errc{} ? end : buf);
    text += " s";
    return text;
}

Deadline::Deadline(std::chrono::nanoseconds limit) {
    const auto now = Clock::now();
    // Comparing with the time left before the clock's maximum keeps the sum from overflowing. A
    // larger limit leaves at_ empty: no thread starts and the deadline does not expire.
    if (limit <= Clock::time_point::max() - now) at_ = now + std::chrono::duration_cast<Clock::duration>(limit);
    if (!at_) return;
    timer_ = std::jthread([this](std::stop_token stop) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, stop, *at_, [] { return false; });
        if (stop.stop_requested()) return;
        expired_ = true;
        if (watched_) watched_->TryCancel();
    });
}

Deadline::~Deadline() {
    if (timer_.joinable()) {
        // The stop request wakes the wait early, so the join does not last until the limit.
        timer_.request_stop();
        timer_.join();
    }
}

bool Deadline::expired() const {
    std::lock_guard lock(mutex_);
    // The clock is asked too, because the timer thread may wake a little after the limit.
    return expired_ || (at_ && Clock::now() >= *at_);
}

void Deadline::watch(::grpc::ClientContext* call) {
    std::lock_guard lock(mutex_);
    watched_ = call;
    if (expired_) call->TryCancel();
}

void Deadline::unwatch() {
    std::lock_guard lock(mutex_);
    watched_ = nullptr;
}

}  // namespace quorvy::grpc
