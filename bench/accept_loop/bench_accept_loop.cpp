// The accept loop's own cost: 16 loopback connections, each sending a 64-byte
// message and waiting for it to come back, against a bare one-thread epoll
// echo (the floor: read what came, write it back), the loop serving the same
// echo from its own thread, and a driven loop (run on its owner's thread, as
// the mock server runs it). Counters: round trips per second and the time of
// one. Each case has five repetitions, read in turns (see Turns), and the
// summary takes the medians.
//
// Every server runs on one thread pinned to the first CPU the process may use,
// and the clients on the others.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "accept_loop/accept_loop.hpp"
#include "support/interleaved_runs.hpp"

namespace al = quorvy::accept_loop;

namespace {

constexpr int kConnections = 16;
constexpr int kClientThreads = 4;
constexpr std::size_t kMessage = 64;
constexpr auto kDuration = std::chrono::seconds(1);

struct Cpus {
    cpu_set_t all{}, server{}, client{};
    Cpus() {
        sched_getaffinity(0, sizeof all, &all);
        CPU_ZERO(&server);
        CPU_ZERO(&client);
        bool first = true;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (!CPU_ISSET(c, &all)) continue;
            if (first) CPU_SET(c, &server); else CPU_SET(c, &client);
            first = false;
        }
        if (CPU_COUNT(&client) == 0) client = all;
    }
};
const Cpus kCpus;

template <class F>
std::thread on_server_cpu(F&& body) {
    sched_setaffinity(0, sizeof kCpus.server, &kCpus.server);
    std::thread t(std::forward<F>(body));
    sched_setaffinity(0, sizeof kCpus.all, &kCpus.all);
    return t;
}

std::pair<int, int> listen_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        throw std::runtime_error("bind failed");
    return {fd, ntohs(at.sin_port)};
}

void no_delay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The floor: one epoll thread that writes back whatever it reads.
class BareEcho {
public:
    BareEcho() {
        std::tie(listen_, port) = listen_loopback();
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{EPOLLIN, {.fd = listen_}};
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev);
        thread_ = on_server_cpu([this] { loop(); });
    }
    ~BareEcho() {
        stop_ = true;
        thread_.join();
        for (int fd : open_) ::close(fd);
        ::close(epoll_);
        ::close(listen_);
    }
    int port = 0;

private:
    void loop() {
        epoll_event events[64];
        char buf[16384];
        while (!stop_) {
            const int n = ::epoll_wait(epoll_, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listen_) {
                    for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        no_delay(c);
                        epoll_event ev{EPOLLIN, {.fd = c}};
                        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &ev);
                        open_.push_back(c);
                    }
                    continue;
                }
                const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                if (got <= 0) {
                    if (got < 0 && errno == EAGAIN) continue;
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                    continue;
                }
                [[maybe_unused]] auto sent = ::send(fd, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL);
            }
        }
    }
    int listen_ = -1, epoll_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> open_;
    std::thread thread_;
};

class EchoSession final : public al::Session {
public:
    void received(al::Conn& conn, std::string_view bytes) override {
        conn.send(std::string(bytes));
        conn.done();
    }
};

// The same echo as a session of the accept loop, on its own thread or driven
// by a thread of the owner's.
class LoopEcho {
public:
    explicit LoopEcho(bool driven) {
        auto [fd, p] = listen_loopback();
        port = p;
        al::Options options{al::Door::mock_server, fd, "127.0.0.1:" + std::to_string(p), {},
                            [] { return std::make_unique<EchoSession>(); }, nullptr,
                            [](int listen_fd) {
                                const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                                if (c >= 0) no_delay(c);
                                return c;
                            },
                            driven};
        std::optional<std::string> failed;
        if (driven) {
            failed = al::Loop::start(std::move(options), loop_);
            driver_ = on_server_cpu([this] {
                while (!stop_) loop_->drive(std::chrono::milliseconds(250));
            });
        } else {
            sched_setaffinity(0, sizeof kCpus.server, &kCpus.server);
            failed = al::Loop::start(std::move(options), loop_);
            sched_setaffinity(0, sizeof kCpus.all, &kCpus.all);
        }
        if (failed) throw std::runtime_error(*failed);
    }
    ~LoopEcho() {
        stop_ = true;
        if (loop_) loop_->wake();
        if (driver_.joinable()) driver_.join();
        if (loop_) loop_->stop();
    }
    int port = 0;

private:
    std::shared_ptr<al::Loop> loop_;
    std::atomic<bool> stop_{false};
    std::thread driver_;
};

