// terminal_create, terminal_write, terminal_resize and the two threads of
// every session: the output reader and the exit watcher.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>

#include "common/local_path.hpp"
#include "common/log.hpp"
#include "common/pipe_write.hpp"
#include "framework/framework.hpp"
#include "terminal/mcp_endpoint.hpp"
#include "terminal/terminal.hpp"

namespace quorvy::terminal {

namespace {

auto log() { return common::logger("quorvy::terminal::session"); }

// A flood is sent as few large events: what the master holds is read on up
// to a piece, or for a short while after its first byte. Output after a quiet
// spell (an echo, a prompt) goes at once.
constexpr std::size_t kPiece = std::size_t{64} << 10;
constexpr auto kGather = std::chrono::milliseconds(5);
constexpr auto kReaderGrace = std::chrono::milliseconds(2000);
constexpr auto kReaderDoneWait = std::chrono::milliseconds(300);

// The reader-done signal: a one-shot from the output reader to the exit watcher.
struct ReaderDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    void signal() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
    void wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, timeout, [this] { return done; });
    }
};

using ExitGate = std::shared_ptr<std::atomic<bool>>;

std::uint16_t at_least(std::optional<std::uint16_t> v, std::uint16_t min, std::uint16_t absent) {
    return v ? std::max(*v, min) : absent;
}

using Clock = std::chrono::steady_clock;

enum class Readable { yes, timed_out, stop, failed };

// Waits until the master has bytes, the owner stops, or the time-out (-1: none) passes.
Readable wait_readable(int fd, int stop_fd, int timeout_ms) {
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int r = ::poll(fds, 2, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Readable::failed;
        if (r == 0) return Readable::timed_out;
        return fds[1].revents ? Readable::stop : Readable::yes;
    }
}

struct Piece {
    std::size_t filled = 0;
    bool ended = false;  // the terminal closed (or failed): nothing more comes
    bool stop = false;   // the owner asked the reader to stop
};

// Reads one piece of output into room (kPiece bytes) from the non-blocking
// master: waits for its first byte, then takes what comes until the piece is
// full or kGather after that byte, except that after a quiet spell since the
// last piece went out it goes as soon as the master is empty.
Piece read_piece(int fd, int stop_fd, char* room, Clock::time_point last_emit) {
    Piece piece;
    Clock::time_point started{};
    while (piece.filled < kPiece) {
        const ssize_t n = ::read(fd, room + piece.filled, kPiece - piece.filled);
        if (n > 0) {
            if (piece.filled == 0) started = Clock::now();
            piece.filled += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno != EAGAIN) {
            piece.ended = true;
            break;
        }
        int timeout_ms = -1;
        if (piece.filled > 0) {
            if (started - last_emit >= kGather) break;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(started + kGather - Clock::now());
            if (left.count() <= 0) break;
            timeout_ms = static_cast<int>(left.count());
        }
        const Readable r = wait_readable(fd, stop_fd, timeout_ms);
        if (r == Readable::timed_out) break;
        if (r == Readable::yes) continue;
        piece.stop = r == Readable::stop;
        piece.ended = true;
        break;
    }
    return piece;
}

