#pragma once
// The sync engine's wake-up point: a records-store write that queued outbox
// rows calls notify_outbox after its transaction committed and the database
// lock was released; a running sync task for that scope registers a waker.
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

    // Returns a token for remove().
    std::uint64_t add(std::string scope_id, Waker waker);
    void remove(std::uint64_t token);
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
    };
    common::Guarded<Table> table_;
};

// Wakes the scope's sync task in the EngineState registry and the scope's
// registered wakers; does nothing for a scope without either; never fails.
void notify_outbox(framework::AppHandle& app, std::string_view scope_id);

}  // namespace quorvy::sync::engine
