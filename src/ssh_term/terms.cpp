// Interactive SSH terminal tabs: the registries, the commands and one reader
// thread per tab that alone touches the tab's session and channel.
#include "ssh_term/terms.hpp"

#include <libssh2.h>

#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "framework/framework.hpp"
#include "ssh_term/capture.hpp"
#include "ssh_term/ssh_term.hpp"
#include "terminal/utf8_carry.hpp"

namespace quorvy::ssh_term {

// ---- one-shot replies and queues --------------------------------------------

void RunReply::send(RunAnswer answer) {
    std::lock_guard g(lock_);
    if (!answer_ && !dropped_) answer_ = std::move(answer);
    cv_.notify_all();
}

void RunReply::drop() {
    std::lock_guard g(lock_);
    dropped_ = true;
    cv_.notify_all();
}

std::optional<RunAnswer> RunReply::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock g(lock_);
    cv_.wait_for(g, limit, [&] { return answer_.has_value() || dropped_; });
    return answer_;
}

bool TermQueue::push(TermMsg msg) {
    std::lock_guard g(lock_);
    if (!receiver_alive_) return false;
    items_.push_back(std::move(msg));
    return true;
}

std::deque<TermMsg> TermQueue::take_all() {
    std::lock_guard g(lock_);
    return std::exchange(items_, {});
}

void TermQueue::close_receiver() {
    std::deque<TermMsg> left;
    {
        std::lock_guard g(lock_);
        receiver_alive_ = false;
        left = std::exchange(items_, {});
    }
    for (auto& msg : left)
        if (auto* run = std::get_if<RunMsg>(&msg)) run->reply->drop();
}

