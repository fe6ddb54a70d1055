// The per-user channel of the single-instance hand-off.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "fs_guard/run_as_nobody.hpp"
#include "lib/single_instance.hpp"
#include "support/headless_app.hpp"
#include "support/hostile_row.hpp"

namespace lib = quorvy::lib;
using namespace std::chrono_literals;
constexpr auto Delivered = lib::InstanceChannel::HandOff::Delivered;
constexpr auto NoInstance = lib::InstanceChannel::HandOff::NoInstance;
constexpr auto Failed = lib::InstanceChannel::HandOff::Failed;

namespace {
// Collects what the channel's callback delivers. The mutex guards the list because the callback
// may run on another thread than the waiting test.
struct Received {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<lib::SecondStart> starts;
    void put(lib::SecondStart s) {
        std::lock_guard lock(mutex);
        starts.push_back(std::move(s));
        cv.notify_all();
    }
    // Returns at once if n starts are already there, and false after 5 seconds. It accepts more
    // than n, so a test for duplicates must check the size itself.
    bool wait_for(size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return starts.size() >= n; });
    }
};

mode_t mode_of(const std::filesystem::path& p) {
    // Zeroed first, so a path that cannot be read gives mode 0 and fails the comparisons instead
    // of returning leftover memory.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// Gives each test a fresh runtime folder of mode 0700 and points XDG_RUNTIME_DIR at it, which is
// where instance_channel_dir is expected to put its folder.
class RuntimeDir : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = home_.path() / "runtime";
        std::filesystem::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        // The environment belongs to the whole process, so TearDown removes the variable before
        // the next test.
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
    quorvy::testing::TempHome home_;
    std::filesystem::path runtime_;
};
}  // namespace

TEST_F(RuntimeDir, TheChannelFolderIsPrivate) {
    auto dir = lib::instance_channel_dir("com.quorvy.app");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, runtime_ / "com.quorvy.app");
    EXPECT_EQ(mode_of(*dir), 0700u);

    // A folder others can enter is refused, not used.
    ::chmod(dir->c_str(), 0755);
    EXPECT_FALSE(lib::instance_channel_dir("com.quorvy.app"));
    // A symbolic link in its place is refused too.
    std::filesystem::remove(*dir);
    std::filesystem::create_directory_symlink("/tmp", *dir);
    EXPECT_FALSE(lib::instance_channel_dir("com.quorvy.app"));
}

TEST_F(RuntimeDir, ASecondStartReachesTheRunningInstanceOnce) {
    const auto socket = runtime_ / "instance.sock";
    // Declared before the channel so that it is destroyed after it: the callback holds a reference
    // to it.
    Received got;
    auto channel = lib::InstanceChannel::listen(socket, [&](lib::SecondStart s) { got.put(std::move(s)); });
    ASSERT_TRUE(channel) << channel.error();
    EXPECT_EQ(mode_of(socket), 0600u);

    // The arguments hold a space, an option, non-ASCII letters, quotes and a line break. The
    // message is a single line, so the line break must be escaped on the way and restored.
    lib::SecondStart start{{"/opt/Quorvy/Quorvy", "quorvy://share/abc def", "--autostart", "ünïcode \"q\"\n"}, "/home/u/w s"};
    ASSERT_EQ(lib::InstanceChannel::hand_off(socket, start), Delivered);
    ASSERT_TRUE(got.wait_for(1));
    // wait_for is satisfied by the first delivery; the pause gives a duplicate time to show up
    // before the count is checked.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(got.starts.size(), 1u);
    EXPECT_EQ(got.starts[0].args, start.args);
    EXPECT_EQ(got.starts[0].cwd, start.cwd);

    (*channel)->stop();
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_EQ(lib::InstanceChannel::hand_off(socket, start), NoInstance) << "nobody listens any more";
}

TEST_F(RuntimeDir, AStaleSocketIsReplaced) {
    const auto socket = runtime_ / "instance.sock";
    {
        // The block ends the first channel's life before the leftover file is put in place.
        auto first = lib::InstanceChannel::listen(socket, [](lib::SecondStart) {});
        ASSERT_TRUE(first);
    }
    // A crashed instance leaves its socket file behind.
    std::ofstream(socket) << "";
    // A plain file stands in for the dead socket: connecting to it is refused, which must read as
    // no instance rather than as a failed hand-off.
    EXPECT_EQ(lib::InstanceChannel::hand_off(socket, {{"x"}, "/"}), NoInstance);
    Received got;
    auto second = lib::InstanceChannel::listen(socket, [&](lib::SecondStart s) { got.put(std::move(s)); });
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(lib::InstanceChannel::hand_off(socket, {{"x"}, "/"}), Delivered);
    EXPECT_TRUE(got.wait_for(1));
}

