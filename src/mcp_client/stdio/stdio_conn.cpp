// Starting the program and the two threads that read its output and its
// error output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/child_env.hpp"
#include "common/pipe_write.hpp"
#include "common/text.hpp"
#include "mcp_client/stdio/stdio.hpp"


namespace quorvy::mcp_client::stdio {

struct Shared {
    std::mutex pending_mutex;
    std::map<std::uint64_t, std::promise<std::optional<Json>>> pending;
    bool output_ended = false;
    std::optional<std::string> output_error;

    mutable std::mutex error_mutex;
    std::string error_text;
    bool error_ended = false;
    mutable std::condition_variable error_done;

    // Held across one whole line's write, taken by the line's deadline.
    std::timed_mutex input_mutex;
    int input_fd = -1;
    pid_t pid = -1;

    // Replies to the program's requests, written by their own thread; a reply
    // that finds the queue full is dropped.
    std::mutex replies_mutex;
    std::condition_variable replies_changed;
    std::deque<std::string> replies;
    std::size_t replies_bytes = 0;
    bool replies_stopping = false;

    int wake_fd = -1;  // eventfd: tells both threads to stop

    // Who reads the output: the reader thread, or a caller waiting for its
    // answer, so that the answer wakes that caller directly. The reader hands
    // over when asked through yield_fd; only the holder touches lines and
    // sets output_done.
    enum class Reader { None, Thread, Caller };
    std::mutex role_mutex;
    std::condition_variable role_changed;
    Reader role = Reader::None;
    bool caller_waiting = false;
    bool stopping = false;
    int yield_fd = -1;  // eventfd: asks the reader thread to hand over
    int output_fd = -1;
    LineBuffer lines;
    std::atomic<bool> output_done{false};

    void deliver(std::uint64_t id, Json message) {
        std::promise<std::optional<Json>> waiter;
        {
            std::lock_guard lock(pending_mutex);
            auto it = pending.find(id);
            if (it == pending.end()) return;
            waiter = std::move(it->second);
            pending.erase(it);
        }
        waiter.set_value(std::move(message));
    }

    void end_output(std::optional<std::string> error = std::nullopt) {
        std::map<std::uint64_t, std::promise<std::optional<Json>>> waiting;
        {
            std::lock_guard lock(pending_mutex);
            output_ended = true;
            output_error = std::move(error);
            waiting.swap(pending);
        }
        for (auto& [id, waiter] : waiting) waiter.set_value(std::nullopt);
    }

    // Writes every byte by the deadline; a closed pipe gives EPIPE instead of
    // killing the process. A line cut off by the deadline leaves the program's
    // input unframed for good, so the program is stopped.
    std::expected<void, WriteFailure> write_all(std::string_view bytes, Clock::time_point deadline) {
        auto failure = [](int error) {
            return std::unexpected(
                WriteFailure{error == ETIMEDOUT, "could not write to the server: " + std::string(std::strerror(error))});
        };
        std::unique_lock lock(input_mutex, deadline);
        if (!lock.owns_lock()) return failure(ETIMEDOUT);
        if (input_fd < 0) return failure(EBADF);
        const auto wrote = common::write_to_pipe(input_fd, bytes, deadline, wake_fd);
        if (!wrote.error) return {};
        if (wrote.written > 0 && pid > 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        return failure(wrote.error);
    }

    void queue_reply(std::string line) {
        {
            std::lock_guard lock(replies_mutex);
            if (replies_stopping || replies_bytes + line.size() > kReplyQueueBytes) return;
            replies_bytes += line.size();
            replies.push_back(std::move(line));
        }
        replies_changed.notify_one();
    }
};

struct StdioConn::Threads {
    std::thread reader;
    std::thread error_reader;
    std::thread reply_writer;
    int error_fd = -1;
};

namespace {

enum class Ready { Output, Yield, Wake, Timeout };

// Waits for fd to be readable, the hand-over request (when yield_fd is
// given), the wake signal or the time-out (-1: none); a poll failure counts as
// the wake signal.
Ready wait_ready(int fd, int wake_fd, int yield_fd, int timeout_ms) {
    for (;;) {
        pollfd fds[3] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {yield_fd, POLLIN, 0}};
        const int n = ::poll(fds, yield_fd >= 0 ? 3 : 2, timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Ready::Wake;
        }
        if (n == 0) return Ready::Timeout;
        if (fds[1].revents) return Ready::Wake;
        if (fds[0].revents) return Ready::Output;
        if (fds[2].revents) return Ready::Yield;
    }
}

// One read of the output by the role's holder: its whole lines routed. At the
// end of the output, or when it is refused, every waiter learns so.
void read_once(Shared& shared) {
    char buffer[8192];
    std::optional<std::string> refused;
    auto on_line = [&](std::string_view line) {
        auto read = read_line(line);
        if (!read) {
            // The line was whole, so the stream is still in step: the answer
            // it carried fails with the refusal, and reading goes on.
            std::string why = read.error().starts_with(kMalformedLine)
                                  ? std::move(read.error())
                                  : "the server sent a line that holds too much: " + read.error();
            if (auto id = refused_answer_id(line)) shared.deliver(*id, Json(std::move(why)));
            return;
        }
        auto& incoming = *read;
        if (!incoming) return;
        if (auto* answer = std::get_if<rpc::Answer>(&*incoming)) {
            shared.deliver(answer->id, std::move(answer->message));
        } else if (auto* asked = std::get_if<rpc::ServerRequest>(&*incoming)) {
            // Never written here: a program that does not read its input must
            // not stop this reading.
            auto reply = rpc::reply_to_server(std::move(asked->id), asked->method);
            shared.queue_reply(reply.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n");
        }
    };
    // A line over the limit is passed over up to its LF, so the stream stays
    // in step: the answer it carried fails as soon as its id is seen (in the
    // head, or at the end), and reading goes on. A second delivery to the
    // same id finds nobody waiting.
    auto on_long = [&](const LineBuffer::LongLine& line) {
        if (auto id = long_answer_id(line))
            shared.deliver(*id, Json("the server sent a line over " + std::to_string(kLineLimit) + " bytes"));
    };
    const ssize_t n = ::read(shared.output_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) {
        const auto status = shared.lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), on_line, on_long);
        if (status == LineBuffer::Status::Ok) return;
        refused = "the server sent a line that is not UTF-8";
    } else if (n == 0 && shared.lines.finish(on_line, on_long) == LineBuffer::Status::BadUtf8) {
        refused = "the server sent a line that is not UTF-8";
    }
    shared.output_done = true;
    shared.end_output(std::move(refused));
}

void drain(int event_fd) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(event_fd, &count, sizeof count);
}

