#pragma once
// A bare SMTP client over a loopback socket for the tests: send text, read
// one (possibly multi-line) reply, see whether the server closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvy::testing {

class SmtpClient {
public:
    explicit SmtpClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~SmtpClient() { ::close(fd_); }
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    bool connected() const { return connected_; }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    void send(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    // One reply without its final CR LF (inner lines joined by CR LF); "<closed>"
    // when the server closed first, "<timeout>" when nothing came in time.
    std::string reply(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        std::string out;
        for (;;) {
            auto line = read_line(wait);
            if (line.starts_with("<")) return out.empty() ? line : out;
            if (!out.empty()) out += "\r\n";
            out += line;
            if (line.size() < 4 || line[3] != '-') return out;
        }
    }

    std::string command(const std::string& line) {
        send(line + "\r\n");
        return reply();
    }

    // True when the server closed its side within the wait.
    bool closed(std::chrono::milliseconds wait = std::chrono::seconds(5)) { return read_line(wait) == "<closed>"; }

private:
    std::string read_line(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto nl = buffer_.find("\r\n");
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 2);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "<timeout>";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<timeout>";
            char buf[4096];
            auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "<closed>";
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

}  // namespace quorvy::testing
