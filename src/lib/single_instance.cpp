/*
 * Keeps one running instance per user by means of a Unix socket in a private folder. At set-up the
 * plug-in takes a file lock, then tries to hand its arguments and working folder to whoever
 * listens on the socket. If they are taken, this process ends; if nobody listens, it binds the
 * socket itself and becomes the instance that later starts reach. Each message is one line of JSON
 * answered by "ok", and the receiving side passes it to the event loop. The lock has to be held
 * from the hand-off until the socket listens.
 */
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
#include <vector>

#include "accept_loop/accept_loop.hpp"
#include "common/log.hpp"
#include "common/pipe_write.hpp"

namespace quorvy::lib {

namespace {
auto log() { return common::logger("quorvy::lib::single_instance"); }

// 1 << 20 is 1,048,576 bytes. The limit applies to the line a peer sends as well as to the answer
// a second start reads.
constexpr size_t kMaxMessage = 1 << 20;

// The folder must be a real folder of ours that nobody else can enter.
std::expected<void, std::string> check_private_dir(const std::filesystem::path& dir) {
    // lstat does not follow a symbolic link, so a link placed at this path is judged as a link and
    // fails the folder test below.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) return std::unexpected(dir.string() + " belongs to another user");
    // Any permission bit for group or others is enough to refuse: 0700 & 077 is 0 and passes, 0750
    // & 077 is 050 and fails.
    if (st.st_mode & 077) return std::unexpected(dir.string() + " is open to other users");
    return {};
}

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
    // A folder that already exists is no error here, but it still has to pass the same check as a
    // new one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(dir.string() + ": " + std::strerror(errno));
    return check_private_dir(dir);
}

bool fill_address(const std::filesystem::path& socket, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its closing zero, which comes from clearing addr above. With
    // the 108 bytes Linux gives sun_path, 107 characters fit and 108 do not.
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

// Returns the text before the first newline and drops what follows it. timeout_ms bounds each wait
// for data, not the whole read. A timeout, a closed connection or an overlong line without a
// newline gives nullopt.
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

// The runtime folder is used only if its path is absolute and it passes the private check;
// otherwise the choice falls to /tmp, where user 1000 gets "<identifier>-1000". Once the runtime
// folder has passed, a failure to make the subfolder is returned and /tmp is not tried.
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
    // JSON escapes newlines inside strings, so the one added here is the only one and can mark the
    // end. The replace handler matters because arguments and paths may not be valid UTF-8, on
    // which dump would otherwise throw.
    return j.dump(-1, ' ', false, common::json::Json::error_handler_t::replace) + "\n";
}

std::optional<SecondStart> decode_second_start(std::string_view line) {
    if (line.size() > kMaxMessage) return std::nullopt;
    auto parsed = common::parse_json(line);
    if (!parsed) return std::nullopt;
    auto& j = *parsed;
    // Both keys must be present with the right type; one argument that is not a string rejects the
    // whole line. An empty args array is accepted, and further keys are ignored.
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
    // A path too long to address cannot have a listener either. listen_with refuses the same path,
    // so the program then runs without a channel.
    if (!fill_address(socket, addr)) return HandOff::NoInstance;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HandOff::NoInstance;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Only a socket nobody listens on (or none at all) may be taken over.
        const int e = errno;
        ::close(fd);
        // Any other error, such as EACCES, may mean that an instance is alive, so it counts as
        // Failed. errno was saved first because close may change it.
        return e == ECONNREFUSED || e == ENOENT || e == ENOTSOCK ? HandOff::NoInstance : HandOff::Failed;
    }
    // The answer is awaited only if the whole line was written. Anything other than exactly "ok"
    // counts as a failure.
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

// One peer: only this user's, one line, "ok" when it was a start.
class PeerSession final : public accept_loop::Session {
public:
    // Only a reference is kept: the handler lives in the channel's Impl, which must outlast the
    // sessions.
    explicit PeerSession(const InstanceChannel::Handler& handler) : handler_(handler) {}

