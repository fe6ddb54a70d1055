/*
 * Paces retries and bandwidth with sleeps that a cancel flag cuts short. Control::throttle charges
 * bytes to the shared Throttle and hands the debt to Control::wait, which Control::retry also uses
 * to sleep out Backoff::delay. The bucket's mutex covers only the arithmetic, so threads sleep
 * without blocking each other.
 */
#include "team_files/transfer/control.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

namespace quorvy::team_files::transfer::control {

std::chrono::nanoseconds Backoff::delay(std::uint32_t attempt) const {
    using std::chrono::nanoseconds;
    const std::uint32_t k = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 16);
    const auto max = nanoseconds::max().count();
    const auto b = base.count();
    // Comparing before shifting keeps b << k from overflowing. With the default base and cap,
    // attempt 4 gives 4 s and attempt 7 gives 32 s, cut to 30 s, which the factor below can still
    // stretch towards 37.5 s.
    nanoseconds d = (b > 0 && b > (max >> k)) ? nanoseconds::max() : nanoseconds(b << k);
    d = std::min(d, cap);
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> factor(0.75, 1.25);
    const double ns = static_cast<double>(d.count()) * factor(rng);
    if (ns >= static_cast<double>(max)) return nanoseconds::max();
    return nanoseconds(static_cast<nanoseconds::rep>(ns));
}

std::chrono::nanoseconds Throttle::debit(std::uint64_t n) {
    const std::uint64_t rate = this->rate();
    if (rate == 0) return std::chrono::nanoseconds(0);
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_refill_).count());
    last_refill_ = now;
    const double r = static_cast<double>(rate);
    double t = tokens_ + elapsed * r;
    tokens_ = std::isnan(t) ? r : std::min(r, t);
    // The balance may go negative, so later callers also wait for earlier debts: at rate 1000, two
    // simultaneous debits of 500 from zero wait 0.5 s and 1 s.
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(-tokens_ / r));
}

double Throttle::tokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
}

std::expected<void, TransferError> Control::wait(std::chrono::nanoseconds d) const {
    const auto cancelled_error = std::unexpected(TransferError::of(TransferError::Kind::Cancelled));
    const auto deadline = Clock::now() + d;
    if (cancelled()) return cancelled_error;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return {};
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kWaitSlice));
        // A cancel during the last slice still wins over the deadline.
        if (cancelled()) return cancelled_error;
    }
}

std::expected<void, TransferError> Control::throttle(std::uint64_t n) const {
    if (!shared_throttle) {
        if (cancelled()) return std::unexpected(TransferError::of(TransferError::Kind::Cancelled));
        return {};
    }
    return wait(shared_throttle->debit(n));
}

}  // namespace quorvy::team_files::transfer::control