void run_reader(std::shared_ptr<Shared> shared) {
    for (;;) {
        {
            std::unique_lock lock(shared->role_mutex);
            shared->role_changed.wait(lock, [&] {
                return shared->stopping || (!shared->caller_waiting && shared->role == Shared::Reader::None);
            });
            if (shared->stopping || shared->output_done) break;
            shared->role = Shared::Reader::Thread;
        }
        const Ready ready = wait_ready(shared->output_fd, shared->wake_fd, shared->yield_fd, -1);
        if (ready == Ready::Output) read_once(*shared);
        if (ready == Ready::Yield) drain(shared->yield_fd);
        const bool ended = ready == Ready::Wake || shared->output_done;
        {
            std::lock_guard lock(shared->role_mutex);
            shared->role = Shared::Reader::None;
        }
        shared->role_changed.notify_all();
        if (ended) break;
    }
    std::lock_guard lock(shared->role_mutex);
    // A caller reading now sees the same end.
    if (shared->role == Shared::Reader::None && !shared->output_done) {
        shared->output_done = true;
        shared->end_output();
    }
}

void run_reply_writer(std::shared_ptr<Shared> shared) {
    for (;;) {
        std::string line;
        {
            std::unique_lock lock(shared->replies_mutex);
            shared->replies_changed.wait(lock, [&] { return shared->replies_stopping || !shared->replies.empty(); });
            if (shared->replies_stopping) return;
            line = std::move(shared->replies.front());
            shared->replies.pop_front();
            shared->replies_bytes -= line.size();
        }
        // A failure to write a reply is ignored.
        (void)shared->write_all(line, Clock::now() + kReplyWriteLimit);
    }
}

