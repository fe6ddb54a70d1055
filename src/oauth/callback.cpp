/*
 * Waits for the browser's OAuth redirect on a loopback port. Binding opens a listening socket and
 * parks it in the CALLBACK slot; awaiting takes it out, hands it to an accept loop and blocks
 * until a session or the end of the loop settles the shared Settled, or the deadline passes.
 * Cancelling drops a listener that is still parked. Bind must come before await, and a listener
 * serves one await.
 */
#include <utility>

#include <boost/asio.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "accept_loop/accept_loop.hpp"
#include "common/guarded.hpp"
#include "oauth/oauth.hpp"

namespace quorvy::oauth {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
// A connection that stays silent this long is dropped; the wait goes on.
constexpr std::chrono::seconds kReadTimeout{10};

// Owns the listening socket until the accept loop takes it over; fd is -1 when none is held. It
// can be moved but not copied, so two owners cannot close the same descriptor.
struct CallbackListener {
    int fd = -1;
    std::uint16_t port = 0;
    std::string expected_state;
    accept_loop::Bounds bounds;

    CallbackListener() = default;
    CallbackListener(CallbackListener&& other) noexcept { *this = std::move(other); }
    CallbackListener& operator=(CallbackListener&& other) noexcept {
        if (this != &other) {
            // Its own socket is closed before the other's is taken, and the source is left with -1
            // so that its destructor closes nothing.
            close();
            fd = std::exchange(other.fd, -1);
            port = other.port;
            expected_state = std::move(other.expected_state);
            bounds = std::move(other.bounds);
        }
        return *this;
    }
    ~CallbackListener() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// One slot for the whole process, created on the first call, so at most one listener is parked at
// a time.
common::Guarded<std::optional<CallbackListener>>& CALLBACK() {
    static common::Guarded<std::optional<CallbackListener>> slot;
    return slot;
}

// The first request that settles the flow, shared by the connections.
struct Settled {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::expected<CallbackResult, std::string>> result;

    void settle(std::expected<CallbackResult, std::string> r) {
        {
            std::lock_guard lock(mutex);
            // The first outcome stands. This holds even after the waiter has moved the value out,
            // because the optional itself stays engaged.
            if (result) return;
            result = std::move(r);
        }
        changed.notify_all();
    }
};

// One read per connection; its answer, then the close.
class CallbackSession final : public accept_loop::Session {
public:
    CallbackSession(std::shared_ptr<Settled> settled, std::string state)
        : settled_(std::move(settled)), state_(std::move(state)) {}

    void received(accept_loop::Conn& conn, std::string_view bytes) override {
        CallbackOutcome outcome = handle_request(bytes, state_);
        if (!outcome.answer) {
            conn.close();
        } else {
            conn.done();
            conn.send(std::move(*outcome.answer), accept_loop::Conn::After::close);
        }
        // Comes last because settling wakes the waiter, which then stops the loop; the answer must
        // already be with the connection. An outcome without an end leaves the wait running for
        // another connection.
        if (outcome.end) settled_->settle(std::move(*outcome.end));
    }

private:
    std::shared_ptr<Settled> settled_;
    std::string state_;
};

}  // namespace

accept_loop::Bounds callback_bounds() {
    accept_loop::Bounds bounds;
    bounds.idle = kReadTimeout;
    bounds.request = kReadTimeout;
    bounds.request_from_wait = true;
    return bounds;
}

std::expected<std::uint16_t, std::string> oauth_bind_callback(std::string expected_state) {
    return oauth_bind_callback_with(std::move(expected_state), callback_bounds());
}

std::expected<std::uint16_t, std::string> oauth_bind_callback_with(std::string expected_state,
                                                                   accept_loop::Bounds bounds) {
    CallbackListener listener;
    asio::io_context io{1};
    tcp::acceptor acceptor(io);
    error_code ec;
    // Port 0 lets the system choose a free port; local_endpoint below tells which one it was.
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(at.protocol(), ec);
    // Each step runs only if the one before it succeeded, so ec still holds the first failure when
    // it is checked.
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    auto local = acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    listener.port = local.port();
    // Takes the descriptor from the acceptor, whose destructor would otherwise close it when this
    // function returns. The socket is already listening, so a browser that connects before the
    // await starts is queued by the system.
    listener.fd = acceptor.release();
    listener.expected_state = std::move(expected_state);
    listener.bounds = std::move(bounds);

    auto lock = CALLBACK().lock();
    if (!lock) return std::unexpected(std::string(kPoisoned));
    // The earlier listener stays in place, and the new socket is closed by its own destructor on
    // this return.
    if (**lock) return std::unexpected(std::string("OAuth callback listener already active"));
    **lock = std::move(listener);
    return local.port();
}

// Serves the listener until the first request that settles the flow, or the
// deadline. Connections run side by side, each with its own read time-out.
std::expected<CallbackResult, std::string> await_callback_for(std::chrono::milliseconds deadline) {
    std::optional<CallbackListener> listener;
    {
        auto lock = CALLBACK().lock();
        if (!lock) return std::unexpected(std::string(kPoisoned));
        // Taken out under the lock but served without it, so another flow can be bound during a
        // long wait. A second await in that time finds the slot empty and fails at once.
        listener = std::exchange(**lock, std::nullopt);
    }
    if (!listener) return std::unexpected(std::string("No OAuth callback listener. Call oauth_bind_callback first."));
    auto settled = std::make_shared<Settled>();
    // The exchange leaves -1 in listener, whose destructor would otherwise close a socket now
    // given to the loop.
    accept_loop::Options options{accept_loop::Door::oauth_callback, std::exchange(listener->fd, -1),
                                 "127.0.0.1:" + std::to_string(listener->port), listener->bounds,
                                 [settled, state = listener->expected_state] {
                                     return std::make_unique<CallbackSession>(settled, state);
                                 },
                                 // A listener that ends ends the wait with its reason.
                                 [settled](const std::optional<std::string>& reason) {
                                     if (reason) settled->settle(std::unexpected(*reason));
                                 },
                                 nullptr};
    std::shared_ptr<accept_loop::Loop> loop;
    if (auto failed = accept_loop::Loop::start(std::move(options), loop)) return std::unexpected(*failed);
    std::expected<CallbackResult, std::string> result = std::unexpected(std::string("OAuth authorization timed out"));
    {
        std::unique_lock lock(settled->mutex);
        // The predicate covers a result settled before the wait began as well as spurious
        // wake-ups. If the deadline passes first, the time-out error set above is returned.
        if (settled->changed.wait_for(lock, deadline, [&] { return settled->result.has_value(); }))
            result = std::move(*settled->result);
    }
    loop->stop();
    return result;
}

// Blocks its caller for up to 600 s.
std::expected<Json, std::string> oauth_await_callback() {
    auto r = await_callback_for(kCallbackDeadline);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

void oauth_cancel_callback() {
    std::optional<CallbackListener> taken;
    {
        // Poison is ignored so that a parked listener can be dropped even after a task failed
        // while holding the lock. Its socket closes when taken goes out of scope, after the lock
        // is released; an empty slot makes this a no-op.
        auto lock = CALLBACK().lock_ignoring_poison();
        taken = std::exchange(*lock, std::nullopt);
    }
}

}  // namespace quorvy::oauth
