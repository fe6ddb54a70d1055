#pragma once
// A hostile peer on 127.0.0.1 (or a Unix socket) for the cases no real server
// plays. It accepts every connection and runs a handler on each, on a thread
// of its own: either one of the test's, which reads with read_some and
// read_until and writes with send_all (all three give up once the peer is
// being stopped), or the scripted HTTP answer of a PeerScript: a fixed head
// and a body from a generator (endless, huge, compressed), or nothing at all,
// with or without ever reading what the client sends. A cap on the bytes of
// a scripted body keeps a client without a bound from running forever.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvy::testing {

// The next piece of a body; an empty piece ends it.
using BodyGenerator = std::function<std::string_view()>;

// The same bytes again and again, after an optional start.
inline BodyGenerator repeated(std::string unit, std::string start = {}) {
    struct State {
        std::string start, unit;
        bool started = false;
    };
    auto s = std::make_shared<State>(State{std::move(start), std::move(unit)});
    while (s->unit.size() < 65536) s->unit += s->unit;
    return [s]() -> std::string_view {
        if (!s->started) {
            s->started = true;
            if (!s->start.empty()) return s->start;
        }
        return s->unit;
    };
}

// A gzip stream of zeros that inflates to `inflated` bytes, made as it is sent.
inline BodyGenerator gzip_zeros(std::uint64_t inflated) {
    struct State {
        z_stream z{};
        std::uint64_t left;
        std::string zeros = std::string(1 << 20, '\0');
        std::string out = std::string(1 << 16, '\0');
        bool done = false;
        explicit State(std::uint64_t n) : left(n) { deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY); }
        ~State() { deflateEnd(&z); }
    };
    auto s = std::make_shared<State>(inflated);
    return [s]() -> std::string_view {
        while (!s->done) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s->left, s->zeros.size()));
            s->z.next_in = reinterpret_cast<Bytef*>(s->zeros.data());
            s->z.avail_in = static_cast<uInt>(n);
            s->z.next_out = reinterpret_cast<Bytef*>(s->out.data());
            s->z.avail_out = static_cast<uInt>(s->out.size());
            s->left -= n;
            const int flush = s->left == 0 ? Z_FINISH : Z_NO_FLUSH;
            if (deflate(&s->z, flush) == Z_STREAM_END) s->done = true;
            s->left += s->z.avail_in;  // what deflate did not take yet
            const std::size_t produced = s->out.size() - s->z.avail_out;
            if (produced > 0) return std::string_view(s->out.data(), produced);
        }
        return {};
    };
}

struct PeerScript {
    std::string head;     // the status line and headers, the blank line included; empty: never answer
    BodyGenerator body;   // none: no body
    bool read_request = true;  // false: never read a byte the client sends
    std::uint64_t cap = std::uint64_t{384} << 20;  // bytes of body sent at most
};

class HostilePeer {
public:
    using Handler = std::function<void(HostilePeer&, int fd)>;

    explicit HostilePeer(Handler handler) : handler_(std::move(handler)) { start(); }
    // On a Unix socket at the path (which must not exist yet) instead of a TCP port.
    HostilePeer(Handler handler, std::string unix_path) : handler_(std::move(handler)), unix_path_(std::move(unix_path)) {
        start();
    }
    explicit HostilePeer(PeerScript script)
        : handler_([script = std::move(script)](HostilePeer& peer, int fd) { peer.answer(script, fd); }) {
        start();
    }
    ~HostilePeer() {
        stopping_ = true;
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        for (auto& w : workers_) w.join();
        ::close(listen_);
        if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "/") const { return url("http", path); }
    std::string url(std::string_view scheme, std::string_view path) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int connections() const { return connections_.load(); }
    bool accepted() const { return connections_.load() > 0; }
    bool stopping() const { return stopping_.load(); }

    // Waits until fd is ready for `events`; false once the peer is being stopped.
    bool wait(int fd, short events) {
        pollfd p[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return false;
            if (p[0].revents) return true;
        }
    }
    bool wait_readable(int fd) { return wait(fd, POLLIN); }
    // Reads up to 64 KiB: the bytes, empty at the end of the stream or when stopped.
    std::string read_some(int fd) {
        if (!wait_readable(fd)) return {};
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    // Reads until the text holds the marker (an HTTP head, say).
    std::string read_until(int fd, const std::string& marker) {
        std::string got;
        while (got.find(marker) == std::string::npos) {
            std::string more = read_some(fd);
            if (more.empty()) break;
            got += more;
        }
        return got;
    }
    // Sends every byte; false when the client is gone or the peer is being stopped.
    bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            if (!wait(fd, POLLOUT)) return false;
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    void start() {
        if (!unix_path_.empty()) {
            listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un u{};
            u.sun_family = AF_UNIX;
            if (listen_ < 0 || unix_path_.size() >= sizeof u.sun_path) throw std::runtime_error("cannot start the hostile peer");
            unix_path_.copy(u.sun_path, unix_path_.size());
            if (::bind(listen_, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0 || ::listen(listen_, 16) != 0 ||
                ::pipe(stop_) != 0)
                throw std::runtime_error("cannot start the hostile peer");
            thread_ = std::thread([this] { serve(); });
            return;
        }
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(stop_) != 0)
            throw std::runtime_error("cannot start the hostile peer");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    void serve() {
        while (!stopping_) {
            if (!wait(listen_, POLLIN)) return;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            workers_.emplace_back([this, fd] {
                handler_(*this, fd);
                ::close(fd);
            });
        }
    }

    void answer(const PeerScript& script, int fd) {
        if (script.read_request && !read_request(fd)) return;
        // Silent: hold the connection until the client gives up.
        if (script.head.empty()) {
            wait(fd, POLLRDHUP);
            return;
        }
        if (!send_all(fd, script.head)) return;
        std::uint64_t sent = 0;
        while (script.body && sent < script.cap) {
            const std::string_view piece = script.body();
            if (piece.empty()) break;
            if (!send_all(fd, piece)) return;
            sent += piece.size();
        }
        ::shutdown(fd, SHUT_WR);
        wait(fd, POLLRDHUP);
    }

    bool read_request(int fd) {
        std::string got;
        char buf[65536];
        std::size_t need = std::string::npos;
        while (need == std::string::npos || got.size() < need) {
            if (!wait(fd, POLLIN)) return false;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
            if (need != std::string::npos) continue;
            const std::size_t end = got.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::size_t length = 0;
            for (std::size_t at = got.find("\r\n"); at < end; at = got.find("\r\n", at + 2)) {
                std::string line = got.substr(at + 2, got.find("\r\n", at + 2) - at - 2);
                for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (line.starts_with("content-length:")) length = std::stoull(line.substr(15));
            }
            need = end + 4 + length;
        }
        return true;
    }

    Handler handler_;
    std::string unix_path_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;  // one per connection, touched by thread_ alone until it ends
};

// In a handler: waits how_long while the client on fd stays connected; false
// once it is gone or the peer stops.
inline bool pause_while_connected(HostilePeer& peer, int fd, std::chrono::milliseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
        if (peer.stopping()) return false;
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0) return false;
    }
    return true;
}

}  // namespace quorvy::testing
