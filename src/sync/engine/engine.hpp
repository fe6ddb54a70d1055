#pragma once
// The state the whole sync engine shares: the sign-in settings, the registry
// of scope tasks with their wake channels, the account-switch lock and the
// `active` flag; the `sync:status` event and the owner rule of a new sign-in.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/guarded.hpp"
#include "common/secret.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync::engine {

// The signed-in user's sync settings, replaced as a whole by the account switch.
struct AuthCfg {
    common::SecretBytes token;  // bearer token; never logged
    std::string base_url;
    std::string client_id;
    std::optional<std::string> user_id;
};

// ---- wake channel ----

enum class WaitResult { Elapsed, Woken, Closed };

namespace detail {
struct WakeShared;
}

// The sending side of a scope task's wake channel. Move-only; the registry
// holds the only one, so dropping it closes the channel.
class WakeSender {
public:
    WakeSender() = default;
    explicit WakeSender(std::shared_ptr<detail::WakeShared> shared);
    WakeSender(WakeSender&&) noexcept = default;
    WakeSender& operator=(WakeSender&& other) noexcept;
    WakeSender(const WakeSender&) = delete;
    WakeSender& operator=(const WakeSender&) = delete;
    ~WakeSender();

    // One empty message; false when the channel is closed.
    bool send() const;
    bool is_closed() const;

private:
    void close();
    std::shared_ptr<detail::WakeShared> shared_;
};

// The receiving side, held by the task. Its waits end early when the task is
// cancelled (the task's stop token); a cancelled receiver reads as closed.
class WakeReceiver {
public:
    WakeReceiver() = default;
    WakeReceiver(std::shared_ptr<detail::WakeShared> shared, std::stop_token cancel);

    // Waits up to `limit` for one message (taken) or the channel's close.
    WaitResult wait_for(std::chrono::milliseconds limit);
    // Takes every waiting message; the number taken.
    std::size_t drain();
    // Sleeps without looking at messages; false when cancelled meanwhile.
    bool sleep_for(std::chrono::milliseconds d);
    bool closed() const;
    bool cancelled() const { return cancel_.stop_requested(); }
    const std::stop_token& stop_token() const { return cancel_; }

private:
    std::shared_ptr<detail::WakeShared> shared_;
    std::stop_token cancel_;
};

// An unbounded channel of empty messages; the receiver's waits also end on a
// stop request of `cancel`.
std::pair<WakeSender, WakeReceiver> wake_channel(std::stop_token cancel = {});

// The join side of a scope task: cancel it (taking effect at its next wait,
// sleep or network call) and wait for its end.
class TaskJoin {
public:
    TaskJoin() = default;
    TaskJoin(std::stop_source stop, std::shared_future<void> done) : stop_(std::move(stop)), done_(std::move(done)) {}

    void cancel() { stop_.request_stop(); }
    // Waits until the task has ended; returns at once for an empty handle.
    void wait() const;
    bool finished() const;
    std::stop_token stop_token() const { return stop_.get_token(); }

private:
    std::stop_source stop_;
    std::shared_future<void> done_;
};

// The registry entry of one scope task. Dropping it closes the wake channel
// (the task ends at its next wait) and does not cancel the task.
struct TaskHandle {
    WakeSender wake;
    TaskJoin join;
};

// Starts body(receiver) on the runtime's blocking pool and answers its handle.
TaskHandle spawn_task(framework::AppHandle& app, std::function<void(WakeReceiver)> body);

// ---- engine state ----

// Managed state of the shell, registered once at start-up
// (app.manage_emplace<EngineState>()).
class EngineState {
public:
    EngineState() = default;
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    common::Guarded<std::optional<AuthCfg>> auth_lock;
    common::Guarded<std::map<std::string, TaskHandle>> tasks;
    // Held for a whole account switch and the signed-out hand-off's commands.
    std::timed_mutex switch_lock;
    std::atomic<bool> active{true};
    // Set once the records' outbox wakers reach this registry.
    std::atomic<bool> outbox_connected{false};

    // A copy of the settings; nothing when signed out or the lock is poisoned.
    std::optional<AuthCfg> auth();
    // Replaces the settings (the account switch's step); false when poisoned.
    bool set_auth(std::optional<AuthCfg> cfg);

    // One message to the scope's task when it has an open channel.
    void wake(std::string_view scope_id);
    // One message to every registered task.
    void wake_all();
};

// Whose account database belongs open after new settings were pushed;
// nothing means the signed-out store.
std::optional<std::string> owner_after_auth_push(bool has_token, const std::optional<std::string>& new_user,
                                                 const std::optional<std::string>& replaced_user,
                                                 const std::optional<std::string>& open_db_user);

// Emits `sync:status` {workspaceId, state, pending, lastError}; failures ignored.
void emit_status(framework::AppHandle& app, std::string_view scope_id, std::string_view state, std::int64_t pending,
                 const std::optional<std::string>& last_error = std::nullopt);

// notify_outbox(app, scope) lives in sync/records/notify.hpp; registering a
// scope task connects this registry to it.

}  // namespace quorvy::sync::engine
