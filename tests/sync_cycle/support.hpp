#pragma once
// The shell on the headless backend with the engine's state and commands, a
// virtual clock for the scope task loop, and small helpers over the open
// account database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "framework/framework.hpp"
#include "command/command_table.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run.hpp"
#include "support/headless_app.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/engine_commands.hpp"
#include "sync/engine/engine_tasks.hpp"

namespace quorvy::sync::cycle_testing {

using Json = common::json::Json;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

inline framework::Builder engine_builder(const std::vector<std::string>& args) {
    auto b = lib::make_builder(args);
    b.manage_emplace<engine::EngineState>();
    auto table = std::make_shared<command::CommandTable>(*lib::make_command_table());
    engine::register_engine_commands(*table);
    auto dispatcher = std::make_shared<lib::Dispatcher>(table);
    b.invoke_handler([dispatcher](framework::AppHandle& app, framework::InvokeRequest& r,
                                  const framework::Resolver& res) { return (*dispatcher)(app, r, res); });
    return b;
}

// Time that moves only when the test says so. Every wait and sleep of a task
// is recorded; a test waits until the task has entered a given one.
class VirtualClock final : public engine::TaskClock {
public:
    struct Entry {
        bool sleep = false;  // a debounce sleep (messages not looked at)
        milliseconds length{0};
    };

    engine::WaitResult wait(engine::WakeReceiver& rx, milliseconds limit) override {
        const milliseconds deadline = enter(false, limit);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (now_ >= deadline) return engine::WaitResult::Elapsed;
            }
            // Short real slices only poll the channel; time itself is virtual.
            const auto r = rx.wait_for(1ms);
            if (r != engine::WaitResult::Elapsed) return r;
        }
    }

    bool sleep(engine::WakeReceiver& rx, milliseconds d) override {
        const milliseconds deadline = enter(true, d);
        std::unique_lock lock(mutex_);
        while (now_ < deadline) {
            if (rx.cancelled()) return false;
            cv_.wait_for(lock, 1ms);
        }
        return !rx.cancelled();
    }

    void advance(milliseconds d) {
        {
            std::lock_guard lock(mutex_);
            now_ += d;
        }
        cv_.notify_all();
    }

    // Blocks until the task entered its wait number n (from 0) and answers it.
    Entry await(std::size_t n) {
        std::unique_lock lock(mutex_);
        const bool ok = cv_.wait_for(lock, 20s, [&] { return history_.size() > n; });
        EXPECT_TRUE(ok) << "the task never reached wait " << n;
        return ok ? history_[n] : Entry{};
    }

    std::size_t entries() {
        std::lock_guard lock(mutex_);
        return history_.size();
    }

private:
    milliseconds enter(bool sleep, milliseconds length) {
        std::lock_guard lock(mutex_);
        history_.push_back({sleep, length});
        cv_.notify_all();
        return now_ + length;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    milliseconds now_{0};
    std::vector<Entry> history_;
};

// A cycle that answers from a script (the last answer repeats) and counts its runs.
class ScriptedCycle {
public:
    explicit ScriptedCycle(std::vector<TargetResult<bool>> answers) : answers_(std::move(answers)) {}

    engine::CycleFn fn() {
        return [this](framework::AppHandle&, std::string_view, CloudTarget& target, bool) -> TargetResult<bool> {
            std::lock_guard lock(mutex_);
            kinds_.push_back(target.team ? "team" : target.personal ? "personal" : target.vault ? "vault" : "workspace");
            const auto& answer = answers_[std::min(runs_, answers_.size() - 1)];
            ++runs_;
            return answer;
        };
    }
    std::size_t runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    std::vector<std::string> kinds() {
        std::lock_guard lock(mutex_);
        return kinds_;
    }

private:
    std::mutex mutex_;
    std::vector<TargetResult<bool>> answers_;
    std::size_t runs_ = 0;
    std::vector<std::string> kinds_;
};

inline engine::AuthCfg auth_for(std::string user, std::string base = "http://127.0.0.1:9") {
    return engine::AuthCfg{common::SecretBytes(std::string_view("token")), std::move(base), "client-1", std::move(user)};
}

class EngineApp : public ::testing::Test {
protected:
    quorvy::testing::HeadlessApp app{{}, engine_builder};

    void TearDown() override { engine::evict_and_join_all_tasks(state()); }

    engine::EngineState& state() { return *app.app().try_state<engine::EngineState>(); }
    SyncDb& db() { return *app.app().try_state<SyncDb>(); }

    void exec(const std::string& sql) {
        auto r = db().with_conn([&](Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
    }
    std::int64_t count(const std::string& sql) {
        auto r = db().with_conn([&](Connection& c) { return c.query_int(sql); });
        EXPECT_TRUE(r.has_value()) << sql;
        return r ? *r : -1;
    }

    // The `sync:status` payloads of one scope so far.
    std::vector<Json> statuses(std::string_view scope) {
        std::vector<Json> out;
        for (auto& [name, payload] : app.events())
            if (name == "sync:status" && payload.value("workspaceId", "") == scope) out.push_back(payload);
        return out;
    }
    std::vector<std::string> states(std::string_view scope) {
        std::vector<std::string> out;
        for (auto& s : statuses(scope)) out.push_back(s["state"].get<std::string>());
        return out;
    }
    // Waits (bounded) until the scope has reported `n` statuses.
    bool await_statuses(std::string_view scope, std::size_t n) {
        for (int i = 0; i < 20000; ++i) {
            if (statuses(scope).size() >= n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    std::vector<Json> events_named(std::string_view name) {
        std::vector<Json> out;
        for (auto& [n, payload] : app.events())
            if (n == name) out.push_back(payload);
        return out;
    }
    std::size_t registered() {
        auto tasks = state().tasks.lock("tasks");
        return tasks ? (**tasks).size() : 0;
    }
};

}  // namespace quorvy::sync::cycle_testing
