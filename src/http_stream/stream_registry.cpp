/*
 * Tracks running streams by id and lets a cancel stop one and wait for its transfer. The map's
 * lock guards the entries, each handle's own mutex guards its count of working transfers, and the
 * abort flag is atomic. A transfer brackets its work with begin_work and end_work, which is what
 * wait_stopped watches.
 */
#include "http_stream/stream_registry.hpp"

namespace quorvy::http_stream {

void StreamHandle::begin_work() {
    std::lock_guard lock(mutex_);
    ++working_;
}

void StreamHandle::end_work() {
    {
        std::lock_guard lock(mutex_);
        --working_;
    }
    stopped_.notify_all();
}

bool StreamHandle::wait_stopped(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex_);
    // A handle nobody has begun work on passes at once, as the count starts at 0.
    return stopped_.wait_for(lock, at_most, [&] { return working_ <= 0; });
}

std::shared_ptr<StreamHandle> StreamRegistry::insert(const std::string& id) {
    auto handle = std::make_shared<StreamHandle>();
    std::shared_ptr<StreamHandle> older;
    {
        auto lock = map_.lock();
        if (!lock) return nullptr;
        auto& slot = (**lock)[id];
        older = std::exchange(slot, handle);
        // The older task is aborted before the newer one can emit anything.
        if (older) older->abort();
    }
    return handle;
}

std::shared_ptr<StreamHandle> StreamRegistry::claim(const std::string& id) {
    auto handle = std::make_shared<StreamHandle>();
    auto lock = map_.lock();
    if (!lock) return handle;
    if (!(*lock)->try_emplace(id, handle).second) return nullptr;
    return handle;
}

bool StreamRegistry::cancel(const std::string& id) {
    std::shared_ptr<StreamHandle> found;
    {
        auto lock = map_.lock();
        if (!lock) return false;
        auto it = (*lock)->find(id);
        if (it == (*lock)->end()) return false;
        found = std::move(it->second);
        (*lock)->erase(it);
    }
    // The lock is released by now, so other streams can use the registry during the wait, and
    // found keeps the erased handle alive.
    found->abort();
    found->wait_stopped(kStopWait);
    return true;
}

void StreamRegistry::forget(const std::string& id, const StreamHandle* own) {
    auto lock = map_.lock();
    if (!lock) return;
    auto it = (*lock)->find(id);
    if (it != (*lock)->end() && (!own || it->second.get() == own)) (*lock)->erase(it);
}

bool StreamRegistry::contains(const std::string& id) {
    auto lock = map_.lock();
    return lock && (*lock)->contains(id);
}

}  // namespace quorvy::http_stream
