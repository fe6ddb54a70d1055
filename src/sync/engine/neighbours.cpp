/*
 * Passes calls from the sync engine on to hooks that the vault and the passkey store register, and
 * gives a neutral answer while a hook is absent. Most hooks are looked up in the app's managed
 * state at each call. Those that get only a connection are process-wide instead: the push hooks
 * sit behind a mutex, the passkey setter in an atomic. The clock, the meta update and the clearing
 * of the push block need no hook and do their work here.
 */
#include "sync/engine/neighbours.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "framework/framework.hpp"

namespace quorvy::sync::neighbours {

// A hook registered with an empty function counts as absent, since calling an empty std::function
// throws. Either way the answer is success, so callers go on.
std::expected<void, std::string> vault_lock(framework::AppHandle& app) {
    auto* hook = app.try_state<VaultLockHook>();
    if (!hook || !hook->lock) return {};
    return hook->lock(app);
}

// Fractions of a millisecond are cut off, not rounded: 1.9996 seconds give 1 * 1000 + 999 = 1999.
std::int64_t now_unix_millis() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto secs = duration_cast<seconds>(since);
    const auto nanos = duration_cast<nanoseconds>(since - secs);
    return secs.count() * 1000 + nanos.count() / 1'000'000;
}

// With version 7 and no server_seq, version_ctr becomes 7 and server_seq keeps its value. A scope
// without a row is no error: the UPDATE then changes nothing.
std::expected<void, std::string> adopt_meta_bookkeeping(Connection& conn, std::string_view vault_scope,
                                                        std::optional<std::int64_t> version,
                                                        std::optional<std::int64_t> server_seq) {
    auto stmt = Statement::prepare(conn,
                                   "UPDATE vault_meta SET version_ctr = COALESCE(?1, version_ctr), "
                                   "server_seq = COALESCE(?2, server_seq) WHERE workspace_id = ?3");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind_all(version, server_seq, vault_scope); !b) return b;
    if (auto done = stmt->step(); !done) return std::unexpected(done.error());
    return {};
}

void drain_on_engine_cycle(framework::AppHandle& app) {
    if (auto* hook = app.try_state<VaultDrainHook>(); hook && hook->drain) hook->drain(app);
}

std::optional<SweepTarget> sweep_ready(framework::AppHandle& app) {
    auto* hooks = app.try_state<VaultSweepHooks>();
    if (!hooks || !hooks->ready) return std::nullopt;
    return hooks->ready(app);
}

// Without a hook the answer is a successful 0, which a caller cannot tell from a sweep that found
// nothing to re-seal.
std::expected<std::int64_t, std::string> sweep_queue(framework::AppHandle& app, std::string_view vault_scope,
                                                     const std::vector<common::json::Json>& stale) {
    auto* hooks = app.try_state<VaultSweepHooks>();
    if (!hooks || !hooks->queue) return 0;
    return hooks->queue(app, vault_scope, stale);
}

bool sweep_cleanup(framework::AppHandle& app, std::string_view vault_scope) {
    auto* hooks = app.try_state<VaultSweepHooks>();
    if (!hooks || !hooks->cleanup) return false;
    return hooks->cleanup(app, vault_scope);
}

void sweep_mark_done(framework::AppHandle& app, std::string_view vault_scope, std::uint64_t key_epoch,
                     std::int64_t unix_seconds) {
    if (auto* hooks = app.try_state<VaultSweepHooks>(); hooks && hooks->mark_done)
        hooks->mark_done(vault_scope, key_epoch, unix_seconds);
}

namespace {

// Guards only the pointer. Callers copy the shared_ptr and run the hook after unlocking, so a slow
// hook blocks nobody, and hooks replaced during a call live until that call returns.
std::mutex push_hooks_mutex;
std::shared_ptr<const VaultPushHooks> push_hooks;

std::shared_ptr<const VaultPushHooks> installed_push_hooks() {
    std::lock_guard lock(push_hooks_mutex);
    return push_hooks;
}

}  // namespace

// A later call replaces the whole set, so a member left empty in it turns that hook off.
void install_vault_push_hooks(VaultPushHooks hooks) {
    auto installed = std::make_shared<const VaultPushHooks>(std::move(hooks));
    std::lock_guard lock(push_hooks_mutex);
    push_hooks = std::move(installed);
}

std::expected<PushHold, std::string> push_hold(Connection& conn) {
    auto hooks = installed_push_hooks();
    // A default PushHold holds nothing, so the push goes ahead in full.
    if (!hooks || !hooks->hold) return PushHold{};
    return hooks->hold(conn);
}

std::expected<void, std::string> push_block_note_refused(Connection& conn, std::string_view refusal) {
    auto hooks = installed_push_hooks();
    if (!hooks || !hooks->note_refused) return {};
    return hooks->note_refused(conn, refusal);
}

// Works without the hooks, directly on the vault_device row; clearing a block that is not set
// succeeds too.
std::expected<void, std::string> push_block_clear(Connection& conn) {
    auto stmt = Statement::prepare(conn, "DELETE FROM vault_device WHERE key = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, std::string_view("rekey_push_blocked")); !b) return b;
    if (auto done = stmt->step(); !done) return std::unexpected(done.error());
    return {};
}

void passkeys_move_on_engine_cycle(framework::AppHandle& app) {
    if (auto* hook = app.try_state<PasskeyMoveHook>(); hook && hook->move) hook->move(app);
}

namespace {
std::atomic<PasskeyRecordsSetter> records_setter{nullptr};
}  // namespace

void install_passkey_records_setting(PasskeyRecordsSetter setter) { records_setter.store(setter); }

std::expected<void, std::string> passkeys_set_records_on(Connection& conn, std::string_view scope, bool on) {
    // Loaded once, so the pointer that is tested is also the one that is called, even if another
    // is installed in between.
    const PasskeyRecordsSetter setter = records_setter.load();
    if (!setter) return {};
    return setter(conn, scope, on);
}

}  // namespace quorvy::sync::neighbours
