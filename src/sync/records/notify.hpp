#pragma once
// The sync engine's wake-up point: a records-store write that queued outbox
// rows calls notify_outbox after its transaction committed and the database
// lock was released. The engine registers one waker for every scope when it
// starts its first task; anything else may register a waker per scope.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/guarded.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync::engine {

// Managed state: the wakers of the running sync tasks, by scope id.
class OutboxWakers {
public:
    using Waker = std::function<void()>;
    using ScopeWaker = std::function<void(std::string_view scope_id)>;

    // Returns a token for remove().
    std::uint64_t add(std::string scope_id, Waker waker);
    void remove(std::uint64_t token);
    // The waker asked for every scope; replaces an earlier one.
    void set_scope_waker(ScopeWaker waker);
    // Runs the scope's wakers outside the lock; nothing when poisoned.
    void wake(std::string_view scope_id);

private:
    struct Entry {
        std::string scope_id;
        Waker waker;
    };
    struct Table {
        std::uint64_t next = 1;
        std::map<std::uint64_t, Entry> entries;
        ScopeWaker scope_waker;
    };
    common::Guarded<Table> table_;
};

// Runs the wakers registered for the scope; does nothing without any; never fails.
void notify_outbox(framework::AppHandle& app, std::string_view scope_id);

}  // namespace quorvy::sync::engine
