#pragma once
// A one-connection TCP peer on 127.0.0.1 for hostile cases: it accepts one
// client and runs a handler on the socket on a thread of its own. The handler
// reads with read_until and read_some, which give up when the peer is stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorvy::testing {

class RawPeer {
public:
    using Handler = std::function<void(RawPeer&, int fd)>;
    explicit RawPeer(Handler handler) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, handler = std::move(handler)] {
            if (!wait_readable(listener_)) return;
            fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd_ < 0) return;
            accepted_ = true;
            handler(*this, fd_);
        });
    }
    ~RawPeer() {
        stopping_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
        ::close(listener_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    bool accepted() const { return accepted_; }
    bool stopping() const { return stopping_; }

    // Waits until fd is readable; false once the peer is being stopped.
    bool wait_readable(int fd) {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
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
    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    int listener_ = -1, fd_ = -1, port_ = 0;
    std::atomic<bool> accepted_{false}, stopping_{false};
    std::thread thread_;
};

}  // namespace quorvy::testing
