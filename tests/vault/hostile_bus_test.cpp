// The lock watch against hostile buses at the environment's addresses: a bus
// that accepts and stays silent, one that drips its authentication answer,
// one that floods a line without end, one that authenticates and never
// answers the Hello call, one that answers it with a message past the
// protocol's size, and one whose answer nests 100,000 variants. The watch starts once per process, so each pair of buses
// (session, system) is played by a run of this program of its own
// (HostileBusRun.*), which checks how long the install and the stop took and
// how far its memory rose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "support/child_limits.hpp"
#include "support/hostile_peer.hpp"
#include "support/hostile_row.hpp"
#include "vault/platform_lock.hpp"

extern char** environ;

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace {

namespace qt = quorvy::testing;
namespace lock = quorvy::vault::platform_lock;
using namespace std::chrono_literals;

enum class Bus { silent, drip, endless_line, silent_hello, huge_hello, deep_hello };

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// Answers the client's authentication lines as a bus does, up to its BEGIN;
// false once the client is gone.
bool authenticate(qt::HostilePeer& peer, int fd) {
    std::string got;
    for (;;) {
        for (std::size_t end; (end = got.find("\r\n")) != std::string::npos; got.erase(0, end + 2)) {
            const std::string line = got.substr(0, end);
            if (line.find("BEGIN") != std::string::npos) return true;
            if (line.find("AUTH") != std::string::npos) {
                if (!peer.send_all(fd, "OK 0123456789abcdef0123456789abcdef\r\n")) return false;
            } else if (line.find("NEGOTIATE_UNIX_FD") != std::string::npos) {
                if (!peer.send_all(fd, "AGREE_UNIX_FD\r\n")) return false;
            } else if (!peer.send_all(fd, "ERROR\r\n")) {
                return false;
            }
        }
        std::string more = peer.read_some(fd);
        if (more.empty()) return false;
        got += more;
    }
}

void play(qt::HostilePeer& peer, int fd, Bus bus) {
    switch (bus) {
        case Bus::silent: peer.wait(fd, POLLRDHUP); return;
        case Bus::drip: {
            if (peer.read_some(fd).empty()) return;
            const std::string line = "OK 0123456789abcdef0123456789abcdef";
            for (std::size_t i = 0;
                 peer.send_all(fd, line.substr(i % line.size(), 1)) && qt::pause_while_connected(peer, fd, 100ms); ++i) {
            }
            return;
        }
        case Bus::endless_line: {
            if (peer.read_some(fd).empty()) return;
            const std::string flood(65536, 'g');
            while (peer.send_all(fd, flood)) {
            }
            return;
        }
        case Bus::silent_hello:
            if (authenticate(peer, fd)) peer.wait(fd, POLLRDHUP);
            return;
        case Bus::huge_hello: {
            if (!authenticate(peer, fd)) return;
            // A method return for serial 1 whose body is declared at 128 MiB
            // and sent without end.
            const std::string fields = std::string("\x05\x01u\0", 4) + le32(1);
            const std::string head = std::string("l\x02\x01\x01", 4) + le32(128u << 20) + le32(1) +
                                     le32(static_cast<std::uint32_t>(fields.size())) + fields;
            const std::string filler(65536, 'h');
            if (!peer.send_all(fd, head)) return;
            while (peer.send_all(fd, filler)) {
            }
            return;
        }
        case Bus::deep_hello: {
            if (!authenticate(peer, fd)) return;
            // A method return for serial 1 of signature "v": a variant of a
            // variant ... 100,000 deep, around one boolean.
            std::string body;
            for (int i = 0; i < 100000; ++i) body += std::string("\x01v\0", 3);
            body += std::string("\x01" "b\0", 3);
            while (body.size() % 4) body += '\0';
            body += le32(1);
            const std::string fields = std::string("\x05\x01u\0", 4) + le32(1) + std::string("\x08\x01g\0\x01v\0", 7);
            std::string head = std::string("l\x02\x01\x01", 4) + le32(static_cast<std::uint32_t>(body.size())) + le32(1) +
                               le32(static_cast<std::uint32_t>(fields.size())) + fields;
            while (head.size() % 8) head += '\0';
            if (peer.send_all(fd, head + body)) peer.wait(fd, POLLRDHUP);
            return;
        }
    }
}

const char* name_of(Bus bus) {
    switch (bus) {
        case Bus::silent: return "silent";
        case Bus::drip: return "drip";
        case Bus::endless_line: return "endless_line";
        case Bus::silent_hello: return "silent_hello";
        case Bus::huge_hello: return "huge_hello";
        case Bus::deep_hello: return "deep_hello";
    }
    return "?";
}

// A scratch folder for the buses' sockets.
struct Sockets {
    std::filesystem::path dir;
    Sockets() {
        char tmpl[] = "/tmp/quorvy-buses-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~Sockets() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Runs this program's HostileBusRun.* with the two buses' addresses, its
// error output (GLib's warnings dump every message it refuses) to the file;
// its exit status, or -1 when it had not ended by the limit (scaled with the
// load).
int run_with_buses(const std::string& session, const std::string& system, const std::string& errors,
                   std::chrono::milliseconds limit, const std::string& filter = "HostileBusRun.InstallAndStop*",
                   const std::string& run = "QUORVY_HOSTILE_BUS_RUN=1") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !v.starts_with("DBUS_SYSTEM_BUS_ADDRESS=")) env.emplace_back(v);
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session);
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system);
    env.push_back(run);
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + filter};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = ::posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) return -2;
    const auto status = qt::wait_within(pid, limit);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

}  // namespace

