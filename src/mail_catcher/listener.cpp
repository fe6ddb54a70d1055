#include "mail_catcher/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.hpp"

namespace quorvy::mail_catcher {

namespace {

auto log() { return common::logger("quorvy::mail_catcher::listener"); }

constexpr unsigned kAcceptFailuresAllowed = 20;
constexpr std::string_view kTooManyConnections = "421 4.7.0 Too many connections, try again later\r\n";

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool send_line(int fd, std::string_view text) {
    std::string out(text);
    out += "\r\n";
    return write_all(fd, out);
}

int accept_default(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

}  // namespace

// ---- stop channel -----------------------------------------------------------------

StopSender::~StopSender() {
    if (fd_ >= 0) ::close(fd_);
}

void StopSender::send() {
    const char byte = 1;
    // The receiver may be gone already; a socket reports that without SIGPIPE.
    [[maybe_unused]] auto n = ::send(fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::expected<std::pair<std::shared_ptr<StopSender>, StopReceiver>, std::string> stop_channel() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return std::pair{std::make_shared<StopSender>(fds[1]), StopReceiver{fds[0]}};
}

// ---- connections ---------------------------------------------------------------------

void Connections::reap_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->done.load()) {
            if (it->thread.joinable()) it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Connections::try_add(int fd, std::function<void(int, const Touch&)> serve, std::size_t max) {
    const auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
    std::lock_guard lock(mutex_);
    reap_locked();
    std::size_t live = 0;
    Entry* idlest = nullptr;
    for (auto& e : entries_) {
        if (e.closing || e.done.load()) continue;
        ++live;
        if (!idlest || e.heard.load() < idlest->heard.load()) idlest = &e;
    }
    if (live >= max && idlest) {
        // Its thread sees the end of its stream and ends; the descriptor closes there.
        ::shutdown(idlest->fd, SHUT_RDWR);
        idlest->closing = true;
        --live;
    }
    if (live >= max || entries_.size() >= 2 * max) return false;
    auto& entry = entries_.emplace_back();
    entry.fd = fd;
    entry.heard.store(now());
    entry.thread = std::thread([this, &entry, fd, now, serve = std::move(serve)] {
        serve(fd, [&entry, now] { entry.heard.store(now()); });
        std::lock_guard done_lock(mutex_);
        ::close(fd);
        entry.fd = -1;
        entry.done.store(true);
    });
    return true;
}

void Connections::close_all() {
    std::list<Entry> taken;
    {
        std::lock_guard lock(mutex_);
        for (auto& e : entries_)
            if (e.fd >= 0) ::shutdown(e.fd, SHUT_RDWR);
        taken.splice(taken.end(), entries_);
    }
    for (auto& e : taken)
        if (e.thread.joinable()) e.thread.join();
}

std::size_t Connections::open_count() {
    std::lock_guard lock(mutex_);
    reap_locked();
    return entries_.size();
}

// ---- accept loop ---------------------------------------------------------------------

ListenerTask::~ListenerTask() {
    if (!thread_.joinable()) return;
    // The loop's own exit callback may drop the last handle; its thread ends right after.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void ListenerTask::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<ListenerTask> start_on(int listen_fd, StopReceiver stop, Limits limits, Deliver deliver,
                                       OnMessage on_message, OnExit on_exit, std::shared_ptr<Connections> connections,
                                       AcceptFn accept) {
    if (!accept) accept = accept_default;
    std::thread t([=] {
        std::optional<std::string> failure;
        unsigned failures = 0;
        for (;;) {
            pollfd fds[2] = {{stop.fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                failure = std::string("poll failed: ") + std::strerror(errno);
                break;
            }
            if (fds[0].revents) break;  // stopped, or the sender was dropped
            if (!fds[1].revents) continue;
            const int fd = accept(listen_fd);
            if (fd < 0) {
                const int err = errno;
                if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
                if (++failures >= kAcceptFailuresAllowed) {
                    failure = "accept failed " + std::to_string(failures) + " times in a row: " + std::strerror(err);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            failures = 0;
            // Replies that the client does not take end the connection instead of holding its thread.
            const timeval send_limit{static_cast<time_t>(limits.send_timeout.count() / 1000),
                                     static_cast<suseconds_t>(limits.send_timeout.count() % 1000 * 1000)};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
            const bool added =
                connections->try_add(fd, [limits, deliver, on_message](int conn, const Touch& touch) {
                    handle_connection(conn, limits, deliver, on_message, touch);
                });
            if (!added) {
                [[maybe_unused]] auto n = ::send(fd, kTooManyConnections.data(), kTooManyConnections.size(),
                                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(fd);
            }
        }
        ::close(listen_fd);
        ::close(stop.fd);
        if (on_exit) on_exit(failure);
    });
    return std::make_shared<ListenerTask>(std::move(t));
}

// ---- one connection --------------------------------------------------------------------

std::optional<LineReader::Result> LineReader::fill(std::chrono::steady_clock::time_point deadline) {
    pos_ = len_ = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return TimedOut{};
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Failed{};
        }
        if (ready == 0) return TimedOut{};
        const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Failed{};
        }
        if (n == 0) return End{};
        len_ = static_cast<std::size_t>(n);
        return std::nullopt;
    }
}

LineReader::Result LineReader::read_line(std::uint64_t cap, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    bool too_long = false;
    for (;;) {
        if (pos_ == len_) {
            if (auto stopped = fill(deadline)) {
                if (!std::holds_alternative<End>(*stopped)) return *stopped;
                if (too_long) return TooLong{};
                if (!line.empty()) return Line{std::move(line)};
                return End{};
            }
        }
        const char* start = buf_ + pos_;
        const std::size_t avail = len_ - pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
        const std::size_t chunk = nl ? static_cast<std::size_t>(nl - start) : avail;
        if (!too_long) {
            line.append(start, chunk);
            if (line.size() > cap) {
                too_long = true;
                line.clear();
                line.shrink_to_fit();
            }
        }
        pos_ += chunk + (nl ? 1 : 0);
        if (!nl) continue;
        if (too_long) return TooLong{};
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Line{std::move(line)};
    }
}

void handle_connection(int fd, const Limits& limits, const Deliver& deliver, const OnMessage& on_message,
                       const Touch& touch) {
    if (!send_line(fd, "220 Quorvy mail catcher ESMTP")) return;
    smtp::Session session(limits.max_message_size);
    LineReader reader(fd);
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + limits.idle_timeout;
        auto read = reader.read_line(limits.line_cap, deadline);
        if (touch) touch();
        if (std::holds_alternative<LineReader::TimedOut>(read)) {
            send_line(fd, "421 4.4.2 Idle timeout, closing connection");
            return;
        }
        if (std::holds_alternative<LineReader::End>(read) || std::holds_alternative<LineReader::Failed>(read)) return;
        if (std::holds_alternative<LineReader::TooLong>(read)) {
            if (session.state() == smtp::Session::State::Data) {
                session.mark_too_big();
                continue;
            }
            if (!send_line(fd, "500 5.5.2 Error: line too long")) return;
            continue;
        }
        auto step = session.feed_line(std::get<LineReader::Line>(read).bytes);
        if (std::holds_alternative<smtp::Nothing>(step)) continue;
        if (auto* r = std::get_if<smtp::Reply>(&step)) {
            if (!send_line(fd, r->text)) return;
            continue;
        }
        if (std::holds_alternative<smtp::Quit>(step)) {
            send_line(fd, "221 2.0.0 Bye");
            ::shutdown(fd, SHUT_WR);
            return;
        }
        auto& envelope = std::get<smtp::Message>(step).envelope;
        std::string answer;
        try {
            auto stored = deliver(envelope);
            if (stored) {
                if (on_message) on_message(*stored);
                answer = "250 2.0.0 Ok: queued as " + std::to_string(stored->id);
            } else {
                log()->warn("mail catcher: could not store a message: {}", stored.error());
                answer = "451 4.3.0 Error: could not store message";
            }
        } catch (...) {
            answer = "451 4.3.0 Error: store task failed";
        }
        if (!send_line(fd, answer)) return;
        if (touch) touch();
    }
}

}  // namespace quorvy::mail_catcher
