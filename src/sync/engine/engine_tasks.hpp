#pragma once
// The loop every registered sync scope runs on the async runtime: when it
// wakes, when it runs a sync cycle, how long it waits and backs off and which
// state it reports; and the two ways the engine stops all its tasks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/engine/cloud_target.hpp"
#include "sync/engine/engine.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync {
class SyncDb;
}

namespace quorvy::sync::engine {

// Every wait of a scope task goes through its clock, so tests can run the
// loop in virtual time. The steady clock waits on the receiver itself.
class TaskClock {
public:
    virtual ~TaskClock() = default;
    // Ends with the first of: the limit (Elapsed), one message (taken;
    // Woken), the channel's close or the task's cancellation (Closed).
    virtual WaitResult wait(WakeReceiver& rx, std::chrono::milliseconds limit) = 0;
    // Sleeps without looking at messages; false when the task was cancelled.
    virtual bool sleep(WakeReceiver& rx, std::chrono::milliseconds d) = 0;
};

std::shared_ptr<TaskClock> steady_task_clock();

// What one scope task is started with (the registration decides the kind).
struct ScopeTask {
    std::string scope_id;
    std::string server_workspace_id;  // workspace scopes only
    std::optional<std::string> team_id;
    bool quick_debounce = false;
    bool personal = false;
    bool vault = false;
};

// One sync cycle: success with whether anything changed.
using CycleFn = std::function<TargetResult<bool>(framework::AppHandle& app, std::string_view scope_id,
                                                 CloudTarget& target, bool vault)>;

struct TaskOptions {
    std::shared_ptr<TaskClock> clock;  // null: the steady clock
    CycleFn cycle;                     // null: the sync cycle
};

inline constexpr std::chrono::milliseconds kQuickDebounce{250};
inline constexpr std::chrono::milliseconds kDebounce{800};
inline constexpr std::chrono::seconds kPollBase{30};
inline constexpr std::uint64_t kBackoffCapSeconds = 300;

// States a task reports besides those of the cycle's steps.
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateAuthRequired = "auth_required";
inline constexpr std::string_view kStateAuthError = "auth_error";
inline constexpr std::string_view kStateOffline = "offline";
inline constexpr std::string_view kStateDeviceRevoked = "device_revoked";
// The last status of a task that ended (unregistered, evicted, or its channel closed).
inline constexpr std::string_view kStateStopped = "stopped";

// The ordinary wait before the next round: 0 when run_now, else 30 s << min(idle_rounds, 3).
std::chrono::milliseconds poll_interval(bool run_now, std::uint32_t idle_rounds);
// Back-off after `failures` consecutive failed cycles: min(2^failures, 300) seconds.
std::uint64_t backoff_seconds(std::uint32_t failures);

// The service refused this device itself (a 401 naming device_revoked).
bool is_device_revoked(const TargetError& error);

// The body of one scope task; returns when the task ends.
void run_workspace_task(framework::AppHandle& app, const ScopeTask& task, WakeReceiver rx,
                        const TaskOptions& options = {});

// Starts run_workspace_task on the runtime and answers its registry entry.
TaskHandle start_workspace_task(framework::AppHandle& app, ScopeTask task, TaskOptions options = {});

enum class BackoffEnd { Elapsed, Woken, Closed };
// A timer or a wake message, whichever comes first; Woken after every
// further waiting message was taken.
BackoffEnd interruptible_backoff_wait(std::uint64_t seconds, std::uint32_t nanos, WakeReceiver& rx,
                                      TaskClock& clock);

// One device preference of a workspace; nothing without a row or on any error.
std::optional<std::string> read_pref(framework::AppHandle& app, std::string_view workspace_id, std::string_view key);

// The vault scope's last cycle: its error text, or its success time.
void record_vault_error(framework::AppHandle& app, const std::optional<std::string>& error);

// Cancels every scope task and waits for each to end; the registry is empty afterwards.
void evict_and_join_all_tasks(EngineState& state);

// Locks the vault, stops all tasks and checkpoints the account database.
std::expected<void, std::string> quiesce_and_checkpoint(framework::AppHandle& app);

// The managed account database; its absence is a programming error.
SyncDb& engine_db(framework::AppHandle& app);
EngineState& engine_state(framework::AppHandle& app);

// The device preference that marks a scope whose device the service revoked
// (its value is the refusal's display text); cleared by the next good cycle.
inline constexpr std::string_view kRevokedPref = "sync_device_revoked";

}  // namespace quorvy::sync::engine
