// Every listener of the program, from the loop's own list of doors, meets the
// same hostile clients: a thousand idle connections, three hundred that drip
// a byte a second, a flood in a process with few descriptors, and requests
// past each of its bounds (huge, endless, and nested thousands deep where it
// parses nesting). After each, a good client is answered within a second and
// the listener's status says it is running. A listener that fails says so,
// with its reason.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include "accept_loop/accept_loop.hpp"
#include "agent_code/files/preview_server.hpp"
#include "lib/single_instance.hpp"
#include "mail_catcher/listener.hpp"
#include "mcp/server/transport.hpp"
#include "mcp_client/oauth/oauth.hpp"
#include "mock_server/serve_loop.hpp"
#include "oauth/oauth.hpp"
#include "support/hostile_row.hpp"
#include "support/time_scale.hpp"

extern char** environ;

// Freed blocks stay resident in the sanitizer's quarantine; kept small so the
// memory the hostile requests' rows measure stays close to what the listeners hold.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace al = quorvy::accept_loop;
using namespace std::chrono_literals;
using quorvy::testing::scaled;
using Clock = std::chrono::steady_clock;

namespace {

// The door's own caps and limits, with deadlines short enough for a test.
al::Bounds quick(al::Bounds b) {
    b.idle = 1s;
    b.request = 2s;
    if (b.body.count() > 0) b.body = 2s;
    b.write = 2s;
    b.linger = 1s;
    return b;
}
constexpr auto kLongest = 2s;  // the longest of the deadlines above
// Where the flood's child reports to its parent.
constexpr int kReportFd = 3;

// One listener running in this process.
struct Under {
    std::string address;  // "host:port" or a socket path
    // Bytes a dripper sends at once before its drip (its request's start).
    std::string drip_prefix;
    // One exchange of a good client on a connected socket: the answer's first
    // line is what it should be.
    std::function<bool(int fd, const std::string& address)> good;
    // Nothing when the listener's own status says it runs; what is wrong otherwise.
    std::function<std::optional<std::string>()> trouble;
    // After its listener failed: the reason the listener's status gives, if any.
    std::function<std::optional<std::string>()> reason;
    std::shared_ptr<void> owner;
};

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The first line that comes within the wait, without its CR LF.
std::string first_line(int fd, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    std::string got;
    while (got.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return "<timeout>";
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);  // a socket or the child's pipe
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return got.empty() ? "<closed>" : got;
        got.append(buf, static_cast<std::size_t>(n));
    }
    got.resize(got.find('\n'));
    if (!got.empty() && got.back() == '\r') got.pop_back();
    return got;
}

// A socket connecting to the address; the connect may still be under way.
int open_to(const std::string& address, bool blocking) {
    int fd = -1;
    int rc = -1;
    const int type = SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK);
    if (address.starts_with("/")) {
        fd = ::socket(AF_UNIX, type, 0);
        if (fd < 0) return -1;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, address.data(), std::min(address.size(), sizeof a.sun_path - 1));
        // A full backlog on a Unix socket refuses at once: try again while the listener takes them.
        for (int i = 0; i < 2000; ++i) {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            if (rc == 0 || errno != EAGAIN) break;
            std::this_thread::sleep_for(1ms);
        }
    } else {
        fd = ::socket(AF_INET, type, 0);
        if (fd < 0) return -1;
        const auto colon = address.rfind(':');
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
        ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &a.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The TCP port's connections the listener has not taken yet: those in its
// accept queue and those still in their handshake.
int untaken(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (!local.ends_with(wanted)) continue;
        if (state == "03") ++count;  // SYN_RECV
        if (state == "0A") count += std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);  // LISTEN
    }
    return count;
}

