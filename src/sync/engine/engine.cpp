#include "sync/engine/engine.hpp"

#include <condition_variable>

#include "common/json.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::sync::engine {

namespace detail {

struct WakeShared {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::size_t pending = 0;
    bool open = true;
};

}  // namespace detail

// ---- wake channel ----

WakeSender::WakeSender(std::shared_ptr<detail::WakeShared> shared) : shared_(std::move(shared)) {}

WakeSender& WakeSender::operator=(WakeSender&& other) noexcept {
    if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

WakeSender::~WakeSender() { close(); }

void WakeSender::close() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->open = false;
    }
    shared_->cv.notify_all();
    shared_.reset();
}

bool WakeSender::send() const {
    if (!shared_) return false;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->open) return false;
        ++shared_->pending;
    }
    shared_->cv.notify_all();
    return true;
}

bool WakeSender::is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return !shared_->open;
}

WakeReceiver::WakeReceiver(std::shared_ptr<detail::WakeShared> shared, std::stop_token cancel)
    : shared_(std::move(shared)), cancel_(std::move(cancel)) {}

WaitResult WakeReceiver::wait_for(std::chrono::milliseconds limit) {
    if (!shared_) return WaitResult::Closed;
    std::unique_lock lock(shared_->mutex);
    const bool ready = shared_->cv.wait_for(lock, cancel_, limit, [&] { return shared_->pending > 0 || !shared_->open; });
    if (cancel_.stop_requested()) return WaitResult::Closed;
    if (!ready) return WaitResult::Elapsed;
    if (shared_->pending > 0) {
        --shared_->pending;
        return WaitResult::Woken;
    }
    return WaitResult::Closed;
}

std::size_t WakeReceiver::drain() {
    if (!shared_) return 0;
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->pending, 0);
}

bool WakeReceiver::sleep_for(std::chrono::milliseconds d) {
    if (!shared_) return !cancel_.stop_requested();
    std::unique_lock lock(shared_->mutex);
    shared_->cv.wait_for(lock, cancel_, d, [] { return false; });
    return !cancel_.stop_requested();
}

bool WakeReceiver::closed() const {
    if (!shared_ || cancel_.stop_requested()) return true;
    std::lock_guard lock(shared_->mutex);
    return !shared_->open && shared_->pending == 0;
}

std::pair<WakeSender, WakeReceiver> wake_channel(std::stop_token cancel) {
    auto shared = std::make_shared<detail::WakeShared>();
    return {WakeSender(shared), WakeReceiver(shared, std::move(cancel))};
}

void TaskJoin::wait() const {
    if (done_.valid()) done_.wait();
}

bool TaskJoin::finished() const {
    return !done_.valid() || done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TaskHandle spawn_task(framework::AppHandle& app, std::function<void(WakeReceiver)> body) {
    std::stop_source stop;
    auto [sender, receiver] = wake_channel(stop.get_token());
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> future = done->get_future().share();
    app.runtime().spawn_blocking([body = std::move(body), receiver = std::move(receiver), done]() mutable {
        try {
            body(std::move(receiver));
        } catch (...) {
        }
        done->set_value();
    });
    return TaskHandle{std::move(sender), TaskJoin(std::move(stop), std::move(future))};
}

// ---- engine state ----

std::optional<AuthCfg> EngineState::auth() {
    auto guard = auth_lock.lock("auth");
    if (!guard) return std::nullopt;
    return **guard;
}

bool EngineState::set_auth(std::optional<AuthCfg> cfg) {
    auto guard = auth_lock.lock("auth");
    if (!guard) return false;
    **guard = std::move(cfg);
    return true;
}

void EngineState::wake(std::string_view scope_id) {
    auto guard = tasks.lock("tasks");
    if (!guard) return;
    auto& map = **guard;
    if (auto it = map.find(std::string(scope_id)); it != map.end()) it->second.wake.send();
}

void EngineState::wake_all() {
    auto guard = tasks.lock("tasks");
    if (!guard) return;
    for (auto& [scope, handle] : **guard) handle.wake.send();
}

std::optional<std::string> owner_after_auth_push(bool has_token, const std::optional<std::string>& new_user,
                                                 const std::optional<std::string>& replaced_user,
                                                 const std::optional<std::string>& open_db_user) {
    if (!has_token) return std::nullopt;
    if (new_user && !new_user->empty()) return new_user;
    if (replaced_user && !replaced_user->empty()) return replaced_user;
    return open_db_user;
}

void emit_status(framework::AppHandle& app, std::string_view scope_id, std::string_view state, std::int64_t pending,
                 const std::optional<std::string>& last_error) {
    common::json::Json payload = common::json::Json::object();
    payload["workspaceId"] = std::string(scope_id);
    payload["state"] = std::string(state);
    payload["pending"] = pending;
    payload["lastError"] = last_error ? common::json::Json(*last_error) : common::json::Json(nullptr);
    try {
        app.emit("sync:status", payload);
    } catch (...) {
    }
}

}  // namespace quorvy::sync::engine
