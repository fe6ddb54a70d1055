// The loop with a session of the test's own: what comes for a held connection
// waits until it resumes, and a driven loop serves, keeps its deadlines and
// ends only on its owner's threads.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "accept_loop/accept_loop.hpp"
#include "support/time_scale.hpp"

namespace al = quorvy::accept_loop;
using namespace std::chrono_literals;
using quorvy::testing::scaled;

namespace {

std::pair<int, std::uint16_t> listen_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return {fd, ntohs(a.sin_port)};
}

int connect_to(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

void say(int s, std::string_view what) {
    ASSERT_EQ(::send(s, what.data(), what.size(), MSG_NOSIGNAL), static_cast<ssize_t>(what.size()));
}

// What comes within `limit`: the bytes, and whether the other side closed.
std::pair<std::string, bool> hear(int s, std::size_t want, std::chrono::milliseconds limit) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{s, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) return {got, true};
        got.append(buf, static_cast<std::size_t>(n));
    }
    return {got, false};
}

// Every session's bytes in one record; a line "hold" holds the connection,
// any other line is echoed back.
struct Heard {
    std::mutex mutex;
    std::string bytes;
    std::uint64_t held = 0;
    std::weak_ptr<al::Loop> loop;
};

class LineSession final : public al::Session {
public:
    explicit LineSession(std::shared_ptr<Heard> heard) : heard_(std::move(heard)) {}
    void received(al::Conn& conn, std::string_view bytes) override {
        {
            std::lock_guard lock(heard_->mutex);
            heard_->bytes.append(bytes);
            heard_->loop = conn.loop();
        }
        line_.append(bytes);
        for (std::size_t end; (end = line_.find('\n')) != std::string::npos;) {
            const std::string line = line_.substr(0, end);
            line_.erase(0, end + 1);
            conn.done();
            if (line == "hold") {
                std::lock_guard lock(heard_->mutex);
                heard_->held = conn.id();
                conn.hold();
                return;  // the rest waits for resume
            }
            conn.send(line + "\n");
        }
    }

private:
    std::shared_ptr<Heard> heard_;
    std::string line_;
};

al::Options options_for(int fd, std::shared_ptr<Heard> heard, bool driven, al::Bounds bounds = {}) {
    al::Options o;
    o.door = al::Door::mock_server;
    o.listen_fd = fd;
    o.address = "test";
    o.bounds = bounds;
    o.sessions = [heard] { return std::make_unique<LineSession>(heard); };
    o.driven = driven;
    return o;
}

TEST(AcceptLoop, AHeldConnectionReadsNothingUntilItResumesThenTakesWhatCameMeanwhile) {
    for (const bool driven : {false, true}) {
        SCOPED_TRACE(driven ? "driven" : "own thread");
        auto heard = std::make_shared<Heard>();
        auto [fd, port] = listen_loopback();
        std::shared_ptr<al::Loop> loop;
        ASSERT_FALSE(al::Loop::start(options_for(fd, heard, driven), loop));
        std::atomic<bool> stop{false};
        std::thread driver;
        if (driven) driver = std::thread([&] {
            while (!stop) loop->drive(20ms);
        });

        const int s = connect_to(port);
        say(s, "a\nhold\n");
        EXPECT_EQ(hear(s, 2, scaled(2s)).first, "a\n");
        // Said while held: not read, so not echoed, however long it waits.
        say(s, "b\n");
        std::this_thread::sleep_for(100ms);
        {
            std::lock_guard lock(heard->mutex);
            EXPECT_EQ(heard->bytes, "a\nhold\n");
        }
        EXPECT_EQ(hear(s, 1, 50ms).first, "");
        std::uint64_t id;
        {
            std::lock_guard lock(heard->mutex);
            id = heard->held;
        }
        ASSERT_NE(id, 0u);
        loop->post(id, [](al::Conn* c) {
            if (c) c->resume();
        });
        EXPECT_EQ(hear(s, 2, scaled(2s)).first, "b\n");
        // Held again and then answered from elsewhere, through the loop.
        say(s, "hold\n");
        for (int i = 0; i < 200; ++i) {
            std::lock_guard lock(heard->mutex);
            if (heard->bytes.ends_with("hold\nb\nhold\n")) break;
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(50ms);
        loop->run_or_post(id, [](al::Conn* c) {
            if (c) c->send("late\n");
        });
        EXPECT_EQ(hear(s, 5, scaled(2s)).first, "late\n");
        stop = true;
        if (driver.joinable()) driver.join();
        loop->stop();
        ::close(s);
    }
}

TEST(AcceptLoop, ADrivenLoopServesOnlyWhileDrivenKeepsItsDeadlinesAndStopsFromAnyThread) {
    auto heard = std::make_shared<Heard>();
    auto [fd, port] = listen_loopback();
    al::Bounds bounds;
    bounds.idle = 300ms;
    std::shared_ptr<al::Loop> loop;
    ASSERT_FALSE(al::Loop::start(options_for(fd, heard, true, bounds), loop));

    // Nothing is answered while no thread drives the loop, and the count of
    // its connections comes from any thread all the same.
    const int talking = connect_to(port);
    say(talking, "x\n");
    EXPECT_EQ(hear(talking, 2, 100ms).first, "");
    loop->drive(scaled(500ms), [&] {
        std::lock_guard lock(heard->mutex);
        return !heard->bytes.empty();
    });
    EXPECT_EQ(hear(talking, 2, scaled(2s)).first, "x\n");
    EXPECT_EQ(loop->open_count(), 1u);

    // A silent connection is closed at its idle time while the loop is driven.
    const int silent = connect_to(port);
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> closed{false};
    std::thread watcher([&] { closed = hear(silent, 1, scaled(3s)).second; });
    while (!closed && std::chrono::steady_clock::now() - started < scaled(3s)) loop->drive(50ms);
    watcher.join();
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

    // A stop from another thread ends a drive under way, and the loop with it.
    const int late = connect_to(port);
    std::atomic<bool> drive_ended{false};
    std::thread driver([&] {
        while (loop->drive(20ms)) {
        }
        drive_ended = true;
    });
    std::this_thread::sleep_for(50ms);
    loop->stop();
    driver.join();
    EXPECT_TRUE(drive_ended);
    EXPECT_FALSE(loop->running());
    EXPECT_TRUE(hear(late, 1, 100ms).second) << "its connections are closed at once";
    EXPECT_FALSE(loop->drive(10ms));
    for (int s : {talking, silent, late}) ::close(s);
}

}  // namespace
