#pragma once
// A hostile HTTP peer on 127.0.0.1: it answers every connection with a fixed
// head and a body from a generator (endless, huge, compressed), or with
// nothing at all, and may never read what the client sends. A cap on the
// bytes it sends keeps a client without a bound from running forever.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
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
    explicit HostilePeer(PeerScript script) : script_(std::move(script)) {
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
    ~HostilePeer() {
        stopping_ = true;
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        for (auto& w : workers_) w.join();
        ::close(listen_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int connections() const { return connections_.load(); }

private:
    // Waits until fd is ready for `events` or the peer stops; false when stopping.
    bool wait(int fd, short events) {
        pollfd p[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return false;
            if (p[0].revents) return true;
        }
    }

    void serve() {
        while (!stopping_) {
            if (!wait(listen_, POLLIN)) return;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            workers_.emplace_back([this, fd] {
                answer(fd);
                ::close(fd);
            });
        }
    }

    void answer(int fd) {
        if (script_.read_request && !read_request(fd)) return;
        // Silent: hold the connection until the client gives up.
        if (script_.head.empty()) {
            wait(fd, POLLRDHUP);
            return;
        }
        if (!send_all(fd, script_.head)) return;
        std::uint64_t sent = 0;
        while (script_.body && sent < script_.cap) {
            const std::string_view piece = script_.body();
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

    PeerScript script_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;  // one per connection, touched by thread_ alone until it ends
};

}  // namespace quorvy::testing
