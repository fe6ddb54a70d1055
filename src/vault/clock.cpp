/*
 * Reads the time from the system clock, or from a replacement function kept under a mutex; the ISO
 * text is built from the same second count, while millisecond stamps are passed through from
 * sync::neighbours.
 */
#include "vault/clock.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "sync/engine/neighbours.hpp"
#include "vault_core/time.hpp"

namespace quorvy::vault {

namespace {

std::mutex clock_mutex;
std::function<std::int64_t()> clock_override;

}  // namespace

void set_unix_clock(std::function<std::int64_t()> clock) {
    std::lock_guard lock(clock_mutex);
    clock_override = std::move(clock);
}

std::int64_t now_unix() {
    {
        std::lock_guard lock(clock_mutex);
        // Runs with clock_mutex held, so a replacement must not call now_unix or set_unix_clock
        // itself.
        if (clock_override) return std::max<std::int64_t>(clock_override(), 0);
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t now_unix_millis() { return sync::neighbours::now_unix_millis(); }

std::string iso8601_now() { return vault_core::time::iso8601_from_unix(now_unix()); }

}  // namespace quorvy::vault
