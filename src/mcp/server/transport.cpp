// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include "mcp/server/transport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>

#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/pooled_thread.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "mcp/server/client_agent.hpp"
#include "mcp/server/protocol.hpp"
#include "mcp/server/redact.hpp"
#include "mcp/server/usage_tally.hpp"
#include "mcp/server/transport_reader.hpp"

namespace quorvy::mcp::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

auto log() { return common::logger("quorvy::mcp"); }

// A keep-alive connection that sends no new request for this long is closed.
constexpr std::chrono::seconds kIdleTimeout{15};
// Time allowed for the rest of a request once its first byte came, and for an answer.
constexpr std::chrono::seconds kTransferTimeout{30};
constexpr std::chrono::milliseconds kAcceptWait{250};
// An accept that failed for want of descriptors or memory is tried again after this.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Connections holding no whole request; past this the one waiting longest is closed.
constexpr std::size_t kMaxWaiting = 256;
// A refused request's unread body is read away for this long before the close.
constexpr std::chrono::seconds kLinger{2};

std::optional<std::string> first_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

HttpResponse refusal(std::uint16_t status) { return HttpResponse{std::nullopt, std::nullopt, status}; }

HttpResponse envelope_refusal(std::uint16_t status, std::int32_t code, std::string_view message) {
    return HttpResponse{std::nullopt, errors::error_response(nullptr, code, message), status};
}

// The token of the first Authorization header when it has the bearer form.
std::optional<std::string> bearer_token(const Headers& headers) {
    auto value = first_header(headers, "authorization");
    if (!value || value->size() < 7) return std::nullopt;
    if (!value->starts_with("Bearer ") && !value->starts_with("bearer ")) return std::nullopt;
    return std::string(common::trim(std::string_view(*value).substr(7)));
}

