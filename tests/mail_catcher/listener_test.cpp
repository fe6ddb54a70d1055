// The accept loop and connections on a real loopback socket, with a stand-in
// delivery so no database is involved.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "common/log.hpp"
#include "mail_catcher/listener.hpp"
#include "smtp_client.hpp"
#include "support/command_output.hpp"
#include "support/time_scale.hpp"

namespace mc = quorvy::mail_catcher;
using quorvy::testing::SmtpClient;
using namespace std::chrono_literals;

namespace {

std::pair<int, std::uint16_t> listen_loopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return {fd, ntohs(a.sin_port)};
}

struct Catcher {
    explicit Catcher(mc::Limits limits = {}, mc::AcceptFn accept = {}) {
        auto [fd, p] = listen_loopback();
        port = p;
        auto channel = mc::stop_channel();
        sender = channel->first;
        task = mc::start_on(
            fd, channel->second, limits,
            [this](const mc::smtp::Envelope& e) -> std::expected<mc::Summary, std::string> {
                std::lock_guard lock(mutex);
                if (fail_store) return std::unexpected(std::string("disk full"));
                envelopes.push_back(e);
                mc::Summary s;
                s.id = static_cast<std::int64_t>(envelopes.size());
                return s;
            },
            [this](const mc::Summary& s) {
                std::lock_guard lock(mutex);
                announced.push_back(s.id);
            },
            [this](const std::optional<std::string>& error) { exit.set_value(error); }, connections, accept);
    }
    ~Catcher() {
        stop();
        connections->close_all();
    }
    void stop() {
        if (sender) sender->send();
        sender.reset();
        if (task) task->join();
    }

    std::uint16_t port = 0;
    std::shared_ptr<mc::StopSender> sender;
    std::shared_ptr<mc::ListenerTask> task;
    std::shared_ptr<mc::Connections> connections = std::make_shared<mc::Connections>();
    std::promise<std::optional<std::string>> exit;
    std::mutex mutex;
    bool fail_store = false;
    std::vector<mc::smtp::Envelope> envelopes;
    std::vector<std::int64_t> announced;
};

const std::string kGreeting = "220 Quorvy mail catcher ESMTP";

TEST(Listener, DeliversAnnouncesBeforeReplyingAndSaysBye) {
    Catcher c;
    SmtpClient client(c.port);
    EXPECT_EQ(client.reply(), kGreeting);
    // Pipelined, with bare line feeds.
    client.send("MAIL FROM:<a@b>\nRCPT TO:<c@d>\nDATA\n");
    EXPECT_EQ(client.reply(), "250 2.1.0 Ok");
    EXPECT_EQ(client.reply(), "250 2.1.5 Ok");
    EXPECT_EQ(client.reply(), "354 End data with <CR><LF>.<CR><LF>");
    client.send("Subject: x\r\n\r\nhello\r\n.\r\n");
    EXPECT_EQ(client.reply(), "250 2.0.0 Ok: queued as 1");
    {
        std::lock_guard lock(c.mutex);
        EXPECT_EQ(c.announced, std::vector<std::int64_t>{1});
        EXPECT_EQ(c.envelopes.at(0).data, "Subject: x\r\n\r\nhello\r\n");
    }
    EXPECT_EQ(client.command("QUIT"), "221 2.0.0 Bye");
    EXPECT_TRUE(client.closed());
}

TEST(Listener, OverLongLinesAndStoreFailures) {
    Catcher c;
    SmtpClient client(c.port);
    client.reply();
    EXPECT_EQ(client.command(std::string(70000, 'N')), "500 5.5.2 Error: line too long");
    EXPECT_EQ(client.command("NOOP"), "250 2.0.0 Ok");
    client.command("MAIL FROM:<a@b>");
    client.command("RCPT TO:<c@d>");
    client.command("DATA");
    client.send(std::string(70000, 'x') + "\r\nshort\r\n");
    EXPECT_EQ(client.command("."), "552 5.3.4 Message too big for system");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_pattern("%v");
    auto logger = quorvy::common::logger("quorvy::mail_catcher::listener");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::info);
    c.fail_store = true;
    client.command("MAIL FROM:<a@b>");
    client.command("RCPT TO:<c@d>");
    client.command("DATA");
    EXPECT_EQ(client.command("body\r\n."), "451 4.3.0 Error: could not store message");
    EXPECT_EQ(sink->last_formatted(), std::vector<std::string>{"mail catcher: could not store a message: disk full\n"});
    std::erase(logger->sinks(), sink);
    EXPECT_EQ(client.command("MAIL FROM:<a@b>"), "250 2.1.0 Ok");
}

