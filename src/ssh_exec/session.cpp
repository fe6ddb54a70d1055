/*
 * Wraps a connected socket in a libssh2 session whose reads go through one callback. Creation
 * installs that callback, the handshake arms the greeting limits it enforces, and later reads obey
 * the optional read deadline. The remaining functions turn libssh2 errors and command outcomes
 * into text, JSON and the choice to keep a session.
 */
#include <libssh2.h>
#include <poll.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "common/text.hpp"
#include "ssh_exec/ssh_exec.hpp"

namespace quorvy::ssh_exec {

// libssh2_init is not thread-safe; call_once runs it a single time and makes other first callers
// wait until it has returned.
void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

// Takes over socket_fd even on failure, so the caller must not close it in either case.
std::expected<std::unique_ptr<Session>, std::string> Session::create(int socket_fd) {
    init_library();
    LIBSSH2_SESSION* s = libssh2_session_init();
    if (!s) {
        ::close(socket_fd);
        return std::unexpected(std::string("ssh session init failed: [Session(-6)] Unable to allocate session"));
    }
    // libssh2 keeps this object's address in its abstract slot and receive reads it back, so the
    // Session must stay at one place in memory while the libssh2 session lives.
    std::unique_ptr<Session> session(new Session(socket_fd, s));
    *libssh2_session_abstract(s) = session.get();
    libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&Session::receive));
    return session;
}

// Returns the byte count, or a negative errno as libssh2 expects from a receive callback; -EAGAIN
// counts as "no data yet".
ssize_t Session::receive(int socket, void* buffer, std::size_t length, int flags, void** abstract) {
    Session& self = *static_cast<Session*>(*abstract);
    Greeting& g = self.greeting_;
    // A peer that never pauses never makes libssh2 wait, so the handshake's
    // loop would not see its deadline: the read itself ends it.
    const auto until = g.until ? g.until : self.read_until_;
    if (until && std::chrono::steady_clock::now() >= *until) return -EAGAIN;
    if (g.too_long) return -EPROTO;
    const ssize_t n = ::recv(socket, buffer, length, flags);
    if (n < 0) return errno == ENOENT ? -EAGAIN : -errno;
    // Outside the handshake, and once the version line has begun, bytes pass through uncounted.
    if (!g.until || g.version_seen) return n;
    const char* bytes = static_cast<const char*>(buffer);
    for (ssize_t i = 0; i < n && !g.version_seen; ++i) {
        if (++g.bytes > kMaxBytesBeforeVersion) g.too_long = true;
        if (bytes[i] == '\n') {
            if (++g.lines > kMaxLinesBeforeVersion) g.too_long = true;
            // Only a match at the start of a line counts: "xSSH-" is stored as "xSSH" and does not
            // match. State lives in greeting_, so a prefix split over two reads is still found.
            g.line_start.clear();
        } else if (g.line_start.size() < 4) {
            g.line_start += bytes[i];
            g.version_seen = g.line_start == "SSH-";
        }
    }
    if (g.too_long && !g.version_seen) return -EPROTO;
    return n;
}

Session::~Session() {
    if (session_) {
        // Blocking with a 1 s time-out lets the goodbye message go out without a silent peer
        // holding the destructor for long. The receive callback may still run here, so the members
        // must be intact.
        libssh2_session_set_blocking(session_, 1);
        libssh2_session_set_timeout(session_, 1000);
        libssh2_session_disconnect(session_, "closed");
        libssh2_session_free(session_);
    }
    if (fd_ >= 0) ::close(fd_);
}

std::string Session::error() const { return ssh_error(session_); }
int Session::last_errno() const { return libssh2_session_last_errno(session_); }
void Session::set_timeout_ms(long ms) { libssh2_session_set_timeout(session_, ms); }

// Drives the handshake without blocking, so that this loop, not libssh2, decides how long to wait.
std::expected<void, std::string> Session::handshake(std::chrono::milliseconds whole) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + whole;
    greeting_ = Greeting{};
    greeting_.until = deadline;
    libssh2_session_set_blocking(session_, 0);
    int rc;
    while ((rc = libssh2_session_handshake(session_, fd_)) == LIBSSH2_ERROR_EAGAIN) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // Wait only for the direction libssh2 is stuck on; polling for writing while it needs
        // input would return at once and spin.
        const int directions = libssh2_session_block_directions(session_);
        pollfd p{fd_, 0, 0};
        if (directions & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
        if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
        // With no direction reported, poll for input, since an empty event set would not wake on
        // data.
        if (p.events == 0) p.events = POLLIN;
        (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
    libssh2_session_set_blocking(session_, 1);
    greeting_.until.reset();
    if (rc == 0) return {};
    // Checked before the general error, whose text would only tell of a failed read and not of the
    // limit.
    if (greeting_.too_long && !greeting_.version_seen)
        return std::unexpected("[Session(" + std::to_string(LIBSSH2_ERROR_BANNER_RECV) + ")] the server sent more than " +
                               std::to_string(kMaxLinesBeforeVersion) + " lines or " +
                               std::to_string(kMaxBytesBeforeVersion) + " bytes before its version line");
    if (rc == LIBSSH2_ERROR_EAGAIN)
        return std::unexpected("[Session(" + std::to_string(LIBSSH2_ERROR_TIMEOUT) + ")] no handshake within " +
                               std::to_string(whole.count()) + " ms");
    return std::unexpected(error());
}

// The message still belongs to the session (the last argument, 0, asks for no copy), so it is
// copied into text here. A null session gives code 0 and no message.
std::string ssh_error(LIBSSH2_SESSION* session) {
    char* message = nullptr;
    int len = 0;
    const int code = session ? libssh2_session_last_error(session, &message, &len, 0) : 0;
    std::string text = message && len > 0 ? std::string(message, static_cast<std::size_t>(len)) : std::string();
    return "[Session(" + std::to_string(code) + ")] " + text;
}

bool is_idle_tick(int code, std::string_view text) {
    if (code == LIBSSH2_ERROR_EAGAIN || code == LIBSSH2_ERROR_TIMEOUT) return true;
    return common::ascii_lower(text).find("timeout") != std::string::npos;
}

common::json::Json to_json(const SshExecOut& r) {
    common::json::Json j = common::json::Json::object();
    j["stdout"] = r.out;
    j["stderr"] = r.err;
    j["exitCode"] = r.exit_code;
    return j;
}

// A command that ran out of time leaves the connection usable, so the session is kept. After a
// read error, or a command that failed to start, it is not.
bool keeps_session(const ExecOutcome& outcome) {
    if (std::holds_alternative<Finished>(outcome)) return true;
    if (const auto* i = std::get_if<Interrupted>(&outcome)) return !i->read_failed;
    return false;
}

}  // namespace quorvy::ssh_exec
