// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include "mcp/server/transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>

#include "accept_loop/accept_loop.hpp"
#include "accept_loop/body_budget.hpp"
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
// The longest serve_loop_with waits on the loop before it looks at the stop flag again, so a stop
// is noticed within about a quarter of a second.
constexpr std::chrono::milliseconds kAcceptWait{250};
// An accept that failed for want of descriptors or memory is tried again after this.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Connections holding no whole request; past this the one waiting longest is closed.
constexpr std::size_t kMaxWaiting = 256;
// A refused request's unread body is read away for this long before the close.
constexpr std::chrono::seconds kLinger{2};
// The bodies the listener's connections may hold at once while they read them.
constexpr std::size_t kMaxHeldBodies = 2 * MAX_IN_FLIGHT * MAX_BODY;

// Names are compared byte for byte, so the stored names and the name asked for must be in the same
// case; the callers here ask in lower case. Of duplicate headers the first one wins.
std::optional<std::string> first_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

// With neither text nor body, wire_text sends this status with no content type and an empty body.
HttpResponse refusal(std::uint16_t status) { return HttpResponse{std::nullopt, std::nullopt, status}; }

// The id is null because these refusals are made before an id was read, or for a notification,
// which has none.
HttpResponse envelope_refusal(std::uint16_t status, std::int32_t code, std::string_view message) {
    return HttpResponse{std::nullopt, errors::error_response(nullptr, code, message), status};
}

// The token of the first Authorization header when it has the bearer form.
std::optional<std::string> bearer_token(const Headers& headers) {
    auto value = first_header(headers, "authorization");
    // The scheme word and its space take seven characters, so past this test substr(7) cannot
    // start beyond the end. "Bearer " with nothing after it yields an empty token, not nullopt.
    if (!value || value->size() < 7) return std::nullopt;
    // Two spellings of the scheme are taken; "BEARER x" counts as no token.
    if (!value->starts_with("Bearer ") && !value->starts_with("bearer ")) return std::nullopt;
    return std::string(common::trim(std::string_view(*value).substr(7)));
}

