#include "framework/page_event_queue.hpp"

#include "common/log.hpp"

namespace quorvy::framework {

namespace {
auto log() { return common::logger("quorvy::framework::page_events"); }
}  // namespace

PageEventQueue::PageEventQueue(PostMain post_main, Deliver deliver, Limits limits)
    : post_main_(std::move(post_main)), deliver_(std::move(deliver)), limits_(limits) {}

void PageEventQueue::push(std::string script, bool on_loop) {
    std::unique_lock lock(mutex_);
    if (!on_loop && !closed_ && pending_.size() >= limits_.max_bytes)
        room_.wait_for(lock, limits_.room_wait, [&] { return closed_ || pending_.size() < limits_.max_bytes; });
    if (closed_ || (!on_loop && pending_.size() >= limits_.max_bytes)) {
        if (dropped_++ % 1000 == 0)
            log()->warn("a page event was dropped: the pages read none for {} ms ({} dropped)",
                        limits_.room_wait.count(), dropped_);
        return;
    }
    if (!pending_.empty()) pending_ += ";\n";
    pending_ += script;
    // On the loop itself the event goes out at once, in order with what waits.
    if (on_loop && in_flight_ < limits_.max_in_flight) {
        lock.unlock();
        drain();
        return;
    }
    schedule_locked();
}

void PageEventQueue::schedule_locked() {
    if (drain_posted_ || in_flight_ >= limits_.max_in_flight || pending_.empty()) return;
    drain_posted_ = true;
    post_main_([self = shared_from_this()] { self->drain(); });
}

void PageEventQueue::drain() {
    std::string batch;
    {
        std::lock_guard lock(mutex_);
        drain_posted_ = false;
        if (pending_.empty() || in_flight_ >= limits_.max_in_flight) return;
        batch.swap(pending_);
        ++in_flight_;
    }
    room_.notify_all();
    deliver_(std::move(batch), [self = shared_from_this()] { self->delivered(); });
}

void PageEventQueue::delivered() {
    std::lock_guard lock(mutex_);
    if (in_flight_ > 0) --in_flight_;
    schedule_locked();
}

void PageEventQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
    }
    room_.notify_all();
}

std::size_t PageEventQueue::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::uint64_t PageEventQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace quorvy::framework
