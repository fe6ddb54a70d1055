#include "accept_loop/accept_loop.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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

using Clock = std::chrono::steady_clock;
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

struct LoopCore {
    struct Entry {
        Conn handle;
        std::unique_ptr<Session> session;
        bool held = false, in_request = false, lingering = false, peer_ended = false;
        bool registered = false;
        std::uint32_t events = 0;
        std::string out;
        std::size_t out_off = 0;
        Conn::After after = Conn::After::read;
        TimePoint wait_since{}, request_deadline = kNever, write_deadline = kNever, linger_deadline = kNever;
        std::uint64_t lingered = 0;
        std::list<std::uint64_t>::iterator lru;
        bool in_lru = false;
        TimePoint deadline = kNever;
    };

    Options options;
    std::weak_ptr<Loop> self;
    int epoll_fd = -1, wake_fd = -1;
    std::thread thread;
    std::atomic<bool> stop_asked{false};

    // The loop's thread only.
    std::unordered_map<std::uint64_t, std::unique_ptr<Entry>> entries;
    std::vector<std::unique_ptr<Entry>> graveyard;  // closed during a callback; freed after it
    std::list<std::uint64_t> idle;                  // not being answered, longest idle first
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
        {
            std::lock_guard lock(mutex);
            if (!accepting_posts) return false;
            posted.push_back(std::move(fn));
        }
        wake();
        return true;
    }

    Entry* find(std::uint64_t id) {
        auto it = entries.find(id);
        return it == entries.end() || it->second->handle.fd_ < 0 ? nullptr : it->second.get();
    }

    // ---- per-connection bookkeeping ----

    void refresh(Entry& e) {
        const int fd = e.handle.fd_;
        if (fd < 0) return;
        const bool writing = e.out_off < e.out.size();
        std::uint32_t want = 0;
        if (writing) want = EPOLLOUT;
        else if (e.lingering) want = EPOLLIN | EPOLLRDHUP;
        else if (!e.held && !e.peer_ended) want = EPOLLIN | EPOLLRDHUP;
        if (want == 0 && e.registered) {
            ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
            e.registered = false;
        } else if (want != 0 && (!e.registered || want != e.events)) {
            epoll_event ev{};
            ev.events = want;
            ev.data.u64 = e.handle.id_;
            ::epoll_ctl(epoll_fd, e.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
            e.registered = true;
        }
        e.events = want;

        const bool is_idle = !e.held || writing;
        if (is_idle && !e.in_lru) {
            e.lru = idle.insert(idle.end(), e.handle.id_);
            e.in_lru = true;
        } else if (!is_idle && e.in_lru) {
            idle.erase(e.lru);
            e.in_lru = false;
        }

        TimePoint at = kNever;
        if (writing) at = e.write_deadline;
        else if (e.lingering) at = e.linger_deadline;
        else if (e.held) at = kNever;
        else if (e.in_request) at = e.request_deadline;
        else at = e.wait_since + options.bounds.idle;
        if (at != e.deadline) {
            if (e.deadline != kNever) deadlines.erase({e.deadline, e.handle.id_});
            if (at != kNever) deadlines.insert({at, e.handle.id_});
            e.deadline = at;
        }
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
        if (e.in_lru) idle.erase(e.lru);
        e.in_lru = false;
        if (e.deadline != kNever) deadlines.erase({e.deadline, e.handle.id_});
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
        e.out.clear();
        e.out_off = 0;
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
        while (e.out_off < e.out.size()) {
            const ssize_t n = ::send(e.handle.fd_, e.out.data() + e.out_off, e.out.size() - e.out_off, MSG_NOSIGNAL);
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

    void send(Entry& e, std::string bytes, Conn::After then) {
        if (e.out_off == e.out.size()) {
            e.out = std::move(bytes);
            e.out_off = 0;
            e.write_deadline = Clock::now() + options.bounds.write;
        } else {
            e.out.append(bytes);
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
            if (e.handle.fd_ >= 0 && !e.held && e.out_off == e.out.size()) close(e);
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
        const bool reading = e.out_off == e.out.size() && !e.lingering && !e.held;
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

    void run() {
        listen_on(true);
        std::array<epoll_event, 128> events{};
        while (!stop_asked.load() && (listener_open || !entries.empty())) {
            const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), wait_ms(Clock::now()));
            if (n < 0 && errno != EINTR) {
                end_listener(std::string("epoll failed: ") + std::strerror(errno));
                break;
            }
            for (int i = 0; i < n; ++i) {
                const std::uint64_t id = events[i].data.u64;
                if (id == 0) {
                    accept_some(events[i].events);
                } else if (id == UINT64_MAX) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
                } else if (Entry* e = find(id)) {
                    if (e->out_off < e->out.size()) {
                        if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) flush(*e);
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
                if (Entry* e = find(id)) expired(*e);
                else deadlines.erase(deadlines.begin());
                graveyard.clear();
            }
            if (listener_open && !listening && listener_rests_until <= now) {
                listener_rests_until = kNever;
                listen_on(true);
            }
        }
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

void Conn::send(std::string bytes, After then) {
    if (fd_ < 0) return;
    auto* e = core_->find(id_);
    if (!e) return;
    if (e->held) {
        e->held = false;
        --core_->held_count;
    }
    core_->send(*e, std::move(bytes), then);
}

void Conn::done() {
    if (auto* e = fd_ < 0 ? nullptr : core_->find(id_)) {
        e->in_request = false;
        e->request_deadline = kNever;
        e->wait_since = Clock::now();
        core_->refresh(*e);
    }
}

void Conn::head_done() {
    auto* e = fd_ < 0 ? nullptr : core_->find(id_);
    if (!e || core_->options.bounds.body.count() == 0) return;
    e->in_request = true;
    e->request_deadline = Clock::now() + core_->options.bounds.body;
    core_->refresh(*e);
}

void Conn::hold() {
    if (auto* e = fd_ < 0 ? nullptr : core_->find(id_); e && !e->held) {
        e->held = true;
        ++core_->held_count;
        core_->refresh(*e);
    }
}

void Conn::resume() {
    if (auto* e = fd_ < 0 ? nullptr : core_->find(id_); e && e->held) {
        e->held = false;
        --core_->held_count;
        if (e->peer_ended) return core_->close(*e);
        if (!e->in_request) e->wait_since = Clock::now();
        core_->refresh(*e);
    }
}

void Conn::close() {
    if (auto* e = fd_ < 0 ? nullptr : core_->find(id_)) core_->close(*e);
}

std::weak_ptr<Loop> Conn::loop() const { return core_ ? core_->self : std::weak_ptr<Loop>(); }

int Conn::detach() {
    auto* e = fd_ < 0 ? nullptr : core_->find(id_);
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
    try {
        core->thread = std::thread([core] { core->run(); });
    } catch (const std::system_error& e) {
        return std::string(e.what());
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
    if (core_->thread.joinable() && core_->thread.get_id() != std::this_thread::get_id()) core_->thread.join();
}

void Loop::close_listener() {
    auto core = core_;
    if (!core) return;
    if (core->thread.get_id() == std::this_thread::get_id()) return core->end_listener(std::nullopt);
    if (!core->post([core] { core->end_listener(std::nullopt); })) return;
    std::unique_lock lock(core->mutex);
    core->changed.wait(lock, [&] { return core->listener_ended || core->thread_ended; });
}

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
    if (core->thread.get_id() == std::this_thread::get_id()) return core->entries.size();
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::size_t> count;
    if (!core->post([&] {
            std::lock_guard lock(m);
            count = core->entries.size();
            cv.notify_all();
        }))
        return 0;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return count.has_value(); });
    return *count;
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
