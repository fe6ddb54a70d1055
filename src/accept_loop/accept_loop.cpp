#include "accept_loop/accept_loop.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "common/log.hpp"

namespace quorvy::accept_loop {

namespace {

// The monotonic clock as the kernel last ticked it: no counter is read, and
// its few milliseconds of grain are nothing beside the loop's deadlines.
struct Clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};
using TimePoint = Clock::time_point;
constexpr TimePoint kNever = TimePoint::max();
// Accepts taken per wake-up, so a flood cannot starve the connections.
constexpr int kAcceptBurst = 64;
constexpr std::size_t kChunk = 64 * 1024;
// Descriptors the listeners leave to the rest of the process: the sanitizers'
// own checks, the store and every other module need some even while a flood
// is being taken.
constexpr rlim_t kHeadroom = 32;

// The new descriptor is among the last few the process may have. Descriptors
// are handed out lowest first, so every one below it is taken.
bool near_the_limit(int fd) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    return limit.rlim_cur <= kHeadroom || static_cast<rlim_t>(fd) >= limit.rlim_cur - kHeadroom;
}

auto log() { return common::logger("quorvy::accept_loop"); }

// Errors accept(2) gives for a connection that went away before it was taken.
bool vanished(int err) {
    return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM || err == ENETDOWN ||
           err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP ||
           err == ENETUNREACH || err == ECONNRESET;
}

int accept_plain(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<Loop>> loops;
};
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

std::string_view door_name(Door door) {
    switch (door) {
    case Door::mcp: return "MCP server";
    case Door::mock_server: return "mock server";
    case Door::mail_catcher: return "mail catcher";
    case Door::agent_preview: return "agent preview server";
    case Door::oauth_callback: return "OAuth callback";
    case Door::mcp_sign_in: return "MCP client sign-in receiver";
    case Door::single_instance: return "single-instance socket";
    }
    return "listener";
}

struct ConnEntry {
    Conn handle;
    std::unique_ptr<Session> session;
    bool held = false, in_request = false, lingering = false, peer_ended = false;
    bool registered = false;
    std::uint32_t events = 0;
    std::string out;
    std::size_t out_off = 0;
    std::shared_ptr<const std::string> tail;  // written after `out`, in the same gather write
    Conn::After after = Conn::After::read;
    TimePoint wait_since{}, request_deadline = kNever, write_deadline = kNever, linger_deadline = kNever;
    std::uint64_t lingered = 0;
    std::list<std::uint64_t>::iterator lru;  // its node, in `idle` or `answering`
    bool in_lru = false;                     // the node is in `idle`
    bool has_node = false;
    TimePoint deadline = kNever;  // the one that holds now
    TimePoint armed = kNever;     // where it stands in `deadlines`: never later than `deadline`
};

struct LoopCore {
    using Entry = ConnEntry;

    Options options;
    std::weak_ptr<Loop> self;
    int epoll_fd = -1, wake_fd = -1;
    std::thread thread;
    std::atomic<bool> stop_asked{false};
    // A driven loop: held by the thread running its turns, which is `driver`.
    // A thread only asks whether the driver is itself, which its own stores
    // answer: the driver needs no ordering.
    std::mutex drive_mutex;
    std::atomic<std::thread::id> driver{};
    bool begun = false, finished = false;  // under drive_mutex

    // The loop's thread only.
    std::unordered_map<std::uint64_t, std::unique_ptr<Entry>> entries;
    std::vector<std::unique_ptr<Entry>> graveyard;  // closed during a callback; freed after it
    std::list<std::uint64_t> idle;                  // not being answered, longest idle first
    std::list<std::uint64_t> answering;             // the nodes of the others, moved, not freed
    // At most one place per connection, at or before its deadline: a deadline
    // that moves later (as each exchange moves it) is taken up only when its
    // earlier place comes.
    std::set<std::pair<TimePoint, std::uint64_t>> deadlines;
    std::uint64_t next_id = 1;
    std::size_t held_count = 0;
    bool listening = false;  // the listener is in the epoll set
    bool listener_open = true;
    TimePoint listener_rests_until = kNever;
    unsigned failures = 0;
    std::size_t short_cap = SIZE_MAX;
    std::vector<char> chunk = std::vector<char>(kChunk);

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::function<void()>> posted;
    bool accepting_posts = true;
    bool listener_ended = false;  // the listener is closed, for whatever reason
    bool thread_ended = false;
    std::optional<std::string> failure;
    std::map<std::uint64_t, int> orphans;

