#pragma once
// The frame of every query command: the work races a stop signal and an
// optional time-out; whichever ends first decides the answer. A work that
// loses is abandoned: its interrupt hook ends the driver call it is blocked
// in, and the race returns only once the work has let go of its connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "db_common/cancel.hpp"
#include "db_common/result.hpp"

namespace quorvy::db_common::cancel {

inline constexpr std::string_view kStoppedMessage =
    "Stopped waiting for this query. The server may still be running it.";
std::string timeout_message(std::uint64_t timeout_ms);

// Given to the work: it installs the call that interrupts its current driver
// call, and checks whether it was abandoned.
class Abandon {
public:
    // Runs `interrupt` at once when already abandoned.
    void on_abandon(std::function<void()> interrupt);
    void clear();
    bool abandoned() const { return abandoned_.load(); }
    const std::atomic<bool>* flag() const { return &abandoned_; }
    void abandon();

private:
    mutable std::mutex mutex_;
    std::function<void()> interrupt_;
    std::atomic<bool> abandoned_{false};
};

// Installs an interrupt hook for one scope.
class InterruptScope {
public:
    InterruptScope(Abandon& abandon, std::function<void()> interrupt) : abandon_(abandon) {
        abandon_.on_abandon(std::move(interrupt));
    }
    ~InterruptScope() { abandon_.clear(); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    Abandon& abandon_;
};

// Which branch wins when several are ready: the first ready one in the order
// work, stop, timer from a uniformly chosen start.
std::size_t pick_ready(const bool (&ready)[3]);

// When the time-out wins, `at_deadline` (when given) abandons the work in
// place of the race, so it can act on the server around that.
template <class T>
std::expected<T, std::string> run(std::string_view extension_id, const std::optional<std::string>& query_id,
                                  std::optional<std::uint64_t> timeout_ms,
                                  std::function<std::expected<T, std::string>(Abandon&)> work,
                                  const std::function<void(Abandon&)>& at_deadline = {}) {
    auto [registration, signal] = register_query(extension_id, query_id);
    auto waiter = StopSignal::waiter(signal);
    const bool timed = timeout_ms && *timeout_ms != 0;
    const auto deadline = timed ? std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout_ms)
                                : std::chrono::steady_clock::time_point::max();

    Abandon abandon;
    std::optional<std::expected<T, std::string>> outcome;
    std::atomic<bool> done{false};
    std::jthread worker([&, signal = signal] {
        auto r = work(abandon);
        outcome.emplace(std::move(r));
        done.store(true);
        signal->poke();
    });

    std::size_t winner = 0;
    for (;;) {
        waiter.wait_until(deadline, [&] { return done.load(); });
        const bool ready[3] = {done.load(), waiter.raised(), timed && std::chrono::steady_clock::now() >= deadline};
        if (ready[0] || ready[1] || ready[2]) {
            winner = pick_ready(ready);
            break;
        }
    }
    if (winner == 2 && at_deadline) at_deadline(abandon);
    else if (winner != 0) abandon.abandon();
    worker.join();
    if (winner == 1) return std::unexpected(std::string(kStoppedMessage));
    if (winner == 2) return std::unexpected(timeout_message(*timeout_ms));
    return std::move(*outcome);
}

// A query command's answer: the work raced as above, its result as JSON.
template <class T>
std::expected<Json, std::string> run_to_json(std::string_view extension_id, const std::optional<std::string>& query_id,
                                             std::optional<std::uint64_t> timeout_ms,
                                             std::function<std::expected<T, std::string>(Abandon&)> work) {
    auto r = run<T>(extension_id, query_id, timeout_ms, std::move(work));
    if (!r) return std::unexpected(r.error());
    return to_json(std::move(*r));
}

}  // namespace quorvy::db_common::cancel
