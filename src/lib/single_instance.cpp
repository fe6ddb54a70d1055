#include "lib/single_instance.hpp"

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
#include <thread>

#include "common/log.hpp"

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

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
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
    auto j = common::json::Json::parse(line, nullptr, false);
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

bool InstanceChannel::hand_off(const std::filesystem::path& socket, const SecondStart& start) {
    sockaddr_un addr;
    if (!fill_address(socket, addr)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              write_all(fd, encode_second_start(start)) && read_line(fd, 10000) == std::optional<std::string>("ok");
    ::close(fd);
    return ok;
}

struct InstanceChannel::Impl {
    std::filesystem::path socket;
    Handler handler;
    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    std::thread thread;

    void serve() {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ucred peer{};
            socklen_t len = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
                log()->warn("single-instance: refused a connection of another user");
                ::close(fd);
                continue;
            }
            auto line = read_line(fd, 5000);
            auto start = line ? decode_second_start(*line) : std::nullopt;
            if (start) write_all(fd, "ok\n");
            ::close(fd);
            if (start) handler(std::move(*start));
        }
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
        if (InstanceChannel::hand_off(socket, me)) {
            std::fflush(nullptr);
            std::_Exit(0);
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
