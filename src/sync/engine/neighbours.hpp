#pragma once
// What the sync engine and the scope moves call in the vault and the passkey
// store, which build on the engine: each owner registers its hook at
// start-up, and until then the hook does what its owner does when the vault
// is not registered or locked (nothing, nothing held, no change).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync::neighbours {

// ---- vault master key and lock ----

// Locks the vault before the account database changes; waited for, a
// failure is only logged by the callers. Runs the vault's registered lock.
std::expected<void, std::string> vault_lock(framework::AppHandle& app);
// The vault registers its lock body as managed state at start-up.
struct VaultLockHook {
    std::function<std::expected<void, std::string>(framework::AppHandle&)> lock;
};

// Wall clock in epoch milliseconds; 0 before 1970.
std::int64_t now_unix_millis();

// One UPDATE of the vault_meta row of the scope; absent values keep the column.
std::expected<void, std::string> adopt_meta_bookkeeping(Connection& conn, std::string_view vault_scope,
                                                        std::optional<std::int64_t> version,
                                                        std::optional<std::int64_t> server_seq);

// ---- vault sync ----

// Merges staged remote vault rows; does nothing while the vault is locked or
// not registered.
void drain_on_engine_cycle(framework::AppHandle& app);
// Vault sync registers its drain as managed state at start-up.
struct VaultDrainHook {
    std::function<void(framework::AppHandle&)> drain;
};

struct SweepTarget {
    std::string vault_scope;
    std::uint64_t key_epoch = 0;
};

// When the post-re-key sweep should run now; nothing while the vault is
// locked or not registered.
std::optional<SweepTarget> sweep_ready(framework::AppHandle& app);
// Re-seals and queues the listed stale rows; the number re-sealed.
std::expected<std::int64_t, std::string> sweep_queue(framework::AppHandle& app, std::string_view vault_scope,
                                                     const std::vector<common::json::Json>& stale);
// Grace-period clean-up; whether it changed anything.
bool sweep_cleanup(framework::AppHandle& app, std::string_view vault_scope);
// Records the completed sweep (scope, epoch, unix seconds).
void sweep_mark_done(framework::AppHandle& app, std::string_view vault_scope, std::uint64_t key_epoch,
                     std::int64_t unix_seconds);
// Vault sync registers the sweep as managed state at start-up.
struct VaultSweepHooks {
    std::function<std::optional<SweepTarget>(framework::AppHandle&)> ready;
    std::function<std::expected<std::int64_t, std::string>(framework::AppHandle&, std::string_view,
                                                           const std::vector<common::json::Json>&)>
        queue;
    std::function<bool(framework::AppHandle&, std::string_view)> cleanup;
    std::function<void(std::string_view, std::uint64_t, std::int64_t)> mark_done;
};

// What the push must hold back of the vault's rows.
struct PushHold {
    bool everything = false;
    std::set<std::string> item_ids;  // held items when not everything
    bool nothing() const { return !everything && item_ids.empty(); }
};
std::expected<PushHold, std::string> push_hold(Connection& conn);

// Records a re-auth or re-key block of the vault push from a refusal text
// while an upsert of the vault meta row is queued.
std::expected<void, std::string> push_block_note_refused(Connection& conn, std::string_view refusal);
std::expected<void, std::string> push_block_clear(Connection& conn);

// Vault sync installs the two above once, process-wide (they read only the
// connection); until then nothing is held and no refusal is noted.
struct VaultPushHooks {
    std::function<std::expected<PushHold, std::string>(Connection&)> hold;
    std::function<std::expected<void, std::string>(Connection&, std::string_view)> note_refused;
};
void install_vault_push_hooks(VaultPushHooks hooks);

// ---- passkeys ----

// Moves passkeys embedded in logins into records; nothing while the passkey
// store is not registered.
void passkeys_move_on_engine_cycle(framework::AppHandle& app);
// The passkey store registers its move as managed state at start-up.
struct PasskeyMoveHook {
    std::function<void(framework::AppHandle&)> move;
};

// Records whether the server keeps passkey records for the scope; nothing
// is stored while the passkey store has not installed its setter.
std::expected<void, std::string> passkeys_set_records_on(Connection& conn, std::string_view scope, bool on);
using PasskeyRecordsSetter = std::expected<void, std::string> (*)(Connection&, std::string_view, bool);
void install_passkey_records_setting(PasskeyRecordsSetter setter);

}  // namespace quorvy::sync::neighbours
