#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>

#include "common/base64.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "http_stream/utf8.hpp"
#include "ws_client/pump.hpp"

namespace quorvy::ws_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// How long this side waits for the server once a close is under way.
constexpr auto kCloseWait = 3s;

// The TCP stream under every connection. Its own teardown (the last step of
// every close, also of the one Beast starts by itself when a frame breaks the
// limit or the protocol) ends at the close wait, so that no close waits for
// the peer without end, whether it stays silent or keeps sending.
struct ClientTcp : beast::tcp_stream {
    using beast::tcp_stream::tcp_stream;
};

// Closes the socket at the close wait. The stream's own timer does not do:
// it is checked only while a read waits, so a server that never stops sending
// would hold the teardown as long as it sends.
std::shared_ptr<asio::steady_timer> close_at_close_wait(ClientTcp& stream) {
    auto timer = std::make_shared<asio::steady_timer>(stream.get_executor(), kCloseWait);
    timer->async_wait([&stream](error_code ec) {
        if (ec) return;
        error_code ignored;
        stream.socket().close(ignored);
    });
    return timer;
}

// Found by argument-dependent lookup in place of Beast's own teardowns. The
// wait ends well, whatever the server did: the close frame is out and the
// socket is closed next, so the connection ends with the close's own cause.
template <class Handler>
struct DrainUntilEnd {
    ClientTcp& stream;
    std::shared_ptr<std::array<char, 4096>> buffer;
    std::shared_ptr<asio::steady_timer> deadline;
    Handler handler;
    void operator()(error_code ec, std::size_t = 0) {
        if (!ec) return stream.async_read_some(asio::buffer(*buffer), std::move(*this));
        deadline->cancel();
        stream.expires_never();
        std::move(handler)(error_code{});
    }
};

template <class Handler>
void async_teardown(beast::role_type, ClientTcp& stream, Handler&& handler) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kCloseWait);
    DrainUntilEnd<std::decay_t<Handler>> drain{stream, std::make_shared<std::array<char, 4096>>(),
                                               close_at_close_wait(stream), std::forward<Handler>(handler)};
    stream.async_read_some(asio::buffer(*drain.buffer), std::move(drain));
}

template <class Handler>
void async_teardown(beast::role_type, beast::ssl_stream<ClientTcp>& stream, Handler&& handler) {
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(kCloseWait);
    stream.async_shutdown([&lowest, deadline = close_at_close_wait(lowest),
                           handler = std::forward<Handler>(handler)](error_code) mutable {
        deadline->cancel();
        lowest.expires_never();
        std::move(handler)(error_code{});
    });
}

using PlainWs = websocket::stream<ClientTcp>;
using TlsWs = websocket::stream<beast::ssl_stream<ClientTcp>>;

struct Connection::Impl {
    asio::io_context ioc;
    std::optional<asio::ssl::context> tls;
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> secure;
    std::chrono::milliseconds turn{40};
    std::chrono::milliseconds write_timeout{5000};
    std::uint64_t max_message = kDefaultMaxMessage;
    std::uint64_t max_frame = kDefaultMaxFrame;