bool send_all(int fd, std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kTransferTimeout;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// A peer that closed its end: a write to it may still succeed once, so a
// stream looks before it writes.
bool peer_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Runs a notification stream on the request's own connection.
void stream_on(int fd, std::shared_ptr<subscriptions::StreamPlan> plan, const ContextProvider& provider,
               const std::atomic<bool>& stop) {
    const subscriptions::Writer writer = [fd](std::string_view bytes) {
        return !peer_gone(fd) && send_all(fd, bytes);
    };
    const subscriptions::GrantsSource grants = [provider]() -> std::optional<settings::Grants> {
        auto ctx = provider && *provider ? (*provider)() : std::nullopt;
        if (!ctx) return std::nullopt;
        return ctx->grants;
    };
    subscriptions::run_stream(writer, std::move(*plan), grants, stop);
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
    return first_header(headers, lower_name);
}

ServerCtx ServerCtx::lend(const OwnedCtx& o) {
    return ServerCtx{o.version,        o.token_hash,         o.grants,      o.limiter.get(),
                     o.activity.get(), o.bus.get(),          o.native.get(), &o.hub,
                     o.launch_tokens.get(), o.client_names.get(), o.port};
}

std::string hex_of_sha256(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    return common::to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::optional<Json> parse_body(std::string_view body) {
    auto parsed = common::parse_json(body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

HttpResponse ok(std::string_view version, Json id, Json result) {
    if (!result.is_object()) result = Json::object();
    result.get_ref<Json::object_t&>().reserve(result.size() + 2);  // a growing object copies its members
    result["resultType"] = "complete";
    if (!result.contains("_meta")) result["_meta"] = protocol::result_meta(version);
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = std::move(id);
    out["result"] = std::move(result);
    return HttpResponse{std::nullopt, std::move(out), 200};
}

std::string serialize_response(const Json& value) {
    Json copy = value;
    redact::scrub_value(copy);
    return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool auth_ok_with(const Headers& headers, const std::optional<std::string>& token_hash,
                  launch_tokens::LaunchTokens* launch_tokens) {
    if (!token_hash || headers.empty()) return false;
    auto token = bearer_token(headers);
    if (!token) return false;
    const std::string hash = hex_of_sha256(*token);
    common::wipe(token->data(), token->size());
    if (common::ct_equal(hash, *token_hash)) return true;
    return launch_tokens && launch_tokens->accepts(hash);
}

std::optional<std::string> launch_session(const Headers& headers, launch_tokens::LaunchTokens* launch_tokens) {
    if (!launch_tokens) return std::nullopt;
    auto token = bearer_token(headers);
    if (!token) return std::nullopt;
    const std::string hash = hex_of_sha256(*token);
    common::wipe(token->data(), token->size());
    return launch_tokens->session_of(hash);
}

namespace {

// The checks that refuse a request before it may take a place in flight, in
// their order: Host, Origin, path, method, type, size and the token.
std::optional<HttpResponse> door_refusal(const HttpRequest& request, const OwnedCtx& ctx) {
    const std::string port = std::to_string(ctx.port);
    const std::string host_a = "127.0.0.1:" + port, host_b = "localhost:" + port;
    auto host = request.header("host");
    if (!host) return envelope_refusal(400, -32600, "Invalid request");
    if (*host != host_a && *host != host_b) return envelope_refusal(403, -32600, "Invalid request");
    if (auto origin = request.header("origin"))
        if (*origin != "http://" + host_a && *origin != "http://" + host_b)
            return envelope_refusal(403, -32600, "Invalid request");
    if (request.path != "/mcp") return refusal(404);
    if (request.method != "POST") return refusal(405);
    auto type = request.header("content-type");
    if (!type) return refusal(415);
    const std::string_view media = std::string_view(*type).substr(0, type->find(';'));
    if (common::ascii_lower(common::trim(media)) != "application/json") return refusal(415);
    if (request.too_large) return refusal(413);

    const bool accepted = auth_ok_with(request.headers, ctx.token_hash, ctx.launch_tokens.get());
    if (ctx.activity)
        if (auto log = ctx.activity->lock("activity log")) (*log)->note_auth(accepted);
    if (!accepted) return refusal(401);
    return std::nullopt;
}

// The rest of a request that passed the door.
HttpResponse serve_admitted(const HttpRequest& request, const OwnedCtx& ctx) {
    auto message = parse_body(request.body);
    if (!message) return envelope_refusal(400, -32700, "Parse error");

    const ServerCtx lent = ServerCtx::lend(ctx);
    if (ctx.handler) return ctx.handler(lent, request, std::move(*message));

    const auto agent = client_agent::caller_agent(request, *message, lent.client_names);
    const auto session = launch_session(request.headers, lent.launch_tokens);
    usage_tally::note_request(request, *message, lent.client_names);

    const protocol::HeaderLookup headers = [&request](std::string_view name) { return request.header(name); };
    if (auto revision = protocol::legacy_version(*message, headers))
        return handle_legacy(lent, *message, *revision, agent, session);
    auto checked = protocol::validate(*message, headers);
    if (auto* refused = std::get_if<protocol::Rejection>(&checked)) {
        const Json id = message->is_object() && message->contains("id") ? (*message)["id"] : Json(nullptr);
        auto [status, body] = protocol::rejection_response(id, *refused);
        return HttpResponse{std::nullopt, std::move(body), status};
    }
    const auto& valid = std::get<protocol::ValidRequest>(checked);
    if (valid.is_notification) return envelope_refusal(400, -32601, "Method not found");
    return dispatch_method(lent, valid.id, valid.method, valid.params, agent, session);
}

}  // namespace

HttpResponse serve_one(const HttpRequest& request, const ContextProvider& provider, const std::atomic<bool>& stop) {
    if (stop.load()) return refusal(503);
    std::optional<OwnedCtx> ctx = provider && *provider ? (*provider)() : std::nullopt;
    if (!ctx) return refusal(503);
    if (auto refused = door_refusal(request, *ctx)) return std::move(*refused);
    return serve_admitted(request, *ctx);
}

std::string wire_text(const HttpResponse& response, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(response.status), 11};
    if (response.body || response.text) {
        res.set(http::field::content_type, "application/json");
        if (response.session) res.set("Mcp-Session-Id", *response.session);
        res.body() = response.text ? *response.text : serialize_response(*response.body);
    }
    res.keep_alive(keep_alive);
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    return out.str();
}

// ---- the listener and the accept loop ----

class Listener {
public:
    std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
    tcp::acceptor acceptor{*ioc};
};

void ListenerClose::operator()(Listener* listener) const { delete listener; }

std::expected<ListenerPtr, std::string> bind_canonical(std::uint16_t port) {
    ListenerPtr listener(new Listener);
    error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    auto failed = [&] {
        return std::unexpected("MCP port " + std::to_string(port) +
                               " is unavailable (another process may be holding it): " + ec.message());
    };
    if (listener->acceptor.open(at.protocol(), ec); ec) return failed();
    if (listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return failed();
    if (listener->acceptor.bind(at, ec); ec) return failed();
    if (listener->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed();
    return listener;
}

std::uint16_t bound_port(const Listener& listener) {
    error_code ec;
    auto at = listener.acceptor.local_endpoint(ec);
    return ec ? 0 : at.port();
}

namespace {

struct Loop;

struct Conn : std::enable_shared_from_this<Conn> {
    Conn(std::shared_ptr<Loop> l, tcp::socket s);
    std::shared_ptr<Loop> loop;
    tcp::socket sock;
    asio::steady_timer timer;
    RequestReader reader;
    std::array<char, 16384> chunk{};
    std::string out;
    std::optional<std::uint64_t> waiting;  // its place among the connections with no whole request

    void read_next();
    void pump();
    void read_more();
    void hand_over(bool too_large, bool keep_alive);
    void answer(const HttpResponse& response, bool keep_alive, bool too_large);
    void write_async(std::string bytes, bool keep_alive, bool linger = false);
    void linger();
    void arm(std::chrono::steady_clock::duration limit);
    void close();
};

struct Loop : std::enable_shared_from_this<Loop> {
    std::shared_ptr<asio::io_context> ioc;  // first: outlives every socket
    ListenerPtr listener;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight;
    ContextProvider provider;
    std::optional<asio::steady_timer> retry;
    std::optional<std::string> failure;  // touched only on the loop's thread

    std::mutex mutex;
    bool open = true;
    std::set<std::shared_ptr<Conn>> idle;  // connections the loop's thread drives

    // Connections waiting for a whole request, oldest first (the loop's thread only).
    std::map<std::uint64_t, std::weak_ptr<Conn>> waiting;
    std::uint64_t next_wait = 0;

    void accept();
    void keep(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mutex);
        idle.insert(c);
    }
    void drop(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mutex);
        idle.erase(c);
    }
    // Closes the connection that has waited longest without a whole request.
    bool close_oldest_waiting() {
        while (!waiting.empty()) {
            auto c = waiting.begin()->second.lock();
            waiting.erase(waiting.begin());
            if (!c) continue;
            c->waiting.reset();
            c->close();
            return true;
        }
        return false;
    }
    void start_waiting(Conn& c) {
        if (c.waiting) return;
        while (waiting.size() >= kMaxWaiting && close_oldest_waiting()) {
        }
        c.waiting = next_wait++;
        waiting.emplace(*c.waiting, c.weak_from_this());
    }
    void stop_waiting(Conn& c) {
        if (auto key = std::exchange(c.waiting, std::nullopt)) waiting.erase(*key);
    }
};

Conn::Conn(std::shared_ptr<Loop> l, tcp::socket s) : loop(std::move(l)), sock(std::move(s)), timer(*loop->ioc) {}

void Conn::arm(std::chrono::steady_clock::duration limit) {
    timer.expires_after(limit);
    timer.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->close();
    });
}

void Conn::close() {
    error_code ignored;
    timer.cancel();
    loop->stop_waiting(*this);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    loop->drop(shared_from_this());
}

void Conn::read_next() {
    reader.next();
    loop->start_waiting(*this);
    arm(reader.started() ? std::chrono::steady_clock::duration(kTransferTimeout) : kIdleTimeout);
    pump();
}

void Conn::pump() {
    switch (reader.step()) {
    case RequestReader::Step::more:
        return read_more();
    case RequestReader::Step::continue_wanted:
        out = "HTTP/1.1 100 Continue\r\n\r\n";
        return asio::async_write(sock, asio::buffer(out), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close();
            self->pump();
        });
    case RequestReader::Step::done:
        return hand_over(false, reader.keep_alive());
    case RequestReader::Step::too_large:
        return hand_over(true, false);
    case RequestReader::Step::bad:
        log()->debug("mcp: unreadable request");
        loop->stop_waiting(*this);
        return write_async(wire_text(refusal(400), false), false);
    case RequestReader::Step::ended:
        return close();
    }
}

void Conn::read_more() {
    sock.async_read_some(asio::buffer(chunk), [self = shared_from_this()](error_code ec, std::size_t n) {
        if (ec == asio::error::eof) {
            self->reader.push_end();
        } else if (ec) {
            return self->close();
        } else {
            // Once a request has begun, all of it must come within the transfer time.
            if (!self->reader.started()) self->arm(kTransferTimeout);
            self->reader.push(std::string_view(self->chunk.data(), n));
        }
        self->pump();
    });
}

void Conn::write_async(std::string bytes, bool keep_alive, bool then_linger) {
    out = std::move(bytes);
    arm(kTransferTimeout);
    asio::async_write(sock, asio::buffer(out), [self = shared_from_this(), keep_alive, then_linger](error_code ec,
                                                                                                    std::size_t) {
        if (ec) return self->close();
        if (then_linger) return self->linger();
        if (!keep_alive) return self->close();
        self->read_next();
    });
}

// Ends a connection after its answer: the send side first, then what the
// client is still sending is read away for a moment. A refusal sent before the
// request's body was read then reaches the client instead of being lost to the
// reset a close with unread input causes.
void Conn::linger() {
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    arm(kLinger);
    sock.async_read_some(asio::buffer(chunk), [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->linger();
    });
}

void Conn::answer(const HttpResponse& response, bool keep_alive, bool too_large) {
    write_async(wire_text(response, keep_alive && !too_large), keep_alive && !too_large, too_large);
}

// Runs on the loop's thread. A request is judged by the door first; only one
// that passes takes a place in flight, and its place is free again once its
// answer is handed to the connection, so a client that waits for each answer
// never meets its own finished requests and an answer nobody reads holds no
// place while its write waits. A connection reads no further request until
// its answer is written.
void Conn::hand_over(bool too_large, bool keep_alive) {
    timer.cancel();
    loop->stop_waiting(*this);
    HttpRequest request = reader.take();
    if (loop->stop->load()) return answer(refusal(503), false, too_large);
    std::optional<OwnedCtx> ctx = loop->provider && *loop->provider ? (*loop->provider)() : std::nullopt;
    if (!ctx) return answer(refusal(503), keep_alive, too_large);
    if (auto refused = door_refusal(request, *ctx)) return answer(*refused, keep_alive, too_large);

    const std::uint32_t before = loop->in_flight->fetch_add(1);
    if (before >= MAX_IN_FLIGHT) {
        loop->in_flight->fetch_sub(1);
        log()->warn("mcp: refusing a request over the in-flight cap");
        return answer(refusal(503), keep_alive, too_large);
    }
    auto self = shared_from_this();
    loop->drop(self);
    auto failed = common::start_pooled_thread([self, request = std::move(request), ctx = std::move(*ctx), keep_alive,
                                               provider = loop->provider]() mutable {
        struct Release {
            std::atomic<std::uint32_t>& count;
            bool done = false;
            void now() {
                if (!std::exchange(done, true)) count.fetch_sub(1);
            }
            ~Release() { now(); }
        } release{*self->loop->in_flight};
        HttpResponse response;
        try {
            response = serve_admitted(request, ctx);
        } catch (const std::exception& e) {
            log()->error("mcp: request failed: {}", e.what());
            response = refusal(500);
        }
        if (response.stream) {
            // The stream keeps its in-flight place and ends the connection.
            stream_on(self->sock.native_handle(), std::move(response.stream), provider, *self->loop->stop);
            release.now();
            error_code ignored;
            self->sock.shutdown(tcp::socket::shutdown_both, ignored);
            self->sock.close(ignored);
            return;
        }
        std::string bytes = wire_text(response, keep_alive);
        release.now();
        std::unique_lock lock(self->loop->mutex);
        if (self->loop->open) {
            self->loop->idle.insert(self);
            lock.unlock();
            asio::post(*self->loop->ioc, [self, bytes = std::move(bytes), keep_alive]() mutable {
                self->write_async(std::move(bytes), keep_alive);
            });
            return;
        }
        // The loop has stopped: the answer goes out from here and the connection ends.
        lock.unlock();
        send_all(self->sock.native_handle(), bytes);
        error_code ignored;
        self->sock.shutdown(tcp::socket::shutdown_both, ignored);
        self->sock.close(ignored);
    });
    if (failed) {
        loop->in_flight->fetch_sub(1);
        log()->error("mcp: failed to spawn thread");
        loop->keep(self);
        answer(refusal(503), false, false);
    }
}

bool transient_accept_error(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec == error_code(ENFILE, boost::system::system_category());
}

void Loop::accept() {
    listener->acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            if (!transient_accept_error(ec)) {
                log()->warn("mcp: the listener failed: {}", ec.message());
                self->failure = "the MCP listener stopped: " + ec.message();
                return;
            }
            // Out of descriptors: the connection waiting longest gives its own
            // back and the accept is tried again at once; with none to give,
            // after a pause.
            if ((ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category())) &&
                self->close_oldest_waiting())
                return self->accept();
            self->retry->expires_after(kAcceptPause);
            self->retry->async_wait([self](error_code wait_ec) {
                if (!wait_ec) self->accept();
            });
            return;
        }
        auto conn = std::make_shared<Conn>(self, std::move(sock));
        self->keep(conn);
        conn->read_next();
        self->accept();
    });
}

}  // namespace