    ~LoopCore() {
        for (auto& [id, fd] : orphans) ::close(fd);
        if (options.listen_fd >= 0) ::close(options.listen_fd);
        if (epoll_fd >= 0) ::close(epoll_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    bool post(std::function<void()> fn) {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            if (!accepting_posts) return false;
            first = posted.empty();
            posted.push_back(std::move(fn));
        }
        // The loop takes every posted call at once, so one wake-up serves all
        // that came since it last took them.
        if (first) wake();
        return true;
    }

    bool on_loop_thread() const {
        const auto me = std::this_thread::get_id();
        return options.driven ? driver.load(std::memory_order_relaxed) == me : thread.get_id() == me;
    }

    // Runs `here` at once where the calling thread may act on the loop: its
    // own thread, or a driven loop no other thread is driving. 1 when it ran,
    // 0 when it has to be posted, -1 when the loop has ended.
    template <class F>
    int run_here(F&& here) {
        if (on_loop_thread()) {
            here();
            return 1;
        }
        if (!options.driven || !drive_mutex.try_lock()) return 0;
        std::lock_guard lock(drive_mutex, std::adopt_lock);
        if (finished) return -1;
        driver.store(std::this_thread::get_id(), std::memory_order_relaxed);
        here();
        graveyard.clear();
        driver.store(std::thread::id(), std::memory_order_relaxed);
        return 1;
    }

    // Runs fn where it may act on the loop and waits for it: here on the
    // loop's thread, or, for a driven loop that no one drives, here under the
    // drive lock. False when the loop has ended.
    bool call(const std::function<void()>& fn) {
        if (on_loop_thread()) {
            fn();
            return true;
        }
        auto done = std::make_shared<bool>(false);
        if (!post([this, &fn, done] {
                fn();
                std::lock_guard lock(mutex);
                *done = true;
                changed.notify_all();
            }))
            return false;
        std::unique_lock lock(mutex);
        while (!*done) {
            if (options.driven) {
                lock.unlock();
                if (drive_mutex.try_lock()) {
                    driver.store(std::this_thread::get_id(), std::memory_order_relaxed);
                    run_posted();
                    graveyard.clear();
                    driver.store(std::thread::id(), std::memory_order_relaxed);
                    drive_mutex.unlock();
                }
                lock.lock();
                if (*done) break;
            }
            changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return *done; });
        }
        return true;
    }

    Entry* find(std::uint64_t id) {
        auto it = entries.find(id);
        return it == entries.end() || it->second->handle.fd_ < 0 ? nullptr : it->second.get();
    }

    // ---- per-connection bookkeeping ----

    static bool writing(const Entry& e) { return e.out_off < e.out.size() + (e.tail ? e.tail->size() : 0); }

    static std::uint32_t wanted(const Entry& e) {
        if (writing(e)) return EPOLLOUT;
        if (e.lingering || (!e.held && !e.peer_ended)) return EPOLLIN | EPOLLRDHUP;
        return 0;
    }

    // A connection that wants no events keeps the interest it had: most are
    // answered before their peer says more, and then nothing changes in the
    // epoll set. An event that comes meanwhile takes it out (disarm).
    void disarm(Entry& e) {
        if (!e.registered) return;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, e.handle.fd_, nullptr);
        e.registered = false;
        e.events = 0;
    }

    void refresh(Entry& e) {
        const int fd = e.handle.fd_;
        if (fd < 0) return;
        const bool writing = LoopCore::writing(e);
        const std::uint32_t want = wanted(e);
        if (want != 0 && (!e.registered || want != e.events)) {
            epoll_event ev{};
            ev.events = want;
            ev.data.u64 = e.handle.id_;
            ::epoll_ctl(epoll_fd, e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
            e.registered = true;
            e.events = want;
        }

        const bool is_idle = !e.held || writing;
        if (is_idle && !e.in_lru) {
            if (e.has_node) idle.splice(idle.end(), answering, e.lru);
            else e.lru = idle.insert(idle.end(), e.handle.id_);
            e.in_lru = e.has_node = true;
        } else if (!is_idle && e.in_lru) {
            answering.splice(answering.end(), idle, e.lru);
            e.in_lru = false;
        }

        TimePoint at = kNever;
        if (writing) at = e.write_deadline;
        else if (e.lingering) at = e.linger_deadline;
        else if (e.held) at = kNever;
        else if (e.in_request) at = e.request_deadline;
        else at = e.wait_since + options.bounds.idle;
        e.deadline = at;
        if (at < e.armed) arm(e, at);
    }

    void arm(Entry& e, TimePoint at) {
        if (e.armed != kNever) deadlines.erase({e.armed, e.handle.id_});
        if (at != kNever) deadlines.insert({at, e.handle.id_});
        e.armed = at;
    }

    // Heard from or written to: the connection goes to the back of the idle list.
    void touch(Entry& e) {
        if (!e.in_lru) return;
        idle.splice(idle.end(), idle, e.lru);
    }

    void close(Entry& e) {
        const int fd = e.handle.fd_;
        if (fd < 0) return;
        forget(e);
        ::close(fd);
    }

    // Out of every table; the descriptor stays as it is.
    void forget(Entry& e) {
        const int fd = e.handle.fd_;
        if (e.registered) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        e.registered = false;
        e.events = 0;
        if (e.has_node) (e.in_lru ? idle : answering).erase(e.lru);
        e.in_lru = e.has_node = false;
        arm(e, kNever);
        e.deadline = kNever;
        if (e.held) --held_count;
        e.held = false;
        e.handle.fd_ = -1;
        auto it = entries.find(e.handle.id_);
        if (it != entries.end()) {
            graveyard.push_back(std::move(it->second));
            entries.erase(it);
        }
    }

    void close_idlest() {
        if (idle.empty()) return;
        if (Entry* e = find(idle.front())) close(*e);
        else idle.pop_front();
    }

    void finish_write(Entry& e) {
        // The buffer is kept for the next answer, unless a large one grew it.
        if (e.out.capacity() > kChunk) std::string().swap(e.out);
        else e.out.clear();
        e.out_off = 0;
        e.tail.reset();
        e.write_deadline = kNever;
        switch (e.after) {
        case Conn::After::read:
            if (e.peer_ended) return close(e);
            if (!e.in_request) e.wait_since = Clock::now();
            refresh(e);
            e.session->written(e.handle);
            return;
        case Conn::After::close: return close(e);
        case Conn::After::linger:
            ::shutdown(e.handle.fd_, SHUT_WR);
            e.lingering = true;
            e.linger_deadline = Clock::now() + options.bounds.linger;
            break;
        }
        refresh(e);
    }

    void flush(Entry& e) {
        while (writing(e)) {
            const std::size_t head = e.out.size();
            ssize_t n = 0;
            if (e.out_off < head && e.tail && !e.tail->empty()) {
                iovec parts[2] = {{e.out.data() + e.out_off, head - e.out_off},
                                  {const_cast<char*>(e.tail->data()), e.tail->size()}};
                msghdr message{};
                message.msg_iov = parts;
                message.msg_iovlen = 2;
                n = ::sendmsg(e.handle.fd_, &message, MSG_NOSIGNAL);
            } else if (e.out_off < head) {
                n = ::send(e.handle.fd_, e.out.data() + e.out_off, head - e.out_off, MSG_NOSIGNAL);
            } else {
                const std::size_t at = e.out_off - head;
                n = ::send(e.handle.fd_, e.tail->data() + at, e.tail->size() - at, MSG_NOSIGNAL);
            }
            if (n > 0) {
                e.out_off += static_cast<std::size_t>(n);
                touch(e);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return refresh(e);
            return close(e);
        }
        finish_write(e);
    }

    // A connection answered while held reads again once its answer is written.
    void unhold(Entry& e) {
        if (!e.held) return;
        e.held = false;
        --held_count;
    }

    void send_copy(Entry& e, std::string_view bytes, std::shared_ptr<const std::string> tail, Conn::After then) {
        if (writing(e)) return send(e, std::string(bytes), std::move(tail), then);
        e.out.assign(bytes.data(), bytes.size());
        e.out_off = 0;
        e.tail = std::move(tail);
        e.write_deadline = Clock::now() + options.bounds.write;
        e.after = then;
        flush(e);
    }

    void send(Entry& e, std::string bytes, std::shared_ptr<const std::string> tail, Conn::After then) {
        if (!writing(e)) {
            e.out = std::move(bytes);
            e.out_off = 0;
            e.tail = std::move(tail);
            e.write_deadline = Clock::now() + options.bounds.write;
        } else {
            // Behind what is still queued: the queue becomes one string.
            if (e.tail) {
                std::string rest = e.out.substr(std::min(e.out_off, e.out.size()));
                rest.append(*e.tail, e.out_off > e.out.size() ? e.out_off - e.out.size() : 0);
                e.out = std::move(rest);
                e.out_off = 0;
                e.tail.reset();
            }
            e.out.append(bytes);
            if (tail) e.out.append(*tail);
        }
        e.after = then;
        flush(e);
    }

    void readable(Entry& e) {
        const int fd = e.handle.fd_;
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
            return close(e);
        }
        if (e.lingering) {
            e.lingered += static_cast<std::uint64_t>(n);
            if (n == 0 || e.lingered > options.bounds.linger_bytes) close(e);
            return;
        }
        if (n == 0) {
            e.peer_ended = true;
            refresh(e);
            e.session->ended(e.handle);
            // A session that neither answers nor closes leaves nothing to wait for.
            if (e.handle.fd_ >= 0 && !e.held && !writing(e)) close(e);
            return;
        }
        if (!e.in_request) {
            e.in_request = true;
            e.request_deadline =
                (options.bounds.request_from_wait ? e.wait_since : Clock::now()) + options.bounds.request;
        }
        touch(e);
        refresh(e);
        e.session->received(e.handle, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }

    void expired(Entry& e) {
        const bool reading = !writing(e) && !e.lingering && !e.held;
        if (reading) {
            const std::string last = e.session->timed_out();
            if (!last.empty() && e.handle.fd_ >= 0)
                [[maybe_unused]] auto n = ::send(e.handle.fd_, last.data(), last.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        close(e);
    }

    // ---- the listener ----

    void listen_on(bool on) {
        if (!listener_open || on == listening) return;
        if (on) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = 0;
            ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, options.listen_fd, &ev);
        } else {
            ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, options.listen_fd, nullptr);
        }
        listening = on;
    }

    void rest(std::chrono::milliseconds pause) {
        listen_on(false);
        listener_rests_until = Clock::now() + pause;
    }

    void end_listener(std::optional<std::string> reason) {
        if (!listener_open) return;
        listen_on(false);
        ::close(options.listen_fd);
        options.listen_fd = -1;
        listener_open = false;
        listener_rests_until = kNever;
        if (reason) log()->warn("{}: the listener ended: {}", door_name(options.door), *reason);
        {
            std::lock_guard lock(mutex);
            failure = reason;
        }
        // Whoever waits for the end finds what the callback recorded.
        if (options.on_end) options.on_end(reason);
        {
            std::lock_guard lock(mutex);
            listener_ended = true;
        }
        changed.notify_all();
    }

    void accept_some(std::uint32_t events) {
        const AcceptFn& accept = options.accept;
        for (int i = 0; i < kAcceptBurst && listener_open && listening; ++i) {
            const int fd = accept ? accept(options.listen_fd) : accept_plain(options.listen_fd);
            if (fd < 0) {
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    // A hung-up listener stays ready with nothing to take: it is gone.
                    if (i == 0 && (events & (EPOLLHUP | EPOLLERR)))
                        end_listener("accept failed: the listening socket was shut down");
                    return;
                }
                if (vanished(err)) continue;
                if (err == EMFILE || err == ENFILE) {
                    // The connection idle longest gives its descriptor back; with
                    // none to give, the listener rests a moment.
                    if (!idle.empty()) {
                        close_idlest();
                        continue;
                    }
                    return rest(options.bounds.shortage_pause);
                }
                if (err == ENOBUFS || err == ENOMEM) return rest(options.bounds.shortage_pause);
                if (++failures >= options.bounds.failures_allowed)
                    return end_listener("accept failed " + std::to_string(failures) +
                                        " times in a row: " + std::strerror(err));
                return rest(options.bounds.failure_pause);
            }
            failures = 0;
            taken(fd);
        }
    }

    void refuse(int fd) {
        const std::string& no = options.bounds.refusal;
        if (!no.empty()) [[maybe_unused]] auto n = ::send(fd, no.data(), no.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }

    void taken(int fd) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Fewer connections than this while descriptors are short: learnt when
        // a new one came among the process's last descriptors.
        if (near_the_limit(fd)) short_cap = entries.size();
        else if (entries.size() < short_cap / 2) short_cap = SIZE_MAX;
        while (entries.size() >= short_cap && !idle.empty()) close_idlest();
        if (entries.size() >= short_cap) {
            refuse(fd);
            return rest(options.bounds.shortage_pause);
        }
        if (idle.size() >= options.bounds.max_waiting) close_idlest();
        if (entries.size() >= options.bounds.max_open) {
            if (idle.empty()) return refuse(fd);
            close_idlest();
        }
        auto entry = std::make_unique<Entry>();
        Entry& e = *entry;
        e.handle.core_ = this;
        e.handle.entry_ = &e;
        e.handle.id_ = next_id++;
        e.handle.fd_ = fd;
        e.wait_since = Clock::now();
        e.session = options.sessions();
        entries.emplace(e.handle.id_, std::move(entry));
        refresh(e);
        e.session->opened(e.handle);
    }

    // ---- the thread ----

    void run_posted() {
        std::vector<std::function<void()>> now;
        {
            std::lock_guard lock(mutex);
            now.swap(posted);
        }
        for (auto& fn : now) fn();
    }

    int wait_ms(TimePoint now) const {
        TimePoint next = listener_rests_until;
        if (!deadlines.empty()) next = std::min(next, deadlines.begin()->first);
        if (next == kNever) return -1;
        if (next <= now) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        return static_cast<int>(std::min<long long>(ms, 1 << 30));
    }

    bool should_run() const { return !stop_asked.load() && (listener_open || !entries.empty()); }

    // One wait for events, at most `cap_ms` long when that is not negative,
    // and what they call for; false when the loop must end.
    bool turn(int cap_ms) {
        std::array<epoll_event, 128> events{};
        int wait = wait_ms(Clock::now());
        if (cap_ms >= 0 && (wait < 0 || wait > cap_ms)) wait = cap_ms;
        const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), wait);
        if (n < 0 && errno != EINTR) {
            end_listener(std::string("epoll failed: ") + std::strerror(errno));
            return false;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == 0) {
                accept_some(events[i].events);
            } else if (id == UINT64_MAX) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
            } else if (Entry* e = find(id)) {
                if (writing(*e)) {
                    if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) flush(*e);
                } else if (wanted(*e) == 0) {
                    disarm(*e);
                } else {
                    readable(*e);
                }
            }
            graveyard.clear();
        }
        run_posted();
        graveyard.clear();
        const TimePoint now = Clock::now();
        while (!deadlines.empty() && deadlines.begin()->first <= now) {
            const std::uint64_t id = deadlines.begin()->second;
            Entry* e = find(id);
            if (!e) {
                deadlines.erase(deadlines.begin());
                continue;
            }
            if (e->deadline <= now) expired(*e);
            else arm(*e, e->deadline);
            graveyard.clear();
        }
        if (listener_open && !listening && listener_rests_until <= now) {
            listener_rests_until = kNever;
            listen_on(true);
        }
        return true;
    }

    void run() {
        listen_on(true);
        while (should_run() && turn(-1)) {
        }
        finish();
    }

    // Closes what is left; held connections become orphans.
    void finish() {
        finished = true;
        end_listener(std::nullopt);
        {
            std::lock_guard lock(mutex);
            accepting_posts = false;
        }
        run_posted();
        graveyard.clear();
        std::vector<std::uint64_t> ids;
        for (auto& [id, e] : entries) ids.push_back(id);
        for (std::uint64_t id : ids) {
            Entry* e = find(id);
            if (!e) continue;
            if (e->held) {
                const int fd = e->handle.fd_;
                forget(*e);
                std::lock_guard lock(mutex);
                orphans.emplace(id, fd);
            } else {
                close(*e);
            }
        }
        graveyard.clear();
        {
            std::lock_guard lock(mutex);
            thread_ended = true;
        }
        changed.notify_all();
    }
};

