#pragma once
// Shared state behind one mutex. A holder that leaves by an exception marks the
// state poisoned; later holders see that and answer with an error instead of
// working on state that may be half-changed.
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace quorvy::common {

template <class T>
class Guarded {
public:
    template <class... A>
    explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Lock {
    public:
        explicit Lock(Guarded& g) : g_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Lock(Lock&& other) noexcept
            : g_(std::exchange(other.g_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (g_ && std::uncaught_exceptions() > exceptions_) g_->poisoned_.store(true);
        }
        T& operator*() { return g_->value_; }
        T* operator->() { return &g_->value_; }

    private:
        Guarded* g_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The lock, or the poisoned text when an earlier holder failed midway.
    std::expected<Lock, std::string> lock(std::string_view what = "state") {
        Lock l(*this);
        if (poisoned_.load()) return std::unexpected(std::string(what) + " lock poisoned");
        return std::expected<Lock, std::string>(std::move(l));
    }

    // Takes the lock even when poisoned (for state that stays consistent anyway).
    Lock lock_ignoring_poison() { return Lock(*this); }

    bool poisoned() const { return poisoned_.load(); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace quorvy::common
