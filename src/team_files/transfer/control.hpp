#pragma once
// What every transfer and storage call runs under: the cancel flag, the
// process-wide bandwidth bucket, the progress report and the retry policy.
// Every wait sleeps in slices of at most 100 ms and checks the cancel flag.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

#include "team_files/transfer/error.hpp"

namespace quorvy::team_files::transfer::control {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kWaitSlice{100};

struct Backoff {
    std::chrono::nanoseconds base = std::chrono::milliseconds(500);
    std::chrono::nanoseconds cap = std::chrono::seconds(30);
    std::uint32_t attempts = 6;

    // Wait after failed attempt n (from 1): base × 2^min(n−1, 16), capped,
    // times a factor drawn from [0.75, 1.25).
    std::chrono::nanoseconds delay(std::uint32_t attempt) const;
};

// A token bucket shared by every transfer of the process.
class Throttle {
public:
    Throttle() : last_refill_(Clock::now()) {}
    void set_rate(std::uint64_t bytes_per_second) { rate_.store(bytes_per_second, std::memory_order_relaxed); }
    std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }
    // Debits n bytes; the time to wait to pay off the debt (zero at rate 0).
    std::chrono::nanoseconds debit(std::uint64_t n);
    double tokens() const;

private:
    std::atomic<std::uint64_t> rate_{0};
    mutable std::mutex mutex_;
    Clock::time_point last_refill_;
    double tokens_ = 0;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

template <class F, bool WithAttempt>
struct RetryResult {
    using type = std::invoke_result_t<F, std::uint32_t>;
};
template <class F>
struct RetryResult<F, false> {
    using type = std::invoke_result_t<F>;
};

struct Control {
    Backoff backoff;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    Progress progress = [](std::uint64_t, std::uint64_t) {};
    std::shared_ptr<Throttle> shared_throttle;

    static Control defaults() { return Control{}; }

    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
    void report(std::uint64_t done, std::uint64_t total) const {
        if (progress) progress(done, total);
    }
    // Charges n bytes to the throttle and waits the debt off.
    std::expected<void, TransferError> throttle(std::uint64_t n) const;
    // Sleeps in slices, failing with Cancelled as soon as the flag is seen.
    std::expected<void, TransferError> wait(std::chrono::nanoseconds d) const;

    // Calls op (with the attempt number when it takes one) until it succeeds,
    // fails for good, or the attempts run out.
    template <class F>
    auto retry(F&& op) const {
        using R = typename RetryResult<F, std::is_invocable_v<F, std::uint32_t>>::type;
        auto call = [&](std::uint32_t attempt) -> R {
            if constexpr (std::is_invocable_v<F, std::uint32_t>) return op(attempt);
            else return op();
        };
        const auto cancelled_result = [] { return R(std::unexpect, TransferError::of(TransferError::Kind::Cancelled)); };
        if (cancelled()) return cancelled_result();
        for (std::uint32_t attempt = 1;; ++attempt) {
            R r = call(attempt);
            if (r) return r;
            if (!r.error().is_transient() || attempt >= backoff.attempts) return r;
            if (!wait(backoff.delay(attempt))) return cancelled_result();
            if (cancelled()) return cancelled_result();
        }
    }
};

}  // namespace quorvy::team_files::transfer::control

namespace quorvy::team_files::transfer {
using control::Control;
}
