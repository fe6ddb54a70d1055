#pragma once
// A blocking connection pool over one driver. A driver supplies
//   using Conn = <pointer type>;
//   std::expected<Conn, std::string> open(std::chrono::steady_clock::time_point deadline) const;
//   bool alive(Conn) const;   // the liveness check before a hand-out
//   void close(Conn) const;
// Borrowers are served first come, first served; a pool stays usable while
// any handle to it exists, until it is closed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvy::db_common {

using Clock = std::chrono::steady_clock;

struct PoolSettings {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(10);
    // None keeps a connection for the pool's whole life.
    std::optional<std::chrono::seconds> idle_timeout = std::chrono::seconds(600);
    std::optional<std::chrono::seconds> max_lifetime = std::chrono::seconds(1800);
    bool test_before_acquire = true;
};

// The settings every pool of the SQL clients is made with.
inline PoolSettings standard_pool_settings() { return {}; }

inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosed = "attempted to acquire a connection on a closed pool";
inline constexpr std::string_view kAcquireAbandoned = "gave up waiting for a connection";

template <class Driver>
class Pool : public std::enable_shared_from_this<Pool<Driver>> {
public:
    using Conn = typename Driver::Conn;

    // A borrowed connection; it goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Lease&& o) noexcept
            : pool_(std::move(o.pool_)), conn_(std::exchange(o.conn_, Conn{})), created_(o.created_),
              broken_(o.broken_) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease() {
            if (pool_) pool_->give_back(conn_, created_, broken_);
        }
        Conn get() const { return conn_; }
        // The connection is not put back but closed (for example after a lost link).
        void discard() { broken_ = true; }

    private:
        friend class Pool;
        Lease(std::shared_ptr<Pool> pool, Conn conn, Clock::time_point created)
            : pool_(std::move(pool)), conn_(conn), created_(created) {}
        std::shared_ptr<Pool> pool_;
        Conn conn_{};
        Clock::time_point created_;
        bool broken_ = false;
    };

    Pool(Driver driver, PoolSettings settings) : driver_(std::move(driver)), settings_(settings) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        for (auto& c : idle_) driver_.close(c.conn);
    }

    // A pool whose first connection opened within the acquire bound; that
    // connection is kept idle.
    static std::expected<std::shared_ptr<Pool>, std::string> connect(Driver driver, PoolSettings settings) {
        auto pool = std::make_shared<Pool>(std::move(driver), settings);
        auto conn = pool->driver_.open(Clock::now() + settings.acquire_timeout);
        if (!conn) return std::unexpected(std::move(conn.error()));
        const auto now = Clock::now();
        pool->idle_.push_back({*conn, now, now});
        pool->open_ = 1;
        return pool;
    }

    // `give_up`, when given and set, ends the wait (see poke).
    std::expected<Lease, std::string> acquire(const std::atomic<bool>* give_up = nullptr) {
        const auto deadline = Clock::now() + settings_.acquire_timeout;
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        queue_.push_back(ticket);
        auto leave = [&] {
            queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
            changed_.notify_all();
        };
        for (;;) {
            if (closed_) {
                leave();
                return std::unexpected(std::string(kPoolClosed));
            }
            if (give_up && give_up->load()) {
                leave();
                return std::unexpected(std::string(kAcquireAbandoned));
            }
            if (queue_.front() == ticket) {
                // Holding the head of the queue, the lock may be let go for
                // driver calls without anyone overtaking.
                // A borrower that gave up during a check opens and checks nothing more.
                while (!idle_.empty() && !(give_up && give_up->load())) {
                    Idle c = idle_.back();
                    idle_.pop_back();
                    bool usable = !expired(c, Clock::now());
                    if (usable && settings_.test_before_acquire) {
                        lock.unlock();
                        usable = driver_.alive(c.conn);
                        lock.lock();
                    }
                    if (usable && !closed_) {
                        leave();
                        return Lease(this->shared_from_this(), c.conn, c.created);
                    }
                    --open_;
                    lock.unlock();
                    driver_.close(c.conn);
                    lock.lock();
                }
                if (closed_ || (give_up && give_up->load())) continue;
                if (open_ < settings_.max_connections) {
                    ++open_;
                    leave();
                    lock.unlock();
                    auto conn = driver_.open(deadline);
                    if (!conn) {
                        lock.lock();
                        --open_;
                        changed_.notify_all();
                        return std::unexpected(std::move(conn.error()));
                    }
                    return Lease(this->shared_from_this(), *conn, Clock::now());
                }
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
                leave();
                return std::unexpected(std::string(kPoolTimedOut));
            }
        }
    }

    // Hands out nothing from now on, closes the idle connections and waits
    // until every borrowed one has come back and been closed too.
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        std::vector<Idle> idle(idle_.begin(), idle_.end());
        idle_.clear();
        open_ -= idle.size();
        changed_.notify_all();
        lock.unlock();
        for (auto& c : idle) driver_.close(c.conn);
        lock.lock();
        changed_.wait(lock, [&] { return open_ == 0; });
    }

    // Wakes the waiting borrowers so they look at their give-up flags.
    void poke() {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t open_count() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    // The settings the pool's connections are opened with.
    const Driver& driver() const { return driver_; }

private:
    struct Idle {
        Conn conn;
        Clock::time_point created;
        Clock::time_point last_used;
    };

    bool expired(const Idle& c, Clock::time_point now) const {
        if (settings_.idle_timeout && now - c.last_used >= *settings_.idle_timeout) return true;
        return settings_.max_lifetime && now - c.created >= *settings_.max_lifetime;
    }

    void give_back(Conn conn, Clock::time_point created, bool broken) {
        std::unique_lock lock(mutex_);
        const auto now = Clock::now();
        if (closed_ || broken || (settings_.max_lifetime && now - created >= *settings_.max_lifetime)) {
            lock.unlock();
            driver_.close(conn);
            lock.lock();
            --open_;
        } else {
            idle_.push_back({conn, created, now});
        }
        changed_.notify_all();
    }

    const Driver driver_;
    const PoolSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Idle> idle_;
    std::size_t open_ = 0;
    bool closed_ = false;
    std::deque<std::uint64_t> queue_;
    std::uint64_t next_ticket_ = 0;
};

}  // namespace quorvy::db_common
