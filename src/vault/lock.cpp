/*
 * Locks the vault after idle time, on a platform signal or on a direct call, and reads which
 * platform signals should count. The sweeper and the signal path lock only an unlocked vault, note
 * that under the state guard, and emit vault:locked once the guard is released. The sweeper is a
 * chain of single timers in which each tick arranges the next. The vault_lock calls skip the
 * unlocked test and emit nothing.
 */
#include "vault/lock.hpp"

#include <memory>

#include "common/log.hpp"
#include "framework/framework.hpp"
#include "sync/db/db.hpp"
#include "vault/platform_lock.hpp"
#include "vault/rows.hpp"
#include "vault/settings.hpp"
#include "vault/sync_seam.hpp"

namespace quorvy::vault {
namespace {

auto log() { return common::logger("quorvy::vault::lock"); }

void emit_locked(framework::AppHandle& app, std::string_view reason) {
    Json payload = Json::object();
    payload["reason"] = std::string(reason);
    app.emit(std::string(kLockedEvent), payload);
}

// When the sweeper locks: never while a live screen-lock hook covers an
// unchosen timeout.
std::optional<std::chrono::seconds> effective_timeout(const VaultState& state) {
    // The hook is asked at each check and not remembered, so idle locking on the default timeout
    // resumes once no screen-lock hook is live.
    if (state.timeout_is_default)
        return platform_lock::status().screen_lock ? std::nullopt : std::optional(kDefaultIdleTimeout);
    return state.idle_timeout;
}

void schedule(framework::AppHandle& app, SweepClock clock, std::chrono::milliseconds interval) {
    // The callback keeps a reference to app, which must therefore outlive the timer. The next
    // timer is set after the sweep, so a slow check delays later ones and does not overlap them.
    app.runtime().after(interval, [&app, clock = std::move(clock), interval]() mutable {
        sweep_tick(app, clock());
        schedule(app, std::move(clock), interval);
    });
}

}  // namespace

SharedVault* vault_of(const framework::AppHandle& app) {
    auto* shared = app.try_state<framework::Shared<VaultState>>();
    return shared && *shared ? shared->get() : nullptr;
}

bool sweep_tick(framework::AppHandle& app, Instant now) {
    SharedVault* shared = vault_of(app);
    if (!shared) return false;
    bool locked = false;
    {
        auto guard = lock_state(*shared);
        if (!guard) return false;
        VaultState& state = **guard;
        if (state.unlocked())
            if (auto timeout = effective_timeout(state)) {
                // A reading at or before the last activity counts as zero idle time. With a
                // timeout of 300 s, 299 s leaves the vault open and 300 s locks it.
                const auto idle = now > state.last_activity ? now - state.last_activity : Instant::duration::zero();
                if (idle >= *timeout) {
                    lock_now(state);
                    locked = true;
                }
            }
    }
    if (locked) {
        log()->info("vault: auto-locked after idle timeout");
        emit_locked(app, "idle");
    }
    return locked;
}

bool sweep_tick(framework::AppHandle& app) { return sweep_tick(app, std::chrono::steady_clock::now()); }

void spawn_lock_sweeper(framework::AppHandle& app, SweepClock clock, std::chrono::milliseconds interval) {
    schedule(app, std::move(clock), interval);
}

void lock_now_from_platform(framework::AppHandle& app, std::string_view reason) {
    SharedVault* shared = vault_of(app);
    if (!shared) return;
    bool locked = false;
    {
        auto guard = lock_state(*shared);
        if (!guard) {
            log()->warn("vault: {} lock skipped: {}", reason, guard.error());
            return;
        }
        if ((*guard)->unlocked()) {
            lock_now(**guard);
            locked = true;
        }
    }
    if (!locked) return;
    log()->info("vault: locked on {}", reason);
    emit_locked(app, reason);
}

std::pair<bool, bool> lock_trigger_settings(framework::AppHandle& app) {
    // This error stands when no database is managed, and so leads to the same answer as a failed
    // read.
    std::expected<VaultSettings, std::string> settings = std::unexpected(std::string("sync db not managed yet"));
    if (auto* db = app.try_state<sync::SyncDb>())
        settings = db->with_conn([](Connection& conn) -> std::expected<VaultSettings, std::string> {
            auto meta = get_vault_meta(conn, scope_of(conn));
            if (!meta) return std::unexpected(meta.error());
            // A scope without a vault row is no failure: it gets the default settings, not the
            // forced pair below.
            return *meta ? settings_of(**meta) : default_settings();
        });
    if (!settings) {
        log()->warn("vault: lock-trigger settings unavailable ({}); locking on both signals", settings.error());
        return {true, true};
    }
    return {settings->lock_on_suspend, settings->lock_on_screen_lock};
}

std::expected<void, std::string> vault_lock(SharedVault& shared) {
    auto guard = lock_state(shared);
    if (!guard) return std::unexpected(guard.error());
    lock_now(**guard);
    return {};
}

std::expected<void, std::string> vault_lock(framework::AppHandle& app) {
    SharedVault* shared = vault_of(app);
    if (!shared) return std::unexpected(std::string("vault state not managed"));
    return vault_lock(*shared);
}

}  // namespace quorvy::vault