// ---- Conn ----

void Conn::send(std::string bytes, After then) { send(std::move(bytes), nullptr, then); }

void Conn::send(std::string head, std::shared_ptr<const std::string> body, After then) {
    if (fd_ < 0) return;
    core_->unhold(*entry_);
    core_->send(*entry_, std::move(head), std::move(body), then);
}

void Conn::done() {
    if (auto* e = fd_ < 0 ? nullptr : entry_) {
        e->in_request = false;
        e->request_deadline = kNever;
        e->wait_since = Clock::now();
        core_->refresh(*e);
    }
}

void Conn::head_done() {
    auto* e = fd_ < 0 ? nullptr : entry_;
    if (!e || core_->options.bounds.body.count() == 0) return;
    e->in_request = true;
    e->request_deadline = Clock::now() + core_->options.bounds.body;
    core_->refresh(*e);
}

void Conn::hold() {
    if (auto* e = fd_ < 0 ? nullptr : entry_; e && !e->held) {
        e->held = true;
        ++core_->held_count;
        core_->refresh(*e);
    }
}

void Conn::resume() {
    if (auto* e = fd_ < 0 ? nullptr : entry_; e && e->held) {
        e->held = false;
        --core_->held_count;
        if (e->peer_ended) return core_->close(*e);
        if (!e->in_request) e->wait_since = Clock::now();
        core_->refresh(*e);
    }
}