void run_error_reader(std::shared_ptr<Shared> shared, int fd) {
    char buffer[4096];
    std::string carry;  // a character cut off at the end of a piece
    while (wait_ready(fd, shared->wake_fd, -1, -1) == Ready::Output) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(shared->error_mutex);
        append_error_bytes(shared->error_text, carry, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    {
        std::lock_guard lock(shared->error_mutex);
        if (!carry.empty()) append_error_text(shared->error_text, common::utf8_lossy(carry));
        shared->error_ended = true;
    }
    shared->error_done.notify_all();
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// NAME=VALUE texts of the inherited environment with the pairs set over it;
// wiped when released, since pair values may be secrets.
class Environment {
public:
    explicit Environment(const EnvPairs& pairs) {
        for (char** e = common::user_environ(); e && *e; ++e) entries_.emplace_back(*e);
        for (const auto& [name, value] : pairs) {
            const std::string prefix = name + "=";
            std::erase_if(entries_, [&](const std::string& e) { return e.starts_with(prefix); });
            std::string entry = prefix;
            entry.append(value.view());
            entries_.push_back(std::move(entry));
        }
        for (auto& e : entries_) pointers_.push_back(e.data());
        pointers_.push_back(nullptr);
    }
    ~Environment() {
        for (auto& e : entries_) common::wipe(e.data(), e.size());
    }
    char** envp() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace

std::expected<std::shared_ptr<StdioConn>, std::string> StdioConn::start(const std::string& command,
                                                                        const std::vector<std::string>& args,
                                                                        const std::optional<std::string>& cwd,
                                                                        const EnvPairs& env) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(std::string("no stdin"));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return std::unexpected(std::string("no stdout"));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return std::unexpected(std::string("no stderr"));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (cwd && !common::trim(*cwd).empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so release ends what the program started too;
    // default signal handling, whatever this process ignores.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc;
    {
        Environment environment(env);
        rc = ::posix_spawnp(&pid, command.c_str(), &actions, &attr, argv.data(), environment.envp());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        return std::unexpected("could not start `" + command + "`: " + std::strerror(rc));
    }

    std::shared_ptr<StdioConn> conn(new StdioConn());
    conn->pid_ = pid;
    conn->shared_ = std::make_shared<Shared>();
    conn->shared_->input_fd = in[1];
    conn->shared_->pid = pid;
    conn->shared_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    conn->shared_->yield_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    conn->shared_->output_fd = out[0];
    conn->threads_ = std::make_unique<Threads>();
    conn->threads_->error_fd = err[0];
    conn->threads_->reader = std::thread(run_reader, conn->shared_);
    conn->threads_->error_reader = std::thread(run_error_reader, conn->shared_, err[0]);
    conn->threads_->reply_writer = std::thread(run_reply_writer, conn->shared_);
    return conn;
}

void StdioConn::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

StdioConn::~StdioConn() {
    if (pid_ > 0) {
        stop();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (shared_) {
        {
            std::lock_guard lock(shared_->role_mutex);
            shared_->stopping = true;
        }
        shared_->role_changed.notify_all();
        {
            std::lock_guard lock(shared_->replies_mutex);
            shared_->replies_stopping = true;
        }
        shared_->replies_changed.notify_all();
    }
    if (shared_ && shared_->wake_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(shared_->wake_fd, &one, sizeof one);
    }
    if (threads_) {
        if (threads_->reader.joinable()) threads_->reader.join();
        if (threads_->error_reader.joinable()) threads_->error_reader.join();
        if (threads_->reply_writer.joinable()) threads_->reply_writer.join();
        close_fd(threads_->error_fd);
    }
    if (shared_) {
        {
            std::lock_guard lock(shared_->input_mutex);
            close_fd(shared_->input_fd);
        }
        close_fd(shared_->output_fd);
        close_fd(shared_->wake_fd);
        close_fd(shared_->yield_fd);
    }
}

std::future_status StdioConn::await(std::future<std::optional<Json>>& answer, Clock::time_point deadline) {
    Shared& shared = *shared_;
    {
        // Another caller reading delivers this answer too; the output's end
        // reaches every waiter.
        std::unique_lock lock(shared.role_mutex);
        if (shared.role == Shared::Reader::Caller || shared.caller_waiting || shared.output_done || shared.stopping) {
            lock.unlock();
            return answer.wait_until(deadline);
        }
        shared.caller_waiting = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(shared.yield_fd, &one, sizeof one);
        const bool handed =
            shared.role_changed.wait_until(lock, deadline, [&] { return shared.role == Shared::Reader::None; });
        shared.caller_waiting = false;
        if (!handed || shared.output_done || shared.stopping) {
            lock.unlock();
            shared.role_changed.notify_all();
            return answer.wait_until(deadline);
        }
        shared.role = Shared::Reader::Caller;
    }
    auto status = answer.wait_for(std::chrono::seconds(0));
    while (status != std::future_status::ready) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const Ready ready =
            wait_ready(shared.output_fd, shared.wake_fd, -1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready == Ready::Wake) break;
        if (ready == Ready::Output) read_once(shared);
        if (shared.output_done) break;
        status = answer.wait_for(std::chrono::seconds(0));
    }
    {
        std::lock_guard lock(shared.role_mutex);
        shared.role = Shared::Reader::None;
    }
    shared.role_changed.notify_all();
    // Ready, past the deadline, or woken for release, whose end of the output follows.
    return answer.wait_until(deadline);
}

std::future<std::optional<Json>> StdioConn::expect(std::uint64_t id) {
    std::promise<std::optional<Json>> waiter;
    auto future = waiter.get_future();
    std::lock_guard lock(shared_->pending_mutex);
    // Past the output's end no answer comes: the caller learns so at once.
    if (shared_->output_ended) waiter.set_value(std::nullopt);
    else shared_->pending.insert_or_assign(id, std::move(waiter));
    return future;
}

void StdioConn::forget(std::uint64_t id) {
    std::lock_guard lock(shared_->pending_mutex);
    shared_->pending.erase(id);
}

std::expected<void, WriteFailure> StdioConn::write_line(const Json& message, Clock::time_point deadline) {
    return shared_->write_all(message.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n",
                              deadline);
}

void StdioConn::settle_errors(std::chrono::milliseconds at_most) const {
    std::unique_lock lock(shared_->error_mutex);
    shared_->error_done.wait_for(lock, at_most, [&] { return shared_->error_ended; });
}

std::optional<std::string> StdioConn::output_error() const {
    std::lock_guard lock(shared_->pending_mutex);
    return shared_->output_error;
}

std::string StdioConn::stderr_hint() const {
    std::lock_guard lock(shared_->error_mutex);
    return hint_of(shared_->error_text);
}

}  // namespace quorvy::mcp_client::stdio
