// One remote command on an exec channel, read without blocking on either stream.
#include <libssh2.h>

#include <algorithm>
#include <array>
#include <thread>

#include "common/text.hpp"
#include "ssh_exec/ssh_exec.hpp"

namespace quorvy::ssh_exec {
namespace {

using Clock = std::chrono::steady_clock;

// The wait for one blocking libssh2 call: 30 ms left gives 100, 60 s left gives 15000. The floor
// also keeps the value from reaching 0, which libssh2 takes as no time-out at all, so a call may
// overrun the deadline slightly.
long clamped_left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return std::clamp<long>(static_cast<long>(left), 100, 15000);
}

// What was read from one output stream; open turns false at its end, truncated turns true once
// bytes were dropped at the cap.
struct Stream {
    std::string kept;
    bool open = true;
    bool truncated = false;
};

// Frees the channel on every way out of run_exec. The session must outlive it, and raw pointers
// taken from it are only borrowed.
class Channel {
public:
    explicit Channel(LIBSSH2_CHANNEL* c) : c_(c) {}
    ~Channel() {
        if (c_) libssh2_channel_free(c_);
    }
    LIBSSH2_CHANNEL* get() const { return c_; }

private:
    LIBSSH2_CHANNEL* c_;
};

// The cap counts bytes and may cut a character in half, so the text is decoded leniently before
// the note is added.
std::string decoded(const Stream& s) {
    std::string text = common::utf8_lossy(s.kept);
    if (s.truncated) text += kTruncatedNote;
    return text;
}

}  // namespace

// Opens a channel, starts the command, then collects both output streams until they end, the
// deadline passes or a read fails. The outcome type tells the caller whether the command surely
// did not start, may have started, or did start, which decides if running it again could repeat
// its effects.
ExecOutcome run_exec(Session& session, std::string_view command, std::chrono::milliseconds timeout) {
    LIBSSH2_SESSION* s = session.raw();
    const auto start = Clock::now();
    const auto deadline = start + timeout;

    // Opening and starting use blocking calls, each bounded by a time-out worked out afresh from
    // the deadline.
    libssh2_session_set_blocking(s, 1);
    session.set_timeout_ms(clamped_left_ms(deadline));
    LIBSSH2_CHANNEL* raw = libssh2_channel_open_session(s);
    if (!raw) return NotStarted{"ssh channel open failed: " + session.error()};
    Channel channel(raw);

    session.set_timeout_ms(clamped_left_ms(deadline));
    const int rc = libssh2_channel_process_startup(raw, "exec", 4, command.data(),
                                                   static_cast<unsigned int>(command.size()));
    if (rc != 0) {
        const int code = session.last_errno();
        // A denied request or a failed send means the command did not start. After other errors,
        // such as a time-out waiting for the reply, the server may already be running it.
        if (code == LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED || code == LIBSSH2_ERROR_SOCKET_SEND)
            return NotStarted{"exec failed: " + session.error()};
        return MaybeStarted{"exec failed: " + session.error() +
                            " — the command may have started on the server, so it was not run again"};
    }

    // Both streams share one connection, so waiting on one could stall while the command fills the
    // other. Without blocking, the loop can serve them in turn and watch the deadline.
    libssh2_session_set_blocking(s, 0);
    std::array<Stream, 2> streams;
    std::array<char, 8192> buffer{};
    enum class End { Both, Deadline, ReadError } end = End::Both;
    std::string read_error;
    auto sleep = std::chrono::milliseconds(1);
    bool first_idle = true;
    for (;;) {
        // Checked on every round, so a command that prints without pause is still cut off.
        if (Clock::now() >= deadline) {
            end = End::Deadline;
            break;
        }
        bool progress = false;
        for (int id = 0; id < 2 && read_error.empty(); ++id) {
            Stream& stream = streams[static_cast<std::size_t>(id)];
            if (!stream.open) continue;
            const ssize_t n = libssh2_channel_read_ex(raw, id, buffer.data(), buffer.size());
            // With blocking off, 0 means the end of this stream; no data yet comes back as a
            // negative code instead.
            if (n == 0) {
                stream.open = false;
                progress = true;
            } else if (n > 0) {
                // With 262000 bytes kept and 8192 read, room is 144, so 144 are appended and the
                // stream is marked truncated. Reading goes on after the cap, because unread data
                // would stop the command from writing and hide its end.
                const std::size_t room = kOutputCap - std::min(kOutputCap, stream.kept.size());
                const std::size_t take = std::min(room, static_cast<std::size_t>(n));
                stream.kept.append(buffer.data(), take);
                if (take < static_cast<std::size_t>(n)) stream.truncated = true;
                progress = true;
            } else {
                const std::string text = session.error();
                if (!is_idle_tick(static_cast<int>(n), text)) read_error = "read failed: " + text;
            }
        }
        if (!read_error.empty()) {
            end = End::ReadError;
            break;
        }
        if (!streams[0].open && !streams[1].open) break;
        if (progress) {
            first_idle = true;
            sleep = std::chrono::milliseconds(1);
        } else {
            // Idle rounds sleep 1, 2, 4, 8, 16 and then 20 ms; data or a stream's end sets it back
            // to 1. The wait is also cut to the time left before the deadline.
            if (!first_idle) sleep = std::min(sleep * 2, std::chrono::milliseconds(20));
            first_idle = false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            std::this_thread::sleep_for(std::max(std::chrono::milliseconds(0), std::min(sleep, left)));
        }
    }

    // Closing needs blocking calls again, each held to 250 ms, which also bounds the channel's
    // release on return.
    libssh2_session_set_blocking(s, 1);
    session.set_timeout_ms(250);
    SshExecOut result{decoded(streams[0]), decoded(streams[1]), -1};
    switch (end) {
    case End::Both: {
        libssh2_channel_close(raw);
        // The exit status or signal can arrive after the output has ended, so the close is awaited
        // before either is read.
        libssh2_channel_wait_closed(raw);
        char* signal = nullptr;
        std::size_t signal_len = 0;
        libssh2_channel_get_exit_signal(raw, &signal, &signal_len, nullptr, nullptr, nullptr, nullptr);
        if (signal && signal_len > 0) {
            // A command ended by a signal has no exit status; 0 would read as success.
            result.err += "\n[the command was ended by signal SIG" + std::string(signal, signal_len) + "]";
            result.exit_code = -1;
        } else {
            result.exit_code = libssh2_channel_get_exit_status(raw);
        }
        // libssh2 allocated the signal name, so it is given back through the same session.
        if (signal) libssh2_free(s, signal);
        return Finished{std::move(result)};
    }
    case End::Deadline:
        // Whole seconds only: a time-out of 1500 ms is shown as 1 s.
        result.err += "\n[timed out after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                      " s — the command was started once and may still be running on the server; it was not run "
                      "again]";
        return Interrupted{std::move(result), false};
    case End::ReadError:
        result.err += "\n[" + read_error +
                      " after the command started — it may still be running on the server; it was not run again]";
        return Interrupted{std::move(result), true};
    }
    return Interrupted{std::move(result), true};
}

}  // namespace quorvy::ssh_exec
