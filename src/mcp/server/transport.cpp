// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include "mcp/server/transport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <limits>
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
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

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

// Ends a connection after its answer: the send side first, then what the
// client is still sending is read away for a moment. A refusal sent before the
// request's body was read then reaches the client instead of being lost to the
// reset a close with unread input causes.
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

void linger_close(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char sink[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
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

HttpResponse serve_one(const HttpRequest& request, const ContextProvider& provider, const std::atomic<bool>& stop) {
    if (stop.load()) return refusal(503);
    std::optional<OwnedCtx> ctx = provider && *provider ? (*provider)() : std::nullopt;
    if (!ctx) return refusal(503);

    const std::string port = std::to_string(ctx->port);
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

    const bool accepted = auth_ok_with(request.headers, ctx->token_hash, ctx->launch_tokens.get());
    if (ctx->activity)
        if (auto log = ctx->activity->lock("activity log")) (*log)->note_auth(accepted);
    if (!accepted) return refusal(401);

    auto message = parse_body(request.body);
    if (!message) return envelope_refusal(400, -32700, "Parse error");

    const ServerCtx lent = ServerCtx::lend(*ctx);
    if (ctx->handler) return ctx->handler(lent, request, std::move(*message));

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

std::string wire_text(const HttpResponse& response, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(response.status), 11};
    if (response.body) {
        res.set(http::field::content_type, "application/json");
        if (response.session) res.set("Mcp-Session-Id", *response.session);
        res.body() = serialize_response(*response.body);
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
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::string out;

    void read_next();
    void on_header(error_code ec);
    void read_body();
    void on_body(error_code ec);
    void hand_over(bool too_large, bool keep_alive);
    void write_async(std::string bytes, bool keep_alive);
    void arm(std::chrono::seconds limit);
    void close();
};

struct Loop : std::enable_shared_from_this<Loop> {
    std::shared_ptr<asio::io_context> ioc;  // first: outlives every socket
    ListenerPtr listener;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight;
    ContextProvider provider;
    bool failed = false;  // touched only on the loop's thread

    std::mutex mutex;
    bool open = true;
    std::set<std::shared_ptr<Conn>> idle;  // connections the loop's thread drives

    void accept();
    void keep(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mutex);
        idle.insert(c);
    }
    void drop(const std::shared_ptr<Conn>& c) {
        std::lock_guard lock(mutex);
        idle.erase(c);
    }
};

Conn::Conn(std::shared_ptr<Loop> l, tcp::socket s) : loop(std::move(l)), sock(std::move(s)), timer(*loop->ioc) {}

void Conn::arm(std::chrono::seconds limit) {
    timer.expires_after(limit);
    timer.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->close();
    });
}

void Conn::close() {
    error_code ignored;
    timer.cancel();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    loop->drop(shared_from_this());
}

void Conn::read_next() {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // the declared length is judged after the header
    arm(kIdleTimeout);
    http::async_read_header(sock, buffer, *parser,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
}

void Conn::on_header(error_code ec) {
    if (ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
            ec == asio::error::connection_reset)
            return close();
        log()->debug("mcp: unreadable request: {}", ec.message());
        return write_async(wire_text(refusal(400), false), false);
    }
    arm(kTransferTimeout);
    const auto declared = parser->content_length();
    if (declared && *declared > MAX_BODY) return hand_over(true, false);
    parser->body_limit(MAX_BODY);
    const auto& fields = parser->get();
    if (auto expect = fields.find(http::field::expect);
        expect != fields.end() && common::ascii_iequals(common::trim(std::string_view(expect->value().data(), expect->value().size())), "100-continue") &&
        !parser->is_done()) {
        out = "HTTP/1.1 100 Continue\r\n\r\n";
        return asio::async_write(sock, asio::buffer(out), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close();
            self->read_body();
        });
    }
    read_body();
}

