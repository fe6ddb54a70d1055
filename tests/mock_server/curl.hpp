#pragma once
// curl as the client of the running mock, and loopback sockets that hold ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/free_port.hpp"

namespace quorvy::testing {

struct CurlAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
        return std::nullopt;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& h : headers) out.push_back(h.first);
        return out;
    }
};

// Runs curl and gives its standard output; throws when curl fails.
inline std::string run_curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "--http1.1", "--path-as-is", "-g", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Prepared before the fork: the child of a threaded process must not allocate.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execvp("curl", raw.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("curl failed (" + std::to_string(WEXITSTATUS(status)) + ")");
    return text;
}

// Splits `curl -i` output into answers (1xx answers are skipped).
inline std::vector<CurlAnswer> parse_answers(std::string text, std::size_t expected) {
    std::vector<CurlAnswer> answers;
    while (!text.empty() && answers.size() < expected) {
        const auto end = text.find("\r\n\r\n");
        if (end == std::string::npos) throw std::runtime_error("no header end in: " + text);
        CurlAnswer a;
        std::string head = text.substr(0, end);
        text.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        const std::string status_line = head.substr(0, line_end);
        a.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        if (a.status < 200) continue;
        std::size_t length = 0;
        if (auto l = a.header("Content-Length")) length = std::stoul(*l);
        a.body = text.substr(0, length);
        text.erase(0, length);
        answers.push_back(std::move(a));
    }
    return answers;
}

// One request: curl's own arguments (URL, -X, -H, ...).
inline CurlAnswer curl(std::vector<std::string> args) {
    args.insert(args.begin(), "-i");
    auto answers = parse_answers(run_curl(std::move(args)), 1);
    if (answers.empty()) throw std::runtime_error("no answer");
    return answers.front();
}

// A listening socket on 127.0.0.1:port, closed on destruction; ok() is false
// when the port could not be taken (then something else holds it).
class PortHolder {
public:
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    }
    PortHolder(const PortHolder&) = delete;
    ~PortHolder() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};


// Sends raw bytes and gives what comes back until the peer closes (or 5 s pass).
inline std::string raw_exchange(int port, const std::string& bytes) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        throw std::runtime_error("connect failed");
    }
    [[maybe_unused]] auto sent = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    pollfd p{s, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    return out;
}

}  // namespace quorvy::testing
