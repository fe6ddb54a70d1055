#pragma once
// The real servers the request engine is tested against, started from
// tests/peers on 127.0.0.1 with free ports and a temporary folder, and stopped
// when the fixture goes away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

namespace quorvy::testing {

namespace fs = std::filesystem;

inline bool port_open(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Patient, since a loaded machine can take seconds to start an interpreter.
inline void wait_for_port(int port, const std::string& what) {
    for (int i = 0; i < 1200; ++i) {
        if (port_open(port)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error(what + " did not start on port " + std::to_string(port));
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A child process with its output in a file; terminated and reaped on destruction.
class Process {
public:
    Process() = default;
    Process(const std::vector<std::string>& argv, const fs::path& output) { start(argv, output); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { stop(); }

    void start(const std::vector<std::string>& argv, const fs::path& output) {
        // Prepared before the fork: the child of a threaded process must not allocate.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    // True once the child has ended (it is reaped then).
    bool exited() {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ <= 0;
    }

private:
    pid_t pid_ = -1;
};

// True when the process holds the socket listening on 127.0.0.1 (or every
// address) at the port, so that a port another program's server took
// meanwhile does not pass for ours. Where the process's descriptors cannot be
// read, an open port has to do.
inline bool listens_on(pid_t pid, int port) {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            const std::string address = local.substr(0, colon);
            const bool loopback = address == "0100007F" || address.find_first_not_of('0') == std::string::npos;
            if (state == "0A" && loopback && std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
                inodes.push_back("socket:[" + inode + "]");
        }
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    fs::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return port_open(port);
    for (const auto& fd : fds) {
        std::error_code link_ec;
        const auto target = fs::read_symlink(fd.path(), link_ec).string();
        for (const auto& inode : inodes)
            if (!link_ec && target == inode) return true;
    }
    return false;
}

// Starts a server on free ports given on its command line; the ports of the
// try that it listens on, every one of them. Another process can take a free
// port before the server binds it, so a server that ends before it listens is
// started again on other ports.
template <class ArgvFor>
std::vector<int> start_listening_on(Process& process, std::size_t count, ArgvFor argv_for, const fs::path& output,
                                    const std::string& what) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<int> ports;
        while (ports.size() < count)
            if (const int port = free_port(); std::ranges::find(ports, port) == ports.end()) ports.push_back(port);
        process.start(argv_for(ports), output);
        for (int i = 0; i < 1200 && !process.exited(); ++i) {
            if (std::ranges::all_of(ports, [&](int port) { return listens_on(process.pid(), port); })) return ports;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!process.exited()) break;
    }
    process.stop();
    throw std::runtime_error(what + " did not start: " + read_text(output));
}

template <class ArgvFor>
int start_listening(Process& process, ArgvFor argv_for, const fs::path& output, const std::string& what) {
    return start_listening_on(
        process, 1, [&](const std::vector<int>& ports) { return argv_for(ports[0]); }, output, what)[0];
}

struct Peers {
    fs::path dir;
    fs::path peers_dir;
    int http = 0, h2 = 0, mtls = 0, h1tls = 0, proxy = 0, socks = 0, scripted = 0;
    // The scripted server taking TLS and plain HTTP on one port.
    int scripted_tls = 0;
    std::string proxy_user = "quorvy", proxy_password = "proxy-secret";
    std::string exact_text;   // 4,194,304 bytes served as text/plain
    std::string over_binary;  // 4,194,305 bytes served as application/octet-stream
    Process nginx, tinyproxy, socks5, server, tls_server;

    Peers() {
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        peers_dir = fs::path(src ? src : ".") / "tests" / "peers";
        char tmpl[] = "/tmp/quorvy-http-peers-XXXXXX";
        dir = ::mkdtemp(tmpl);
        if (std::system(("bash " + (peers_dir / "make_test_ca.sh").string() + " " + dir.string()).c_str()) != 0)
            throw std::runtime_error("make_test_ca.sh failed");

        fs::create_directories(dir / "www" / "files");
        exact_text.assign(4'194'304, 'a');
        for (std::size_t i = 0; i < exact_text.size(); i += 64) exact_text[i] = '\n';
        std::ofstream(dir / "www" / "files" / "exact.txt", std::ios::binary) << exact_text;
        std::mt19937 rng(7);
        over_binary.resize(4'194'305);
        for (auto& c : over_binary) c = static_cast<char>(rng() & 0xFF);
        std::ofstream(dir / "www" / "files" / "over.bin", std::ios::binary) << over_binary;

        server.start({"python3", (peers_dir / "scripted_http_server.py").string()}, dir / "scripted.out");
        tls_server.start({"python3", (peers_dir / "scripted_http_server.py").string(), "--tls",
                          (dir / "server.pem").string(), (dir / "server.key").string()},
                         dir / "scripted_tls.out");
        const auto served = start_listening_on(
            nginx, 4,
            [&](const std::vector<int>& p) {
                return std::vector<std::string>{"bash", (peers_dir / "nginx.sh").string(), dir.string(),
                                                std::to_string(p[0]), std::to_string(p[1]), std::to_string(p[2]),
                                                std::to_string(p[3])};
            },
            dir / "nginx.out", "nginx");
        http = served[0], h2 = served[1], mtls = served[2], h1tls = served[3];
        proxy = start_listening(
            tinyproxy,
            [&](int port) {
                return std::vector<std::string>{"bash", (peers_dir / "tinyproxy.sh").string(), dir.string(),
                                                std::to_string(port), proxy_user, proxy_password};
            },
            dir / "tinyproxy.out", "tinyproxy");
        socks = start_listening(
            socks5,
            [&](int port) {
                return std::vector<std::string>{"bash", (peers_dir / "socks5.sh").string(), std::to_string(port),
                                                proxy_user, proxy_password};
            },
            dir / "socks5.log", "microsocks");
        for (int i = 0; i < 200 && scripted == 0; ++i) {
            std::string first = read_text(dir / "scripted.out");
            if (first.find('\n') != std::string::npos) scripted = std::stoi(first);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        wait_for_port(scripted, "scripted server");
        scripted_tls = first_line_port(dir / "scripted_tls.out");
        wait_for_port(scripted_tls, "scripted TLS server");
    }

    static int first_line_port(const fs::path& output) {
        for (int i = 0; i < 1200; ++i) {
            std::string first = read_text(output);
            if (first.find('\n') != std::string::npos) return std::stoi(first);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("no port in " + output.string());
    }

    ~Peers() {
        tls_server.stop();
        server.stop();
        socks5.stop();
        tinyproxy.stop();
        nginx.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string url(int port, const std::string& path, const std::string& host = "127.0.0.1",
                    const std::string& scheme = "http") const {
        return scheme + "://" + host + ":" + std::to_string(port) + path;
    }
    std::string ca() const { return (dir / "ca.pem").string(); }
};

}  // namespace quorvy::testing
