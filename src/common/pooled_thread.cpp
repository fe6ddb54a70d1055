#include "common/pooled_thread.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvy::common {

namespace {

constexpr std::size_t kStackSize = 8 * 1024 * 1024;
constexpr std::size_t kGuardSize = 64 * 1024;
// Free stacks kept beyond this many are unmapped.
constexpr std::size_t kKeptStacks = 32;
// A stack comes back with at most this much of its top still resident; a
// thread that went deeper has the rest handed back, the one flush it costs.
constexpr std::size_t kKeptDepth = 512 * 1024;

struct Stack {
    char* mapping = nullptr;  // the guard below, then the stack
    char* base() const { return mapping + kGuardSize; }
};

std::optional<Stack> map_stack() {
    void* p = ::mmap(nullptr, kGuardSize + kStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return std::nullopt;
    Stack s{static_cast<char*>(p)};
    if (::mprotect(s.mapping, kGuardSize, PROT_NONE) != 0) {
        ::munmap(p, kGuardSize + kStackSize);
        return std::nullopt;
    }
    return s;
}

void unmap_stack(const Stack& s) { ::munmap(s.mapping, kGuardSize + kStackSize); }

// Hands back what a deep thread left resident below the kept depth.
void trim_stack(const Stack& s) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t below = kStackSize - kKeptDepth;
    std::vector<unsigned char> resident(below / page);
    if (::mincore(s.base(), below, resident.data()) != 0) return;
    for (unsigned char r : resident)
        if (r & 1) {
            ::madvise(s.base(), below, MADV_DONTNEED);
            return;
        }
}

struct Ended {
    pthread_t id;
    Stack stack;
};

// The free stacks and the reaper, which joins each ended thread (so its stack
// is no longer in use) and gives the stack back. Never destroyed: threads may
// still end while the process exits.
class Pool {
public:
    static Pool& get() {
        static Pool* pool = new Pool;
        return *pool;
    }

    std::optional<Stack> take() {
        {
            std::lock_guard lock(mutex_);
            if (!reaper_started_) {
                try {
                    std::thread([this] { reap(); }).detach();
                    reaper_started_ = true;
                } catch (const std::system_error&) {
                    return std::nullopt;
                }
            }
            if (!free_.empty()) {
                Stack s = free_.back();
                free_.pop_back();
                return s;
            }
        }
        return map_stack();
    }

    // A stack whose thread never started.
    void give(const Stack& s) {
        std::lock_guard lock(mutex_);
        keep(s);
    }

    void ended(pthread_t id, const Stack& s) {
        {
            std::lock_guard lock(mutex_);
            ended_.push_back({id, s});
        }
        wake_.notify_one();
    }

private:
    void keep(const Stack& s) {
        if (free_.size() < kKeptStacks) free_.push_back(s);
        else unmap_stack(s);
    }

    void reap() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !ended_.empty(); });
            Ended e = ended_.front();
            ended_.pop_front();
            lock.unlock();
            ::pthread_join(e.id, nullptr);
            trim_stack(e.stack);
            lock.lock();
            keep(e.stack);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool reaper_started_ = false;
    std::vector<Stack> free_;
    std::deque<Ended> ended_;
};

struct Start {
    std::move_only_function<void()> body;
    Stack stack;
};

void* run(void* arg) {
    Start* start = static_cast<Start*>(arg);
    try {
        start->body();
    } catch (...) {
        std::terminate();
    }
    const Stack stack = start->stack;
    delete start;
    Pool::get().ended(::pthread_self(), stack);
    return nullptr;
}

}  // namespace

std::optional<std::string> start_pooled_thread(std::move_only_function<void()> body) {
    Pool& pool = Pool::get();
    auto stack = pool.take();
    if (!stack) return std::string("no stack for a new thread: ") + std::strerror(errno);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstack(&attr, stack->base(), kStackSize);
    auto* start = new Start{std::move(body), *stack};
    pthread_t id;
    const int rc = ::pthread_create(&id, &attr, run, start);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        pool.give(*stack);
        return std::string("cannot start a thread: ") + std::strerror(rc);
    }
    return std::nullopt;
}

}  // namespace quorvy::common