TEST(Listener, AFinalLineWithoutLineFeedIsStillHandled) {
    Catcher c;
    {
        SmtpClient client(c.port);
        client.reply();
        client.send("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nx\r\n.");
        client.shutdown_write();
        EXPECT_EQ(client.reply(), "250 2.1.0 Ok");
        client.reply();
        client.reply();
        EXPECT_EQ(client.reply(), "250 2.0.0 Ok: queued as 1");
    }
}

TEST(Listener, IdleConnectionsAreClosedEvenWhenBytesTrickleIn) {
    mc::Limits limits;
    limits.idle_timeout = 400ms;
    Catcher c(limits);
    SmtpClient quiet(c.port), trickle(c.port);
    quiet.reply();
    trickle.reply();
    for (int i = 0; i < 3; ++i) {
        trickle.send("N");
        std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(quiet.reply(2s), "421 4.4.2 Idle timeout, closing connection");
    EXPECT_EQ(trickle.reply(2s), "421 4.4.2 Idle timeout, closing connection");
    EXPECT_TRUE(quiet.closed());
}

// Whole data lines now and then cannot hold a message open: all of its data
// has the time one command line has.
TEST(Listener, AMessageHasTheTimeOfOneLineForAllItsData) {
    mc::Limits limits;
    limits.idle_timeout = quorvy::testing::scaled(600ms);
    Catcher c(limits);
    SmtpClient client(c.port);
    client.reply();
    client.command("MAIL FROM:<a@b>");
    client.command("RCPT TO:<c@d>");
    ASSERT_EQ(client.command("DATA"), "354 End data with <CR><LF>.<CR><LF>");
    const auto started = std::chrono::steady_clock::now();
    std::string reply = "<timeout>";
    while (reply == "<timeout>" && std::chrono::steady_clock::now() - started < 10 * limits.idle_timeout) {
        client.send("a line well inside the idle time\r\n");
        reply = client.reply(limits.idle_timeout / 4);
    }
    EXPECT_EQ(reply, "421 4.4.2 Idle timeout, closing connection");
    EXPECT_TRUE(client.closed());
}

// The listener's allowance is shared by its connections: a real client's
// message is refused with 452 while another connection holds it, and taken
// once that message is stored.
TEST(Listener, ConnectionsShareTheListenersAllowance) {
    mc::Limits limits;
    limits.listener_bytes = 1u << 20;
    Catcher c(limits);
    SmtpClient holder(c.port);
    holder.reply();
    holder.command("MAIL FROM:<a@b>");
    holder.command("RCPT TO:<c@d>");
    holder.command("DATA");
    for (int i = 0; i < 900; ++i) holder.send(std::string(998, 'h') + "\r\n");

    const std::string script = ::testing::TempDir() + "mail_listener_allowance.py";
    std::ofstream(script) << R"PY(
import smtplib, sys
body = "Subject: second\r\n\r\n" + ("b" * 998 + "\r\n") * 200
try:
    with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=20) as s:
        s.sendmail("a@example.com", ["b@example.com"], body)
    print("sent")
except smtplib.SMTPDataError as e:
    print(e.smtp_code, e.smtp_error.decode())
)PY";
    const auto send_second = [&] {
        return quorvy::testing::command_output("python3 " + script + " " + std::to_string(c.port));
    };
    EXPECT_EQ(send_second(), "452 4.3.1 Insufficient system storage\n");
    EXPECT_EQ(holder.command("."), "250 2.0.0 Ok: queued as 1");
    EXPECT_EQ(send_second(), "sent\n");
    std::lock_guard lock(c.mutex);
    ASSERT_EQ(c.envelopes.size(), 2u);
    EXPECT_NE(c.envelopes[1].data.find("Subject: second"), std::string::npos);
}