// Round trips done by kConnections connections over kDuration, spread over
// kClientThreads threads on the client CPUs.
std::uint64_t drive_clients(int port) {
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) {
        threads.emplace_back([&] {
            sched_setaffinity(0, sizeof kCpus.client, &kCpus.client);
            const int per = kConnections / kClientThreads;
            const int ep = ::epoll_create1(EPOLL_CLOEXEC);
            std::vector<int> fds;
            std::unordered_map<int, std::size_t> back;  // bytes of the echo still to come
            const std::string message(kMessage, 'x');
            for (int i = 0; i < per; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in at{};
                at.sin_family = AF_INET;
                at.sin_port = htons(static_cast<std::uint16_t>(port));
                at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) failed = true;
                no_delay(fd);
                epoll_event ev{EPOLLIN, {.fd = fd}};
                ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                fds.push_back(fd);
                back[fd] = kMessage;
                if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage))
                    failed = true;
            }
            std::uint64_t done = 0;
            const auto until = std::chrono::steady_clock::now() + kDuration;
            epoll_event events[64];
            char buf[4096];
            while (!failed && std::chrono::steady_clock::now() < until) {
                const int n = ::epoll_wait(ep, events, 64, 100);
                for (int i = 0; i < n; ++i) {
                    const int fd = events[i].data.fd;
                    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                    if (got <= 0) {
                        failed = true;
                        break;
                    }
                    std::size_t& left = back[fd];
                    left -= std::min(left, static_cast<std::size_t>(got));
                    if (left == 0) {
                        ++done;
                        left = kMessage;
                        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage))
                            failed = true;
                    }
                }
            }
            for (int fd : fds) ::close(fd);
            ::close(ep);
            total += done;
        });
    }
    for (auto& t : threads) t.join();
    if (failed) throw std::runtime_error("an echo connection failed");
    return total;
}

// A one-second run on this machine moves by up to a third from one second to
// the next (other work taking the core or its caches), so the three servers
// are read in turns: a repetition of any case that has no figure waiting runs
// one second of each server, five times over, keeps each server's fastest
// second, and leaves the other two servers' for their next repetition. Each
// ratio then compares seconds of the same stretch of time.
constexpr int kTurns = 5;
constexpr int kServers = 3;

class Turns {
public:
    void run(benchmark::State& state, int mine, const std::array<int, kServers>& ports) {
        for (auto _ : state) {
            if (waiting_[mine].empty()) {
                std::array<std::uint64_t, kServers> best{};
                for (int turn = 0; turn < kTurns; ++turn) {
                    for (int server = 0; server < kServers; ++server) {
                        try {
                            best[server] = std::max(best[server], drive_clients(ports[server]));
                        } catch (const std::exception& e) {
                            return state.SkipWithError(e.what());
                        }
                    }
                }
                for (int server = 0; server < kServers; ++server) waiting_[server].push_back(best[server]);
            }
            report(state, waiting_[mine].front());
            waiting_[mine].erase(waiting_[mine].begin());
        }
    }

private:
    static void report(benchmark::State& state, std::uint64_t trips) {
        const double seconds = std::chrono::duration<double>(kDuration).count();
        state.counters["round_trips/s"] = static_cast<double>(trips) / seconds;
        state.counters["ns_per_round_trip"] = trips ? seconds * 1e9 / static_cast<double>(trips) : 0;
    }
    std::array<std::vector<std::uint64_t>, kServers> waiting_;
};
Turns turns;
std::array<int, kServers> ports{};

void BM_BareEpollEcho_Floor(benchmark::State& s) { turns.run(s, 0, ports); }
void BM_LoopEcho(benchmark::State& s) { turns.run(s, 1, ports); }
void BM_LoopEcho_Driven(benchmark::State& s) { turns.run(s, 2, ports); }

}  // namespace

BENCHMARK(BM_BareEpollEcho_Floor)->Iterations(1)->Repetitions(5)->Unit(benchmark::kSecond);
BENCHMARK(BM_LoopEcho)->Iterations(1)->Repetitions(5)->Unit(benchmark::kSecond);
BENCHMARK(BM_LoopEcho_Driven)->Iterations(1)->Repetitions(5)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    quorvy::testing::initialize_interleaved(argc, argv);
    BareEcho b;
    LoopEcho t(false), d(true);
    ports = {b.port, t.port, d.port};
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
