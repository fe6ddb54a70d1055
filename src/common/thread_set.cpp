/*
 * Keeps a list of threads, each paired with a flag that is set once its body has returned. One
 * mutex guards the list and the finishing flag, so starting, pausing and finishing may overlap on
 * different threads.
 */
#include "common/thread_set.hpp"

#include <system_error>

namespace quorvy::common {

std::optional<std::string> ThreadSet::start(std::function<void()> body) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (!it->second->load()) {
            ++it;
            continue;
        }
        // The flag is set after the body returned, so this join under the lock is short.
        it->first.join();
        it = threads_.erase(it);
    }
    try {
        std::thread t([body = std::move(body), ended] {
            body();
            ended->store(true);
        });
        threads_.emplace_back(std::move(t), std::move(ended));
    } catch (const std::system_error& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

bool ThreadSet::pause(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, period, [this] { return finishing_; });
}

void ThreadSet::finish() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_all();
    for (;;) {
        decltype(threads_) taken;
        {
            std::lock_guard lock(mutex_);
            // Taken out under the lock but joined without it, since a running body may itself need
            // the lock to start a thread or to pause.
            taken.swap(threads_);
        }
        if (taken.empty()) break;
        for (auto& [thread, ended] : taken) thread.join();
    }
    std::lock_guard lock(mutex_);
    finishing_ = false;
}

}  // namespace quorvy::common
