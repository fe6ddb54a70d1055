#pragma once
// An SSH connection as the SSH features hold it, libssh2's errors in the form
// every message shows them, and run_exec: one remote command, run once, for at
// most its time-out, with at most 256 KiB kept per output stream.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "common/json.hpp"

struct _LIBSSH2_SESSION;

namespace quorvy::ssh_exec {

inline constexpr std::size_t kOutputCap = 262144;
inline constexpr std::string_view kTruncatedNote = "\n[output truncated at 256 KB]";

// The socket and the libssh2 session on it; freed together, session first.
class Session {
public:
    // A new session over a connected socket, which it owns from now on.
    static std::expected<std::unique_ptr<Session>, std::string> create(int socket_fd);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    _LIBSSH2_SESSION* raw() const { return session_; }
    int socket() const { return fd_; }
    // The session's last error as "[Session(<code>)] <message>".
    std::string error() const;
    int last_errno() const;
    void set_timeout_ms(long ms);
    // The SSH handshake within one deadline for the whole of it, so a server
    // that drips its greeting, or floods it, cannot hold it; at most
    // kMaxLinesBeforeVersion lines and kMaxBytesBeforeVersion bytes may come
    // before the server's version line. "[Session(<code>)] <message>" when
    // it fails. The session is blocking again afterwards.
    std::expected<void, std::string> handshake(std::chrono::milliseconds whole);

    static constexpr std::size_t kMaxLinesBeforeVersion = 1024;
    static constexpr std::size_t kMaxBytesBeforeVersion = 65536;

    // While set, libssh2's reads of the socket end at the deadline as they do
    // during the handshake: a call a peer keeps busy with bytes (answers to
    // requests never made, a packet without end) returns to its caller, whose
    // loop then sees its own deadline and cancel. Reset with none.
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> until) { read_until_ = until; }

private:
    Session(int fd, _LIBSSH2_SESSION* s) : fd_(fd), session_(s) {}
    // libssh2's reads of the socket: during the handshake they end at its
    // deadline and count what comes before the version line; otherwise they
    // end at the read deadline, when one is set.
    static ssize_t receive(int socket, void* buffer, std::size_t length, int flags, void** abstract);

    struct Greeting {
        std::optional<std::chrono::steady_clock::time_point> until;  // set while the handshake runs
        bool version_seen = false;
        bool too_long = false;
        std::size_t bytes = 0;
        std::size_t lines = 0;
        std::string line_start;  // the first bytes of the current line, up to four
    };
    int fd_;
    _LIBSSH2_SESSION* session_;
    Greeting greeting_;
    std::optional<std::chrono::steady_clock::time_point> read_until_;
};

// A TCP connection to host:port: the resolved addresses tried in turn, all
// within the one limit.
std::expected<int, std::string> connect_tcp(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds limit);

// libssh2 is initialised once per process.
void init_library();
// "[Session(<code>)] <message>" for the session's last error.
std::string ssh_error(_LIBSSH2_SESSION* session);

// Would-block, time-out and interruption are idle ticks, and so is any error
// whose text mentions a timeout.
bool is_idle_tick(int code, std::string_view text);

struct SshExecOut {
    std::string out;
    std::string err;
    std::int32_t exit_code = 0;
};
common::json::Json to_json(const SshExecOut& result);

struct Finished {
    SshExecOut result;
};
struct Interrupted {
    SshExecOut result;  // exit code -1, the closing note on err
    bool read_failed = false;
};
struct NotStarted {
    std::string message;
};
struct MaybeStarted {
    std::string message;
};
using ExecOutcome = std::variant<Finished, Interrupted, NotStarted, MaybeStarted>;

// Whether a run leaves the session fit to be kept for the next command.
bool keeps_session(const ExecOutcome& outcome);

ExecOutcome run_exec(Session& session, std::string_view command, std::chrono::milliseconds timeout);

}  // namespace quorvy::ssh_exec
