#pragma once
// Tree walks over folder descriptors on several threads. A walker offers each
// folder it finds; the pool queues it when a thread is free or can be started
// for it, and otherwise the walker goes on with it itself, depth first.
// Threads start only when there is a folder for them, so a small tree stays
// on the caller's thread. Slot 0 is the caller's, slots 1 and up are the
// threads', so a walker can keep per-slot results without locking.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quorvy::common {

template <class Task>
class FolderPool {
public:
    static constexpr std::size_t kMaxThreads = 8;
    using Walker = std::function<void(Task&&, std::size_t slot)>;

    explicit FolderPool(Walker walker)
        : walker_(std::move(walker)),
          slots_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads)) {}
    FolderPool(const FolderPool&) = delete;
    FolderPool& operator=(const FolderPool&) = delete;
    ~FolderPool() { drain(); }

    // How many slots a walk may see: the caller's and the threads'.
    std::size_t slots() const { return slots_; }

    // Queues the task for a free or new thread; false leaves it to the caller.
    bool offer(Task&& task) {
        std::lock_guard lock(mu_);
        if (queue_.size() >= idle_ + starting_) {
            if (threads_.size() + 1 >= slots_) return false;
            const std::size_t slot = threads_.size() + 1;
            try {
                threads_.emplace_back([this, slot] { work(slot); });
            } catch (const std::system_error&) {
                return false;
            }
            ++starting_;
        }
        queue_.push_back(std::move(task));
        cv_.notify_one();
        return true;
    }

    // Called by the caller once its own walk is done: takes queued tasks
    // until none is queued and no thread is walking one, then joins them all.
    void drain() {
        if (drained_) return;
        drained_ = true;
        work(0);
        threads_.clear();
    }

private:
    void work(std::size_t slot) {
        std::unique_lock lock(mu_);
        if (slot == 0) --busy_;
        else --starting_;
        while (true) {
            ++idle_;
            cv_.wait(lock, [&] { return !queue_.empty() || busy_ == 0; });
            --idle_;
            if (queue_.empty()) {
                cv_.notify_all();
                return;
            }
            Task t = std::move(queue_.back());
            queue_.pop_back();
            ++busy_;
            lock.unlock();
            walker_(std::move(t), slot);
            lock.lock();
            --busy_;
        }
    }

    Walker walker_;
    const std::size_t slots_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Task> queue_;
    std::size_t busy_ = 1;      // walkers at work; the caller first
    std::size_t idle_ = 0;      // threads waiting for a task
    std::size_t starting_ = 0;  // threads started that have not waited yet
    bool drained_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace quorvy::common
