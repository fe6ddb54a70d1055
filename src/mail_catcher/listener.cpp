/*
 * Runs SMTP over an accept loop, from a listening socket to stored messages. start_on builds a
 * Loop that makes one SmtpConn per client; received bytes gather in unread_, feed cuts them into
 * lines, finish_line hands them to the session, and a finished message goes through store to a
 * pooled thread. Its answer is posted back to the loop, where stored sends it and feeding resumes.
 * SmtpConn has no lock, so its fields may be touched from loop callbacks only. The stop channel
 * closes just the listener; Connections keeps the loops so open clients can still be closed later.
 */
#include "mail_catcher/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "common/log.hpp"
#include "common/pooled_thread.hpp"

namespace quorvy::mail_catcher {

namespace {

auto log() { return common::logger("quorvy::mail_catcher::listener"); }

constexpr std::string_view kTooManyConnections = "421 4.7.0 Too many connections, try again later\r\n";

std::string line_of(std::string_view text) {
    std::string out(text);
    out += "\r\n";
    return out;
}

}  // namespace

// ---- stop channel -----------------------------------------------------------------

struct StopState {
    // Guards both fields below, so that a stop and the registration of its callback cannot miss
    // each other. The callback itself runs after the mutex is released, which lets it call back
    // into the channel.
    std::mutex mutex;
    bool sent = false;
    std::function<void()> on_stop;

    void fire() {
        std::function<void()> run;
        {
            std::lock_guard lock(mutex);
            if (sent) return;
            sent = true;
            run = std::move(on_stop);
        }
        if (run) run();
    }
    // Called with the loop once it runs; at once when the stop came first.
    void watch(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex);
            if (!sent) {
                on_stop = std::move(fn);
                return;
            }
        }
        fn();
    }
};

StopSender::~StopSender() { state_->fire(); }

void StopSender::send() { state_->fire(); }

std::expected<std::pair<std::shared_ptr<StopSender>, StopReceiver>, std::string> stop_channel() {
    auto state = std::make_shared<StopState>();
    return std::pair{std::make_shared<StopSender>(state), StopReceiver{state}};
}

// ---- loops ---------------------------------------------------------------------------

void Connections::add(std::shared_ptr<accept_loop::Loop> loop) {
    std::lock_guard lock(mutex_);
    // Drops loops that have ended and have no client left. One whose listener is closed but still
    // has a client stays, or close_all could no longer reach that client.
    std::erase_if(loops_, [](const auto& l) { return !l->running() && l->open_count() == 0; });
    loops_.push_back(std::move(loop));
}

void Connections::close_all() {
    std::vector<std::shared_ptr<accept_loop::Loop>> taken;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so the loops are stopped without holding the mutex; a second call finds the
        // list empty.
        taken.swap(loops_);
    }
    for (auto& l : taken) l->stop();
}

std::size_t Connections::open_count() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : loops_) n += l->open_count();
    return n;
}

void ListenerTask::join() {
    // Waits in slices of one second with no overall limit; after a failed start loop_ is null and
    // it returns at once.
    while (loop_ && !loop_->wait_ended(std::chrono::seconds(1))) {
    }
}

// ---- one connection --------------------------------------------------------------------

namespace {

// Lines as the bytes come: the bytes of an over-long line are never kept.
// A finished message is stored on a pooled thread while the connection reads
// nothing; the lines after it wait in `unread_` until its reply is sent.
class SmtpConn final : public accept_loop::Session {
public:
    SmtpConn(const Limits& limits, Deliver deliver, OnMessage on_message,
             std::shared_ptr<smtp::SharedAllowance> allowance)
        : limits_(limits), deliver_(std::move(deliver)), on_message_(std::move(on_message)),
          session_(limits.max_message_size, std::move(allowance)) {}

    void opened(accept_loop::Conn& conn) override { conn.send(line_of("220 Quorvy mail catcher ESMTP")); }

    void received(accept_loop::Conn& conn, std::string_view bytes) override {
        // Bytes that come while a message is being stored are only kept; stored feeds them later,
        // so replies go out in the order of the commands.
        unread_.append(bytes);
        if (!storing_) feed(conn);
    }

    void ended(accept_loop::Conn& conn) override {
        ended_ = true;
        // With a store in progress the close is left to the feed that stored runs, so the client
        // still gets its answer.
        if (!storing_) feed(conn);
    }

