#pragma once
// The running queries: the stop signal each query command waits on, and the
// server-side backend of each PostgreSQL or MySQL statement, both by query key
// (extension id, U+001F, query id).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvy::db_common::cancel {

// The key of a query; none for a missing or empty query id.
std::optional<std::string> query_key(std::string_view extension_id, std::string_view query_id);

// Raising it wakes the waiters that exist at that moment; it keeps no permit
// for waiters that come later.
class StopSignal {
public:
    class Waiter {
    public:
        // True when the signal was raised after this waiter was made.
        bool wait_until(std::chrono::steady_clock::time_point deadline);
        // Also returns once `woken` holds; the caller pokes the signal after
        // making it true.
        void wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& woken);
        bool raised() const;

    private:
        friend class StopSignal;
        Waiter(std::shared_ptr<StopSignal> signal, std::uint64_t seen) : signal_(std::move(signal)), seen_(seen) {}
        std::shared_ptr<StopSignal> signal_;
        std::uint64_t seen_;
    };

    static Waiter waiter(const std::shared_ptr<StopSignal>& signal);
    void raise();
    // Wakes the waiters without raising, so they look at their other conditions.
    void poke();

private:
    mutable std::mutex mutex_;
    std::condition_variable raised_;
    std::uint64_t generation_ = 0;
};

// Owned by a running query command; ending it removes its own IN_FLIGHT entry.
class Registration {
public:
    Registration() = default;
    Registration(Registration&& o) noexcept : key_(std::exchange(o.key_, std::nullopt)), signal_(std::move(o.signal_)) {}
    Registration& operator=(Registration&&) = delete;
    ~Registration();

private:
    friend std::pair<Registration, std::shared_ptr<StopSignal>> register_query(std::string_view,
                                                                               const std::optional<std::string>&);
    std::optional<std::string> key_;
    std::shared_ptr<StopSignal> signal_;
};

// A new stop signal, in IN_FLIGHT under the query key when there is one. The
// caller makes its waiter at once, before any wait.
std::pair<Registration, std::shared_ptr<StopSignal>> register_query(std::string_view extension_id,
                                                                    const std::optional<std::string>& query_id);

// Raises the query's stop signal; false when none is registered.
bool request_stop(std::string_view extension_id, std::string_view query_id);

struct BackendHandle {
    std::string conn_id;
    std::int64_t backend_id = 0;
    std::string query_id;  // the query it runs, as its command registered it
    bool operator==(const BackendHandle&) const = default;
};

// Owned by a running PostgreSQL or MySQL execution; ending it removes its own
// BACKENDS entry.
class BackendGuard {
public:
    BackendGuard(BackendGuard&& o) noexcept : key_(std::exchange(o.key_, std::nullopt)), serial_(o.serial_) {}
    BackendGuard& operator=(BackendGuard&&) = delete;
    ~BackendGuard();

private:
    friend BackendGuard register_backend(std::string_view, std::string_view, std::int64_t);
    BackendGuard(std::string key, std::uint64_t serial) : key_(std::move(key)), serial_(serial) {}
    std::optional<std::string> key_;
    std::uint64_t serial_ = 0;
};

// Records the backend running a query under an already formed query key; a
// later record under the same key replaces it.
BackendGuard register_backend(std::string_view query_key, std::string_view conn_id, std::int64_t backend_id);
std::optional<BackendHandle> backend_for(std::string_view extension_id, std::string_view query_id);
// The running statements of one extension, of one connection when given.
std::vector<BackendHandle> backends_of(std::string_view extension_id, const std::optional<std::string>& conn_id);

}  // namespace quorvy::db_common::cancel
