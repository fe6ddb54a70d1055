#pragma once
// Ports for servers a test starts on a port it names. A port the kernel hands
// out for bind(0) is in the range it also gives outgoing connections, so any
// connection on the machine, or another test's bind(0), can take it before the
// server binds it. These ports lie below that range, and test programs running
// at once walk it from points their process ids set apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace quorvy::testing {

inline bool port_bindable(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

inline int free_port() {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    constexpr int kFirst = 10000;
    if (low - kFirst >= 1000) {
        static std::atomic<unsigned> next = static_cast<unsigned>(::getpid()) * 7919u;
        const unsigned span = static_cast<unsigned>(low - kFirst);
        for (int tries = 0; tries < 2000; ++tries) {
            const int port = kFirst + static_cast<int>(next.fetch_add(1) % span);
            if (port_bindable(port)) return port;
        }
    }
    // No room below the kernel's range: a port of its choosing.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

}  // namespace quorvy::testing