    template <class F>
    decltype(auto) visit(F&& f) {
        if (plain) return f(*plain);
        return f(*secure);
    }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Runs one asynchronous operation to completion on the connection's context;
// its time-out is the stream's own timer, so the stream stays usable.
template <class Start>
error_code run_op(asio::io_context& ioc, Start start) {
    error_code result;
    bool done = false;
    start([&](error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    ioc.restart();
    while (!done && ioc.run_one() != 0) {
    }
    return result;
}

void emit_quietly(framework::AppHandle& app, const std::string& name, const Json& payload,
                  framework::EventKind kind = framework::EventKind::kept) {
    try {
        app.emit(name, payload, kind);
    } catch (const std::exception& e) {
        common::logger("quorvy::ws_client")->debug("event {} not emitted: {}", name, e.what());
    }
}

template <class Ws>
std::expected<OpenPayload, std::string> upgrade(Connection::Impl& impl, Ws& ws, const HandshakeRequest& req,
                                                std::chrono::milliseconds limit, std::uint64_t max_message) {
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout to{};
    to.handshake_timeout = limit;
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws.set_option(to);
    ws.read_message_max(static_cast<std::size_t>(max_message));
    OpenPayload payload;
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
        for (const auto& [name, value] : req.headers) r.insert(name, value);
        for (const auto& f : r)
            payload.request_headers.emplace_back(common::ascii_lower(sv(f.name_string())), http_stream::lossy_utf8(sv(f.value())));
    }));
    websocket::response_type res;
    error_code ec = run_op(impl.ioc, [&](auto handler) { ws.async_handshake(res, req.host_header, req.target, handler); });
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    if (ec == websocket::error::upgrade_declined)
        return std::unexpected("The server answered the handshake with " + std::to_string(res.result_int()) + " " +
                               std::string(beast::http::obsolete_reason(res.result())));
    if (ec == beast::error::timeout) return std::unexpected(std::string("The handshake timed out"));
    if (ec) return std::unexpected("Handshake failed: " + ec.message());
    payload.status = static_cast<std::uint16_t>(res.result_int());
    for (const auto& f : res)
        payload.response_headers.emplace_back(common::ascii_lower(sv(f.name_string())), http_stream::lossy_utf8(sv(f.value())));
    // From here on the connection's own timers decide (the close wait and the
    // teardown's); Beast's bounds only a close frame the server does not take.
    to.handshake_timeout = kCloseWait + 2s;
    ws.set_option(to);
    return payload;
}

}  // namespace

std::expected<std::pair<Connection, OpenPayload>, std::string> open(const std::string& url, const HeaderMap& headers,
                                                                   const WsOptions& options) {
    auto req = build_request(url, headers);
    if (!req) return std::unexpected(req.error());
    const std::chrono::milliseconds limit =
        options.handshake_timeout_ms ? std::chrono::milliseconds(options.handshake_timeout_ms) : kDefaultHandshakeTimeout;
    std::uint64_t max_message = kDefaultMaxMessage;
    if (options.max_message_size_mb)
        max_message = options.max_message_size_mb > (UINT64_MAX >> 20) ? UINT64_MAX : options.max_message_size_mb << 20;

    auto impl = std::make_unique<Connection::Impl>();
    impl->max_message = max_message;
    impl->max_frame = options.max_message_size_mb ? max_message : kDefaultMaxFrame;
    tcp::resolver resolver(impl->ioc);
    error_code ec;
    auto results = resolver.resolve(req->host, std::to_string(req->port), ec);
    if (ec) return std::unexpected("Could not resolve " + req->host + ": " + ec.message());
    if (results.empty()) return std::unexpected("Could not resolve " + req->host);

    auto per_address = limit / static_cast<long>(results.size());
    if (per_address <= 500ms) per_address = 500ms;
    ClientTcp stream(impl->ioc);
    std::string last_error;
    bool connected = false;
    for (const auto& entry : results) {
        stream.expires_after(per_address);
        error_code e = run_op(impl->ioc, [&](auto handler) { stream.async_connect(entry.endpoint(), handler); });
        if (!e) {
            connected = true;
            break;
        }
        last_error = e.message();
        error_code ignored;
        stream.socket().close(ignored);
    }
    if (!connected)
        return std::unexpected("Could not connect to " + req->host + ":" + std::to_string(req->port) + " \u2014 " +
                               last_error);
    stream.socket().set_option(tcp::no_delay(true), ec);

    std::expected<OpenPayload, std::string> payload;
    if (req->secure) {
        impl->tls.emplace(asio::ssl::context::tls_client);
        impl->tls->set_default_verify_paths(ec);
        if (ec) return std::unexpected("TLS setup failed: " + ec.message());
        impl->secure = std::make_unique<TlsWs>(std::move(stream), *impl->tls);
        auto& tls = impl->secure->next_layer();
        if (options.verify_certificate.value_or(true)) {
            tls.set_verify_mode(asio::ssl::verify_peer);
            tls.set_verify_callback(asio::ssl::host_name_verification(req->host));
        } else {
            tls.set_verify_mode(asio::ssl::verify_none);
        }
        error_code not_ip;
        asio::ip::make_address(req->host, not_ip);
        if (not_ip) SSL_set_tlsext_host_name(tls.native_handle(), req->host.c_str());
        beast::get_lowest_layer(*impl->secure).expires_after(limit);
        ec = run_op(impl->ioc, [&](auto handler) { tls.async_handshake(asio::ssl::stream_base::client, handler); });
        if (ec == beast::error::timeout) return std::unexpected(std::string("The handshake timed out"));
        if (ec) return std::unexpected("Handshake failed: " + ec.message());
        payload = upgrade(*impl, *impl->secure, *req, limit, max_message);
    } else {
        impl->plain = std::make_unique<PlainWs>(std::move(stream));
        payload = upgrade(*impl, *impl->plain, *req, limit, max_message);
    }
    if (!payload) return std::unexpected(payload.error());
    return std::pair<Connection, OpenPayload>(Connection(std::move(impl)), std::move(*payload));
}