void output_reader(framework::AppHandle& app, std::string id, Fd reader, std::shared_ptr<ReaderDone> done,
                   ExitGate gate, std::shared_ptr<Workers> workers) {
    static const std::string kOutput = "terminal-output";
    Utf8Carry carry;
    // One payload for the whole session: each piece is read straight into its
    // text, so an event costs no allocation and no copy on this side.
    Json payload = Json::object();
    payload["id"] = id;
    payload["data"] = std::string();
    std::string& data = payload["data"].get_ref<std::string&>();
    bool first = true;
    bool stop = false, ended = false;
    // The reader does not block (the writer waits when the master is full): it
    // reads on while output keeps coming and polls only once the master is empty.
    ::fcntl(reader.get(), F_SETFL, ::fcntl(reader.get(), F_GETFL) | O_NONBLOCK);
    auto last_emit = Clock::time_point{};
    while (!ended) {
        if (workers->stopping()) {
            stop = true;
            break;
        }
        const Piece piece = read_piece(reader.get(), workers->stop_fd(), carry.prepare(data, kPiece), last_emit);
        carry.commit(data, piece.filled);
        ended = piece.ended;
        stop = piece.stop;
        if (stop) break;
        if (data.empty()) continue;
        if (first) {
            // Programs print tokens: only the length is logged.
            log()->info("[terminal {}] first output: {} bytes", id, data.size());
            first = false;
        }
        // Waits while the pages are behind: the master is then read no faster
        // than they take the output, and the program's own writes block.
        app.emit(kOutput, payload, framework::EventKind::stream);
        last_emit = Clock::now();
    }
    if (std::string tail = carry.finish(); !tail.empty()) {
        data = std::move(tail);
        app.emit(kOutput, payload, framework::EventKind::stream);
    }
    done->signal();
    // The terminal closed while the child may live on: report after a grace.
    if (stop || workers->wait_stop(kReaderGrace)) return;
    if (!gate->exchange(true)) app.emit("terminal-exit", exit_payload(id, std::nullopt));
}

// Waits for the child to end; false when the owner asked the thread to stop.
bool wait_child(pid_t pid, const Fd& pidfd, const Workers& workers, std::optional<int>& code) {
    int status = 0;
    if (pidfd) {
        for (;;) {
            pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {workers.stop_fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) return false;
            if (fds[0].revents) break;
        }
        pid_t r;
        while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
        if (r != pid) return true;
    } else {
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (r < 0 && errno != EINTR) return true;
            if (workers.wait_stop(std::chrono::milliseconds(50))) return false;
        }
    }
    if (WIFEXITED(status))
        code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        code = 1;
    return true;
}

void exit_watcher(framework::AppHandle& app, std::string id, pid_t pid, Fd pidfd, std::shared_ptr<ReaderDone> done,
                  ExitGate gate, SharedTerminalState state, bool mcp_attached, std::shared_ptr<Workers> workers) {
    std::optional<int> code;
    if (!wait_child(pid, pidfd, *workers, code)) return;
    done->wait_for(kReaderDoneWait);
    if (!gate->exchange(true)) app.emit("terminal-exit", exit_payload(id, code));
    if (mcp_attached) mcp_endpoint::revoke_for_session(app, id);
    std::optional<TerminalSession> taken;
    if (auto lock = state->lock(); lock) {
        auto& sessions = (*lock)->sessions;
        if (auto it = sessions.find(id); it != sessions.end()) {
            taken.emplace(std::move(it->second));
            sessions.erase(it);
        }
    }
    taken.reset();  // closed outside the lock
}

// A child that could not be registered: its terminal is closed (the kernel
// hangs up its session) and it is reaped so it does not linger as a zombie.
void abandon_child(pid_t pid, Fd pidfd, const std::shared_ptr<Workers>& workers) {
    auto pidfd_ptr = std::make_shared<Fd>(std::move(pidfd));
    auto reaped = workers->start("term-reap", [pid, pidfd_ptr, workers = workers.get()] {
        std::optional<int> ignored;
        if (!wait_child(pid, *pidfd_ptr, *workers, ignored)) ::kill(pid, SIGKILL);
    });
    if (!reaped) {
        ::killpg(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    }
}

std::expected<common::Guarded<TerminalState>::Lock, std::string> lock_state(const SharedTerminalState& state) {
    auto lock = state->lock();
    if (!lock) return std::unexpected(std::string(kPoisonedLock));
    return lock;
}

const SharedTerminalState* find_state(framework::AppHandle& app) { return app.try_state<SharedTerminalState>(); }

constexpr std::string_view kNoState = "terminal state is not registered";

}  // namespace

// ---- session parts -----------------------------------------------------------------

