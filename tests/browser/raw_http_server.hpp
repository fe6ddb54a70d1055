#pragma once
// A loopback HTTP server for the icon tests that writes each answer as raw
// bytes, so a test controls every header (a declared length without its body,
// redirects, slow answers), and records the paths it was asked for.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvy::test {

class RawHttpServer {
public:
    // The request's path → the whole answer, status line to body.
    using Handler = std::function<std::string(const std::string& path)>;

    explicit RawHttpServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 64);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpServer() {
        stop_ = true;
        thread_.join();
        for (auto& t : workers_) t.join();
        close(fd_);
    }

    int port() const { return port_; }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    std::vector<std::string> take_paths() {
        std::lock_guard lock(mutex_);
        return std::exchange(paths_, {});
    }
    // The last request's head as received.
    std::string last_head() {
        std::lock_guard lock(mutex_);
        return last_head_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            workers_.emplace_back([this, c] { answer(c); });
        }
    }
    void answer(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) break;
            auto n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard lock(mutex_);
            paths_.push_back(path);
            last_head_ = head;
        }
        const std::string out = handler_(path);
        for (std::size_t off = 0; off < out.size();) {
            auto n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        shutdown(c, SHUT_WR);
        while (read(c, buf, sizeof buf) > 0) {
        }
        close(c);
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::vector<std::string> paths_;
    std::string last_head_;
};

// An answer with the given status line, headers and body; Content-Length
// follows the body unless the headers declare one.
inline std::string raw_answer(const std::string& status, const std::vector<std::string>& headers,
                              const std::string& body) {
    std::string out = "HTTP/1.1 " + status + "\r\nConnection: close\r\n";
    bool declared = false;
    for (const auto& h : headers) {
        out += h + "\r\n";
        if (h.rfind("Content-Length:", 0) == 0) declared = true;
    }
    if (!declared) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

}  // namespace quorvy::test