void Conn::close() {
    if (auto* e = fd_ < 0 ? nullptr : entry_) core_->close(*e);
}

std::weak_ptr<Loop> Conn::loop() const { return core_ ? core_->self : std::weak_ptr<Loop>(); }

int Conn::detach() {
    auto* e = fd_ < 0 ? nullptr : entry_;
    if (!e) return -1;
    const int fd = fd_;
    core_->forget(*e);
    return fd;
}

// ---- Loop ----

std::optional<std::string> Loop::start(Options options, std::shared_ptr<Loop>& out) {
    auto core = std::make_shared<LoopCore>();
    core->options = std::move(options);
    core->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->epoll_fd < 0 || core->wake_fd < 0) return std::string(std::strerror(errno));
    ::fcntl(core->options.listen_fd, F_SETFL, ::fcntl(core->options.listen_fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = UINT64_MAX;
    ::epoll_ctl(core->epoll_fd, EPOLL_CTL_ADD, core->wake_fd, &ev);
    std::shared_ptr<Loop> loop(new Loop());
    loop->core_ = core;
    core->self = loop;
    if (!core->options.driven) {
        try {
            core->thread = std::thread([core] { core->run(); });
        } catch (const std::system_error& e) {
            return std::string(e.what());
        }
    }
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.loops, [](const std::weak_ptr<Loop>& w) { return w.expired(); });
        r.loops.push_back(loop);
    }
    out = std::move(loop);
    return std::nullopt;
}