// Sends the whole buffer across partial writes: if 100 of 300 bytes go out, the view shrinks to
// the last 200 and the loop goes on. The deadline is set once, so progress does not extend it. An
// empty buffer succeeds without a send, and false can mean that part of the bytes already went
// out.
bool send_all(int fd, std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + kTransferTimeout;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The socket's buffer is full on a non-blocking descriptor: wait until it can be written,
        // for no longer than what is left of the deadline. A timeout and a failed poll both give
        // up.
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
    // The zero timeout makes this a glance that does not wait. POLLRDHUP also reports a client
    // that shut down just its sending side, so a half-closed connection counts as gone.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Runs a notification stream on the request's own connection.
void stream_on(int fd, std::shared_ptr<subscriptions::StreamPlan> plan, const ContextProvider& provider,
               const std::atomic<bool>& stop) {
    const subscriptions::Writer writer = [fd](std::string_view bytes) {
        return !peer_gone(fd) && send_all(fd, bytes);
    };
    // Each call asks the provider afresh, so a stream that runs for a long time sees grants
    // changed since it began. Nullopt means there is no context to take grants from.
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

// Passes out plain pointers into the owner, so the OwnedCtx must outlive the ServerCtx made from
// it; serve_admitted keeps it for the whole call. An owner member that is empty becomes a null
// pointer, which users have to test.
ServerCtx ServerCtx::lend(const OwnedCtx& o) {
    return ServerCtx{o.version,        o.token_hash,         o.grants,      o.limiter.get(),
                     o.activity.get(), o.bus.get(),          o.native.get(), &o.hub,
                     o.launch_tokens.get(), o.client_names.get(), o.port};
}

// The digest is binary and may hold zero bytes, so its length comes from len, 32 for SHA-256, and
// not from a terminator or the buffer's size.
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

// Wraps a method's result in a JSON-RPC answer. A result that is not an object, such as null, is
// replaced by an empty one, so the members below can be set. `resultType` is overwritten whatever
// the method put there, whereas a `_meta` it supplied is kept.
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

// The scrub changes values in place, so it works on a copy and the caller's value stays as it was.
// It runs before the dump, while strings are still free of JSON escapes. The replace handler swaps
// invalid UTF-8 for U+FFFD, where the default would throw and lose the answer.
std::string serialize_response(const Json& value) {
    Json copy = value;
    redact::scrub_value(copy);
    return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool auth_ok_with(const Headers& headers, const std::optional<std::string>& token_hash,
                  launch_tokens::LaunchTokens* launch_tokens) {
    // Without a configured hash everything is refused, launch tokens included, since they are
    // looked at only after this test.
    if (!token_hash || headers.empty()) return false;
    auto token = bearer_token(headers);
    if (!token) return false;
    const std::string hash = hex_of_sha256(*token);
    // Clears this plain copy of the token as soon as its hash exists; the comparisons below need
    // just the hash.
    common::wipe(token->data(), token->size());
    // Compared in constant time, so how long it takes does not tell how many leading characters
    // matched.
    if (common::ct_equal(hash, *token_hash)) return true;
    return launch_tokens && launch_tokens->accepts(hash);
}

// Finds the session a launch token belongs to. It runs after the door accepted the request and
// decides nothing about access: nullopt merely means the call is served without a session.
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
    // A browser names the page's site in Origin, so a page from elsewhere gets 403. Clients that
    // send no Origin pass this check.
    if (auto origin = request.header("origin"))
        if (*origin != "http://" + host_a && *origin != "http://" + host_b)
            return envelope_refusal(403, -32600, "Invalid request");
    if (request.path != "/mcp") return refusal(404);
    if (request.method != "POST") return refusal(405);
    auto type = request.header("content-type");
    if (!type) return refusal(415);
    // Parameters are cut off before comparing: "application/json; charset=utf-8" becomes
    // "application/json". Without a semicolon find gives npos and substr keeps the whole value.
    const std::string_view media = std::string_view(*type).substr(0, type->find(';'));
    if (common::ascii_lower(common::trim(media)) != "application/json") return refusal(415);
    if (request.too_large) return refusal(413);

    const bool accepted = auth_ok_with(request.headers, ctx.token_hash, ctx.launch_tokens.get());
    // Both verdicts are noted, but only for requests that got as far as the token; one refused for
    // its path or size leaves no entry. A missing log, or one that cannot be locked, does not hold
    // up the request.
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
    // A handler set in the context replaces everything below, so such a request is not counted in
    // the usage tally and is not validated here.
    if (ctx.handler) return ctx.handler(lent, request, std::move(*message));

    const auto agent = client_agent::caller_agent(request, *message, lent.client_names);
    const auto session = launch_session(request.headers, lent.launch_tokens);
    usage_tally::note_request(request, *message, lent.client_names);

    const protocol::HeaderLookup headers = [&request](std::string_view name) { return request.header(name); };
    // This comes before validate: a message recognised as a legacy revision goes to handle_legacy
    // and is not measured against the rules for current requests.
    if (auto revision = protocol::legacy_version(*message, headers))
        return handle_legacy(lent, *message, *revision, agent, session);
    auto checked = protocol::validate(*message, headers);
    if (auto* refused = std::get_if<protocol::Rejection>(&checked)) {
        // A rejected message may be any JSON value, so the id is read only from an object that has
        // one. For the body `[1]` the answer carries a null id.
        const Json id = message->is_object() && message->contains("id") ? (*message)["id"] : Json(nullptr);
        auto [status, body] = protocol::rejection_response(id, *refused);
        return HttpResponse{std::nullopt, std::move(body), status};
    }
    const auto& valid = std::get<protocol::ValidRequest>(checked);
    if (valid.is_notification) return envelope_refusal(400, -32601, "Method not found");
    return dispatch_method(lent, valid.id, valid.method, valid.params, agent, session);
}

}  // namespace

// Judges and answers one whole request on the caller's thread. It takes no place in flight, so a
// caller that needs the cap must count for itself. A missing provider, or one that yields no
// context, gives 503, the same as a stop.
HttpResponse serve_one(const HttpRequest& request, const ContextProvider& provider, const std::atomic<bool>& stop) {
    if (stop.load()) return refusal(503);
    std::optional<OwnedCtx> ctx = provider && *provider ? (*provider)() : std::nullopt;
    if (!ctx) return refusal(503);
    if (auto refused = door_refusal(request, *ctx)) return std::move(*refused);
    return serve_admitted(request, *ctx);
}

// Turns an answer into HTTP/1.1 bytes (the 11 below). Ready-made text wins over a JSON body and is
// sent as it stands; a body goes through serialize_response. The session header is set only
// together with one of the two.
std::string wire_text(const HttpResponse& response, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(response.status), 11};
    if (response.body || response.text) {
        res.set(http::field::content_type, "application/json");
        if (response.session) res.set("Mcp-Session-Id", *response.session);
        res.body() = response.text ? *response.text : serialize_response(*response.body);
    }
    res.keep_alive(keep_alive);
    // Must follow the body, because Content-Length is derived from its size. A bare refusal gets a
    // length of 0, which tells a keep-alive client where the answer ends.
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    return out.str();
}

