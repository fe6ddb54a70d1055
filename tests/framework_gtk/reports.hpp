#pragma once
// Values the page reports back to a GUI test (through a command or an event),
// by key, waited for from the test's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "common/json.hpp"

namespace quorvy::test {

class Reports {
public:
    using json = common::json::Json;

    void put(const std::string& key, json value) {
        {
            std::lock_guard lock(mutex_);
            values_[key] = std::move(value);
        }
        cv_.notify_all();
    }
    // The value, waiting up to timeout; a test failure and null when none came.
    // A page's answer crosses the web process and the event loop, which a
    // loaded machine can hold up for many seconds.
    json take(const std::string& key, std::chrono::seconds timeout = std::chrono::seconds(90)) {
        auto v = wait_take(key, timeout);
        if (v.is_null()) ADD_FAILURE() << "no report `" << key << "` within " << timeout.count() << " s";
        return v;
    }
    // The value, or null when none came within timeout.
    json wait_take(const std::string& key, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return values_.count(key) > 0; })) return json();
        auto v = std::move(values_[key]);
        values_.erase(key);
        return v;
    }
    // Removes the value if it is there.
    bool try_take(const std::string& key) {
        std::lock_guard lock(mutex_);
        return values_.erase(key) > 0;
    }
    bool has(const std::string& key) {
        std::lock_guard lock(mutex_);
        return values_.count(key) > 0;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, json> values_;
};

}  // namespace quorvy::test