void set_read_timeout(Connection& connection, std::chrono::milliseconds duration) {
    connection.impl().turn = duration;
    connection.impl().write_timeout = 5s;
}

namespace {

// The open phase of one connection, all on its thread's context: one read is
// always pending, writes go one at a time, the close wait has its own timer.
template <class Ws>
class Session {
    static constexpr std::size_t kReadChunk = 1 << 20;

public:
    Session(framework::AppHandle& app, const std::string& id, Connection::Impl& impl, Ws& ws,
            std::shared_ptr<Channel> channel)
        : app_(app),
          message_event_("ws-message-" + id),
          close_event_("ws-close-" + id),
          impl_(impl),
          ws_(ws),
          channel_(std::move(channel)),
          buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(impl.max_message, SIZE_MAX))),
          close_timer_(impl.ioc),
          turn_timer_(impl.ioc),
          write_timer_(impl.ioc) {}

    void run() {
        channel_->set_waker([this] { asio::post(impl_.ioc, [this] { drain(); }); });
        read();
        tick();
        impl_.ioc.restart();
        impl_.ioc.run();
    }

private:
    // Beast checks its message limit when a frame header arrives, against the
    // bytes of the message read so far. Setting it to those bytes plus the
    // frame limit before every partial read caps each frame as well.
    void read() {
        const std::uint64_t so_far = buffer_.size();
        const std::uint64_t frame_end = so_far > UINT64_MAX - impl_.max_frame ? UINT64_MAX : so_far + impl_.max_frame;
        const std::uint64_t limit = std::min(impl_.max_message, frame_end);
        ws_.read_message_max(limit > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(limit));
        ws_.async_read_some(buffer_, kReadChunk, [this](error_code ec, std::size_t) { on_read(ec); });
    }

    void on_read(error_code ec) {
        if (ended_) return;
        if (!ec && !ws_.is_message_done()) return read();
        if (!ec) {
            std::string data = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            if (ws_.got_text())
                emit_quietly(app_, message_event_, Json{{"data", http_stream::lossy_utf8(data)}, {"binary", false}},
                             framework::EventKind::stream);
            else
                emit_quietly(app_, message_event_, Json{{"data", common::base64::encode(data)}, {"binary", true}},
                             framework::EventKind::stream);
            read();
            return;
        }
        // Once our close is out, Beast's close operation takes over reading
        // until the server's close arrives and ends the pending read.
        if (ec == asio::error::operation_aborted && close_sent_) return;
        if (ec == websocket::error::closed) {
            end_with_reason();
        } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
            end(1009, ec.message());
        } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            if (close_sent_)
                end(1000, "");
            else
                end(1006, "Connection reset without closing handshake");
        } else {
            end(1006, ec.message());
        }
    }

    // Queue items are handled at once through the waker; the turn timer only
    // catches anything the waker missed.
    void tick() {
        turn_timer_.expires_after(impl_.turn);
        turn_timer_.async_wait([this](error_code ec) {
            if (ec || ended_) return;
            drain();
            tick();
        });
    }

    void drain() {
        if (ended_) return;
        bool senders_gone = false;
        if (close_sent_) {
            // Nothing can be written after our Close: a text queued behind it ends the connection.
            while (auto item = channel_->pop(senders_gone))
                if (item->kind == Outgoing::Kind::Text) return end(1006, std::string(kSentAfterClose));
            return;
        }
        if (!close_wanted_) {
            while (auto item = channel_->pop(senders_gone)) {
                if (item->kind == Outgoing::Kind::Close) {
                    close_wanted_ = true;
                    break;
                }
                backlog_.push_back(std::move(item->text));
            }
            if (senders_gone) close_wanted_ = true;
        }
        // A write the server has not taken within the write time-out counts as
        // timed out: its frame stays buffered, and a Close no longer waits for it.
        if (writing_) {
            if (write_timed_out_ && close_wanted_) send_close();
            return;
        }
        if (!backlog_.empty()) return write_text();
        if (close_wanted_) send_close();
    }

    void write_text() {
        writing_ = true;
        write_timed_out_ = false;
        out_ = std::move(backlog_.front());
        backlog_.pop_front();
        ws_.text(true);
        write_timer_.expires_after(impl_.write_timeout);
        write_timer_.async_wait([this](error_code ec) {
            if (ec || ended_ || !writing_) return;
            write_timed_out_ = true;
            drain();
        });
        ws_.async_write(asio::buffer(out_), [this](error_code ec, std::size_t) {
            writing_ = false;
            error_code ignored;
            write_timer_.cancel(ignored);
            if (ended_) return;
            if (ec && ec != asio::error::would_block && ec != beast::error::timeout) {
                end(1006, ec.message());
                return;
            }
            if (close_sent_) return close_frame();
            drain();
        });
    }

    void send_close() {
        close_sent_ = true;
        close_timer_.expires_after(kCloseWait + 1ms);
        close_timer_.async_wait([this](error_code ec) {
            if (!ec && !ended_) end(1000, std::string(kNoCloseAnswer));
        });
        // Behind a write the server does not take, the Close frame waits for
        // that write; the close wait runs from now all the same.
        if (!writing_) close_frame();
    }

    void close_frame() {
        writing_ = true;
        ws_.async_close(websocket::close_reason(websocket::close_code::normal), [this](error_code ec) {
            writing_ = false;
            if (ended_) return;
            if (!ec || ec == websocket::error::closed)
                end_with_reason();
            else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                end(1000, "");
            else
                end(1006, ec.message());
        });
    }

    void end_with_reason() {
        const auto& r = ws_.reason();
        std::uint16_t code = r.code == websocket::close_code::none ? 1005 : static_cast<std::uint16_t>(r.code);
        if (code == 1005 && close_sent_) code = 1000;
        end(code, std::string(r.reason.c_str()));
    }

    void end(std::uint16_t code, std::string reason) {
        ended_ = true;
        channel_->receiver_gone();
        emit_quietly(app_, close_event_, Json{{"code", code}, {"reason", std::move(reason)}});
        error_code ignored;
        close_timer_.cancel(ignored);
        turn_timer_.cancel(ignored);
        write_timer_.cancel(ignored);
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    framework::AppHandle& app_;
    const std::string message_event_, close_event_;
    Connection::Impl& impl_;
    Ws& ws_;
    std::shared_ptr<Channel> channel_;
    // Never grows past the message limit: a message over it ends at the
    // frame that breaks it, before the buffer would double beyond it.
    beast::flat_buffer buffer_;
    asio::steady_timer close_timer_;
    asio::steady_timer turn_timer_;
    asio::steady_timer write_timer_;
    std::string out_;
    std::deque<std::string> backlog_;  // texts taken from the queue, not yet written
    bool close_wanted_ = false, close_sent_ = false, writing_ = false, write_timed_out_ = false, ended_ = false;
};

}  // namespace

void pump(framework::AppHandle& app, const std::string& id, const std::string& url, const HeaderMap& headers,
          const WsOptions& options, std::shared_ptr<Channel> channel, std::uint64_t generation) {
    auto opened = open(url, headers, options);
    if (!opened) {
        channel->receiver_gone();
        emit_quietly(app, "ws-error-" + id, opened.error());
    } else {
        auto& [connection, payload] = *opened;
        set_read_timeout(connection, 40ms);
        emit_quietly(app, "ws-open-" + id, to_json(payload));
        auto& impl = connection.impl();
        impl.visit([&](auto& ws) {
            Session<std::decay_t<decltype(ws)>> session(app, id, impl, ws, channel);
            session.run();
        });
        channel->receiver_gone();
    }
    leave_registry(id, generation);
}

}  // namespace quorvy::ws_client