std::optional<std::string> serve_loop(ListenerPtr listener, std::shared_ptr<std::atomic<bool>> stop,
                                      std::shared_ptr<std::atomic<std::uint32_t>> in_flight,
                                      ContextProvider provider) {
    auto loop = std::make_shared<Loop>();
    loop->ioc = listener->ioc;
    loop->listener = std::move(listener);
    loop->stop = std::move(stop);
    loop->in_flight = std::move(in_flight);
    loop->provider = std::move(provider);
    loop->retry.emplace(*loop->ioc);
    loop->accept();
    while (!loop->stop->load() && !loop->failure) {
        loop->ioc->run_for(kAcceptWait);
        if (loop->ioc->stopped()) loop->ioc->restart();
    }
    log()->info("mcp: accept loop stopped");
    std::set<std::shared_ptr<Conn>> idle;
    {
        std::lock_guard lock(loop->mutex);
        loop->open = false;
        idle.swap(loop->idle);
    }
    error_code ignored;
    loop->listener->acceptor.close(ignored);
    loop->retry->cancel();
    for (const auto& c : idle) {
        c->timer.cancel();
        c->sock.close(ignored);
    }
    idle.clear();
    // Let the cancelled operations finish so no handler keeps a connection alive.
    loop->ioc->restart();
    loop->ioc->run();
    loop->waiting.clear();
    loop->provider.reset();
    return loop->failure;
}

}  // namespace quorvy::mcp::transport

namespace quorvy::mcp::errors {

common::json::Json error_response(common::json::Json id, std::int32_t code, std::string_view message,
                                  std::optional<common::json::Json> data) {
    common::json::Json error = common::json::Json::object();
    error["code"] = code;
    error["message"] = std::string(message);
    if (data) error["data"] = std::move(*data);
    common::json::Json out = common::json::Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = std::move(id);
    out["error"] = std::move(error);
    return out;
}

}  // namespace quorvy::mcp::errors
