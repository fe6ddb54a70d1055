/*
 * Appends events under one mutex to live_ and hands each reader what lies past its own position as
 * one JSON array. Entries are numbered in order, so a reader's progress is a single number;
 * trimming frees what the readers have passed and keeps or drops what only hung ones still want.
 * push posts serve to the event loop when a pull is held, while pull answers at once if
 * take_locked finds something. Answers run after the mutex is released. A handed batch, forget and
 * close wake the producers waiting in push.
 */
#include "framework/page_event_queue.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace quorvy::framework {

namespace {
auto log() { return common::logger("quorvy::framework::page_events"); }

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
}  // namespace

PageEventQueue::PageEventQueue(PostMain post_main, Limits limits)
    : post_main_(std::move(post_main)), limits_(limits) {}

void PageEventQueue::push(EventKind kind, std::string entry, bool on_loop) {
    std::unique_lock lock(mutex_);
    // The bound is tested before the entry is added, so an entry of any size gets in while the
    // total is below it: at one byte under 4 MiB, a 1 MiB entry is still taken.
    while (!on_loop && !closed_ && !readers_.empty() && live_bytes_ >= limits_.max_bytes) {
        const auto now = Clock::now();
        const auto next_check = find_hung_locked(now);
        trim_locked();  // what only hung pages still want makes room
        if (live_bytes_ < limits_.max_bytes) break;
        // find_hung_locked may answer the far maximum; the cap keeps the wait finite, and the
        // whole condition is tested again afterwards.
        room_.wait_until(lock, std::min(next_check, now + limits_.stall));
    }
    // The queue may have closed, or the last reader gone, during the wait.
    if (closed_ || readers_.empty()) return;
    live_bytes_ += entry.size();
    live_.push_back(Entry{next_seq_++, std::move(entry), kind == EventKind::stream});
    for (const auto& [_, reader] : readers_)
        if (reader.waiting) {
            schedule_serve_locked();
            break;
        }
}

// Only readers at or before the live front are judged, since the others do not keep it from being
// trimmed.
PageEventQueue::Clock::time_point PageEventQueue::find_hung_locked(Clock::time_point now) {
    const std::uint64_t base = base_locked();
    auto next_check = Clock::time_point::max();
    bool marked = false;
    for (auto& [_, reader] : readers_) {
        // A reader with a pull held is waiting for us, not we for it.
        if (reader.hung || reader.waiting || reader.next > base) continue;
        const auto limit = reader.handed + limits_.stall;
        if (limit > now) {
            next_check = std::min(next_check, limit);
            continue;
        }
        reader.hung = true;
        marked = true;
        log()->warn("a page took no events for {} ms: its stream output is dropped until it reads again",
                    limits_.stall.count());
    }
    if (marked) room_.notify_all();
    return next_check;
}

std::string PageEventQueue::take_locked(Reader& reader) {
    std::string batch = "[";
    std::size_t count = 0;
    auto add = [&](const Entry& e) {
        // The 2 stands for the comma and the closing bracket. The first event skips the test, or
        // one larger than batch_bytes would never leave.
        if (count > 0 && batch.size() + e.text.size() + 2 > limits_.batch_bytes) return false;
        if (count++ > 0) batch += ',';
        batch += e.text;
        reader.next = e.seq + 1;
        return true;
    };
    // A batch filled from kept_ must not go on into live_, as that would move the reader past kept
    // events it was not handed.
    bool full = false;
    for (const auto& e : kept_) {
        if (e.seq < reader.next) continue;
        if (!add(e)) {
            full = true;
            break;
        }
    }
    if (!full) {
        const std::uint64_t base = base_locked();
        // Without this jump the unsigned subtraction below would wrap. With next_seq_ 10 and 4
        // live entries base is 6, so a reader at 8 starts at index 2.
        if (reader.next < base) reader.next = base;
        for (auto i = static_cast<std::size_t>(reader.next - base); i < live_.size(); ++i)
            if (!add(live_[i])) break;
    }
    if (count == 0) return {};
    batch += ']';
    if (reader.hung) log()->info("a hung page reads its events again");
    reader.hung = false;
    reader.handed = Clock::now();
    trim_locked();
    return batch;
}

