/*
 * Runs named threads and ends them through two signals set together: the stopping_ flag and an
 * eventfd that wakes threads blocked in poll. The mutex guards the thread list and makes starting
 * and stopping exclude each other, so no thread can be added once the list was taken for joining.
 */
#include "terminal/workers.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <system_error>

namespace quorvy::terminal {

Workers::Workers() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Workers::~Workers() { stop_and_join(); }

void Workers::reap_finished_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        // done is the last thing a body's thread sets, so this join waits only for the thread to
        // exit, not for work.
        if (it->done->load()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

std::expected<void, std::string> Workers::start(const std::string& name, std::function<void()> body) {
    std::lock_guard lock(mutex_);
    if (stopping_.load()) return std::unexpected(std::string("the terminals are shutting down"));
    reap_finished_locked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        // Linux takes thread names of at most 15 bytes plus the terminator, hence the cut.
        std::thread thread([body = std::move(body), done, name] {
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            body();
            done->store(true);
        });
        threads_.push_back(Entry{std::move(thread), std::move(done)});
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

void Workers::stop_and_join() {
    std::list<Entry> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
        if (stop_fd_) {
            const std::uint64_t one = 1;
            // Nothing here reads the eventfd back, so it stays readable for every poller.
            [[maybe_unused]] auto n = ::write(stop_fd_.get(), &one, sizeof one);
        }
        // Joining happens on the local list without the mutex, so a worker calling start meanwhile
        // is refused instead of blocking. A second call finds the list empty.
        threads.swap(threads_);
    }
    for (auto& e : threads) {
        if (!e.thread.joinable()) continue;
        if (e.thread.get_id() == std::this_thread::get_id())
            e.thread.detach();  // a worker that stops the owner ends right after
        else
            e.thread.join();
    }
}

bool Workers::wait_stop(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stopping_.load()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{stop_fd_.get(), POLLIN, 0};
        // An interrupted poll goes round again with the time left recomputed from the fixed
        // deadline.
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return stopping_.load();
    }
}

}  // namespace quorvy::terminal
