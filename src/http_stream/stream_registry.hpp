#pragma once
// A process-wide map from a stream id to the handle of the task serving it,
// behind one lock held only for single map operations.
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "common/guarded.hpp"

namespace quorvy::http_stream {

// What the registry holds for a running stream: abort is cooperative, the
// task checks the flag before each piece of work and each event.
struct StreamHandle {
    std::atomic<bool> aborted{false};
    void abort() { aborted.store(true); }
};

class StreamRegistry {
public:
    // Inserts a fresh handle under id, aborting and dropping an older one; null
    // when the lock is poisoned.
    std::shared_ptr<StreamHandle> insert(const std::string& id);
    // Inserts a fresh handle under id only when none is there, in the same
    // step as the check; null when id is taken. A poisoned lock gives a
    // handle that is not registered.
    std::shared_ptr<StreamHandle> claim(const std::string& id);
    // Removes the id's entry and aborts it; false when absent or poisoned.
    bool cancel(const std::string& id);
    // Removes the id's entry without aborting it, only while it is own (or
    // whatever it is, when own is null).
    void forget(const std::string& id, const StreamHandle* own = nullptr);
    bool contains(const std::string& id);

private:
    common::Guarded<std::map<std::string, std::shared_ptr<StreamHandle>>> map_;
};

}  // namespace quorvy::http_stream
