// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include "agent_code/files/preview_server.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "accept_loop/accept_loop.hpp"
#include "common/pooled_thread.hpp"

namespace quorvy::agent_code::preview {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
// A kept-alive connection that sends nothing for this long is closed.
constexpr std::chrono::seconds kIdleTimeout{15};
// Time allowed to take one answer.
constexpr std::chrono::seconds kWriteTimeout{60};
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// A request body left unread is read away for at most this long and this much before closing.
constexpr std::chrono::seconds kDrainTimeout{2};
constexpr std::size_t kDrainLimit = 1 << 20;
// Connections open at once; a new one past this closes the one idle longest.
constexpr std::size_t kMaxConnections = 64;
}  // namespace

struct Server::Impl {
    std::uint16_t port = 0;
    int listen_fd = -1;
    Tables tables;
    std::counting_semaphore<kMaxRequestsAtOnce> slots{kMaxRequestsAtOnce};

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<accept_loop::Loop> loop;
    bool serving = false;
    std::size_t answering = 0;  // answers being made on pooled threads
    accept_loop::Bounds bounds;

    ~Impl() {
        if (listen_fd >= 0) ::close(listen_fd);
    }
};

namespace {

// One connection: a request header at a time, answered on a thread of the
// pool while the connection reads nothing; a request with a body is answered
// and the connection ends.
class PreviewSession final : public accept_loop::Session {
public:
    explicit PreviewSession(Server::Impl& server) : server_(server) {
        next();
    }

    void received(accept_loop::Conn& conn, std::string_view bytes) override {
        held_.append(bytes);
        if (!answering_) pump(conn);
    }
    void written(accept_loop::Conn& conn) override {
        answering_ = false;
        next();
        pump(conn);
    }

private:
    void next() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
    }

    void pump(accept_loop::Conn& conn) {
        if (held_.empty() || conn.closed()) return;
        error_code ec;
        const std::size_t used = parser_->put(asio::buffer(held_.data(), held_.size()), ec);
        held_.erase(0, used);
        if (ec == http::error::need_more && !parser_->is_header_done()) return;
        if (ec && ec != http::error::need_more) return conn.close();
        if (!parser_->is_header_done()) return;
        answer(conn);
    }

    void answer(accept_loop::Conn& conn) {
        const auto& request = parser_->get();
        const auto method = request.method_string();
        const auto target = request.target();
        const auto host = request[http::field::host];
        Asked asked{std::string(method.data(), method.size()), std::string(target.data(), target.size()),
                    std::string(host.data(), host.size()), request.version(), request.keep_alive(),
                    request.method() == http::verb::head, parser_->is_done()};
        answering_ = true;
        conn.done();
        conn.hold();
        Server::Impl* server = &server_;
        {
            std::lock_guard lock(server->mutex);
            ++server->answering;
        }
        auto failed = common::start_pooled_thread([server, loop = conn.loop(), id = conn.id(), asked = std::move(asked)] {
            struct Done {
                Server::Impl& s;
                ~Done() {
                    std::lock_guard lock(s.mutex);
                    --s.answering;
                    s.changed.notify_all();
                }
            } done{*server};
            std::string bytes;
            bool keep = false;
            {
                server->slots.acquire();
                struct Release {
                    std::counting_semaphore<kMaxRequestsAtOnce>& s;
                    ~Release() { s.release(); }
                } release{server->slots};
                bytes = wire(*server, asked, keep);
            }
            using After = accept_loop::Conn::After;
            // A request with a body is not read on: the body is read away a moment, then the connection ends.
            const After then = keep ? After::read : asked.whole ? After::close : After::linger;
            if (auto l = loop.lock())
                l->post(id, [bytes = std::move(bytes), then](accept_loop::Conn* c) mutable {
                    if (c) c->send(std::move(bytes), then);
                });
        });
        if (failed) {
            std::lock_guard lock(server->mutex);
            --server->answering;
            conn.close();
        }
    }

    struct Asked {
        std::string method, target, host;
        unsigned version = 11;
        bool keep_alive = false, head = false, whole = true;
    };

    static std::string wire(Server::Impl& server, const Asked& asked, bool& keep) {
        Answer answer = handle(server.tables, server.port, asked.method, asked.target, asked.host);
        http::response<http::string_body> response;
        response.version(asked.version);
        response.result(answer.status);
        response.set(http::field::content_type, answer.content_type);
        if (answer.file) {
            response.set(http::field::cache_control, "no-store");
            response.set("X-Content-Type-Options", "nosniff");
        }
        keep = asked.keep_alive && asked.whole && answer.status != 405;
        response.keep_alive(keep);
        if (asked.head) {
            response.content_length(answer.body.size());
        } else {
            response.body() = std::move(answer.body);
            response.prepare_payload();
        }
        std::ostringstream out;
        out << response;
        return out.str();
    }

    Server::Impl& server_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::string held_;
    bool answering_ = false;
};

}  // namespace

accept_loop::Bounds preview_bounds() {
    accept_loop::Bounds bounds;
    bounds.max_waiting = kMaxConnections;
    bounds.max_open = kMaxConnections;
    bounds.idle = kIdleTimeout;
    bounds.request = kIdleTimeout;
    bounds.request_from_wait = true;
    bounds.write = kWriteTimeout;
    bounds.linger = kDrainTimeout;
    bounds.linger_bytes = kDrainLimit;
    return bounds;
}

std::expected<std::unique_ptr<Server>, std::string> Server::listen(accept_loop::Bounds bounds) {
    auto impl = std::make_unique<Impl>();
    impl->bounds = bounds;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(std::string(kServerFailed) + ec.message());
    const auto local = acceptor.local_endpoint(ec);
    if (ec || local.port() == 0) return std::unexpected(std::string(kNoPort));
    impl->port = local.port();
    impl->listen_fd = acceptor.release();
    return std::make_unique<Server>(std::move(impl));
}

std::expected<std::unique_ptr<Server>, std::string> Server::listen() { return listen(preview_bounds()); }

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    std::shared_ptr<accept_loop::Loop> loop;
    {
        std::lock_guard lock(impl_->mutex);
        loop = std::move(impl_->loop);
    }
    if (loop) loop->stop();
    // The tables stay until every answer being made is done.
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [this] { return impl_->answering == 0; });
}

std::uint16_t Server::port() const { return impl_->port; }

Tables& Server::tables() { return impl_->tables; }

bool Server::running() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->loop && impl_->loop->running();
}

std::optional<std::string> Server::failure() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->loop ? impl_->loop->failure() : std::nullopt;
}

std::expected<void, std::string> Server::serve() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->serving) return {};
    Impl* impl = impl_.get();
    accept_loop::Options options{accept_loop::Door::agent_preview, std::exchange(impl->listen_fd, -1),
                                 "127.0.0.1:" + std::to_string(impl->port), impl->bounds,
                                 [impl]() -> std::unique_ptr<accept_loop::Session> {
                                     return std::make_unique<PreviewSession>(*impl);
                                 },
                                 nullptr, nullptr};
    if (auto failed = accept_loop::Loop::start(std::move(options), impl->loop))
        return std::unexpected(std::string(kServerFailed) + *failed);
    impl_->serving = true;
    return {};
}

}  // namespace quorvy::agent_code::preview
