#pragma once
// Locking without the user asking: the idle sweeper (a check every 30 s) and
// the platform signals; and the vault_lock body the account switch awaits.
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault {

inline constexpr std::string_view kLockedEvent = "vault:locked";
inline constexpr std::chrono::seconds kSweepInterval{30};

using SweepClock = std::function<Instant()>;

// The managed state, or null before it is registered.
SharedVault* vault_of(const framework::AppHandle& app);

// One check at `now`: locks an unlocked vault idle for at least the effective
// timeout and emits vault:locked {"reason": "idle"}. Whether it locked.
bool sweep_tick(framework::AppHandle& app, Instant now);
bool sweep_tick(framework::AppHandle& app);
// Ticks every interval (the first after one interval) for the life of the runtime.
void spawn_lock_sweeper(framework::AppHandle& app, SweepClock clock = std::chrono::steady_clock::now,
                        std::chrono::milliseconds interval = kSweepInterval);

// Locks an unlocked vault for a platform signal and emits vault:locked with
// the reason; an already locked vault is left alone.
void lock_now_from_platform(framework::AppHandle& app, std::string_view reason);
// (lock on suspend, lock on screen lock) of the stored settings; (true, true)
// when they cannot be read.
std::pair<bool, bool> lock_trigger_settings(framework::AppHandle& app);

// The vault_lock body: lock_now under the guard; no event.
std::expected<void, std::string> vault_lock(framework::AppHandle& app);
std::expected<void, std::string> vault_lock(SharedVault& shared);

}  // namespace quorvy::vault