    std::string timed_out() override { return line_of("421 4.4.2 Idle timeout, closing connection"); }

private:
    // Consumes lines until the input runs out, a store begins or the connection closes. Given
    // NOOP, CR, LF, QU it finishes NOOP, moves QU into line_ and empties unread_; IT, CR, LF later
    // completes QUIT.
    void feed(accept_loop::Conn& conn) {
        std::size_t at = 0;
        while (!conn.closed() && !storing_ && at < unread_.size()) {
            const char* start = unread_.data() + at;
            const std::size_t avail = unread_.size() - at;
            const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
            const std::size_t chunk = nl ? static_cast<std::size_t>(nl - start) : avail;
            if (!too_long_) {
                line_.append(start, chunk);
                // The CR counts towards the cap: with 65536, a line of 65535 characters and CR LF
                // passes, one more character does not. Once over, too_long_ makes the rest of the
                // line be skipped up to its line feed.
                if (line_.size() > limits_.line_cap) {
                    too_long_ = true;
                    line_.clear();
                    line_.shrink_to_fit();
                }
            }
            at += chunk + (nl ? 1 : 0);
            if (!nl) break;
            if (!too_long_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
            finish_line(conn, false);
        }
        unread_.erase(0, at);
        if (ended_ && !storing_ && !conn.closed()) {
            // A last line without its line feed still counts.
            if (too_long_ || !line_.empty()) finish_line(conn, true);
            // The last line may have begun a store; its answer must go out before the connection
            // closes.
            if (!storing_) conn.close();
        }
    }

    void finish_line(accept_loop::Conn& conn, bool last) {
        const bool too_long = std::exchange(too_long_, false);
        std::string line = std::exchange(line_, {});
        const bool in_data = session_.state() == smtp::Session::State::Data;
        if (too_long) {
            // During DATA a client expects no reply until the final dot, so the session just notes
            // the excess and no 500 is sent.
            if (in_data) return session_.mark_too_big();
            conn.done();
            return conn.send(line_of("500 5.5.2 Error: line too long"));
        }
        (void)last;
        auto step = session_.feed_line(line);
        // A message's lines are one exchange with the DATA command: the whole
        // of it has the time one line has, so a line now and then cannot hold it open.
        if (session_.state() != smtp::Session::State::Data) conn.done();
        if (std::holds_alternative<smtp::Nothing>(step)) return;
        if (auto* r = std::get_if<smtp::Reply>(&step)) return conn.send(line_of(r->text));
        if (std::holds_alternative<smtp::Quit>(step))
            return conn.send(line_of("221 2.0.0 Bye"), accept_loop::Conn::After::close);
        store(conn, std::move(std::get<smtp::Message>(step).envelope));
    }

    void store(accept_loop::Conn& conn, smtp::Envelope envelope) {
        storing_ = true;
        conn.hold();
        // The thread works on copies and on its own envelope. It captures this but leaves its use
        // to the posted callback, which first checks that the connection still exists.
        auto failed = common::start_pooled_thread([this, id = conn.id(), loop = conn.loop(), deliver = deliver_,
                                                   on_message = on_message_, envelope = std::move(envelope)] mutable {
            std::string answer;
            try {
                auto stored = deliver(envelope);
                if (stored) {
                    if (on_message) on_message(*stored);
                    answer = "250 2.0.0 Ok: queued as " + std::to_string(stored->id);
                } else {
                    log()->warn("mail catcher: could not store a message: {}", stored.error());
                    answer = "451 4.3.0 Error: could not store message";
                }
            } catch (...) {
                answer = "451 4.3.0 Error: store task failed";
            }
            // What it held of the listener's allowance is free before the client hears.
            envelope = smtp::Envelope{};
            // The session lives as long as its connection is open.
            if (auto l = loop.lock())
                l->post(id, [this, answer = line_of(answer)](accept_loop::Conn* conn) mutable {
                    if (conn) stored(*conn, std::move(answer));
                });
        });
        if (failed) stored(conn, line_of("451 4.3.0 Error: store task failed"));
    }

    void stored(accept_loop::Conn& conn, std::string answer) {
        storing_ = false;
        conn.send(std::move(answer));
        feed(conn);
    }

    Limits limits_;
    Deliver deliver_;
    OnMessage on_message_;
    smtp::Session session_;
    std::string unread_, line_;
    bool too_long_ = false, storing_ = false, ended_ = false;
};

}  // namespace

// ---- accept loop ---------------------------------------------------------------------

accept_loop::Bounds catcher_bounds(const Limits& limits) {
    accept_loop::Bounds bounds;
    bounds.max_waiting = kMaxConnections;
    bounds.max_open = 2 * kMaxConnections;
    bounds.refusal = std::string(kTooManyConnections);
    // Each whole command line, and each message's whole data, must come within
    // the idle time of the end of the exchange before it.
    bounds.idle = limits.idle_timeout;
    bounds.request = limits.idle_timeout;
    bounds.request_from_wait = true;
    bounds.write = limits.send_timeout;
    return bounds;
}

std::shared_ptr<ListenerTask> start_on(int listen_fd, StopReceiver stop, Limits limits, Deliver deliver,
                                       OnMessage on_message, OnExit on_exit, std::shared_ptr<Connections> connections,
                                       AcceptFn accept, std::optional<accept_loop::Bounds> bounds) {
    // Only fills in the port for the address text; if it cannot be read, the address goes without
    // one and the start continues.
    sockaddr_storage at{};
    socklen_t len = sizeof at;
    std::string address = "127.0.0.1";
    if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&at), &len) == 0 && at.ss_family == AF_INET)
        address += ":" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port));
    // The allowance is created with the factory, once per call, so the connections of this
    // listener share one budget and a later start gets a new one.
    accept_loop::Options options{
        accept_loop::Door::mail_catcher, listen_fd, address, bounds ? *bounds : catcher_bounds(limits),
        [limits, deliver, on_message, allowance = std::make_shared<smtp::SharedAllowance>(limits.listener_bytes)]()
            -> std::unique_ptr<accept_loop::Session> {
            return std::make_unique<SmtpConn>(limits, deliver, on_message, allowance);
        },
        std::move(on_exit), std::move(accept)};
    std::shared_ptr<accept_loop::Loop> loop;
    if (auto failed = accept_loop::Loop::start(std::move(options), loop)) {
        log()->error("mail catcher: the listener could not start: {}", *failed);
        return std::make_shared<ListenerTask>(*failed);
    }
    connections->add(loop);
    // A weak pointer, so the stop channel does not keep the loop alive. If the stop was already
    // sent, the listener is closed right here.
    stop.state->watch([weak = std::weak_ptr<accept_loop::Loop>(loop)] {
        if (auto l = weak.lock()) l->close_listener();
    });
    return std::make_shared<ListenerTask>(std::move(loop));
}

}  // namespace quorvy::mail_catcher