void PageEventQueue::trim_locked() {
    // With live entries 5 to 9, a live reader at 8 and a hung one at 6, entry 5 is freed, 6 and 7
    // are kept or, if output, dropped, and 8 stays. With no hung reader hung_min is kNone and
    // nothing is kept.
    std::uint64_t live_min = kNone, hung_min = kNone;
    for (const auto& [_, reader] : readers_) {
        auto& least = reader.hung ? hung_min : live_min;
        least = std::min(least, reader.next);
    }
    std::uint64_t lost = 0;
    while (!live_.empty() && live_.front().seq < live_min) {
        Entry e = std::move(live_.front());
        live_.pop_front();
        live_bytes_ -= e.text.size();
        if (e.seq < hung_min) continue;
        if (e.output) {
            ++lost;
        } else {
            kept_bytes_ += e.text.size();
            kept_.push_back(std::move(e));
        }
    }
    while (!kept_.empty() && (kept_.front().seq < hung_min || kept_bytes_ > limits_.max_kept_bytes)) {
        if (kept_.front().seq >= hung_min) ++lost;
        kept_bytes_ -= kept_.front().text.size();
        kept_.pop_front();
    }
    if (lost == 0) return;
    const std::uint64_t before = std::exchange(dropped_, dropped_ + lost);
    // Warns at the first loss and when the count passes a multiple of 1000, such as from 990 to
    // 1010.
    if (before == 0 || before / 1000 != dropped_ / 1000)
        log()->warn("events were dropped for a hung page ({} so far)", dropped_);
}

void PageEventQueue::schedule_serve_locked() {
    if (serve_posted_) return;
    serve_posted_ = true;
    // Called with the mutex held, which works only because post_main_ never runs the function
    // inline: serve takes the same mutex.
    post_main_([self = shared_from_this()] { self->serve(); });
}

void PageEventQueue::serve() {
    std::vector<std::pair<Answer, std::string>> answers;
    {
        std::lock_guard lock(mutex_);
        // Cleared under the lock that covers the taking, so an event pushed later posts a new run.
        serve_posted_ = false;
        for (auto& [_, reader] : readers_) {
            if (!reader.waiting) continue;
            if (auto batch = take_locked(reader); !batch.empty())
                answers.emplace_back(std::exchange(reader.waiting, nullptr), std::move(batch));
        }
    }
    room_.notify_all();
    for (auto& [answer, batch] : answers) answer(std::move(batch));
}

void PageEventQueue::pull(ViewKey view, std::string page, Answer answer) {
    std::string batch;
    Answer dropped;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        auto [it, added] = readers_.try_emplace(view);
        Reader& reader = it->second;
        // A new reader starts at next_seq_, past everything queued. The old position no longer
        // holds entries back, hence the trim.
        if (added || reader.page != page) {
            dropped = std::move(reader.waiting);
            reader = Reader{std::move(page), next_seq_, false, Clock::now(), nullptr};
            trim_locked();
        }
        batch = take_locked(reader);
        if (batch.empty()) {
            // A pull shows the page is alive again.
            if (std::exchange(reader.hung, false)) trim_locked();
            if (reader.waiting) dropped = std::move(reader.waiting);
            reader.waiting = std::move(answer);
            return;
        }
    }
    room_.notify_all();
    answer(std::move(batch));
}

void PageEventQueue::forget(ViewKey view) {
    Answer dropped;
    {
        std::lock_guard lock(mutex_);
        auto it = readers_.find(view);
        if (it == readers_.end()) return;
        dropped = std::move(it->second.waiting);
        readers_.erase(it);
        trim_locked();
    }
    room_.notify_all();
}

void PageEventQueue::close() {
    // Swapped out so that the held answers are destroyed after the mutex is released.
    std::map<ViewKey, Reader> readers;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        readers.swap(readers_);
        live_.clear();
        kept_.clear();
        live_bytes_ = kept_bytes_ = 0;
    }
    room_.notify_all();
}

std::size_t PageEventQueue::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return live_bytes_ + kept_bytes_;
}

std::uint64_t PageEventQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace quorvy::framework