Loop::~Loop() {
    stop();
    if (core_ && core_->thread.joinable()) core_->thread.detach();
}

void Loop::stop() {
    if (!core_) return;
    core_->stop_asked.store(true);
    core_->wake();
    if (core_->options.driven) {
        // A drive under way ends at its next turn; on the driving thread it ends the loop itself.
        if (core_->on_loop_thread()) return;
        std::lock_guard lock(core_->drive_mutex);
        if (!core_->finished) core_->finish();
        return;
    }
    if (core_->thread.joinable() && core_->thread.get_id() != std::this_thread::get_id()) core_->thread.join();
}

void Loop::close_listener() {
    auto core = core_;
    if (!core) return;
    (void)core->call([&] { core->end_listener(std::nullopt); });
}

bool Loop::run_or_post(std::uint64_t conn, std::function<void(Conn*)> fn) {
    LoopCore* core = core_.get();
    const int ran = core->run_here([&] {
        auto* e = core->find(conn);
        fn(e ? &e->handle : nullptr);
    });
    if (ran != 0) return ran > 0;
    return post(conn, std::move(fn));
}

bool Loop::send(std::uint64_t conn, std::string head, std::shared_ptr<const std::string> body, Conn::After then) {
    LoopCore* core = core_.get();
    const int ran = core->run_here([&] {
        if (auto* e = core->find(conn)) e->handle.send(std::move(head), std::move(body), then);
    });
    if (ran != 0) return ran > 0;
    return post(conn, [head = std::move(head), body = std::move(body), then](Conn* c) mutable {
        if (c) c->send(std::move(head), std::move(body), then);
    });
}