// Opens `count` connections and waits until every connect is through and
// the listener has taken them all, so a client after them meets no backlog.
std::vector<int> open_many(const std::string& address, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
        if (int fd = open_to(address, false); fd >= 0) fds.push_back(fd);
    const auto until = Clock::now() + scaled(20s);
    for (int fd : fds) {
        pollfd p{fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    }
    if (!address.starts_with("/")) {
        const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
        while (untaken(port) > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    }
    return fds;
}

void close_all(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
}

// A good client is answered within a second (stretched on a slow machine).
::testing::AssertionResult answered(const Under& under) {
    const auto began = Clock::now();
    const int fd = open_to(under.address, true);
    if (fd < 0) return ::testing::AssertionFailure() << "cannot connect: " << std::strerror(errno);
    timeval limit{1 + static_cast<time_t>(quorvy::testing::time_scale()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const bool ok = under.good(fd, under.address);
    ::close(fd);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    if (!ok) return ::testing::AssertionFailure() << "the good client was not answered right";
    if (took > scaled(1s)) return ::testing::AssertionFailure() << "the good client waited " << took.count() << " ms";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult status_right(const Under& under) {
    if (auto trouble = under.trouble()) return ::testing::AssertionFailure() << *trouble;
    return ::testing::AssertionSuccess();
}

std::string http_get(std::string_view host, std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

bool http_answer(int fd, const std::string& request, std::string_view status_start) {
    return send_all(fd, request) && first_line(fd, scaled(1s)).starts_with(status_start);
}

// Whether the loop's list shows the door, and running.
std::optional<std::string> loop_trouble(al::Door door, const std::string& address) {
    for (const auto& seen : al::listeners())
        if (seen.door == door && seen.address == address)
            return seen.running ? std::nullopt
                                : std::optional<std::string>("the listener ended: " + seen.failure.value_or("?"));
    return "the listener is not in the list of listeners";
}

template <class T>
bool ended(std::future<T>& f) {
    return f.valid() && f.wait_for(0s) == std::future_status::ready;
}

// ---- the doors ----

std::string mcp_head(const std::string& host) {
    return "POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n";
}

// What a good client of each door sends, and the answer it must get.
std::function<bool(int, const std::string&)> good_client(al::Door door) {
    switch (door) {
    case al::Door::mcp:
        return [](int fd, const std::string& host) {
            const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
            return http_answer(fd,
                               mcp_head(host) + "Authorization: Bearer door-token\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body,
                               "HTTP/1.1 200");
        };
    case al::Door::mock_server:
        return [](int fd, const std::string& host) { return http_answer(fd, http_get(host, "/x"), "HTTP/1.1 "); };
    case al::Door::mail_catcher:
        return [](int fd, const std::string&) {
            return first_line(fd, scaled(1s)).starts_with("220 ") && send_all(fd, "NOOP\r\n") &&
                   first_line(fd, scaled(1s)).starts_with("250 ");
        };
    case al::Door::agent_preview:
        return [](int fd, const std::string& host) {
            return http_answer(fd, http_get(host, "/nothing-here"), "HTTP/1.1 404");
        };
    // A request without the callback's query is answered and does not end the wait.
    case al::Door::oauth_callback:
    case al::Door::mcp_sign_in:
        return [](int fd, const std::string& host) {
            return http_answer(fd, http_get(host, "/favicon.ico"), "HTTP/1.1 404");
        };
    case al::Door::single_instance:
        return [](int fd, const std::string&) {
            return send_all(fd, quorvy::lib::encode_second_start({{"quorvy", "quorvy://x"}, "/"})) &&
                   first_line(fd, scaled(1s)) == "ok";
        };
    }
    return nullptr;
}

std::unique_ptr<Under> start_mcp() {
    namespace tr = quorvy::mcp::transport;
    auto listener = tr::bind_canonical(0);
    if (!listener) return nullptr;
    const std::uint16_t port = tr::bound_port(**listener);
    struct Owner {
        std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
        std::future<std::optional<std::string>> loop;
        ~Owner() {
            stop->store(true);
            if (loop.valid()) loop.wait();
        }
    };
    auto owner = std::make_shared<Owner>();
    auto provider = std::make_shared<std::function<std::optional<tr::OwnedCtx>()>>([port] {
        tr::OwnedCtx ctx;
        ctx.version = "test";
        ctx.token_hash = tr::hex_of_sha256("door-token");
        ctx.port = port;
        ctx.handler = [](const tr::ServerCtx& lent, const tr::HttpRequest&, tr::Json message) {
            return tr::ok(lent.version, message.value("id", tr::Json(nullptr)), tr::Json::object());
        };
        return std::optional<tr::OwnedCtx>(std::move(ctx));
    });
    owner->loop = std::async(std::launch::async, [l = std::move(*listener), stop = owner->stop, provider]() mutable {
        return tr::serve_loop_with(std::move(l), stop, std::make_shared<std::atomic<std::uint32_t>>(0), provider,
                                   quick(tr::door_bounds()));
    });
    auto under = std::make_unique<Under>();
    under->address = "127.0.0.1:" + std::to_string(port);
    const std::string host = under->address;
    // A body too large: refused with 413, and what still comes is read away a moment.
    under->drip_prefix = mcp_head(host) + "Content-Length: 999999999\r\n\r\n";
    under->good = good_client(al::Door::mcp);
    under->trouble = [o = owner.get(), host]() -> std::optional<std::string> {
        if (ended(o->loop)) return "the serving loop ended";
        return loop_trouble(al::Door::mcp, host);
    };
    under->reason = [o = owner.get()]() -> std::optional<std::string> {
        if (o->loop.wait_for(scaled(10s)) != std::future_status::ready) return std::nullopt;
        return o->loop.get();
    };
    under->owner = owner;
    return under;
}

std::unique_ptr<Under> start_mock_server() {
    namespace ms = quorvy::mock_server;
    auto server = ms::HttpServer::bind_with("127.0.0.1", 0, quick(ms::HttpServer::bounds({})));
    if (!server) return nullptr;
    const std::uint16_t port = server->local_port().value_or(0);
    auto serving = std::make_shared<ms::ServingThread>(std::move(*server),
                                                       std::make_shared<quorvy::common::Guarded<ms::MockDataset>>());
    auto under = std::make_unique<Under>();
    under->address = "127.0.0.1:" + std::to_string(port);
    under->good = good_client(al::Door::mock_server);
    under->trouble = [s = serving.get(), host = under->address]() -> std::optional<std::string> {
        if (s->finished()) return "the serving thread ended";
        return loop_trouble(al::Door::mock_server, host);
    };
    under->reason = [s = serving.get()]() -> std::optional<std::string> {
        for (int i = 0; i < 1000 && !s->finished(); ++i) std::this_thread::sleep_for(10ms);
        return s->failure();
    };
    under->owner = serving;
    return under;
}

std::pair<int, std::uint16_t> listen_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return {fd, ntohs(a.sin_port)};
}

std::unique_ptr<Under> start_mail_catcher() {
    namespace mc = quorvy::mail_catcher;
    struct Owner {
        std::shared_ptr<mc::Connections> connections = std::make_shared<mc::Connections>();
        std::shared_ptr<mc::StopSender> sender;
        std::shared_ptr<mc::ListenerTask> task;
        std::mutex mutex;
        bool exited = false;
        std::optional<std::string> error;
        ~Owner() {
            sender.reset();
            connections->close_all();
        }
    };
    auto owner = std::make_shared<Owner>();
    auto [fd, port] = listen_loopback();
    auto channel = mc::stop_channel();
    owner->sender = channel->first;
    mc::Limits limits;
    owner->task = mc::start_on(
        fd, channel->second, limits,
        [](const mc::smtp::Envelope&) -> std::expected<mc::Summary, std::string> { return mc::Summary{}; }, nullptr,
        [o = owner.get()](const std::optional<std::string>& error) {
            std::lock_guard lock(o->mutex);
            o->exited = true;
            o->error = error;
        },
        owner->connections, {}, quick(mc::catcher_bounds(limits)));
    auto under = std::make_unique<Under>();
    under->address = "127.0.0.1:" + std::to_string(port);
    under->good = good_client(al::Door::mail_catcher);
    under->trouble = [o = owner.get(), host = under->address]() -> std::optional<std::string> {
        {
            std::lock_guard lock(o->mutex);
            if (o->exited) return "the accept loop ended: " + o->error.value_or("");
        }
        return loop_trouble(al::Door::mail_catcher, host);
    };
    under->reason = [o = owner.get()]() -> std::optional<std::string> {
        o->task->join();
        std::lock_guard lock(o->mutex);
        return o->error;
    };
    under->owner = owner;
    return under;
}

std::unique_ptr<Under> start_agent_preview() {
    namespace pv = quorvy::agent_code::preview;
    auto server = pv::Server::listen(quick(pv::preview_bounds()));
    if (!server || !(*server)->serve()) return nullptr;
    std::shared_ptr<pv::Server> owner = std::move(*server);
    auto under = std::make_unique<Under>();
    under->address = "127.0.0.1:" + std::to_string(owner->port());
    under->good = good_client(al::Door::agent_preview);
    under->trouble = [s = owner.get(), host = under->address]() -> std::optional<std::string> {
        if (!s->running()) return "the preview server says it is not running";
        return loop_trouble(al::Door::agent_preview, host);
    };
    under->reason = [s = owner.get()]() -> std::optional<std::string> {
        for (int i = 0; i < 1000 && s->running(); ++i) std::this_thread::sleep_for(10ms);
        return s->failure();
    };
    under->owner = owner;
    return under;
}

std::unique_ptr<Under> start_oauth_callback() {
    namespace oa = quorvy::oauth;
    auto port = oa::oauth_bind_callback_with("table-state", quick(oa::callback_bounds()));
    if (!port) return nullptr;
    struct Owner {
        std::future<std::expected<oa::CallbackResult, std::string>> await;
        std::string address;
        ~Owner() {
            // The flow's own callback settles the wait.
            if (const int fd = open_to(address, true); fd >= 0) {
                send_all(fd, http_get(address, "/callback?code=c&state=table-state"));
                first_line(fd, 5s);
                ::close(fd);
            }
            if (await.valid()) await.wait();
        }
    };
    auto owner = std::make_shared<Owner>();
    owner->address = "127.0.0.1:" + std::to_string(*port);
    owner->await = std::async(std::launch::async, [] { return oa::await_callback_for(std::chrono::minutes(10)); });
    auto under = std::make_unique<Under>();
    under->address = owner->address;
    under->good = good_client(al::Door::oauth_callback);
    under->trouble = [o = owner.get()]() -> std::optional<std::string> {
        for (int i = 0; i < 200 && !ended(o->await) && loop_trouble(al::Door::oauth_callback, o->address); ++i)
            std::this_thread::sleep_for(10ms);  // the wait may only now be starting its loop
        if (ended(o->await)) return "the sign-in wait ended";
        return loop_trouble(al::Door::oauth_callback, o->address);
    };
    under->reason = [o = owner.get()]() -> std::optional<std::string> {
        if (o->await.wait_for(scaled(10s)) != std::future_status::ready) return std::nullopt;
        auto r = o->await.get();
        if (r) return std::nullopt;
        return r.error();
    };
    under->owner = owner;
    return under;
}

std::unique_ptr<Under> start_mcp_sign_in() {
    namespace mo = quorvy::mcp_client::oauth;
    auto listener = mo::Listener::bind_with(quick(mo::receiver_bounds()));
    if (!listener) return nullptr;
    struct Owner {
        std::optional<mo::Listener> listener;
        std::future<std::optional<std::expected<std::string, std::string>>> wait;
        std::string address;
        ~Owner() {
            if (const int fd = open_to(address, true); fd >= 0) {
                send_all(fd, http_get(address, "/callback?code=c&state=table-state"));
                first_line(fd, 5s);
                ::close(fd);
            }
            if (wait.valid()) wait.wait();
        }
    };
    auto owner = std::make_shared<Owner>();
    owner->address = "127.0.0.1:" + std::to_string(listener->port());
    owner->listener.emplace(std::move(*listener));
    owner->wait = std::async(std::launch::async, [o = owner.get()] {
        return o->listener->wait_for_code("table-state", std::chrono::minutes(10));
    });
    auto under = std::make_unique<Under>();
    under->address = owner->address;
    under->good = good_client(al::Door::mcp_sign_in);
    under->trouble = [o = owner.get()]() -> std::optional<std::string> {
        for (int i = 0; i < 200 && !ended(o->wait) && loop_trouble(al::Door::mcp_sign_in, o->address); ++i)
            std::this_thread::sleep_for(10ms);
        if (ended(o->wait)) return "the sign-in wait ended";
        return loop_trouble(al::Door::mcp_sign_in, o->address);
    };
    under->reason = [o = owner.get()]() -> std::optional<std::string> {
        if (o->wait.wait_for(scaled(10s)) != std::future_status::ready) return std::nullopt;
        auto r = o->wait.get();
        if (!r || *r) return std::nullopt;
        return r->error();
    };
    under->owner = owner;
    return under;
}

std::unique_ptr<Under> start_single_instance() {
    namespace lib = quorvy::lib;
    static std::atomic<int> made{0};
    const auto dir = std::filesystem::temp_directory_path() /
                     ("listener-table-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
    std::filesystem::create_directories(dir);
    const auto socket = dir / "instance.sock";
    auto channel = lib::InstanceChannel::listen_with(socket, [](lib::SecondStart) {}, quick(lib::instance_bounds()));
    if (!channel) return nullptr;
    std::shared_ptr<lib::InstanceChannel> owner = std::move(*channel);
    auto under = std::make_unique<Under>();
    under->address = socket.string();
    under->good = good_client(al::Door::single_instance);
    under->trouble = [c = owner.get(), path = under->address]() -> std::optional<std::string> {
        if (!c->running()) return "the channel says it is not running";
        return loop_trouble(al::Door::single_instance, path);
    };
    under->reason = [c = owner.get(), path = under->address]() -> std::optional<std::string> {
        for (int i = 0; i < 1000 && c->running(); ++i) std::this_thread::sleep_for(10ms);
        if (c->running()) return std::nullopt;
        for (const auto& seen : al::listeners())
            if (seen.door == al::Door::single_instance && seen.address == path) return seen.failure;
        return std::nullopt;
    };
    under->owner = owner;
    return under;
}

// Every door must be here: the switch has no default, and the test target
// turns a missing case into an error.
std::unique_ptr<Under> start(al::Door door) {
    switch (door) {
    case al::Door::mcp: return start_mcp();
    case al::Door::mock_server: return start_mock_server();
    case al::Door::mail_catcher: return start_mail_catcher();
    case al::Door::agent_preview: return start_agent_preview();
    case al::Door::oauth_callback: return start_oauth_callback();
    case al::Door::mcp_sign_in: return start_mcp_sign_in();
    case al::Door::single_instance: return start_single_instance();
    }
    return nullptr;
}

// ---- requests past the bounds ----

// One hostile request on a connection of its own: `start`, then `fill` sent
// `times` times (0: until the listener ends the connection), then `end`.
struct Hostile {
    std::string what;
    std::string start;
    std::string fill;
    std::size_t times = 0;
    std::string end;
    // Lines the listener answers before the one that matters (a greeting, the
    // replies to the commands in `start`).
    int skip = 0;
    // That line, or its start with a "*" after it, or "<closed>" when the
    // listener ends the connection without a word.
    std::string answer;
};

constexpr std::size_t kBlock = 64 * 1024;

std::string block_of(char c) { return std::string(kBlock, c); }

// Short header lines filling one block.
std::string header_lines() {
    std::string out;
    while (out.size() < kBlock) out += "X-A: b\r\n";
    return out;
}

// One chunk of a chunked body, a block long.
std::string chunks() {
    const std::string data(kBlock - 16, 'c');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// A JSON value nested `levels` deep, objects and arrays in turn.
std::string nested_json(std::size_t levels) {
    std::string out;
    out.reserve(levels * 8);
    for (std::size_t i = 0; i < levels; ++i) out += i % 2 ? "[" : "{\"a\":";
    out += "1";
    for (std::size_t i = levels; i-- > 0;) out += i % 2 ? "]" : "}";
    return out;
}

std::vector<Hostile> hostile_requests(al::Door door, const std::string& host) {
    switch (door) {
    case al::Door::mcp: {
        const std::string head = mcp_head(host) + "Authorization: Bearer door-token\r\n";
        const std::string deep = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested_json(40'000) + "}";
        return {
            {"huge: a header line of 1 MiB", head + "X-Pad: ", block_of('a'), 16, "\r\n\r\n", 0, "HTTP/1.1 400*"},
            {"huge: a body of 8 MiB", head + "Content-Length: 8388608\r\n\r\n", block_of('a'), 128, "", 0,
             "HTTP/1.1 413*"},
            {"endless: a header", head, header_lines(), 0, "", 0, "HTTP/1.1 400*"},
            {"endless: a chunked body", head + "Transfer-Encoding: chunked\r\n\r\n", chunks(), 0, "", 0,
             "HTTP/1.1 413*"},
            {"endless: a chunk line", head + "Transfer-Encoding: chunked\r\n\r\n1;x=", block_of('a'), 0, "", 0,
             "HTTP/1.1 400*"},
            {"deep: a body nested 40,000 deep",
             head + "Content-Length: " + std::to_string(deep.size()) + "\r\n\r\n" + deep, "", 0, "", 0,
             "HTTP/1.1 400*"},
        };
    }
    case al::Door::mock_server: {
        const std::string head = "POST /x HTTP/1.1\r\nHost: " + host + "\r\n";
        return {
            {"huge: a header line of 1 MiB", head + "X-Pad: ", block_of('a'), 16, "\r\n\r\n", 0, "HTTP/1.1 431*"},
            // Bodies are read and dropped: a large one is only slow.
            {"huge: a body of 16 MiB", head + "Content-Length: 16777216\r\n\r\n", block_of('a'), 256, "", 0,
             "HTTP/1.1 *"},
            {"endless: a header", head, header_lines(), 0, "", 0, "HTTP/1.1 431*"},
            {"endless: a chunked body", head + "Transfer-Encoding: chunked\r\n\r\n", chunks(), 0, "", 0, "<closed>"},
            {"endless: a chunk line", head + "Transfer-Encoding: chunked\r\n\r\n1;x=", block_of('a'), 0, "", 0,
             "HTTP/1.1 400*"},
            {"endless: a trailer", head + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: ", block_of('a'), 0, "", 0,
             "HTTP/1.1 4*"},
        };
    }
    case al::Door::mail_catcher: {
        const std::string transaction = "MAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nDATA\r\n";
        return {
            {"huge: a command line of 1 MiB", "NOOP ", block_of('a'), 16, "\r\n", 1, "500 5.5.2 Error: line too long"},
            {"huge: a message line of 1 MiB", transaction, block_of('a'), 16, "\r\n.\r\n", 4,
             "552 5.3.4 Message too big for system"},
            {"endless: a command line", "NOOP ", block_of('a'), 0, "", 1, "421 4.4.2 Idle timeout*"},
            {"endless: a message", transaction, std::string(998, 'm') + "\r\n", 0, "", 4, "421 4.4.2 Idle timeout*"},
        };
    }
    case al::Door::agent_preview: {
        const std::string head = "GET /nothing-here HTTP/1.1\r\nHost: " + host + "\r\n";
        // A body declared past 1 MiB ends the connection at its head; another
        // is answered, read away a moment, and the connection ends.
        return {
            {"huge: a header line of 1 MiB", head + "X-Pad: ", block_of('a'), 16, "\r\n\r\n", 0, "<closed>"},
            {"huge: a body of 16 MiB", head + "Content-Length: 16777216\r\n\r\n", block_of('a'), 256, "", 0,
             "<closed>"},
            {"endless: a header", head, header_lines(), 0, "", 0, "<closed>"},
            {"endless: a chunked body", head + "Transfer-Encoding: chunked\r\n\r\n", chunks(), 0, "", 0,
             "HTTP/1.1 404*"},
        };
    }
    // One read is the request: what comes after it is never read.
    case al::Door::oauth_callback:
    case al::Door::mcp_sign_in:
        return {
            {"huge: a request line of 1 MiB", "GET /", block_of('a'), 16, " HTTP/1.1\r\n\r\n", 0, "HTTP/1.1 404*"},
            {"endless: a header", "GET /favicon.ico HTTP/1.1\r\nHost: " + host + "\r\n", header_lines(), 0, "", 0,
             "HTTP/1.1 404*"},
        };
    case al::Door::single_instance: {
        const std::string deep = R"({"args":)" + nested_json(200'000) + R"(,"cwd":"/"})" + "\n";
        return {
            {"huge: a line of 8 MiB", R"({"args":[")", block_of('a'), 128, "\"],\"cwd\":\"/\"}\n", 0, "<closed>"},
            {"endless: a line", R"({"args":[")", block_of('a'), 0, "", 0, "<closed>"},
            {"deep: a line nested 200,000 deep", deep, "", 0, "", 0, "<closed>"},
        };
    }
    }
    return {};
}

// Plays the request; the line the listener answered, "<closed>" when it
// ended the connection without one, or what was wrong.
std::string play(const std::string& address, const Hostile& h, std::chrono::milliseconds within) {
    const int fd = open_to(address, true);
    if (fd < 0) return std::string("<cannot connect: ") + std::strerror(errno) + ">";
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto until = Clock::now() + within;
    std::string got;  // what came, up to the line that matters and a little more
    const auto answer = [&]() -> std::optional<std::string> {
        std::size_t at = 0;
        for (int line = 0; line <= h.skip; ++line) {
            const auto nl = got.find('\n', at);
            if (nl == std::string::npos) return std::nullopt;
            if (line == h.skip) {
                std::string text = got.substr(at, nl - at);
                if (!text.empty() && text.back() == '\r') text.pop_back();
                return text;
            }
            at = nl + 1;
        }
        return std::nullopt;
    };
    std::string pending = h.start;
    std::size_t offset = 0, filled = 0;
    bool end_sent = false, sending = true;
    // The next bytes to send; false when all is sent.
    const auto next_piece = [&] {
        offset = 0;
        if (!h.fill.empty() && (h.times == 0 || filled < h.times)) {
            pending = h.fill;
            ++filled;
            return true;
        }
        if (end_sent) return false;
        end_sent = true;
        pending = h.end;
        return true;
    };
    while (Clock::now() < until) {
        while (sending && offset == pending.size()) sending = next_piece();
        // All sent and the answer here: a listener that keeps the connection for the next request is done.
        if (!sending && answer()) return *answer();
        pollfd p{fd, static_cast<short>(POLLIN | (sending && offset < pending.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[kBlock];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                if (got.size() < kBlock) got.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // The listener ended the connection.
            return answer().value_or("<closed>");
        }
        if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, pending.data() + offset, pending.size() - offset, MSG_NOSIGNAL);
            if (n > 0) offset += static_cast<std::size_t>(n);
            // The listener stopped reading and closed: what it said is still to be read.
            else if (n < 0 && errno != EINTR && errno != EAGAIN) sending = false;
        }
    }
    return "<still open after " + std::to_string(within.count()) + " ms; answered: " + answer().value_or("nothing") +
           ">";
}

std::string name_of(const ::testing::TestParamInfo<al::Door>& info) {
    std::string out;
    for (char c : al::door_name(info.param)) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

void raise_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

class Listeners : public ::testing::TestWithParam<al::Door> {
protected:
    void SetUp() override {
        raise_descriptor_limit();
        under_ = start(GetParam());
        ASSERT_TRUE(under_) << "the listener did not start";
        ASSERT_TRUE(answered(*under_));
        ASSERT_TRUE(status_right(*under_));
    }
    std::unique_ptr<Under> under_;
};

TEST_P(Listeners, AThousandIdleConnections) {
    auto idle = open_many(under_->address, 1000);
    EXPECT_GE(idle.size(), 1000u);
    EXPECT_TRUE(answered(*under_));
    EXPECT_TRUE(status_right(*under_));
    close_all(idle);
}

// Three hundred clients each send a byte a second: no byte buys more time,
// so every one is closed by its deadline while a good client is answered.
TEST_P(Listeners, ThreeHundredDripFeeders) {
    auto drips = open_many(under_->address, 300);
    ASSERT_GE(drips.size(), 300u);
    for (int fd : drips)
        if (!under_->drip_prefix.empty()) send_all(fd, under_->drip_prefix);
    // A drip is closed once the listener let go of it: its bytes are refused
    // (a listener that only shut its sending side still reads them).
    std::vector<bool> closed(drips.size(), false);
    const auto drip = [&] {
        for (std::size_t i = 0; i < drips.size(); ++i) {
            if (closed[i]) continue;
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(drips[i], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) closed[i] = true;
            if (!closed[i] && ::send(drips[i], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
                errno != EWOULDBLOCK)
                closed[i] = true;
        }
    };
    const auto until = Clock::now() + kLongest + 3s;
    auto next_answer = Clock::now() + 1s;
    while (Clock::now() < until) {
        drip();
        if (Clock::now() >= next_answer) {
            EXPECT_TRUE(answered(*under_)) << "while the drips go on";
            next_answer = Clock::now() + 1s;
        }
        std::this_thread::sleep_for(1s);
    }
    // By now each drip is past every deadline the listener gives it.
    const auto settle = Clock::now() + scaled(2s);
    while (std::count(closed.begin(), closed.end(), false) > 0 && Clock::now() < settle) {
        drip();
        std::this_thread::sleep_for(100ms);
    }
    const auto open = std::count(closed.begin(), closed.end(), false);
    EXPECT_EQ(open, 0) << "drip feeders kept their connections past every deadline";
    EXPECT_TRUE(answered(*under_));
    EXPECT_TRUE(status_right(*under_));
    close_all(drips);
}

// The listener runs in a child whose descriptors are few; this process floods
// it with more connections than the child may hold.
TEST_P(Listeners, AFloodUnderFewDescriptors) {
    under_.reset();
    const std::string child_log = ::testing::TempDir() + "listener-child-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(static_cast<int>(GetParam())) + ".log";
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], kReportFd);
    posix_spawn_file_actions_addopen(&actions, 2, child_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ListenerChild.Serve";
    std::string door = "QUORVY_LISTENER_DOOR=" + std::to_string(static_cast<int>(GetParam()));
    std::vector<std::string> env_text{door};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // However the test ends, the child ends with it.
    struct Child {
        pid_t pid;
        int to, from;
        int status = -1;
        void end() {
            if (pid < 0) return;
            ::close(to);
            const auto until = Clock::now() + scaled(30s);
            while (::waitpid(pid, &status, WNOHANG) == 0) {
                if (Clock::now() > until) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            ::close(from);
            pid = -1;
        }
        ~Child() { end(); }
    } child{pid, to_child[1], from_child[0]};
    auto ask = [&](std::string_view what) {
        const std::string text = std::string(what) + "\n";
        if (::write(to_child[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::string();
        return first_line(from_child[0], scaled(60s));
    };
    const std::string ready = first_line(from_child[0], scaled(60s));
    ASSERT_TRUE(ready.starts_with("ready ")) << ready;
    Under remote;
    remote.address = ready.substr(6);
    remote.good = good_client(GetParam());
    auto flood = open_many(remote.address, 1300);
    EXPECT_TRUE(answered(remote)) << "under the flood";
    EXPECT_EQ(ask("status"), "running");
    close_all(flood);
    // The child first reaps the flood's 1300 closes, which a busy machine may stretch past one answer's
    // bound; the good client is then answered within it again.
    auto after = answered(remote);
    for (int i = 0; !after && i < 2; ++i) after = answered(remote);
    EXPECT_TRUE(after) << "after the flood";
    EXPECT_EQ(ask("status"), "running");
    child.end();
    const int status = child.status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with " << status;
    std::ifstream log(child_log);
    const std::string err((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
}

// A listening socket that fails ends its listener, and the status says so
// with the reason instead of claiming it still runs.
TEST_P(Listeners, AFailedListenerSaysWhy) {
    const std::string address = under_->address;
    int shut = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        int listening = 0;
        socklen_t optlen = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
        sockaddr_storage at{};
        socklen_t len = sizeof at;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) continue;
        std::string name;
        if (at.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&at);
            name = "127.0.0.1:" + std::to_string(ntohs(in->sin_port));
        } else if (at.ss_family == AF_UNIX) {
            name = reinterpret_cast<sockaddr_un*>(&at)->sun_path;
        }
        if (name != address) continue;
        ::shutdown(fd, SHUT_RDWR);
        ++shut;
    }
    ASSERT_GT(shut, 0);
    const auto reason = under_->reason();
    ASSERT_TRUE(reason) << "the status gives no reason";
    EXPECT_NE(reason->find("accept failed"), std::string::npos) << *reason;
    auto trouble = under_->trouble();
    ASSERT_TRUE(trouble) << "the status still says running";
}

// Requests past each of the listener's bounds, all at once, each on its own
// connection: each ends within the listener's deadlines (at once where a size
// bound ends it) with its answer, memory stays within the rows' rule, and a
// good client is answered after them.
TEST_P(Listeners, HugeEndlessAndDeepRequests) {
    const auto within = kLongest + 2s;
    const auto requests = hostile_requests(GetParam(), under_->address);
    const std::string door(al::door_name(GetParam()));
    std::vector<std::string> answers(requests.size());
    const auto got = quorvy::testing::run_row(door + ": every request past a bound", 2 * within, [&] {
        std::vector<std::thread> players;
        for (std::size_t i = 0; i < requests.size(); ++i)
            players.emplace_back([&, i] { answers[i] = play(under_->address, requests[i], scaled(within)); });
        for (auto& t : players) t.join();
        return std::string();
    });
    quorvy::testing::expect_row(door + ": every request past a bound", got, "", within);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string& want = requests[i].answer;
        const bool matches = want.ends_with('*') ? answers[i].starts_with(want.substr(0, want.size() - 1))
                                                 : answers[i] == want;
        EXPECT_TRUE(matches) << door << " " << requests[i].what << ": expected \"" << want << "\", got \""
                             << answers[i] << "\"";
        std::printf("    %-40s %s\n", requests[i].what.c_str(), answers[i].c_str());
    }
    EXPECT_TRUE(answered(*under_));
    EXPECT_TRUE(status_right(*under_));
}

INSTANTIATE_TEST_SUITE_P(EveryDoor, Listeners, ::testing::ValuesIn(al::kDoors), name_of);

// The listener side of the flood: run by AFloodUnderFewDescriptors in a child.
TEST(ListenerChild, Serve) {
    const char* door = std::getenv("QUORVY_LISTENER_DOOR");
    if (!door) GTEST_SKIP() << "run by the flood test";
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    auto under = start(static_cast<al::Door>(std::atoi(door)));
    ASSERT_TRUE(under);
    const auto report = [](const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(kReportFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    report("ready " + under->address);
    std::string line;
    while (std::getline(std::cin, line)) {
        auto trouble = under->trouble();
        std::size_t open = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
        std::cerr << "descriptors open: " << open << std::endl;
        report(trouble ? *trouble : std::string("running"));
    }
}

}  // namespace