namespace {
int connect_to(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the path without its terminator, which the zeroed address supplies. The path must
    // therefore be shorter than sun_path.
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A listener of our own at the instance socket's place; -1 when it cannot be made.
int listen_at(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // bind creates the socket file and fails if something already exists at the path, so callers
    // need a free place.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

TEST_F(RuntimeDir, IdlePeersAndDeepNestingNeverBlockAHandOff) {
    const auto socket = runtime_ / "instance.sock";
    Received got;
    auto channel = lib::InstanceChannel::listen(socket, [&](lib::SecondStart s) { got.put(std::move(s)); });
    ASSERT_TRUE(channel) << channel.error();

    // Peers that send nothing, or half a line, hold nobody up.
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connect_to(socket));
    ASSERT_NE(idle.back(), -1);
    // These 8 bytes carry no line break, so the channel sees a line that never ends.
    ASSERT_EQ(::send(idle[0], "{\"args\":", 8, MSG_NOSIGNAL), 8);
    // A line nested 100,000 levels deep is refused without bringing the channel down.
    const std::string deep = "{\"args\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"cwd\":\"/\"}\n";
    const int deep_fd = connect_to(socket);
    // The line is 200,020 bytes: 8 before the brackets, 200,000 brackets and 12 after them, the
    // line break included.
    ASSERT_EQ(::send(deep_fd, deep.data(), deep.size(), MSG_NOSIGNAL), static_cast<ssize_t>(deep.size()));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(lib::InstanceChannel::hand_off(socket, {{"q", "quorvy://share/a"}, "/"}), Delivered);
    // The idle connections are still open here, so a channel that waited for them first would
    // exceed the second.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    ASSERT_TRUE(got.wait_for(1));
    EXPECT_EQ(got.starts[0].args.back(), "quorvy://share/a");
    char c;
    // recv returns 0 when the peer has closed without sending anything; even one byte of an answer
    // would make it 1.
    EXPECT_EQ(::recv(deep_fd, &c, 1, 0), 0) << "the deep line gets no ok";
    for (int fd : idle) ::close(fd);
    ::close(deep_fd);
    EXPECT_FALSE(lib::decode_second_start(deep));
}

TEST_F(RuntimeDir, ALiveInstanceThatDoesNotAnswerIsNeverReplaced) {
    // A listener that hangs up at once: alive, but the start is not taken over.
    const auto socket = runtime_ / "instance.sock";
    const int listener = listen_at(socket);
    ASSERT_GE(listener, 0);
    // Accepting and closing at once gives the caller a connection but no answer, which must be
    // Failed and not NoInstance.
    std::thread rude([&] { ::close(::accept(listener, nullptr, nullptr)); });
    EXPECT_EQ(lib::InstanceChannel::hand_off(socket, {{"x"}, "/"}), Failed);
    // The thread uses the listener, so it has to end before the descriptor is closed.
    rude.join();
    ::close(listener);
}

TEST_F(RuntimeDir, AnInstanceThatNeverReadsFailsTheHandOffWithinItsLimit) {
    // A listener that takes the connection and reads nothing: a long start
    // line fills the socket and the writer must give up.
    const auto socket = runtime_ / "instance.sock";
    const int listener = listen_at(socket);
    ASSERT_GE(listener, 0);
    // 8u << 20 is 8,388,608 bytes of argument. Nothing calls accept here: the kernel completes the
    // connection from the listen backlog, and the unread data then fills the buffers.
    const lib::SecondStart start{{"x", std::string(8u << 20, 'a')}, "/"};
    auto row = quorvy::testing::run_row("second start: instance never reads, 8 MiB line", 60s, [&] {
        const auto handed = lib::InstanceChannel::hand_off(socket, start);
        return std::string(handed == Failed ? "failed" : handed == Delivered ? "delivered" : "no instance");
    });
    quorvy::testing::expect_row("second start: instance never reads", row, "failed", 15s);
    ::close(listener);
}

TEST(SecondStartMessage, MalformedMessagesAreRefused) {
    // Covers an empty line, values that are not objects, a wrong type for either key, a non-string
    // argument, each key missing, and broken JSON.
    for (const char* line : {"", "null", "[]", "{\"args\": \"x\", \"cwd\": \"/\"}", "{\"args\": [1], \"cwd\": \"/\"}",
                             "{\"args\": []}", "{\"cwd\": \"/\"}", "{\"args\": [], \"cwd\": 5}", "{not json"})
        EXPECT_FALSE(lib::decode_second_start(line)) << line;
    // 2 << 20 is 2,097,152 blanks, which hold no JSON value however many there are.
    EXPECT_FALSE(lib::decode_second_start(std::string(2 << 20, ' ')));
    auto ok = lib::decode_second_start(lib::encode_second_start({{"a", "b"}, "/c"}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->args, (std::vector<std::string>{"a", "b"}));
}

TEST_F(RuntimeDir, AnotherUserCannotReachTheChannel) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    auto dir = lib::instance_channel_dir("com.quorvy.app");
    ASSERT_TRUE(dir);
    const auto socket = *dir / "instance.sock";
    Received got;
    auto channel = lib::InstanceChannel::listen(socket, [&](lib::SecondStart s) { got.put(std::move(s)); });
    ASSERT_TRUE(channel);
    bool delivered = false;
    {
        // The block limits the switch of user to the hand-off; the outcome is kept in a variable
        // and checked after it.
        quorvy::testing::AsNobody nobody;
        // Only Delivered counts as getting through; NoInstance and Failed are both acceptable for
        // the other user.
        delivered = lib::InstanceChannel::hand_off(socket, {{"x", "quorvy://share/t"}, "/"}) == Delivered;
    }
    EXPECT_FALSE(delivered) << "the other user's hand-off went through";
    // Passing takes the full 5 seconds, because it has to wait out a start that must not arrive.
    EXPECT_FALSE(got.wait_for(1));
}
