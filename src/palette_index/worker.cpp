// The worker thread: its loop, sleeps, events and owner.
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "palette_index/palette_index.hpp"
#include "sync/db/db.hpp"

namespace quorvy::palette_index {

namespace {

auto log() { return common::logger("quorvy::palette_index"); }

common::json::Json payload(const Event& event) {
    common::json::Json out = common::json::Json::object();
    if (const auto* p = std::get_if<Progress>(&event)) {
        out["part"] = p->part;
        out["done"] = p->done;
        out["total"] = p->total;
    } else {
        out["part"] = std::get<Ready>(event).part;
    }
    return out;
}

// The managed owner of the worker thread: its stop token ends the sleeps and
// the ticks, and the thread is joined when the application exits.
class Worker {
public:
    ~Worker() { stop(); }

    void start(framework::AppHandle& app) {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) return;
        try {
            thread_ = std::jthread([this, &app](std::stop_token st) { loop(st, app); });
            pthread_setname_np(thread_.native_handle(), "palette-index");
        } catch (const std::system_error&) {
            log()->warn("palette_index: could not start the worker thread");
        }
    }

    void stop() {
        std::jthread thread;
        {
            std::lock_guard lock(mutex_);
            thread = std::move(thread_);
        }
        if (!thread.joinable()) return;
        thread.request_stop();
        wake_.notify_all();
        thread.join();
    }

private:
    void loop(std::stop_token st, framework::AppHandle& app) {
        using Clock = std::chrono::steady_clock;
        ProgressPace pace;
        WorkerState state;
        // The database as the last idle tick left it: while it stays so, a
        // tick would find nothing again and is left out.
        std::optional<IdleMark> idle;
        // Armed before each mark is taken: quiet since means no commit anywhere.
        WriteWatch writes;
        while (!st.stop_requested()) {
            auto* db = app.try_state<sync::SyncDb>();
            if (!db) {
                sleep(st, kFailedSleep);
                continue;
            }
            if (auto path = db->current_path()) {
                if (!state.db_path || !(*state.db_path == *path)) {
                    state = WorkerState{*path, {}, Probe::NotRun};
                    idle.reset();
                }
            } else if (state.db_path) {
                state = WorkerState{};
                idle.reset();
            }

            std::string detail;
            auto outcome = db->with_conn([&](sync::Connection& conn) -> std::expected<TickOutcome, std::string> {
                if (idle && writes.quiet() && unchanged_here(conn, *idle)) return TickOutcome{};
                writes.arm(conn);
                auto before = idle_mark(conn);
                if (before && before == idle) return TickOutcome{};
                idle.reset();
                auto r = tick(conn, state, st);
                if (!r) {
                    detail = r.error().detail;
                    return std::unexpected(r.error().kind);
                }
                // Kept only when the tick itself changed nothing.
                if (!r->busy && before && before->tagged && idle_mark(conn) == before) idle = before;
                return std::move(*r);
            });
            if (!outcome) {
                idle.reset();
                if (outcome.error() != sync::kUnavailableOrLocked) {
                    log()->warn("palette_index: worker step failed ({})", outcome.error());
                    if (!detail.empty()) log()->debug("palette_index: worker step error: {}", detail);
                }
                sleep(st, kFailedSleep);
                continue;
            }
            for (const auto& event : outcome->events) {
                if (std::holds_alternative<Progress>(event)) {
                    if (!pace.due(Clock::now())) continue;
                    app.emit(std::string(kProgressEvent), payload(event), framework::EventKind::stream);
                } else {
                    app.emit(std::string(kReadyEvent), payload(event));
                }
            }
            sleep(st, outcome->busy ? std::chrono::milliseconds(kBusySleep) : std::chrono::milliseconds(kIdleSleep));
        }
    }

    template <class D>
    void sleep(std::stop_token& st, D duration) {
        std::unique_lock lock(sleep_mutex_);
        wake_.wait_for(lock, st, duration, [] { return false; });
    }

    std::mutex mutex_;
    std::jthread thread_;
    std::mutex sleep_mutex_;
    std::condition_variable_any wake_;
};

}  // namespace

void start_worker(framework::AppHandle& app) {
    app.manage_emplace<Worker>();
    if (auto* worker = app.try_state<Worker>()) worker->start(app);
}

void stop_worker(framework::AppHandle& app) {
    if (auto* worker = app.try_state<Worker>()) worker->stop();
}

}  // namespace quorvy::palette_index
