#pragma once
// The post-re-key sweep: rows the sync service still holds under an older
// key are re-sealed under the current key and queued for push, a listing at
// a time; once the service lists none for the current key epoch, the grace
// clean-up may drop the old keys. The sync engine's cycle for the vault scope
// calls ready, lists the stale rows, and then calls queue or cleanup and
// records the finished sweep in SWEPT.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault_sync::sweep {

// After a finished sweep the same scope and epoch stay quiet this long.
inline constexpr std::int64_t kQuietSeconds = 86'400;

struct Target {
    std::string scope;
    std::uint64_t key_epoch = 0;
};

struct Swept {
    std::string scope;
    std::uint64_t key_epoch = 0;
    std::int64_t finished_at = 0;  // unix seconds
};

// The last finished sweep of this process, behind its own lock.
class SweptMark {
public:
    std::optional<Swept> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(Swept value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        value_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::optional<Swept> value_;
};

inline SweptMark SWEPT;

// One row of the service's stale listing: uid and payload texts, a
// non-negative integer version, and the vault id when it is a text.
struct StaleRow {
    std::string uid;
    std::string payload;
    std::int64_t version = 0;
    std::optional<std::string> vault_id;
};
// None when the row lacks a member of the right kind.
std::optional<StaleRow> stale_row_of(const common::json::Json& row);

// The vault scope and its key epoch when a sweep may run now. Never waits
// for the vault state; every obstacle reads as not ready.
std::optional<Target> ready(framework::AppHandle& app);
// Re-seals the listed stale rows under the current key and queues them in
// one transaction; the number re-sealed (a row too large to push counts but
// is not queued). A row that does not re-seal is logged and skipped; every
// other failure queues nothing.
std::expected<std::int64_t, std::string> queue(framework::AppHandle& app, std::string_view scope,
                                               const std::vector<common::json::Json>& rows);
// The grace-period clean-up; true when it rewrote the key block. Never waits
// for the vault state and never fails (failures are logged).
bool cleanup(framework::AppHandle& app, std::string_view scope);

// Hands the sync engine the three hooks and the mark.
void install(framework::AppHandle& app);

}  // namespace quorvy::vault_sync::sweep