std::expected<void, std::string> Writer::write_all(std::string_view data) {
    std::lock_guard lock(mutex_);
    // The limit is on a stall, not on the whole write: a program that reads a
    // long paste slowly gets all of it, one that stops reading fails the write.
    while (!data.empty()) {
        const auto wrote = common::write_to_pipe(fd_.get(), data, std::chrono::steady_clock::now() + stall_limit_);
        data.remove_prefix(wrote.written);
        if (wrote.timed_out() && wrote.written > 0) continue;
        if (wrote.timed_out())
            return std::unexpected("the program has not read its input for " +
                                   std::to_string(std::chrono::ceil<std::chrono::seconds>(stall_limit_).count()) + " s");
        if (wrote.error) return std::unexpected(os_error(wrote.error));
    }
    return {};
}

// Writes go straight to the master; nothing is buffered on our side.
std::expected<void, std::string> Writer::flush() { return {}; }

void Writer::write_eof() {
    std::lock_guard lock(mutex_);
    std::string bytes = "\n";
    termios t {};
    if (::tcgetattr(fd_.get(), &t) == 0 && t.c_cc[VEOF] != _POSIX_VDISABLE) bytes.push_back(static_cast<char>(t.c_cc[VEOF]));
    pollfd p{fd_.get(), POLLOUT, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) [[maybe_unused]] auto n = ::write(fd_.get(), bytes.data(), bytes.size());
}

bool Killer::kill() const {
    if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGHUP, nullptr, 0) == 0;
    return pid_ > 0 && ::kill(pid_, SIGHUP) == 0;
}

TerminalSession::~TerminalSession() {
    master.reset();
    if (writer && !killed) writer->write_eof();
    writer.reset();
    killer = Killer();
    tree.reset();
}

SharedTerminalState init_state() { return framework::make_shared_state<TerminalState>(); }

Json exit_payload(std::string_view id, std::optional<int> code) {
    Json payload = Json::object();
    payload["id"] = std::string(id);
    payload["code"] = code ? Json(*code) : Json(nullptr);
    return payload;
}

// ---- commands ------------------------------------------------------------------------

