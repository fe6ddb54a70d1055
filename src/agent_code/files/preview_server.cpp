// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include "agent_code/files/preview_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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
// Connections open at once; the serving thread waits to accept more.
constexpr std::size_t kMaxConnections = 64;
}  // namespace

struct Server::Impl {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    Tables tables;

    std::mutex mutex;
    std::condition_variable changed;
    std::set<int> open;  // descriptors of live connections, shut down on stop
    std::size_t live = 0;
    bool stopping = false;
    bool serving = false;
    std::counting_semaphore<kMaxRequestsAtOnce> slots{kMaxRequestsAtOnce};
    std::thread thread;

    void run();
    void connection(int fd);
    void stop();
};

std::expected<std::unique_ptr<Server>, std::string> Server::listen() {
    auto impl = std::make_unique<Impl>();
    error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(std::string(kServerFailed) + ec.message());
    const auto local = impl->acceptor.local_endpoint(ec);
    if (ec || local.port() == 0) return std::unexpected(std::string(kNoPort));
    impl->port = local.port();
    return std::make_unique<Server>(std::move(impl));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->stop(); }

std::uint16_t Server::port() const { return impl_->port; }

Tables& Server::tables() { return impl_->tables; }

std::expected<void, std::string> Server::serve() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->serving) return {};
    try {
        impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(kServerFailed) + e.what());
    }
    impl_->serving = true;
    return {};
}

void Server::Impl::stop() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    // Wakes the serving thread from accept().
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return live == 0; });
}

void Server::Impl::run() {
    const int listener = acceptor.native_handle();
    for (;;) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return stopping || live < kMaxConnections; });
            if (stopping) return;
        }
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
            }
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of resources: let running connections finish, then go on.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;  // the listening socket is gone
        }
        std::unique_lock lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        open.insert(fd);
        ++live;
        try {
            std::thread([this, fd] { connection(fd); }).detach();
        } catch (const std::system_error&) {
            // No thread for it: the client sees the connection close.
            open.erase(fd);
            --live;
            lock.unlock();
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

void Server::Impl::connection(int fd) {
    {
        asio::io_context conn_io{1};
        error_code ec;
        tcp::socket socket(conn_io);
        socket.assign(tcp::v4(), fd, ec);
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        const auto wait = [&](auto&& start) {
            error_code result = asio::error::operation_aborted;
            start([&](error_code e, std::size_t) { result = e; });
            conn_io.restart();
            conn_io.run();
            return result;
        };
        bool unread = false;
        while (!ec) {
            http::request_parser<http::empty_body> parser;
            parser.header_limit(kHeaderLimit);
            stream.expires_after(kIdleTimeout);
            ec = wait([&](auto handler) { http::async_read_header(stream, buffer, parser, handler); });
            if (ec) break;
            const auto& request = parser.get();
            const auto host = request[http::field::host];
            http::response<http::string_body> response;
            {
                slots.acquire();
                struct Release {
                    std::counting_semaphore<kMaxRequestsAtOnce>& s;
                    ~Release() { s.release(); }
                } release{slots};
                const auto method = request.method_string();
                const auto target = request.target();
                Answer answer = handle(tables, port, std::string_view(method.data(), method.size()),
                                       std::string_view(target.data(), target.size()),
                                       std::string_view(host.data(), host.size()));
                response.version(request.version());
                response.result(answer.status);
                response.set(http::field::content_type, answer.content_type);
                if (answer.file) {
                    response.set(http::field::cache_control, "no-store");
                    response.set("X-Content-Type-Options", "nosniff");
                }
                // A request with a body is not read on: the connection ends after the answer.
                const bool whole = parser.is_done();
                unread = !whole;
                response.keep_alive(request.keep_alive() && whole && answer.status != 405);
                if (request.method() == http::verb::head) {
                    response.content_length(answer.body.size());
                } else {
                    response.body() = std::move(answer.body);
                    response.prepare_payload();
                }
                stream.expires_after(kWriteTimeout);
                http::serializer<false, http::string_body> out(response);
                ec = wait([&](auto handler) { http::async_write(stream, out, handler); });
            }
            if (!response.keep_alive()) break;
        }
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (unread) {
            // Reads away a request body left unread (briefly, and only so much), so
            // that closing does not reset the connection before the client has read
            // the answer.
            std::array<char, 16384> sink;
            std::size_t drained = 0;
            stream.expires_after(kDrainTimeout);
            while (drained < kDrainLimit) {
                error_code read_ec = wait([&](auto handler) { stream.async_read_some(asio::buffer(sink), handler); });
                if (read_ec) break;
                drained += sink.size();  // at most this much each time
            }
        }
        {
            // Out of the table before the descriptor can be closed and reused.
            std::lock_guard lock(mutex);
            open.erase(fd);
        }
        stream.close();
    }
    // Notified under the lock: once stop() sees no live connection, the state may go.
    std::lock_guard lock(mutex);
    --live;
    changed.notify_all();
}

}  // namespace quorvy::agent_code::preview
