// The mock server's HTTP layer on 127.0.0.1 with short time-outs: silent
// connections are closed, a request waiting for its answer is not.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "mock_server/http_server.hpp"

namespace {

using namespace std::chrono_literals;
using quorvy::mock_server::HttpServer;
using quorvy::mock_server::PendingRequest;

int connect_to(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

// What the socket holds now, and whether the server closed it.
struct Seen {
    std::string bytes;
    bool closed = false;
};
Seen drain(int s) {
    Seen seen;
    char buf[4096];
    for (pollfd p{s, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) {
            seen.closed = true;
            break;
        }
        seen.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return seen;
}

// Runs the server for `how_long`, answering nothing, and gives the requests it took.
std::vector<PendingRequest> serve_for(HttpServer& server, std::chrono::milliseconds how_long) {
    std::vector<PendingRequest> taken;
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
        auto next = server.recv_timeout(20ms);
        EXPECT_TRUE(next.has_value());
        if (next && *next) taken.push_back(std::move(**next));
    }
    return taken;
}

TEST(MockHttpServer, SilentConnectionsCloseAfterTheIdleTimeButAnAwaitedAnswerHoldsItsConnection) {
    auto server = HttpServer::bind("127.0.0.1", 0, {.idle = 1000ms, .transfer = 5000ms});
    ASSERT_TRUE(server) << server.error();
    const std::uint16_t port = *server->local_port();

    // Two silent connections, and one whose request is answered only after
    // more than the idle time; the silent ones close at their idle time.
    const int silent = connect_to(port);
    const int half = connect_to(port);
    ASSERT_EQ(::send(half, "GET /a HTTP/1.1\r\n", 17, 0), 17);
    const int asking = connect_to(port);
    const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(::send(asking, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    auto taken = serve_for(*server, 150ms);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].request().target, "/x");
    EXPECT_FALSE(drain(silent).closed);
    (void)serve_for(*server, 1500ms);
    EXPECT_TRUE(drain(silent).closed);
    EXPECT_TRUE(drain(half).closed);
    EXPECT_FALSE(drain(asking).closed);

    quorvy::mock_server::HttpResponse answer;
    answer.body = "late";
    taken[0].respond(std::move(answer));
    (void)serve_for(*server, 100ms);
    Seen got = drain(asking);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got.bytes;
    EXPECT_TRUE(got.bytes.ends_with("\r\n\r\nlate")) << got.bytes;
    EXPECT_FALSE(got.closed);
    // Kept alive, it is then idle like any other.
    (void)serve_for(*server, 1500ms);
    EXPECT_TRUE(drain(asking).closed);
    for (int s : {silent, half, asking}) ::close(s);
}

}  // namespace