bool Loop::send_copy(std::uint64_t conn, std::string_view head, std::shared_ptr<const std::string> body,
                     Conn::After then) {
    LoopCore* core = core_.get();
    const int ran = core->run_here([&] {
        if (auto* e = core->find(conn)) {
            core->unhold(*e);
            core->send_copy(*e, head, std::move(body), then);
        }
    });
    if (ran != 0) return ran > 0;
    return send(conn, std::string(head), std::move(body), then);
}

bool Loop::drive(std::chrono::milliseconds limit, const std::function<bool()>& enough) {
    LoopCore* core = core_.get();
    if (!core->options.driven || core->on_loop_thread()) return !core->finished;
    std::lock_guard lock(core->drive_mutex);
    if (core->finished) return false;
    core->driver.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (!core->begun) {
        core->begun = true;
        core->listen_on(true);
    }
    const auto until = Clock::now() + limit;
    bool ok = true;
    while ((ok = core->should_run())) {
        const auto now = Clock::now();
        const auto left = now < until ? std::chrono::ceil<std::chrono::milliseconds>(until - now).count() : 0;
        if (!core->turn(static_cast<int>(std::min<long long>(left, 1 << 30)))) {
            ok = false;
            break;
        }
        if ((enough && enough()) || Clock::now() >= until) break;
    }
    if (!ok) core->finish();
    core->driver.store(std::thread::id(), std::memory_order_relaxed);
    return ok;
}

