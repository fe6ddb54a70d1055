#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "db_common/db_common.hpp"

namespace quorvy::db_common {

void keep_alive(int fd) {
    if (fd < 0) return;
    // A peer silent past a minute is asked four times, 15 s apart.
    const int on = 1, idle = 60, interval = 15, count = 4;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace quorvy::db_common