// ---- the listener and the accept loop ----

class Listener {
public:
    // Declared before the acceptor, which is built on it: members are destroyed in reverse order,
    // so the acceptor goes while its context still exists.
    std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
    tcp::acceptor acceptor{*ioc};
    std::uint16_t port = 0;
};

// Defined where Listener is a complete type, so code that only holds a ListenerPtr need not know
// its members.
void ListenerClose::operator()(Listener* listener) const { delete listener; }

// Opens the listening socket on the loopback address, so other machines cannot reach it. Port 0
// lets the system pick a free port, which is why the number is read back from the socket at the
// end.
std::expected<ListenerPtr, std::string> bind_canonical(std::uint16_t port) {
    ListenerPtr listener(new Listener);
    error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    // Reads ec at the moment it is called, so each step below reports its own error. The message
    // names the port asked for.
    auto failed = [&] {
        return std::unexpected("MCP port " + std::to_string(port) +
                               " is unavailable (another process may be holding it): " + ec.message());
    };
    if (listener->acceptor.open(at.protocol(), ec); ec) return failed();
    // Lets a restart bind again while old connections on the port still sit in TIME_WAIT. It has
    // to be set before bind to have that effect.
    if (listener->acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return failed();
    if (listener->acceptor.bind(at, ec); ec) return failed();
    if (listener->acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed();
    auto local = listener->acceptor.local_endpoint(ec);
    listener->port = ec ? 0 : local.port();
    return listener;
}

std::uint16_t bound_port(const Listener& listener) { return listener.port; }

namespace {

// One instance serves a whole listener. Sessions and worker threads hold it by shared pointer, so
// it lasts until the last of them is finished, even after serve_loop_with has returned.
struct Shared {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight;
    ContextProvider provider;
    accept_loop::BodyBudget bodies{kMaxHeldBodies};
};

// One connection's requests, in order: a connection reads no further request
// until its answer is written.
class DoorSession final : public accept_loop::Session {
public:
    explicit DoorSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    // Bytes that come while an answer is pending are stored and not acted on. A client may send
    // two requests back to back; written() takes up the second from the reader once the first is
    // answered.
    void received(accept_loop::Conn& conn, std::string_view bytes) override {
        reader_.push(bytes);
        if (!answering_) pump(conn);
    }
    // The end is queued behind the bytes already received, so a client that stops sending after
    // its request can still get its answer.
    void ended(accept_loop::Conn& conn) override {
        reader_.push_end();
        if (!answering_) pump(conn);
    }
    void written(accept_loop::Conn& conn) override {
        if (!answering_) return;  // a "100 Continue": the request goes on
        // The order matters: pump does nothing while answering_ is set, and the reader must move
        // on to the next request before it is stepped again.
        answering_ = false;
        reader_.next();
        pump(conn);
    }

private:
    // Drives the reader until it needs more bytes, a request is handed over or refused, or the
    // connection closes. The `continue` statements belong to the while loop, not the switch, so
    // one call can pass the head, send the interim answer and finish the body if all the bytes are
    // there.
    void pump(accept_loop::Conn& conn) {
        while (!conn.closed() && !answering_) {
            switch (reader_.step()) {
            case RequestReader::Step::more: return;
            case RequestReader::Step::head:
                if (!admit_head(conn)) return;
                continue;
            case RequestReader::Step::continue_wanted:
                conn.send("HTTP/1.1 100 Continue\r\n\r\n");
                continue;
            case RequestReader::Step::done: return hand_over(conn, false, reader_.keep_alive());
            case RequestReader::Step::too_large: return hand_over(conn, true, false);
            case RequestReader::Step::bad:
                log()->debug("mcp: unreadable request");
                // After unreadable input there is no telling where a next request would start, so
                // the connection is closed and not reused.
                return conn.send(wire_text(refusal(400), false), accept_loop::Conn::After::close);
            case RequestReader::Step::ended: return conn.close();
            }
        }
    }

    // The door's checks on the head alone, and the body's room from what the
    // listener's connections may hold: a request refused here keeps no byte
    // of its body. False when it was answered.
    bool admit_head(accept_loop::Conn& conn) {
        HttpRequest head = reader_.head();
        // With no body to come, nothing unread is left on the connection, and a refusal need not
        // end it.
        const bool bodiless = reader_.body_room() == 0;
        auto refuse = [&](const HttpResponse& response) {
            if (bodiless) conn.done();
            // The last argument asks for the lingering close: it is set for any refused head with
            // a body, whatever the size. A bodiless request with a wrong path gets its 404 and may
            // be followed by another on the same connection.
            answer(conn, response, bodiless && reader_.keep_alive(), !bodiless);
            return false;
        };
        if (shared_->stop->load()) return refuse(refusal(503));
        const auto& provider = shared_->provider;
        // The context is taken once and kept for hand_over, so the request is served under the
        // same settings that let its head pass.
        admitted_ = provider && *provider ? (*provider)() : std::nullopt;
        if (!admitted_) return refuse(refusal(503));
        if (auto refused = door_refusal(head, *admitted_)) {
            // hand_over takes a filled admitted_ as proof that the head passed, so it must be
            // empty after a refusal.
            admitted_.reset();
            return refuse(*refused);
        }
        // Reserves the room before the body is read. The budget is shared by all connections of
        // this listener and fits twice MAX_IN_FLIGHT bodies of full size; when it has no room the
        // request is refused, not made to wait.
        body_ = shared_->bodies.reserve(reader_.body_room());
        if (!body_) {
            admitted_.reset();
            log()->warn("mcp: refusing a request over what the listener's connections may hold");
            return refuse(refusal(503));
        }
        return true;
    }

    // A refused request's unread body is read away for a moment after the
    // answer, so the refusal reaches the client instead of being lost to the
    // reset a close with unread input causes.
    void answer(accept_loop::Conn& conn, const HttpResponse& response, bool keep_alive, bool too_large) {
        using After = accept_loop::Conn::After;
        const bool keep = keep_alive && !too_large;
        // Set only when the connection goes on, so that written() then moves to the next request.
        // After a closing answer written() returns at once.
        answering_ = keep;
        conn.send(wire_text(response, keep), keep ? After::read : too_large ? After::linger : After::close);
    }

    // A request is judged by the door first; only one that passes takes a
    // place in flight, and its place is free again once its answer is handed
    // to the connection, so a client that waits for each answer never meets
    // its own finished requests and an answer nobody reads holds no place.
    void hand_over(accept_loop::Conn& conn, bool too_large, bool keep_alive) {
        conn.done();
        HttpRequest request = reader_.take();
        // The in-flight cap bounds the request from here.
        body_.reset();
        // Empties the member as it takes the value, so the next request on this connection cannot
        // inherit this admission.
        std::optional<OwnedCtx> ctx = std::exchange(admitted_, std::nullopt);
        if (shared_->stop->load()) return answer(conn, refusal(503), false, too_large);
        if (!ctx) {
            // Refused from its header alone (a declared length past the limit).
            const auto& provider = shared_->provider;
            // admit_head did not run for this request, so the context is fetched and every door
            // check is made here.
            ctx = provider && *provider ? (*provider)() : std::nullopt;
            if (!ctx) return answer(conn, refusal(503), keep_alive, too_large);
            if (auto refused = door_refusal(request, *ctx)) return answer(conn, *refused, keep_alive, too_large);
        } else if (too_large) {
            // The head passed, but the body went over the limit while it was being read.
            return answer(conn, refusal(413), keep_alive, too_large);
        }

        // fetch_add returns the count before this request. With a cap of 4, a request that sees 3
        // takes the last place, and one that sees 4 gives its place back and is refused. Adding
        // first keeps two connections from both claiming the last place.
        const std::uint32_t before = shared_->in_flight->fetch_add(1);
        if (before >= MAX_IN_FLIGHT) {
            shared_->in_flight->fetch_sub(1);
            log()->warn("mcp: refusing a request over the in-flight cap");
            return answer(conn, refusal(503), keep_alive, too_large);
        }
        // Set before the worker starts, so bytes that arrive meanwhile are stored and no second
        // request is begun.
        answering_ = true;
        conn.hold();
        // The loop stays for the answer: one that comes after the stop goes out from here.
        auto failed = common::start_pooled_thread([shared = shared_, loop = conn.loop().lock(), id = conn.id(),
                                                   request = std::move(request), ctx = std::move(*ctx),
                                                   keep_alive]() mutable {
            // The worker gets the connection's id and not a reference to it or to this session, as
            // both may be gone by the time the answer is ready.
            serve_held(shared, loop, id, request, ctx, keep_alive);
        });
        if (failed) {
            // serve_held did not run, so its Release cannot give the place back and it is done
            // here.
            shared_->in_flight->fetch_sub(1);
            log()->error("mcp: failed to spawn thread");
            answer(conn, refusal(503), false, false);
        }
    }

    // Runs on a pool thread and ends in one of three ways: a stream takes over the descriptor, the
    // answer is posted to the loop, or, with the loop stopped, it is written from here.
    static void serve_held(const std::shared_ptr<Shared>& shared, const std::shared_ptr<accept_loop::Loop>& loop,
                           std::uint64_t id, const HttpRequest& request, const OwnedCtx& ctx, bool keep_alive) {
        // Gives the in-flight place back exactly once. now() does it at a chosen moment, and the
        // destructor covers the early returns and exceptions; the done flag keeps the two from
        // counting down twice.
        struct Release {
            std::atomic<std::uint32_t>& count;
            bool done = false;
            void now() {
                if (!std::exchange(done, true)) count.fetch_sub(1);
            }
            ~Release() { now(); }
        } release{*shared->in_flight};
        HttpResponse response;
        try {
            response = serve_admitted(request, ctx);
        } catch (const std::exception& e) {
            log()->error("mcp: request failed: {}", e.what());
            response = refusal(500);
        }
        if (response.stream) {
            // The stream keeps its in-flight place and ends the connection.
            const int fd = take_descriptor(loop, id);
            // The connection is gone, so there is nobody to stream to; the destructor frees the
            // place.
            if (fd < 0) return;
            stream_on(fd, std::move(response.stream), shared->provider, *shared->stop);
            // The place is free before the client sees the connection close, so one that
            // reconnects at once does not run into its own old place.
            release.now();
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            return;
        }
        std::string bytes = wire_text(response, keep_alive);
        release.now();
        using After = accept_loop::Conn::After;
        // bytes is copied into the closure, not moved, because the text is needed again below if
        // the loop does not take the post. A null conn means the client left first, and the answer
        // is dropped.
        if (loop && loop->post(id, [bytes, keep_alive](accept_loop::Conn* conn) mutable {
                if (conn) conn->send(std::move(bytes), keep_alive ? After::read : After::close);
            }))
            return;
        // The loop has stopped: the answer goes out from here and the connection ends.
        const int fd = loop ? loop->take_orphan(id) : -1;
        if (fd < 0) return;
        // This descriptor was not switched to blocking mode, so the waits inside send_all carry a
        // large answer through.
        send_all(fd, bytes);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    // The connection's descriptor, taken from the loop (or from what it left when it stopped).
    static int take_descriptor(const std::shared_ptr<accept_loop::Loop>& loop, std::uint64_t id) {
        if (!loop) return -1;
        // Shared between this thread and the closure, so the promise exists for as long as either
        // side needs it.
        auto got = std::make_shared<std::promise<int>>();
        auto fd = got->get_future();
        if (!loop->post(id, [got](accept_loop::Conn* conn) { got->set_value(conn ? conn->detach() : -1); }))
            return loop->take_orphan(id);
        // Blocks until the loop has run the closure, so this must be called from a worker; on the
        // loop's own thread it would wait for itself.
        const int taken = fd.get();
        if (taken >= 0) {
            // Streams write with their own waits.
            ::fcntl(taken, F_SETFL, ::fcntl(taken, F_GETFL) & ~O_NONBLOCK);
        }
        return taken;
    }

    std::shared_ptr<Shared> shared_;
    RequestReader reader_;
    bool answering_ = false;
    std::optional<OwnedCtx> admitted_;  // the head passed the door
    // This connection's part of the shared budget. It is held while a body is read and given up in
    // hand_over, before the request is counted in flight.
    std::optional<accept_loop::BodyBudget::Share> body_;
};

}  // namespace

accept_loop::Bounds door_bounds() {
    accept_loop::Bounds bounds;
    bounds.max_waiting = kMaxWaiting;
    bounds.idle = kIdleTimeout;
    bounds.request = kTransferTimeout;
    bounds.write = kTransferTimeout;
    bounds.linger = kLinger;
    // No limit by bytes: the lingering read is ended by its time limit alone, however fast the
    // client sends.
    bounds.linger_bytes = UINT64_MAX;
    bounds.failures_allowed = 1;
    bounds.shortage_pause = kAcceptPause;
    return bounds;
}

// Blocks its caller until the stop flag is set or the loop ends on its own. Nullopt means an
// ordinary stop, and a text says why listening failed. Tests of other limits or callers with their
// own needs can pass different bounds.
std::optional<std::string> serve_loop_with(ListenerPtr listener, std::shared_ptr<std::atomic<bool>> stop,
                                           std::shared_ptr<std::atomic<std::uint32_t>> in_flight,
                                           ContextProvider provider, accept_loop::Bounds bounds) {
    auto shared = std::make_shared<Shared>();
    shared->stop = std::move(stop);
    shared->in_flight = std::move(in_flight);
    shared->provider = std::move(provider);
    // release() hands the socket over to the loop, so the Listener no longer closes it when it is
    // destroyed. The port is a plain field and stays readable afterwards.
    accept_loop::Options options{accept_loop::Door::mcp, listener->acceptor.release(),
                                 "127.0.0.1:" + std::to_string(listener->port), bounds,
                                 [shared] { return std::make_unique<DoorSession>(shared); }, nullptr, nullptr};
    std::shared_ptr<accept_loop::Loop> loop;
    if (auto failed = accept_loop::Loop::start(std::move(options), loop)) return "the MCP listener stopped: " + *failed;
    while (!shared->stop->load() && !loop->wait_ended(kAcceptWait)) {
    }
    // The loop's own failure is read before stop() is called, and reported once everything has
    // been shut down.
    auto failure = loop->failure();
    loop->stop();
    log()->info("mcp: accept loop stopped");
    loop.reset();
    // Workers still running may keep Shared alive, so the provider is let go here and not with the
    // last of them.
    shared->provider.reset();
    if (failure) return "the MCP listener stopped: " + *failure;
    return std::nullopt;
}

std::optional<std::string> serve_loop(ListenerPtr listener, std::shared_ptr<std::atomic<bool>> stop,
                                      std::shared_ptr<std::atomic<std::uint32_t>> in_flight,
                                      ContextProvider provider) {
    return serve_loop_with(std::move(listener), std::move(stop), std::move(in_flight), std::move(provider),
                           door_bounds());
}

}  // namespace quorvy::mcp::transport

namespace quorvy::mcp::errors {

// Builds a JSON-RPC error answer. Called with a null id, -32700 and "Parse error" it gives
// `jsonrpc` "2.0", `id` null and an `error` holding that code and message. Without data the `data`
// member is left out, not set to null.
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
