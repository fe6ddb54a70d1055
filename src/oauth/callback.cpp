#include <utility>

#include <boost/asio.hpp>
#include <memory>
#include <mutex>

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

struct CallbackListener {
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::string expected_state;
};

common::Guarded<std::optional<CallbackListener>>& CALLBACK() {
    static common::Guarded<std::optional<CallbackListener>> slot;
    return slot;
}

// One await: accepts until the deadline, each connection with its own read
// time-out, and ends at the first request that settles the flow.
class Await {
public:
    explicit Await(CallbackListener listener) : l_(std::move(listener)), deadline_(*l_.io) {}

    std::expected<CallbackResult, std::string> run(std::chrono::milliseconds limit) {
        deadline_.expires_after(limit);
        deadline_.async_wait([this](error_code ec) {
            if (!ec) settle(std::unexpected(std::string("OAuth authorization timed out")));
        });
        accept();
        l_.io->run();
        error_code ignored;
        l_.acceptor->close(ignored);
        return std::move(*result_);
    }

private:
    struct Conn {
        explicit Conn(asio::io_context& io) : socket(io), timer(io) {}
        tcp::socket socket;
        asio::steady_timer timer;
        std::array<char, 8192> buffer{};
        std::string answer;
    };

    void accept() {
        l_.acceptor->async_accept([this](error_code ec, tcp::socket socket) {
            if (result_) return;
            if (ec) {
                settle(std::unexpected(ec.message()));
                return;
            }
            auto conn = std::make_shared<Conn>(*l_.io);
            conn->socket = std::move(socket);
            read(conn);
            accept();
        });
    }

    void read(const std::shared_ptr<Conn>& conn) {
        conn->timer.expires_after(kReadTimeout);
        conn->timer.async_wait([conn](error_code ec) {
            if (!ec) {
                error_code ignored;
                conn->socket.close(ignored);
            }
        });
        conn->socket.async_read_some(asio::buffer(conn->buffer), [this, conn](error_code ec, std::size_t n) {
            conn->timer.cancel();
            if (result_) return;
            if (ec) return;  // silent or failed connection: keep waiting
            CallbackOutcome outcome = handle_request(std::string_view(conn->buffer.data(), n), l_.expected_state);
            if (!outcome.answer) {
                error_code ignored;
                conn->socket.close(ignored);
                if (outcome.end) settle(std::move(*outcome.end));
                return;
            }
            conn->answer = std::move(*outcome.answer);
            asio::async_write(conn->socket, asio::buffer(conn->answer),
                              [this, conn, end = std::move(outcome.end)](error_code, std::size_t) mutable {
                                  error_code ignored;
                                  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
                                  conn->socket.close(ignored);
                                  if (end && !result_) settle(std::move(*end));
                              });
        });
    }

    void settle(std::expected<CallbackResult, std::string> result) {
        if (result_) return;
        result_ = std::move(result);
        l_.io->stop();
    }

    CallbackListener l_;
    asio::steady_timer deadline_;
    std::optional<std::expected<CallbackResult, std::string>> result_;
};

}  // namespace

std::expected<std::uint16_t, std::string> oauth_bind_callback(std::string expected_state) {
    CallbackListener listener;
    listener.io = std::make_unique<asio::io_context>();
    listener.acceptor = std::make_unique<tcp::acceptor>(*listener.io);
    error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.acceptor->open(at.protocol(), ec);
    if (!ec) listener.acceptor->bind(at, ec);
    if (!ec) listener.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    auto local = listener.acceptor->local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    listener.expected_state = std::move(expected_state);

    auto lock = CALLBACK().lock();
    if (!lock) return std::unexpected(std::string(kPoisoned));
    if (**lock) return std::unexpected(std::string("OAuth callback listener already active"));
    **lock = std::move(listener);
    return local.port();
}

std::expected<CallbackResult, std::string> await_callback_for(std::chrono::milliseconds deadline) {
    std::optional<CallbackListener> listener;
    {
        auto lock = CALLBACK().lock();
        if (!lock) return std::unexpected(std::string(kPoisoned));
        listener = std::exchange(**lock, std::nullopt);
    }
    if (!listener) return std::unexpected(std::string("No OAuth callback listener. Call oauth_bind_callback first."));
    Await await(std::move(*listener));
    return await.run(deadline);
}

std::expected<Json, std::string> oauth_await_callback() {
    auto r = await_callback_for(kCallbackDeadline);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

void oauth_cancel_callback() {
    std::optional<CallbackListener> taken;
    {
        auto lock = CALLBACK().lock_ignoring_poison();
        taken = std::exchange(*lock, std::nullopt);
    }
    if (taken) {
        error_code ignored;
        taken->acceptor->close(ignored);
    }
}

}  // namespace quorvy::oauth
