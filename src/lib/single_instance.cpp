#include "lib/single_instance.hpp"

#include "common/json_read.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/pipe_write.hpp"

namespace quorvy::lib {

namespace {
auto log() { return common::logger("quorvy::lib::single_instance"); }

constexpr size_t kMaxMessage = 1 << 20;

// The folder must be a real folder of ours that nobody else can enter.
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
    if (st.st_mode & 077) return std::unexpected(dir.string() + " is open to other users");
    return {};
}

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(dir.string() + ": " + std::strerror(errno));
    return check_private_dir(dir);
}

bool fill_address(const std::filesystem::path& socket, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    return true;
}

// How long a second start waits for the running instance to take its line and answer.
constexpr std::chrono::milliseconds kHandOffLimit{10'000};

// Every byte within the time limit: an instance that stops reading cannot
// hold the writer.
bool write_all(int fd, std::string_view data, std::chrono::milliseconds limit) {
    return common::write_to_pipe(fd, data, std::chrono::steady_clock::now() + limit).error == 0;
}

std::optional<std::string> read_line(int fd, int timeout_ms) {
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got.append(buf, static_cast<size_t>(n));
        if (auto nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl);
        if (got.size() > kMaxMessage) return std::nullopt;
    }
}
}  // namespace

std::expected<std::filesystem::path, std::string> instance_channel_dir(const std::string& identifier) {
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt && std::filesystem::path(rt).is_absolute()) {
        if (check_private_dir(rt)) {
            auto dir = std::filesystem::path(rt) / identifier;
            if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
            return dir;
        }
    }
    auto dir = std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::geteuid()));
    if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
    return dir;
}

std::string encode_second_start(const SecondStart& start) {
    common::json::Json j = common::json::Json::object();
    j["args"] = start.args;
    j["cwd"] = start.cwd;
    return j.dump(-1, ' ', false, common::json::Json::error_handler_t::replace) + "\n";
}

std::optional<SecondStart> decode_second_start(std::string_view line) {
    if (line.size() > kMaxMessage) return std::nullopt;
    auto parsed = common::parse_json(line);
    if (!parsed) return std::nullopt;
    auto& j = *parsed;
    if (!j.is_object() || !j.contains("args") || !j["args"].is_array() || !j.contains("cwd") || !j["cwd"].is_string())
        return std::nullopt;
    SecondStart s;
    for (const auto& a : j["args"]) {
        if (!a.is_string()) return std::nullopt;
        s.args.push_back(a.get<std::string>());
    }
    s.cwd = j["cwd"].get<std::string>();
    return s;
}

InstanceChannel::HandOff InstanceChannel::hand_off(const std::filesystem::path& socket, const SecondStart& start) {
    sockaddr_un addr;
    if (!fill_address(socket, addr)) return HandOff::NoInstance;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HandOff::NoInstance;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Only a socket nobody listens on (or none at all) may be taken over.
        const int e = errno;
        ::close(fd);
        return e == ECONNREFUSED || e == ENOENT || e == ENOTSOCK ? HandOff::NoInstance : HandOff::Failed;
    }
    const bool ok = write_all(fd, encode_second_start(start), kHandOffLimit) &&
                    read_line(fd, static_cast<int>(kHandOffLimit.count())) == std::optional<std::string>("ok");
    ::close(fd);
    return ok ? HandOff::Delivered : HandOff::Failed;
}

namespace {
// A second start has this long to send its line; idle or slow peers are cut
// off at their own deadline and never hold the others up.
constexpr auto kPeerDeadline = std::chrono::seconds(2);
constexpr std::size_t kMaxPeers = 64;

struct Peer {
    int fd = -1;
    std::chrono::steady_clock::time_point deadline;
    std::string got;
};
}  // namespace

struct InstanceChannel::Impl {
    std::filesystem::path socket;
    Handler handler;
    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread thread;