Result<Json> terminal_create(App app, const std::optional<common::LocalPath>& cwd, std::optional<std::uint16_t> cols,
                             std::optional<std::uint16_t> rows, const std::optional<std::string>& shell,
                             const std::optional<launch::LaunchSpec>& launch, std::optional<bool> kill_tree) {
    const auto* state = find_state(*app);
    if (!state) return std::unexpected(std::string(kNoState));
    const std::uint16_t row_count = at_least(rows, 5, 24);
    const std::uint16_t col_count = at_least(cols, 20, 80);

    std::string id;
    std::shared_ptr<Workers> workers;
    {
        auto lock = lock_state(*state);
        if (!lock) return std::unexpected(lock.error());
        id = "term-" + std::to_string((*lock)->next_id++);
        workers = (*lock)->workers;
    }

    PtyCommand command;
    std::optional<std::string> mcp;
    bool mcp_attached = false;
    if (launch) {
        auto planned = build_launch_command(*app, *launch, cwd, id);
        if (!planned) return std::unexpected(planned.error());
        command = std::move(planned->command);
        mcp = std::move(planned->mcp);
        mcp_attached = mcp == "attached";
    } else {
        command = build_shell_command(cwd, shell);
    }
    auto withdraw = [&] {
        if (mcp_attached) mcp_endpoint::revoke_for_session(*app, id);
    };

    auto child = spawn_pty(command, row_count, col_count);
    command.secret_env.clear();
    if (!child) {
        withdraw();
        return std::unexpected((child.error().pty ? "Failed to open PTY: " : "Failed to spawn shell: ") +
                               child.error().cause);
    }

    std::optional<ProcessTree> tree;
    if (kill_tree.value_or(false)) {
        auto attached = ProcessTree::attach(child->pid, workers);
        if (attached)
            tree.emplace(std::move(*attached));
        else
            log()->warn("[terminal {}] process tree not tracked: {}", id, attached.error());
    }

    auto fail = [&](std::string message) -> Result<Json> {
        child->master.reset();
        tree.reset();
        abandon_child(child->pid, std::move(child->pidfd), workers);
        withdraw();
        return std::unexpected(std::move(message));
    };

    Fd reader(::fcntl(child->master.get(), F_DUPFD_CLOEXEC, 0));
    if (!reader) return fail("Failed to clone reader: " + os_error(errno));
    Fd writer_fd(::fcntl(child->master.get(), F_DUPFD_CLOEXEC, 0));
    if (!writer_fd) return fail("Failed to take writer: " + os_error(errno));
    Fd killer_fd;
    if (child->pidfd) killer_fd.reset(::fcntl(child->pidfd.get(), F_DUPFD_CLOEXEC, 0));

    auto lock = lock_state(*state);
    if (!lock) return fail(lock.error());

    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<ReaderDone>();
    auto reader_fd = std::make_shared<Fd>(std::move(reader));
    auto started = workers->start("term-read", [app, id, reader_fd, done, gate, workers] {
        output_reader(*app, id, std::move(*reader_fd), done, gate, workers);
    });
    if (!started) {
        reader_fd->reset();
        return fail("Failed to start the output reader: " + started.error());
    }
    const pid_t pid = child->pid;
    auto pidfd = std::make_shared<Fd>(std::move(child->pidfd));
    started = workers->start("term-wait", [app, id, pid, pidfd, done, gate, state = *state, mcp_attached, workers] {
        exit_watcher(*app, id, pid, std::move(*pidfd), done, gate, state, mcp_attached, workers);
    });
    if (!started) {
        child->pidfd = std::move(*pidfd);
        return fail("Failed to start the exit watcher: " + started.error());
    }

    TerminalSession session;
    session.tree = std::move(tree);
    session.master = std::move(child->master);
    session.writer = std::make_shared<Writer>(std::move(writer_fd));
    session.killer = Killer(pid, std::move(killer_fd));
    session.mcp_attached = mcp_attached;
    std::optional<TerminalSession> replaced;
    auto& sessions = (*lock)->sessions;
    if (auto it = sessions.find(id); it != sessions.end()) replaced.emplace(std::move(it->second));
    sessions.insert_or_assign(id, std::move(session));

    Json answer = Json::object();
    answer["id"] = id;
    if (mcp) answer["mcp"] = *mcp;
    return answer;
}

Result<void> terminal_write(App app, const std::string& id, const std::string& data) {
    const auto* state = find_state(*app);
    if (!state) return std::unexpected(std::string(kNoState));
    std::shared_ptr<Writer> writer;
    {
        auto lock = lock_state(*state);
        if (!lock) return std::unexpected(lock.error());
        auto it = (*lock)->sessions.find(id);
        if (it == (*lock)->sessions.end()) return std::unexpected("Terminal session not found: " + id);
        writer = it->second.writer;
    }
    // Outside the state lock: a write that blocks on a full input buffer does
    // not hold up kills, resizes or other sessions.
    if (auto w = writer->write_all(data); !w) return std::unexpected("Failed to write to terminal: " + w.error());
    if (auto f = writer->flush(); !f) return std::unexpected("Failed to flush terminal: " + f.error());
    return {};
}

Result<void> terminal_resize(App app, const std::string& id, std::uint16_t cols, std::uint16_t rows) {
    const auto* state = find_state(*app);
    if (!state) return std::unexpected(std::string(kNoState));
    auto lock = lock_state(*state);
    if (!lock) return std::unexpected(lock.error());
    auto it = (*lock)->sessions.find(id);
    if (it == (*lock)->sessions.end()) return std::unexpected("Terminal session not found: " + id);
    if (auto r = resize_pty(it->second.master.get(), std::max<std::uint16_t>(rows, 5), std::max<std::uint16_t>(cols, 20));
        !r)
        return std::unexpected("Failed to resize terminal: " + r.error());
    return {};
}

}  // namespace quorvy::terminal
