// A TCP connection whose connect is bounded, shared by every SSH client.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "ssh_exec/ssh_exec.hpp"

namespace quorvy::ssh_exec {
namespace {

// A non-blocking connect bounded by the limit; the socket is blocking again afterwards.
int connect_with_limit(const addrinfo* ai, int limit_ms, std::string& error) {
    // Close-on-exec is set as the socket is created, so a child process started by another thread
    // cannot inherit it.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS means the connect goes on in the background. The socket polls writable once it
    // has ended, in success or failure, so SO_ERROR must be read to tell which.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, limit_ms);
        if (rc == 0) {
            error = "connection timed out";
            ::close(fd);
            return -1;
        }
        int so = 0;
        socklen_t len = sizeof so;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
        if (rc < 0 || so != 0) {
            error = std::strerror(rc < 0 ? errno : so);
            ::close(fd);
            return -1;
        }
    } else if (rc != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

}  // namespace

// Returns a connected, blocking socket that the caller must close. The limit starts after name
// resolution, so time spent in getaddrinfo is not counted.
std::expected<int, std::string> connect_tcp(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds limit) {
    // The resolver takes the bare address; brackets only matter in "<host>:<port>" text.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    const std::string where = host + ":" + std::to_string(port);
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are asked for and tried in the resolver's order.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list); rc != 0)
        return std::unexpected("cannot resolve " + where + ": " + ::gai_strerror(rc));
    if (!list) return std::unexpected("no addresses found for " + where);
    // One limit over every address of the name: each try has what is left.
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string error;
    int fd = -1;
    for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        // With a 10 s limit, a first address that fails after 7 s leaves about 3000 ms for the
        // second.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        // The first address is tried even when no time is left, so a zero limit still makes one
        // attempt.
        if (left <= 0 && ai != list) {
            error = "connection timed out";
            break;
        }
        // poll takes an int and waits forever on a negative value, hence the clamp to
        // 1..INT32_MAX. A failed try overwrites error, so the final message tells about the last
        // address.
        fd = connect_with_limit(ai, static_cast<int>(std::clamp<long long>(left, 1, INT32_MAX)), error);
    }
    ::freeaddrinfo(list);
    if (fd < 0) return std::unexpected("cannot connect to " + where + ": " + error);
    return fd;
}

}  // namespace quorvy::ssh_exec