TEST(Listener, StopClosesTheListenerButNotOpenConnections) {
    Catcher c;
    SmtpClient open(c.port);
    open.reply();
    c.stop();
    EXPECT_EQ(c.exit.get_future().get(), std::nullopt);
    SmtpClient late(c.port);
    EXPECT_FALSE(late.connected());
    open.command("MAIL FROM:<a@b>");
    open.command("RCPT TO:<c@d>");
    open.command("DATA");
    EXPECT_EQ(open.command("x\r\n."), "250 2.0.0 Ok: queued as 1");
}

TEST(Listener, TwentyAcceptFailuresInARowEndTheLoop) {
    for (int failures : {19, 20}) {
        std::atomic<int> calls{0};
        Catcher c({}, [&, failures](int fd) {
            if (calls++ < failures) {
                errno = EINVAL;
                return -1;
            }
            return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        });
        SmtpClient client(c.port);
        if (failures == 20) {
            EXPECT_EQ(c.exit.get_future().get(), "accept failed 20 times in a row: Invalid argument");
            c.task.reset();
        } else {
            EXPECT_EQ(client.reply(), kGreeting);
        }
    }
}

// Running out of descriptors is waited out, however long it lasts: it never ends the loop.
TEST(Listener, RunningOutOfDescriptorsNeverEndsTheLoop) {
    std::atomic<int> calls{0};
    Catcher c({}, [&](int fd) {
        if (calls++ < 40) {
            errno = calls % 2 ? EMFILE : ENFILE;
            return -1;
        }
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    });
    SmtpClient client(c.port);
    EXPECT_EQ(client.reply(), kGreeting);
    EXPECT_GE(calls.load(), 40);
}

// Idle clients filling every place cannot lock a sender out: the one idle
// longest is closed to make room, and a real client's message is caught.
TEST(Listener, IdleClientsDoNotLockSendersOut) {
    Catcher c;
    std::vector<std::unique_ptr<SmtpClient>> idle;
    for (std::size_t i = 0; i < mc::kMaxConnections; ++i) {
        idle.push_back(std::make_unique<SmtpClient>(c.port));
        ASSERT_EQ(idle.back()->reply(), kGreeting);
        // Heard in this order, so the first has been idle longest.
        ASSERT_EQ(idle.back()->command("NOOP"), "250 2.0.0 Ok");
    }
    const std::string script = ::testing::TempDir() + "mail_listener_send.py";
    std::ofstream(script) << R"PY(
import smtplib, sys
with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=20) as s:
    s.sendmail("a@example.com", ["b@example.com"], "Subject: past the idle ones\r\n\r\nbody\r\n")
)PY";
    EXPECT_EQ(std::system(("python3 " + script + " " + std::to_string(c.port)).c_str()), 0);
    {
        std::lock_guard lock(c.mutex);
        ASSERT_EQ(c.envelopes.size(), 1u);
        EXPECT_NE(c.envelopes[0].data.find("past the idle ones"), std::string::npos);
    }
    EXPECT_TRUE(idle.front()->closed()) << "the longest idle gave its place";
    EXPECT_EQ(idle.back()->command("NOOP"), "250 2.0.0 Ok") << "the others are still served";
    EXPECT_LE(c.connections->open_count(), mc::kMaxConnections);
}

// A client that sends commands and never reads the replies: once a reply
// waits past the send time-out the connection ends and its thread with it.
TEST(Listener, RepliesNobodyReadsEndTheConnection) {
    mc::Limits limits;
    limits.send_timeout = 200ms;
    Catcher c(limits);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(c.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string noops;
    for (int i = 0; i < 4096; ++i) noops += "NOOP\r\n";
    bool ended = false;
    for (int round = 0; round < 2000 && !ended; ++round) {
        const auto n = ::send(fd, noops.data(), noops.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ended = true;
        if (n < 0 && !ended) std::this_thread::sleep_for(10ms);
        if (c.connections->open_count() == 0) ended = true;
    }
    EXPECT_TRUE(ended);
    for (int i = 0; i < 400 && c.connections->open_count() > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.connections->open_count(), 0u);
    ::close(fd);
}

}  // namespace