void Conn::read_body() {
    http::async_read(sock, buffer, *parser, [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
}

void Conn::on_body(error_code ec) {
    if (ec == http::error::body_limit) return hand_over(true, false);
    if (ec) {
        if (ec == asio::error::operation_aborted) return close();
        log()->debug("mcp: request body unreadable: {}", ec.message());
        return write_async(wire_text(refusal(400), false), false);
    }
    hand_over(false, parser->get().keep_alive());
}

void Conn::write_async(std::string bytes, bool keep_alive) {
    out = std::move(bytes);
    arm(kTransferTimeout);
    asio::async_write(sock, asio::buffer(out), [self = shared_from_this(), keep_alive](error_code ec, std::size_t) {
        if (ec || !keep_alive) return self->close();
        self->read_next();
    });
}

void Conn::hand_over(bool too_large, bool keep_alive) {
    timer.cancel();
    HttpRequest request = request_of(*parser, too_large);
    parser.reset();
    const std::uint32_t before = loop->in_flight->fetch_add(1);
    if (before >= MAX_IN_FLIGHT) {
        loop->in_flight->fetch_sub(1);
        log()->warn("mcp: refusing a request over the in-flight cap");
        return write_async(wire_text(refusal(503), keep_alive), keep_alive);
    }
    auto self = shared_from_this();
    loop->drop(self);
    try {
        std::thread([self, request = std::move(request), keep_alive, too_large, provider = loop->provider]() mutable {
            // The place is given back once the answer is out, before the
            // connection's next request can be read, so a client that keeps
            // its connections busy never meets its own finished requests.
            struct Release {
                std::atomic<std::uint32_t>& count;
                bool done = false;
                void now() {
                    if (!std::exchange(done, true)) count.fetch_sub(1);
                }
                ~Release() { now(); }
            } release{*self->loop->in_flight};
            HttpResponse answer;
            try {
                answer = serve_one(request, provider, *self->loop->stop);
            } catch (const std::exception& e) {
                log()->error("mcp: request failed: {}", e.what());
                answer = refusal(500);
            }
            if (answer.stream) {
                // The stream keeps its in-flight place and ends the connection.
                stream_on(self->sock.native_handle(), std::move(answer.stream), provider, *self->loop->stop);
                release.now();
                error_code ignored;
                self->sock.shutdown(tcp::socket::shutdown_both, ignored);
                self->sock.close(ignored);
                return;
            }
            const bool sent = send_all(self->sock.native_handle(), wire_text(answer, keep_alive));
            release.now();
            std::unique_lock lock(self->loop->mutex);
            if (sent && keep_alive && self->loop->open) {
                self->loop->idle.insert(self);
                lock.unlock();
                asio::post(*self->loop->ioc, [self] { self->read_next(); });
            } else {
                lock.unlock();
                if (too_large) linger_close(self->sock.native_handle());
                error_code ignored;
                self->sock.shutdown(tcp::socket::shutdown_both, ignored);
                self->sock.close(ignored);
            }
        }).detach();
    } catch (const std::system_error&) {
        loop->in_flight->fetch_sub(1);
        log()->error("mcp: failed to spawn thread");
        loop->failed = true;
        close();
    }
}

void Loop::accept() {
    listener->acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket sock) {
        if (ec) {
            if (ec != asio::error::operation_aborted) {
                log()->warn("mcp: the listener failed: {}", ec.message());
                self->failed = true;
            }
            return;
        }
        auto conn = std::make_shared<Conn>(self, std::move(sock));
        self->keep(conn);
        conn->read_next();
        self->accept();
    });
}

}  // namespace

void serve_loop(ListenerPtr listener, std::shared_ptr<std::atomic<bool>> stop,
                std::shared_ptr<std::atomic<std::uint32_t>> in_flight, ContextProvider provider) {
    auto loop = std::make_shared<Loop>();
    loop->ioc = listener->ioc;
    loop->listener = std::move(listener);
    loop->stop = std::move(stop);
    loop->in_flight = std::move(in_flight);
    loop->provider = std::move(provider);
    loop->accept();
    while (!loop->stop->load() && !loop->failed) {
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
    for (const auto& c : idle) {
        c->timer.cancel();
        c->sock.close(ignored);
    }
    idle.clear();
    // Let the cancelled operations finish so no handler keeps a connection alive.
    loop->ioc->restart();
    loop->ioc->run();
    loop->provider.reset();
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
