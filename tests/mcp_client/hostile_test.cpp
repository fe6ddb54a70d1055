// The MCP client's rows of the hostile-peer table: standard-input/output
// servers that stop reading their input, and one whose answer is past the
// budget. With the time-outs shortened, a connect flooded with the server's
// own requests and a 1 MiB tool call each fail at their time-out with its
// error, and the program is stopped; the refused answer, and a line over the
// length limit, fail their own call and the next call is answered.
#include <dirent.h>

#include <fstream>

#include <gtest/gtest.h>

#include "peer.hpp"
#include "support/hostile_peer.hpp"
#include "support/hostile_row.hpp"

namespace quorvy::mcp_client {
namespace {

using namespace std::chrono_literals;
namespace qt = quorvy::testing;

constexpr auto kLimit = 3s;

ServerConfig hostile(const std::string& mode, const std::string& mark) {
    auto c = test::stdio_config(mode, {test::peer_script("hostile_stdio.py"), mode, mark});
    c.command = "python3";
    return c;
}

// Running processes whose command line holds the mark (zombies count as ended).
int running_with(const std::string& mark) {
    int n = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline("/proc/" + pid + "/cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)), {});
        if (args.find(mark) == std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') ++n;
    }
    if (proc) ::closedir(proc);
    return n;
}

class StdioHostile : public ::testing::Test {
protected:
    void SetUp() override { test_hooks::set_request_timeouts(kLimit, kLimit); }
    void TearDown() override {
        sessions::clear();
        test_hooks::set_request_timeouts(kHandshakeTimeout, kToolCallTimeout);
    }
};

TEST_F(StdioHostile, ServersThatStopReadingFailAtTheTimeOutAndAreStopped) {
    const std::string no_answer = "no answer within " + std::to_string(kLimit.count()) + " s.";
    const std::string flood_mark = "flood-" + std::to_string(::getpid());
    auto flood = qt::run_row("stdio connect, 20000 requests, never reads", 60s, [&] {
        auto r = connect(hostile("flood", flood_mark), test::literal_pairs);
        return r ? std::string() : r.error();
    });
    qt::expect_row("stdio connect flooded", flood, no_answer, kLimit + 2s);
    EXPECT_EQ(running_with(flood_mark), 0) << "the failed connect's program was stopped";

    const std::string deaf_mark = "deaf-" + std::to_string(::getpid());
    auto connected = connect(hostile("deaf", deaf_mark), test::literal_pairs);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    ASSERT_EQ(running_with(deaf_mark), 1);
    const Json big = {{"data", std::string(1 << 20, 'x')}};
    auto call = qt::run_row("stdio 1 MiB tool call, server stopped reading", 60s, [&] {
        auto r = call_tool("deaf", "take", big);
        return r ? std::string() : r.error();
    });
    qt::expect_row("stdio 1 MiB call unread", call, no_answer, kLimit + 2s);
    EXPECT_EQ(running_with(deaf_mark), 0) << "a program whose input holds half a line is stopped";
    auto after = call_tool("deaf", "take", Json::object());
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(after.error().starts_with("the server stopped.") || after.error().starts_with("could not write"))
        << after.error();
}

TEST_F(StdioHostile, AnAnswerPastTheBudgetFailsItsCallAndTheNextIsAnswered) {
    const std::string mark = "wide-" + std::to_string(::getpid());
    auto connected = connect(hostile("wide", mark), test::literal_pairs);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    for (int round = 0; round < 2; ++round) {
        auto wide = qt::run_row("stdio answer of 600,000 values", 60s, [&] {
            auto r = call_tool("wide", "wide", Json::object());
            return r ? std::string() : r.error();
        });
        qt::expect_row("stdio answer of 600,000 values", wide,
                       "the server sent a line that holds too much: JSON holds more than 524288 values", kLimit);
        auto echo = call_tool("wide", "echo", Json::object());
        ASSERT_TRUE(echo.has_value()) << echo.error();
        EXPECT_EQ(echo->dump().find("echo") != std::string::npos, true) << echo->dump();
    }
    EXPECT_EQ(running_with(mark), 1) << "the server is still the same program";
}

// A line over the limit is passed over to its end: the call it answered fails,
// whether its id comes first or last, and the same program answers the next.
TEST_F(StdioHostile, ALineOverTheLimitFailsItsCallAndTheNextIsAnswered) {
    const std::string mark = "long-" + std::to_string(::getpid());
    auto connected = connect(hostile("wide", mark), test::literal_pairs);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    for (const std::string tool : {"long-head", "long-tail", "long-tail"}) {
        const std::string row = "stdio answer of one 65 MiB line (" + tool + ")";
        auto got = qt::run_row(row, 60s, [&] {
            auto r = call_tool("wide", tool, Json::object());
            return r ? std::string() : r.error();
        });
        qt::expect_row(row, got, "the server sent a line over 67108864 bytes", kLimit);
        auto echo = call_tool("wide", "echo", Json::object());
        ASSERT_TRUE(echo.has_value()) << tool << ": " << echo.error();
        EXPECT_NE(echo->dump().find("echo"), std::string::npos) << echo->dump();
    }
    EXPECT_EQ(sessions::ids(), std::vector<std::string>{"wide"});
    EXPECT_EQ(running_with(mark), 1) << "the server is still the same program";
}

// An answer that carries its call's id and then is not JSON fails that call at
// once with its reason; the same program answers the next.
TEST_F(StdioHostile, AMalformedAnswerWithItsIdFailsItsCallAtOnce) {
    const std::string mark = "malformed-" + std::to_string(::getpid());
    auto connected = connect(hostile("wide", mark), test::literal_pairs);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    const struct {
        std::string tool, error;
    } rows[] = {
        {"bad-escape", std::string(stdio::kMalformedLine) + "JSON parse error at byte 42: a bad escape in a string"},
        {"huge-number", std::string(stdio::kMalformedLine) + "JSON parse error at byte 38: a number longer than 1024 characters"},
    };
    for (const auto& row : rows) {
        const std::string name = "stdio malformed answer with its id (" + row.tool + ")";
        auto got = qt::run_row(name, 60s, [&] {
            auto r = call_tool("wide", row.tool, Json::object());
            return r ? std::string() : r.error();
        });
        qt::expect_row(name, got, row.error, kLimit - 1s);
        auto echo = call_tool("wide", "echo", Json::object());
        ASSERT_TRUE(echo.has_value()) << row.tool << ": " << echo.error();
        EXPECT_NE(echo->dump().find("echo"), std::string::npos) << echo->dump();
    }
    EXPECT_EQ(running_with(mark), 1) << "the server is still the same program";
}

// An HTTP server that answers initialize with an event stream of
// notifications as fast as it can send them, and never the answer, its head
// at once or late: the connect fails at its time-out counted from the
// request, the notifications before the answer dropped as they come.
TEST_F(StdioHostile, AnEndlessStreamOfNotificationsEndsTheConnectAtItsTimeOut) {
    const std::string event =
        R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":")" +
        std::string(2000, 'n') + "\"}}\n\n";
    std::string events;
    while (events.size() < (256u << 10)) events += event;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    for (const auto late : {0ms, 2000ms}) {
        qt::HostilePeer peer([&](qt::HostilePeer& p, int fd) {
            (void)p.read_until(fd, "\r\n\r\n");
            if (!qt::pause_while_connected(p, fd, late) || !p.send_all(fd, head)) return;
            while (p.send_all(fd, events)) {
            }
        });
        const std::string row =
            "http connect, notifications without end, the head after " + std::to_string(late.count()) + " ms";
        auto got = qt::run_row(row, 60s, [&] {
            auto r = connect(test::http_config("notes", peer.url("/mcp")), test::literal_pairs);
            return r ? std::string("connected") : r.error();
        });
        qt::expect_row(row, got, "no answer within " + std::to_string(kLimit.count()) + " s", kLimit + 1s);
        EXPECT_LT(got.peak_rise, std::size_t{128} << 20) << row << ": " << (got.peak_rise >> 20) << " MiB";
    }
}

}  // namespace
}  // namespace quorvy::mcp_client