// Each connect is left at its limit of 2 s, so the install answers within its
// own 2 s and the stop within the two connects' limits, and no bus makes the
// program grow past what one message of the protocol may hold.
TEST(HostileBusRun, InstallAndStopEndWhateverTheBusesDo) {
    if (!std::getenv("QUORVY_HOSTILE_BUS_RUN")) GTEST_SKIP() << "run by HostileBus.* with its buses";
    auto installed = qt::run_row("bus watch: install", 30s, [] {
        const auto [screen, suspend] = lock::install_handlers({});
        return std::string(screen || suspend ? "live" : "none");
    });
    qt::expect_row("bus watch: install", installed, "none", 3s);
    auto stopped = qt::run_row("bus watch: stop", 60s, [] {
        lock::stop();
        return std::string();
    });
    qt::expect_row("bus watch: stop", stopped, "", 6s);
}

TEST(HostileBus, TheLockWatchLeavesBusesThatStallOrFloodItsConnect) {
    const struct {
        Bus session, system;
    } cases[] = {
        {Bus::silent, Bus::drip},
        {Bus::endless_line, Bus::silent_hello},
        {Bus::huge_hello, Bus::deep_hello},
    };
    Sockets sockets;
    for (const auto& c : cases) {
        const auto session_path = sockets.dir / "session", system_path = sockets.dir / "system";
        qt::HostilePeer session([bus = c.session](qt::HostilePeer& p, int fd) { play(p, fd, bus); }, session_path);
        qt::HostilePeer system([bus = c.system](qt::HostilePeer& p, int fd) { play(p, fd, bus); }, system_path);
        const auto errors = sockets.dir / "errors";
        const int status = run_with_buses("unix:path=" + session_path.string(), "unix:path=" + system_path.string(),
                                          errors, 120s);
        std::string said(4096, '\0');
        said.resize(static_cast<std::size_t>(std::ifstream(errors).read(said.data(), 4096).gcount()));
        EXPECT_EQ(status, 0) << "session bus " << name_of(c.session) << ", system bus " << name_of(c.system)
                             << (status == -1 ? ": the run did not end" : "") << "\n" << said;
        EXPECT_GE(session.connections(), 1) << name_of(c.session);
        EXPECT_GE(system.connections(), 1) << name_of(c.system);
    }
}

// A bus slow at start: the address first accepts and stays silent past the
// connect's limit, then a real bus takes it. The watch tries again, so both
// hooks come on once the bus answers, and its signals lock.
TEST(HostileBusRun, ASlowBusAtStartIsTakenOnceItAnswers) {
    const char* at = std::getenv("QUORVY_SLOW_BUS_RUN");
    if (!at) GTEST_SKIP() << "run by HostileBus.* with its bus";
    const std::string path = at, address = "unix:path=" + path;
    auto slow = std::make_unique<qt::HostilePeer>([](qt::HostilePeer& p, int fd) { play(p, fd, Bus::silent); }, path);
    std::mutex mutex;
    std::vector<lock::LockSignal> seen;
    lock::Handlers handlers;
    handlers.lock = [&](lock::LockSignal s) {
        std::lock_guard guard(mutex);
        seen.push_back(s);
    };
    auto installed = qt::run_row("slow bus: install", 30s, [&] {
        const auto [screen, suspend] = lock::install_handlers(handlers);
        return std::string(screen || suspend ? "live" : "none");
    });
    qt::expect_row("slow bus: install", installed, "none", 3s);
    slow.reset();
    quorvy::vault::test::Child bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address,
                                    "--print-address=1"});
    ASSERT_FALSE(bus.line().empty());
    quorvy::vault::test::Child desktop({QUORVY_PYTHON3, QUORVY_SESSION_LOCK, address});
    ASSERT_EQ(desktop.line(), "ready");
    auto live = qt::run_row("slow bus: both hooks come on", 120s, [] {
        const auto both = [] { return lock::status().screen_lock && lock::status().suspend; };
        for (int i = 0; i < 6000 && !both(); ++i) std::this_thread::sleep_for(10ms);
        return std::string(both() ? "live" : "none");
    });
    qt::expect_row("slow bus: both hooks come on", live, "live", 40s);
    ASSERT_EQ(desktop.say("screen on"), "ok");
    ASSERT_EQ(desktop.say("sleep on"), "ok");
    const auto count = [&] {
        std::lock_guard guard(mutex);
        return seen.size();
    };
    for (int i = 0; i < 1000 && count() < 2; ++i) std::this_thread::sleep_for(10ms);
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(seen, (std::vector<lock::LockSignal>{lock::LockSignal::screen_lock, lock::LockSignal::suspend}));
    }
    auto stopped = qt::run_row("slow bus: stop", 60s, [] {
        lock::stop();
        return std::string();
    });
    qt::expect_row("slow bus: stop", stopped, "", 6s);
    desktop.say("quit");
}

TEST(HostileBus, ASlowBusAtStartIsTriedAgain) {
    Sockets sockets;
    const auto path = sockets.dir / "bus", errors = sockets.dir / "errors";
    const std::string address = "unix:path=" + path.string();
    const int status = run_with_buses(address, address, errors, 180s, "HostileBusRun.ASlowBus*",
                                      "QUORVY_SLOW_BUS_RUN=" + path.string());
    std::string said(4096, '\0');
    said.resize(static_cast<std::size_t>(std::ifstream(errors).read(said.data(), 4096).gcount()));
    EXPECT_EQ(status, 0) << (status == -1 ? "the run did not end\n" : "") << said;
}