    void accept_peer(std::vector<Peer>& peers) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
            log()->warn("single-instance: refused a connection of another user");
            ::close(fd);
            return;
        }
        if (peers.size() >= kMaxPeers) {
            // The oldest waiting peer makes room: a flood cannot lock new starts out.
            ::close(peers.front().fd);
            peers.erase(peers.begin());
        }
        peers.push_back({fd, std::chrono::steady_clock::now() + kPeerDeadline, {}});
    }

    // Reads what the peer has sent; true when the peer is done with (answered or dropped).
    bool read_peer(Peer& p) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (n <= 0) return true;
            p.got.append(buf, static_cast<size_t>(n));
            if (auto nl = p.got.find('\n'); nl != std::string::npos) {
                auto start = decode_second_start(std::string_view(p.got).substr(0, nl));
                if (start) write_all(p.fd, "ok\n", kPeerDeadline);
                ::close(p.fd);
                p.fd = -1;
                if (start) handler(std::move(*start));
                return true;
            }
            if (p.got.size() > kMaxMessage) return true;
        }
    }

    void serve() {
        std::vector<Peer> peers;
        std::vector<pollfd> fds;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(peers, [&](Peer& p) {
                if (p.deadline > now) return false;
                ::close(p.fd);
                return true;
            });
            int timeout = -1;
            for (const auto& p : peers) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
                if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
            }
            fds.assign({{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}});
            for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            std::vector<bool> done(peers.size(), false);
            for (std::size_t i = 0; i < peers.size(); ++i)
                if (fds[i + 2].revents) done[i] = read_peer(peers[i]);
            std::size_t i = 0;
            std::erase_if(peers, [&](Peer& p) {
                if (!done[i++]) return false;
                if (p.fd >= 0) ::close(p.fd);
                return true;
            });
            if (fds[0].revents & POLLIN) accept_peer(peers);
        }
        for (auto& p : peers) ::close(p.fd);
    }
};

std::expected<std::unique_ptr<InstanceChannel>, std::string> InstanceChannel::listen(const std::filesystem::path& socket,
                                                                                    Handler handler) {
    sockaddr_un addr;
    if (!fill_address(socket, addr)) return std::unexpected("socket path too long: " + socket.string());
    std::unique_ptr<InstanceChannel> channel(new InstanceChannel());
    auto impl = std::make_unique<Impl>();
    impl->socket = socket;
    impl->handler = std::move(handler);
    impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    ::unlink(socket.c_str());
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(socket.c_str(), 0600) != 0 || ::listen(impl->listen_fd, 16) != 0 || ::pipe2(impl->stop_pipe, O_CLOEXEC) != 0) {
        std::string e = std::strerror(errno);
        ::close(impl->listen_fd);
        return std::unexpected(e);
    }
    impl->thread = std::thread([p = impl.get()] { p->serve(); });
    channel->impl_ = std::move(impl);
    return channel;
}

InstanceChannel::~InstanceChannel() { stop(); }

void InstanceChannel::stop() {
    if (!impl_) return;
    [[maybe_unused]] auto n = ::write(impl_->stop_pipe[1], "x", 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    ::close(impl_->listen_fd);
    ::close(impl_->stop_pipe[0]);
    ::close(impl_->stop_pipe[1]);
    ::unlink(impl_->socket.c_str());
    impl_.reset();
}

namespace {
struct ChannelHolder {
    std::shared_ptr<InstanceChannel> channel;
};

std::string current_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}
}  // namespace

framework::Plugin single_instance_plugin(bool enabled,
                                         std::function<void(framework::AppHandle&, const SecondStart&)> on_second_start) {
    auto setup = [enabled, on_second_start](framework::AppHandle& app) -> std::expected<void, std::string> {
        if (!enabled) return {};
        auto dir = instance_channel_dir(app.context().config.identifier);
        if (!dir) {
            log()->warn("single-instance: no private folder for the channel ({}); running without it", dir.error());
            return {};
        }
        const auto socket = *dir / "instance.sock";
        // Two starts at once: the lock makes one of them wait for the other's channel.
        int lock = ::open((*dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        SecondStart me;
        std::error_code ec;
        me.args.push_back(std::filesystem::read_symlink("/proc/self/exe", ec).string());
        me.args.insert(me.args.end(), app.args().begin(), app.args().end());
        me.cwd = current_dir();
        switch (InstanceChannel::hand_off(socket, me)) {
            case InstanceChannel::HandOff::Delivered:
                std::fflush(nullptr);
                std::_Exit(0);
            case InstanceChannel::HandOff::Failed:
                // A first instance is alive: its socket is never taken over.
                log()->error("single-instance: the running instance did not take this start over; exiting");
                std::fprintf(stderr, "Quorvy is already running but did not answer; try again.\n");
                std::fflush(nullptr);
                std::_Exit(1);
            case InstanceChannel::HandOff::NoInstance: break;
        }
        auto channel = InstanceChannel::listen(socket, [&app, on_second_start](SecondStart start) {
            app.run_on_main([&app, on_second_start, start = std::move(start)] { on_second_start(app, start); });
        });
        if (lock >= 0) ::close(lock);
        if (!channel) {
            log()->warn("single-instance: cannot listen on {}: {}", socket.string(), channel.error());
            return {};
        }
        app.manage(ChannelHolder{std::shared_ptr<InstanceChannel>(std::move(*channel))});
        return {};
    };
    return framework::Plugin{"single-instance", setup, {}};
}

void stop_single_instance(framework::AppHandle& app) {
    if (auto* holder = app.try_state<ChannelHolder>(); holder && holder->channel) holder->channel->stop();
}

}  // namespace quorvy::lib