void Loop::wake() { core_->wake(); }

bool Loop::post(std::uint64_t conn, std::function<void(Conn*)> fn) {
    LoopCore* core = core_.get();
    return core->post([core, conn, fn = std::move(fn)] {
        auto* e = core->find(conn);
        fn(e ? &e->handle : nullptr);
    });
}

bool Loop::post(std::function<void()> fn) { return core_->post(std::move(fn)); }

int Loop::take_orphan(std::uint64_t conn) {
    std::lock_guard lock(core_->mutex);
    auto it = core_->orphans.find(conn);
    if (it == core_->orphans.end()) return -1;
    const int fd = it->second;
    core_->orphans.erase(it);
    return fd;
}

bool Loop::wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(core_->mutex);
    return core_->changed.wait_for(lock, limit, [&] { return core_->listener_ended; });
}

bool Loop::running() const {
    std::lock_guard lock(core_->mutex);
    return !core_->listener_ended;
}

std::optional<std::string> Loop::failure() const {
    std::lock_guard lock(core_->mutex);
    return core_->failure;
}

Door Loop::door() const { return core_->options.door; }

std::size_t Loop::open_count() const {
    auto core = core_;
    std::size_t count = 0;
    (void)core->call([&] { count = core->entries.size(); });
    return count;
}

std::vector<Seen> listeners() {
    std::vector<std::shared_ptr<Loop>> live;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.loops, [](const std::weak_ptr<Loop>& w) { return w.expired(); });
        for (const auto& w : r.loops)
            if (auto l = w.lock()) live.push_back(std::move(l));
    }
    std::vector<Seen> out;
    for (const auto& l : live) out.push_back({l->door(), l->address(), l->running(), l->failure()});
    return out;
}

std::string Loop::address() const { return core_->options.address; }

}  // namespace quorvy::accept_loop
