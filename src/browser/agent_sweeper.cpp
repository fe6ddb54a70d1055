/*
 * Closes agent browsers on a timer. A background thread wakes once per interval and calls pass(),
 * which copies the live state, lets due() decide on those copies, and closes what it returns.
 * start() creates the one process-wide instance; shutdown() takes it away and joins it.
 */
#include "browser/agent_sweeper.hpp"

#include <limits>
#include <memory>
#include <unordered_set>

#include "browser/agent_tabs.hpp"
#include "common/log.hpp"

namespace quorvy::browser::sweeper {

namespace {

auto log() { return common::logger("quorvy::browser::sweeper"); }

std::mutex g_mutex;
std::unique_ptr<Sweeper> g_sweeper;
// Stays true after shutdown(), so a tab opened late in the exit cannot start a second thread.
bool g_started = false;

}  // namespace

std::vector<std::pair<Owner, std::string>> due(const std::vector<std::pair<Owner, std::uint64_t>>& browsers,
                                               const std::vector<std::pair<Owner, std::uint64_t>>& releases,
                                               const std::optional<Owner>& displayed, std::uint64_t now,
                                               std::uint64_t idle_limit_ms) {
    std::vector<std::pair<Owner, std::string>> out;
    for (const auto& [owner, last_used] : browsers) {
        const bool shown = displayed == owner;
        const auto released = std::ranges::find_if(releases, [&](const auto& r) { return r.first == owner; });
        if (released != releases.end()) {
            // A release time replaces the idle rule, so a released browser is kept until then
            // however long it sits unused.
            if (now < released->second || shown) continue;
            out.emplace_back(owner, "ended");
            continue;
        }
        // A stamp later than now counts as 0, since the unsigned subtraction would otherwise wrap
        // to a huge value.
        const std::uint64_t idle = last_used > now ? 0 : now - last_used;
        // Limits are one below the span because the test is idle <= limit: 15 minutes give
        // 899,999, so 900,000 ms idle closes. A setting of 0 becomes the maximum, which no idle
        // time exceeds.
        const std::uint64_t limit = owner.kind() == Owner::Kind::Run ? kRunIdleMs - 1
                                    : idle_limit_ms == 0        ? std::numeric_limits<std::uint64_t>::max()
                                                                : idle_limit_ms - 1;
        if (idle <= limit || shown) continue;
        out.emplace_back(owner, "idle");
    }
    return out;
}

void pass(framework::AppHandle& app, std::uint64_t now) {
    const auto browsers = tabs::TABS().lock_ignoring_poison()->agent_owners();
    const auto displayed = agent_tabs::displayed_owner();
    const auto releases = agent_tabs::releases();
    const auto idle_ms = agent_tabs::IDLE_MINUTES().load() * 60'000;
    for (const auto& [owner, reason] : due(browsers, releases, displayed, now, idle_ms)) {
        log()->info("browser: closing {} ({})", owner.key(), reason);
        agent_tabs::close_owner(app, owner, owner.kind() == Owner::Kind::Run, reason);
    }
    // Read again after the closings, so owners closed in this pass no longer count as kept.
    std::vector<Owner> kept;
    for (auto& [owner, used] : tabs::TABS().lock_ignoring_poison()->agent_owners()) kept.push_back(owner);
    owner::sessions().prune_blocked([&](const Owner& o) { return std::ranges::find(kept, o) != kept.end(); });
}

// thread_ is declared last, so the mutex, condition variable and flags exist before loop() uses
// them.
Sweeper::Sweeper(framework::AppHandle& app, std::chrono::milliseconds interval, owner::Clock clock)
    : app_(app), interval_(interval), clock_(std::move(clock)), thread_([this] { loop(); }) {}

void Sweeper::stop() {
    {
        // Set under the mutex so the loop cannot miss it between testing the predicate and going
        // to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t Sweeper::passes() {
    std::lock_guard lock(mutex_);
    return passes_;
}

void Sweeper::loop() {
    std::unique_lock lock(mutex_);
    while (!cv_.wait_for(lock, interval_, [&] { return stopping_; })) {
        // Unlocked during the pass, so passes() need not wait for the closings.
        lock.unlock();
        pass(app_, clock_());
        lock.lock();
        ++passes_;
        cv_.notify_all();
    }
}

void start(framework::AppHandle& app) {
    std::lock_guard lock(g_mutex);
    if (g_started) return;
    g_started = true;
    g_sweeper = std::make_unique<Sweeper>(app);
}

void shutdown() {
    std::unique_ptr<Sweeper> sweeper;
    {
        std::lock_guard lock(g_mutex);
        sweeper = std::move(g_sweeper);
    }
    sweeper.reset();
}

}  // namespace quorvy::browser::sweeper
