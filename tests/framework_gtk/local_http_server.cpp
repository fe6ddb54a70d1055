/*
 * Accepts loopback connections on one thread and gives each its own thread, which reads a request,
 * calls the handler and writes the answer, again and again until the peer closes, a call fails or
 * the request line is malformed. The acceptor, the connection threads and the destructor share the
 * open sockets, the stop flag and the thread list under one mutex. The destructor wakes the
 * blocked threads by shutting their sockets down, then joins them, so whatever the handler refers
 * to must live until the destructor has returned.
 */
#include "local_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorvy::test {

struct LocalHttpServer::Impl {
    Handler handler;
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::set<int> open;
    bool stopping = false;
    std::vector<std::thread> threads;
    std::thread acceptor;

    void serve(int fd);
};

namespace {
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        default: return "Status";
    }
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

// Leaves the socket open on return; the thread that called it closes it. The buffer outlives a
// single request, since one recv can bring the end of one request together with the start of the
// next.
void LocalHttpServer::Impl::serve(int fd) {
    std::string buf;
    char chunk[16384];
    for (;;) {
        size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buf.append(chunk, static_cast<size_t>(n));
        }
        HttpRequest req;
        std::string head = buf.substr(0, head_end);
        buf.erase(0, head_end + 4);
        auto line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // Splits at the first and the last space: for `GET /a HTTP/1.1` these are at 3 and 6, so
        // the path is the 2 characters from 4, `/a`. A query string stays in the path.
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return;
        req.method = first.substr(0, sp1);
        req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            pos = end + 2;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            // A value of nothing but spaces finds no position, and erasing up to npos leaves it
            // empty.
            value.erase(0, value.find_first_not_of(' '));
            req.headers[name] = value;
        }
        size_t length = 0;
        if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
        while (buf.size() < length) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buf.append(chunk, static_cast<size_t>(n));
        }
        req.body = buf.substr(0, length);
        buf.erase(0, length);

        // Runs on the connection's thread with no lock held, so two connections can be in the
        // handler at once and it must guard its own state.
        HttpResponse res = handler(req);
        std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
        out += "Content-Type: " + res.content_type + "\r\n";
        out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
        for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
        out += "\r\n" + res.body;
        if (!send_all(fd, out)) return;
    }
}

LocalHttpServer::LocalHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listen_fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname reads back below.
    addr.sin_port = 0;
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0)
        throw std::runtime_error("bind/listen on 127.0.0.1 failed");
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] {
        for (;;) {
            int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(impl->mutex);
            // Checked under the same lock as the insertion: a connection is either in the set when
            // the destructor shuts the sockets down, or it is closed here.
            if (impl->stopping) {
                ::close(fd);
                return;
            }
            impl->open.insert(fd);
            impl->threads.emplace_back([impl, fd] {
                impl->serve(fd);
                std::lock_guard lock(impl->mutex);
                // Erased and closed under one lock, so the destructor cannot shut down a
                // descriptor number that has been reused.
                impl->open.erase(fd);
                ::close(fd);
            });
        }
    });
}

LocalHttpServer::~LocalHttpServer() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    impl_->acceptor.join();
    ::close(impl_->listen_fd);
    std::vector<std::thread> threads;
    {
        // The acceptor has ended, so the list grows no more. It is joined outside the lock because
        // each connection thread needs that lock to finish.
        std::lock_guard lock(impl_->mutex);
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
}

std::uint16_t LocalHttpServer::port() const { return impl_->port; }

std::string LocalHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace quorvy::test