Registry<TermEntry>& ssh_terms() {
    static Registry<TermEntry> r;
    return r;
}
Registry<std::string>& ssh_term_hosts() {
    static Registry<std::string> r;
    return r;
}
Registry<std::string>& ssh_ai_terms() {
    static Registry<std::string> r;
    return r;
}
Registry<std::shared_ptr<ReplayBuffer>>& ssh_ai_replay() {
    static Registry<std::shared_ptr<ReplayBuffer>> r;
    return r;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdleLife = std::chrono::seconds(3600);
constexpr auto kResizeLife = std::chrono::seconds(5);
constexpr auto kCtrlCGrace = std::chrono::seconds(2);


// Reader threads are counted so the exit sequence can wait for them.
struct Readers {
    std::mutex lock;
    std::condition_variable cv;
    int running = 0;
};
Readers& readers() {
    static Readers r;
    return r;
}

struct ActiveRun {
    std::shared_ptr<RunReply> reply;
    Capture capture;
    Clock::time_point deadline;
    std::optional<Clock::time_point> ctrl_c_at;
};

struct PendingResize {
    std::uint32_t cols;
    std::uint32_t rows;
    // Bytes of the outbox written before the resize was asked; they go out
    // first, and what was written after waits for the resize.
    std::size_t after;
    // When the request could first be sent; it is given up kResizeLife later.
    Clock::time_point sendable;
};

class Reader {
public:
    Reader(framework::AppHandle& app, std::unique_ptr<ssh_exec::Session> session, LIBSSH2_CHANNEL* channel,
           std::shared_ptr<TermQueue> queue, std::string id, std::optional<std::string> ai_key)
        : app_(app), session_(std::move(session)), channel_(channel), queue_(std::move(queue)), id_(std::move(id)),
          ai_key_(std::move(ai_key)) {}

    void run() {
        session_->set_timeout_ms(8);
        libssh2_session_set_blocking(session_->raw(), 1);
        last_activity_ = Clock::now();
        std::optional<std::string> reason = loop();
        finish(reason);
    }

private:
    std::optional<std::string> loop() {
        std::vector<char> buffer(8192);
        for (;;) {
            const auto now = Clock::now();
            if (now - last_activity_ >= kIdleLife) return "closed after 1 hour of inactivity";
            if (run_) {
                if (!run_->ctrl_c_at && now >= run_->deadline) {
                    outbox_ += "\x03";
                    queue_->backlog += 1;
                    run_->ctrl_c_at = now;
                } else if (run_->ctrl_c_at && now - *run_->ctrl_c_at >= kCtrlCGrace) {
                    auto partial = std::move(run_->capture).into_partial(-1);
                    run_->reply->send(ssh_exec::SshExecOut{std::move(partial.output), "", -1});
                    run_.reset();
                }
            }
            for (auto& msg : queue_->take_all()) {
                if (auto* w = std::get_if<WriteMsg>(&msg)) {
                    last_activity_ = Clock::now();
                    outbox_ += w->bytes;
                } else if (auto* r = std::get_if<ResizeMsg>(&msg)) {
                    // A newer size replaces one not yet sent, at the older one's place.
                    if (r->cols != 0 && r->rows != 0)
                        resize_ = PendingResize{r->cols, r->rows, resize_ ? resize_->after : outbox_.size(), {}};
                } else if (auto* run = std::get_if<RunMsg>(&msg)) {
                    start_run(std::move(*run));
                } else {
                    return std::nullopt;
                }
            }
            if (auto failed = flush_in_order()) return failed;
            const ssize_t n = libssh2_channel_read(channel_, buffer.data(), buffer.size());
            if (n < 0) {
                const std::string text = session_->error();
                if (is_idle_tick(static_cast<int>(n), text)) continue;
                return "read failed: " + text;
            }
            if (n == 0) {
                if (libssh2_channel_eof(channel_)) return std::nullopt;
                continue;
            }
            on_bytes(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
    }

    // Writes and a resize reach the remote side in the order they were asked:
    // what was typed after a resize runs at the new size.
    std::optional<std::string> flush_in_order() {
        if (resize_) {
            if (auto failed = flush_outbox(resize_->after)) return failed;
            if (resize_->after > 0) return std::nullopt;
            const auto now = Clock::now();
            if (resize_->sendable == Clock::time_point{}) resize_->sendable = now;
            if (now - resize_->sendable > kResizeLife) {
                resize_.reset();
            } else {
                const int rc = libssh2_channel_request_pty_size(channel_, static_cast<int>(resize_->cols),
                                                                static_cast<int>(resize_->rows));
                if (rc != 0 && is_idle_tick(rc, session_->error())) return std::nullopt;
                resize_.reset();
            }
        }
        std::size_t all = outbox_.size();
        return flush_outbox(all);
    }

    // Sends up to `count` bytes, what the remote side takes now, and lowers
    // count by what went; the rest waits for the next pass, so a paste larger
    // than the channel's window arrives whole.
    std::optional<std::string> flush_outbox(std::size_t& count) {
        while (count > 0) {
            const std::size_t chunk = std::min<std::size_t>(count, 32768);
            const ssize_t n = libssh2_channel_write(channel_, outbox_.data(), chunk);
            if (n < 0) {
                const std::string text = session_->error();
                if (is_idle_tick(static_cast<int>(n), text)) return std::nullopt;
                return "write failed: " + text;
            }
            outbox_.erase(0, static_cast<std::size_t>(n));
            count -= static_cast<std::size_t>(n);
            queue_->backlog -= std::min<std::size_t>(queue_->backlog, static_cast<std::size_t>(n));
            if (n == 0) return std::nullopt;
        }
        return std::nullopt;
    }

    void start_run(RunMsg msg) {
        if (run_) {
            msg.reply->send(std::unexpected(std::string("a command is already running")));
            return;
        }
        last_activity_ = Clock::now();
        const std::string text = "printf '\\033]7771;A;%s\\007' '" + msg.marker + "'; {\n" + msg.command +
                                 "\n}; printf '\\033]7771;Z;%s;%d\\007' '" + msg.marker + "' \"$?\"\n";
        outbox_ += text;
        queue_->backlog += text.size();
        run_.emplace(ActiveRun{msg.reply, Capture("\x1b]7771;A;" + msg.marker + "\x07", "\x1b]7771;Z;" + msg.marker + ";"),
                               Clock::now() + msg.limit, std::nullopt});
    }

    void on_bytes(std::string_view bytes) {
        last_activity_ = Clock::now();
        if (run_) {
            if (auto done = run_->capture.feed(bytes)) {
                run_->reply->send(ssh_exec::SshExecOut{std::move(done->output), "", done->exit_code});
                run_.reset();
            }
        }
        if (ai_key_) {
            if (auto replay = ssh_ai_replay().get(id_)) {
                std::lock_guard g((*replay)->lock);
                auto& b = (*replay)->bytes;
                b.append(bytes);
                if (b.size() > kReplayLimit) b.erase(0, b.size() - kReplayLimit);
            }
        }
        emit_output(carry_.push(bytes));
    }

    void emit_output(std::string text) {
        Json payload = Json::object();
        payload["id"] = id_;
        payload["data"] = std::move(text);
        app_.emit("ssh-term-output", payload, framework::EventKind::stream);
    }

    void finish(const std::optional<std::string>& reason) {
        if (std::string rest = carry_.finish(); !rest.empty()) emit_output(std::move(rest));
        if (run_) {
            run_->reply->send(std::unexpected(std::string("session_closed")));
            run_.reset();
        }
        queue_->close_receiver();
        session_->set_timeout_ms(1000);
        libssh2_channel_close(channel_);
        libssh2_channel_free(channel_);
        channel_ = nullptr;
        ssh_terms().erase_where([&](const std::string& k, const TermEntry& e) { return k == id_ && e.queue == queue_; });
        ssh_term_hosts().take(id_);
        ssh_ai_replay().take(id_);
        if (ai_key_)
            ssh_ai_terms().erase_where([&](const std::string& k, const std::string& v) { return k == *ai_key_ && v == id_; });
        Json payload = Json::object();
        payload["id"] = id_;
        payload["error"] = reason ? Json(*reason) : Json(nullptr);
        app_.emit("ssh-term-exit", payload);
        session_.reset();
    }

    framework::AppHandle& app_;
    std::unique_ptr<ssh_exec::Session> session_;
    LIBSSH2_CHANNEL* channel_;
    std::shared_ptr<TermQueue> queue_;
    std::string id_;
    std::optional<std::string> ai_key_;
    Clock::time_point last_activity_;
    terminal::Utf8Carry carry_;
    std::optional<PendingResize> resize_;
    std::optional<ActiveRun> run_;
    std::string outbox_;
};

std::expected<std::shared_ptr<TermQueue>, std::string> lookup(const std::string& term_id) {
    auto entry = ssh_terms().get(term_id);
    if (!entry) return std::unexpected("terminal not found: " + term_id);
    return entry->queue;
}

}  // namespace

std::expected<std::string, std::string> spawn_pty(framework::AppHandle& app, std::unique_ptr<ssh_exec::Session> session,
                                                  LIBSSH2_CHANNEL* channel, std::optional<std::string> ai_key,
                                                  std::string host_id) {
    auto id = common::uuid_v4();
    if (!id) {
        libssh2_channel_free(channel);
        return std::unexpected(id.error());
    }
    auto queue = std::make_shared<TermQueue>();
    ssh_terms().put(*id, TermEntry{queue, ai_key.has_value()});
    ssh_term_hosts().put(*id, std::move(host_id));
    if (ai_key) {
        ssh_ai_terms().put(*ai_key, *id);
        ssh_ai_replay().put(*id, std::make_shared<ReplayBuffer>());
    }
    auto reader = std::make_shared<Reader>(app, std::move(session), channel, queue, *id, ai_key);
    {
        std::lock_guard g(readers().lock);
        ++readers().running;
    }
    std::thread([reader] {
        reader->run();
        std::lock_guard g(readers().lock);
        --readers().running;
        readers().cv.notify_all();
    }).detach();
    return *id;
}

std::expected<Json, std::string> ssh_term_open(framework::AppHandle* app, std::string conn_id, std::uint32_t cols,
                                               std::uint32_t rows) {
    auto creds = team_credentials_for_conn(*app, conn_id);
    if (!creds) return std::unexpected(creds.error());
    auto connected = connect_ssh(*app, conn_id, std::move(*creds), false);
    if (!connected) return std::unexpected(connected.error());
    ssh_exec::Session& session = *connected->session;
    LIBSSH2_CHANNEL* channel = libssh2_channel_open_session(session.raw());
    if (!channel) return std::unexpected("ssh channel open failed: " + session.error());
    if (libssh2_channel_request_pty_ex(channel, "xterm-256color", 14, nullptr, 0, static_cast<int>(cols),
                                       static_cast<int>(rows), 0, 0) != 0) {
        std::string error = "pty request failed: " + session.error();
        libssh2_channel_free(channel);
        return std::unexpected(error);
    }
    if (libssh2_channel_shell(channel) != 0) {
        std::string error = "shell start failed: " + session.error();
        libssh2_channel_free(channel);
        return std::unexpected(error);
    }
    auto id = spawn_pty(*app, std::move(connected->session), channel, std::nullopt, connected->stamp.host_id);
    if (!id) return std::unexpected("ssh open task failed: " + id.error());
    Json answer = Json::object();
    answer["termId"] = *id;
    return answer;
}

std::expected<void, std::string> ssh_term_write(std::string term_id, std::string data) {
    auto entry = ssh_terms().get(term_id);
    if (!entry) return std::unexpected("terminal not found: " + term_id);
    if (entry->ai && data != "\x03")
        return std::unexpected(std::string("this terminal runs approved commands only; use your own tab to type"));
    auto& q = *entry->queue;
    if (q.backlog.load() + data.size() > kInputBacklog)
        return std::unexpected(std::string("write failed: the remote side is not taking input; over 8 MiB is waiting"));
    const std::size_t size = data.size();
    q.backlog += size;
    if (!q.push(WriteMsg{std::move(data)})) {
        q.backlog -= size;
        return std::unexpected(std::string("terminal closed"));
    }
    return {};
}

std::expected<void, std::string> ssh_term_resize(std::string term_id, std::uint32_t cols, std::uint32_t rows) {
    auto queue = lookup(term_id);
    if (!queue) return std::unexpected(queue.error());
    if (!(*queue)->push(ResizeMsg{cols, rows})) return std::unexpected(std::string("terminal closed"));
    return {};
}

std::expected<std::string, std::string> ssh_term_attach(std::string term_id) {
    if (auto queue = lookup(term_id); !queue) return std::unexpected(queue.error());
    auto replay = ssh_ai_replay().get(term_id);
    if (!replay) return std::string();
    std::string copy;
    {
        std::lock_guard g((*replay)->lock);
        copy = (*replay)->bytes;
    }
    return common::utf8_lossy(copy);
}

void ssh_term_close(std::string term_id) {
    if (auto entry = ssh_terms().take(term_id)) entry->queue->push(CloseMsg{});
}

void stop_all_terms() {
    for (const std::string& id : ssh_terms().keys_where([](const TermEntry&) { return true; })) ssh_term_close(id);
    std::unique_lock g(readers().lock);
    readers().cv.wait_for(g, std::chrono::seconds(3), [] { return readers().running == 0; });
}

bool is_idle_tick(int code, std::string_view text) { return ssh_exec::is_idle_tick(code, text); }

}  // namespace quorvy::ssh_term
