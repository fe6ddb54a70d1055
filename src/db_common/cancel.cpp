/*
 * Lets one command stop a query that another command is running. Two process-wide maps share the
 * query key: one holds the stop signal that the running command waits on, the other the server's
 * backend for the statement. The guard objects take their entries out again when the command ends,
 * and both recognise their own entry, so a later query under the same key keeps its own.
 */
#include "db_common/cancel.hpp"

#include <atomic>

#include "db_common/sharded_map.hpp"

namespace quorvy::db_common::cancel {
namespace {

constexpr char kUnitSeparator = '\x1f';

ShardedMap<std::shared_ptr<StopSignal>>& in_flight() {
    static ShardedMap<std::shared_ptr<StopSignal>> map;
    return map;
}

struct BackendEntry {
    BackendHandle handle;
    std::uint64_t serial = 0;
};

ShardedMap<BackendEntry>& backends() {
    static ShardedMap<BackendEntry> map;
    return map;
}

std::atomic<std::uint64_t> next_serial{1};

}  // namespace

std::optional<std::string> query_key(std::string_view extension_id, std::string_view query_id) {
    if (query_id.empty()) return std::nullopt;
    std::string key;
    key.reserve(extension_id.size() + 1 + query_id.size());
    // The separator keeps the two ids apart: without it "ab" with "c" and "a" with "bc" would give
    // the same key.
    key.append(extension_id).push_back(kUnitSeparator);
    key.append(query_id);
    return key;
}

// The waiter remembers the present generation. If it is 4 now and a raise makes it 5, the waiter
// sees the difference even if it starts to wait only afterwards; a waiter made after the raise
// starts from 5 and is not stopped.
StopSignal::Waiter StopSignal::waiter(const std::shared_ptr<StopSignal>& signal) {
    std::lock_guard lock(signal->mutex_);
    return Waiter(signal, signal->generation_);
}

void StopSignal::raise() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    raised_.notify_all();
}

bool StopSignal::Waiter::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(signal_->mutex_);
    // The predicate covers spurious wake-ups and a raise that came before the wait; at the
    // deadline its last value is returned.
    return signal_->raised_.wait_until(lock, deadline, [&] { return signal_->generation_ != seen_; });
}

// Taking the lock, though nothing is changed, closes a gap: a waiter that has just found `woken`
// false still holds the mutex until it sleeps, so the notification cannot fall between its check
// and its sleep.
void StopSignal::poke() {
    { std::lock_guard lock(mutex_); }
    raised_.notify_all();
}

void StopSignal::Waiter::wait_until(std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool()>& woken) {
    std::unique_lock lock(signal_->mutex_);
    signal_->raised_.wait_until(lock, deadline, [&] { return signal_->generation_ != seen_ || woken(); });
}

bool StopSignal::Waiter::raised() const {
    std::lock_guard lock(signal_->mutex_);
    return signal_->generation_ != seen_;
}

Registration::~Registration() {
    // A moved-from registration has no key and removes nothing.
    if (!key_) return;
    const std::string key = std::move(*key_);
    key_.reset();
    in_flight().take_if(key, [&](const std::shared_ptr<StopSignal>& s) { return s == signal_; });
}

std::pair<Registration, std::shared_ptr<StopSignal>> register_query(std::string_view extension_id,
                                                                    const std::optional<std::string>& query_id) {
    auto signal = std::make_shared<StopSignal>();
    Registration reg;
    // Without a usable query id the signal still works for its owner, but no stop request can find
    // it.
    if (query_id) {
        if (auto key = query_key(extension_id, *query_id)) {
            in_flight().put(*key, signal);
            reg.key_ = std::move(key);
            reg.signal_ = signal;
        }
    }
    return {std::move(reg), std::move(signal)};
}

bool request_stop(std::string_view extension_id, std::string_view query_id) {
    auto key = query_key(extension_id, query_id);
    if (!key) return false;
    return in_flight().with(*key, [](const std::shared_ptr<StopSignal>& s) { s->raise(); });
}

BackendGuard::~BackendGuard() {
    if (!key_) return;
    const std::string key = std::move(*key_);
    key_.reset();
    backends().take_if(key, [&](const BackendEntry& e) { return e.serial == serial_; });
}

BackendGuard register_backend(std::string_view query_key, std::string_view conn_id, std::int64_t backend_id) {
    // The serial tells apart two records under one key, even when connection and backend id are
    // equal; the guard removes only the record with its own serial.
    const std::uint64_t serial = next_serial.fetch_add(1);
    backends().put(query_key, BackendEntry{BackendHandle{std::string(conn_id), backend_id}, serial});
    return BackendGuard(std::string(query_key), serial);
}

std::optional<BackendHandle> backend_for(std::string_view extension_id, std::string_view query_id) {
    auto key = query_key(extension_id, query_id);
    if (!key) return std::nullopt;
    auto entry = backends().get(*key);
    if (!entry) return std::nullopt;
    // The stored handle has no query id, because registration gets only the finished key; it is
    // filled in on this copy.
    entry->handle.query_id = std::string(query_id);
    return entry->handle;
}

std::vector<BackendHandle> backends_of(std::string_view extension_id, const std::optional<std::string>& conn_id) {
    // The separator is part of the prefix, so extension "ab" does not match the keys of "abc".
    // What follows the prefix is the query id.
    std::string prefix(extension_id);
    prefix.push_back(kUnitSeparator);
    std::vector<BackendHandle> out;
    backends().for_each([&](const std::string& key, const BackendEntry& e) {
        if (!std::string_view(key).starts_with(prefix)) return;
        if (conn_id && e.handle.conn_id != *conn_id) return;
        out.push_back(e.handle);
        out.back().query_id = key.substr(prefix.size());
    });
    return out;
}

}  // namespace quorvy::db_common::cancel