    void opened(accept_loop::Conn& conn) override {
        ucred peer{};
        socklen_t len = sizeof peer;
        // The user id comes from the kernel, not from anything the peer sends. Failing to obtain
        // it is treated like a wrong one.
        if (::getsockopt(conn.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
            log()->warn("single-instance: refused a connection of another user");
            conn.close();
        }
    }

    void received(accept_loop::Conn& conn, std::string_view bytes) override {
        const auto nl = bytes.find('\n');
        // A line may arrive in pieces. For {"args" and then :[]}\nxyz, the first piece is stored
        // whole, since substr up to npos takes everything, and the second only up to the newline.
        got_.append(bytes.substr(0, nl));
        if (got_.size() > kMaxMessage) return conn.close();
        if (nl == std::string_view::npos) return;
        auto start = decode_second_start(got_);
        if (!start) return conn.close();
        conn.done();
        // The answer is sent before the handler runs, so the waiting process does not depend on
        // how long the handler takes.
        conn.send("ok\n", accept_loop::Conn::After::close);
        handler_(std::move(*start));
    }

private:
    const InstanceChannel::Handler& handler_;
    std::string got_;
};
}  // namespace

accept_loop::Bounds instance_bounds() {
    accept_loop::Bounds bounds;
    bounds.max_waiting = kMaxPeers;
    bounds.max_open = kMaxPeers;
    bounds.idle = kPeerDeadline;
    bounds.request = kPeerDeadline;
    bounds.request_from_wait = true;
    return bounds;
}

// The session factory holds a plain pointer to this object. It lives on the heap, so its address
// stays the same when ownership moves into the channel.
struct InstanceChannel::Impl {
    std::filesystem::path socket;
    Handler handler;
    std::shared_ptr<accept_loop::Loop> loop;
};

std::expected<std::unique_ptr<InstanceChannel>, std::string> InstanceChannel::listen(const std::filesystem::path& socket,
                                                                                    Handler handler) {
    return listen_with(socket, std::move(handler), instance_bounds());
}

std::expected<std::unique_ptr<InstanceChannel>, std::string> InstanceChannel::listen_with(
    const std::filesystem::path& socket, Handler handler, accept_loop::Bounds bounds) {
    sockaddr_un addr;
    if (!fill_address(socket, addr)) return std::unexpected("socket path too long: " + socket.string());
    std::unique_ptr<InstanceChannel> channel(new InstanceChannel());
    auto impl = std::make_unique<Impl>();
    impl->socket = socket;
    impl->handler = std::move(handler);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    ::unlink(socket.c_str());
    // bind needs the path to be free, hence the unlink before it. The mode is set before listen,
    // so no connection can be made while the wider mode applies.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(socket.c_str(), 0600) != 0 ||
        ::listen(fd, 16) != 0) {
        // The message is built before close, which may overwrite errno.
        std::string e = std::strerror(errno);
        ::close(fd);
        return std::unexpected(e);
    }
    Impl* p = impl.get();
    accept_loop::Options options{accept_loop::Door::single_instance, fd, socket.string(), std::move(bounds),
                                 [p] { return std::make_unique<PeerSession>(p->handler); }, nullptr, nullptr};
    if (auto failed = accept_loop::Loop::start(std::move(options), impl->loop)) return std::unexpected(*failed);
    channel->impl_ = std::move(impl);
    return channel;
}

InstanceChannel::~InstanceChannel() { stop(); }

// May be called more than once: after the first call impl_ is null and the rest is skipped. The
// loop stops before impl_ is released, because its sessions use the handler stored there.
void InstanceChannel::stop() {
    if (!impl_) return;
    if (impl_->loop) impl_->loop->stop();
    impl_->loop.reset();
    ::unlink(impl_->socket.c_str());
    impl_.reset();
}

bool InstanceChannel::running() const { return impl_ && impl_->loop && impl_->loop->running(); }

namespace {
struct ChannelHolder {
    std::shared_ptr<InstanceChannel> channel;
};

// The error_code form does not throw when the working folder has been deleted; the result is then
// an empty string.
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
        // Waits until the other start lets go. If A holds the lock and B waits, B gets it once A
        // is listening or has ended, and then finds A's socket.
        if (lock >= 0) ::flock(lock, LOCK_EX);
        SecondStart me;
        std::error_code ec;
        // The program's own path goes first, followed by the application's arguments. If the link
        // cannot be read, the first entry is empty but still there.
        me.args.push_back(std::filesystem::read_symlink("/proc/self/exe", ec).string());
        me.args.insert(me.args.end(), app.args().begin(), app.args().end());
        me.cwd = current_dir();
        switch (InstanceChannel::hand_off(socket, me)) {
            case InstanceChannel::HandOff::Delivered:
                std::fflush(nullptr);
                // _Exit skips destructors and exit handlers, so the output streams are flushed by
                // hand first.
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
            // Moves the work from the channel's loop to the event loop. The lambdas refer to app,
            // so the channel must be stopped before app goes away.
            app.run_on_main([&app, on_second_start, start = std::move(start)] { on_second_start(app, start); });
        });
        // Closing the descriptor releases the lock; by now listen has succeeded or failed, so a
        // waiting start sees a settled result.
        if (lock >= 0) ::close(lock);
        if (!channel) {
            // Not being able to listen does not stop the start: the set-up still reports success
            // and the program runs without the channel.
            log()->warn("single-instance: cannot listen on {}: {}", socket.string(), channel.error());
            return {};
        }
        app.manage(ChannelHolder{std::shared_ptr<InstanceChannel>(std::move(*channel))});
        return {};
    };
    return framework::Plugin{"single-instance", setup, {}};
}

void stop_single_instance(framework::AppHandle& app) {
    // There may be no holder, since a disabled plug-in or a failed listen registers none; the call
    // then does nothing.
    if (auto* holder = app.try_state<ChannelHolder>(); holder && holder->channel) holder->channel->stop();
}

}  // namespace quorvy::lib
