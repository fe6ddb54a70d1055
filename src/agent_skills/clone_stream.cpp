// A plain socket stream for libgit2 with SO_RCVTIMEO and SO_SNDTIMEO; TLS is
// still libgit2's own, layered on top of this stream.
#include "agent_skills/clone_stream.hpp"

#include <git2.h>
#include <git2/sys/stream.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace quorvy::agent_skills::clone_stream {
namespace {

// Gives libgit2 a socket stream whose connect, reads and writes can time out. install() registers
// make for the whole process, and a ReceiveTimeout object sets this per-thread value. make copies
// the value into each new stream, so the object must be alive on the same thread when the stream
// is created. From then on libgit2 drives the stream through the function pointers set in make,
// and do_free ends its life.
thread_local unsigned timeout_seconds = 0;

struct TimedStream {
    // self() casts between the two pointer types, which holds only while this member sits at
    // offset zero.
    git_stream parent;  // first, so libgit2's pointer is ours
    std::string host, port;
    unsigned timeout = 0;
    int fd = -1;
};

TimedStream* self(git_stream* s) { return reinterpret_cast<TimedStream*>(s); }

void set_error(const std::string& text) { git_error_set_str(GIT_ERROR_NET, text.c_str()); }

int do_connect(git_stream* s) {
    TimedStream* t = self(s);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(t->host.c_str(), t->port.c_str(), &hints, &found); rc != 0) {
        set_error("failed to resolve address for " + t->host + ": " + ::gai_strerror(rc));
        return -1;
    }
    int last_errno = 0;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        // Set before connect because on Linux the send time-out bounds it too. The limit applies
        // per address: three silent addresses at 30 seconds take up to 90. Zero leaves the system
        // defaults.
        if (t->timeout > 0) {
            const timeval tv{static_cast<time_t>(t->timeout), 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            t->fd = fd;
            break;
        }
        // Saved before close, which may overwrite errno.
        last_errno = errno;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (t->fd < 0) {
        set_error("failed to connect to " + t->host + ": " + std::strerror(last_errno));
        return -1;
    }
    return 0;
}

ssize_t do_read(git_stream* s, void* data, size_t len) {
    TimedStream* t = self(s);
    for (;;) {
        // Zero means the server closed the connection and is passed on as such. The time-out
        // starts anew with each call; when it runs out, recv fails with EAGAIN.
        const ssize_t n = ::recv(t->fd, data, len, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            set_error("the server sent nothing for " + std::to_string(t->timeout) + " seconds");
        else
            set_error(std::string("could not read from the server: ") + std::strerror(errno));
        return -1;
    }
}

ssize_t do_write(git_stream* s, const char* data, size_t len, int) {
    TimedStream* t = self(s);
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process. The count returned may be less than len.
        const ssize_t n = ::send(t->fd, data, len, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        set_error(std::string("could not send to the server: ") + std::strerror(errno));
        return -1;
    }
}

int do_close(git_stream* s) {
    TimedStream* t = self(s);
    if (t->fd >= 0) ::close(t->fd);
    // Marks the socket as closed so that do_free does not close a descriptor number that may since
    // belong to something else.
    t->fd = -1;
    return 0;
}

void do_free(git_stream* s) {
    TimedStream* t = self(s);
    if (t->fd >= 0) ::close(t->fd);
    // Deleted as a TimedStream so that the host and port strings are released too.
    delete t;
}

int make(git_stream** out, const char* host, const char* port) {
    auto* t = new TimedStream{};
    t->parent.version = GIT_STREAM_VERSION;
    t->parent.connect = do_connect;
    t->parent.read = do_read;
    t->parent.write = do_write;
    t->parent.close = do_close;
    t->parent.free = do_free;
    t->host = host;
    t->port = port;
    t->timeout = timeout_seconds;
    *out = &t->parent;
    return 0;
}

int wrap(git_stream**, git_stream*, const char*) {
    set_error("the skill clone stream does not wrap other streams");
    return -1;
}

}  // namespace

void install() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_stream_registration reg{};
        reg.version = GIT_STREAM_VERSION;
        reg.init = make;
        reg.wrap = wrap;
        git_stream_register(GIT_STREAM_STANDARD, &reg);
    });
}

// Saving the old value lets these objects nest: with 10 set inside 30, leaving the inner scope
// brings back 30. Streams already made keep their own copy.
ReceiveTimeout::ReceiveTimeout(unsigned seconds) : previous_(timeout_seconds) { timeout_seconds = seconds; }
ReceiveTimeout::~ReceiveTimeout() { timeout_seconds = previous_; }

}  // namespace quorvy::agent_skills::clone_stream
