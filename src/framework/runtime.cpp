#include "framework/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quorvy::framework {

namespace asio = boost::asio;

namespace {
// Threads start on demand and leave after a while without work.
class BlockingPool {
public:
    void submit(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(task));
        // An idle thread for every queued task, so that tasks queued before an
        // idle thread wakes never wait behind one another.
        if (static_cast<std::size_t>(idle_) >= queue_.size()) {
            cv_.notify_one();
            return;
        }
        reap_locked();
        threads_.emplace_back();
        auto it = std::prev(threads_.end());
        it->thread = std::thread([this, it] { loop(it); });
    }

    void shutdown() {
        std::list<Slot> joining;
        {
            std::unique_lock lock(mutex_);
            stopping_ = true;
            cv_.notify_all();
            drained_.wait(lock, [this] { return live_ == 0; });
            joining.splice(joining.end(), threads_);
        }
        for (auto& s : joining)
            if (s.thread.joinable()) s.thread.join();
    }

private:
    struct Slot {
        std::thread thread;
        bool done = false;
    };

    void loop(std::list<Slot>::iterator self) {
        std::unique_lock lock(mutex_);
        ++live_;
        for (;;) {
            if (queue_.empty()) {
                if (stopping_) break;
                ++idle_;
                bool woke = cv_.wait_for(lock, std::chrono::seconds(10),
                                         [this] { return !queue_.empty() || stopping_; });
                --idle_;
                if (!woke) break;
                continue;
            }
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
        self->done = true;
        --live_;
        drained_.notify_all();
    }

    void reap_locked() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->done) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_, drained_;
    std::deque<std::function<void()>> queue_;
    std::list<Slot> threads_;
    int idle_ = 0, live_ = 0;
    bool stopping_ = false;
};
}  // namespace

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> workers;
    BlockingPool blocking;
    std::once_flag stopped;
};

Runtime::Runtime(unsigned workers) : impl_(std::make_unique<Impl>()) {
    if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < workers; ++i)
        impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { impl_->blocking.submit(std::move(task)); }

std::function<void()> Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
        if (!ec) task();
    });
    return [timer, io = &impl_->io] { asio::post(*io, [timer] { timer->cancel(); }); };
}

void* Runtime::io_context() { return &impl_->io; }

void Runtime::shutdown() {
    std::call_once(impl_->stopped, [this] {
        impl_->blocking.shutdown();
        impl_->guard.reset();
        impl_->io.stop();
        for (auto& t : impl_->workers)
            if (t.joinable()) t.join();
    });
}

}  // namespace quorvy::framework
