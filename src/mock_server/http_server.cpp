// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include "mock_server/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "accept_loop/accept_loop.hpp"
#include "mock_server/unicode_text.hpp"

namespace quorvy::mock_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bodies from this size on are sent beside the head instead of copied behind it.
constexpr std::size_t kGatherFrom = 16 * 1024;

// A request body that is read and thrown away, so the connection stays framed.
struct DiscardBody {
    struct value_type {};
    struct reader {
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(error_code& ec) { ec = {}; }
    };
};

constexpr auto kTchars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
    return table;
}();

bool is_tchar(unsigned char c) { return kTchars[c]; }

// The Date header's value, formatted again only when the second changes.
std::string_view http_date() {
    thread_local std::time_t shown = -1;
    thread_local char buf[64];
    const std::time_t now = std::time(nullptr);
    if (now != shown) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        shown = now;
    }
    return buf;
}

void prepare(http::request_parser<DiscardBody>& parser) {
    // Bodies are dropped as they arrive, so any length is fine. (Beast 1.74
    // compares lengths against an empty limit as exceeded: give a number.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(kHeaderLimit);
}

HttpRequest request_of(const http::request<DiscardBody>& message) {
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message)
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    return request;
}

}  // namespace

std::optional<HttpRequest> read_request(std::string_view raw) {
    http::request_parser<DiscardBody> parser;
    prepare(parser);
    while (!parser.is_done()) {
        error_code ec;
        const std::size_t used = parser.put(asio::buffer(raw.data(), raw.size()), ec);
        if (ec || used == 0) return std::nullopt;
        raw.remove_prefix(used);
    }
    return request_of(parser.get());
}

bool HttpResponse::add_header(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!is_tchar(c)) return false;
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    for (std::string_view framing : {"content-length", "transfer-encoding", "connection"})
        if (ascii_iequals(name, framing)) return false;
    if (headers.empty()) headers.reserve(8);
    headers.push_back({std::string(name), std::string(value)});
    return true;
}

// The requests the loop's connections have read, for the serving thread.
struct HttpServer::Impl {
    std::shared_ptr<accept_loop::Loop> loop;
    HttpTimeouts timeouts;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<PendingRequest> ready;
    std::optional<std::string> failure;
    bool interrupted = false;

    void push(PendingRequest::Reply reply, HttpRequest request) {
        {
            std::lock_guard lock(mutex);
            ready.emplace_back(std::move(reply), std::move(request));
        }
        changed.notify_all();
    }
};

namespace {

// The answer's bytes: the status line and headers, with the body behind them
// or, when large or shared, apart from them for one gather write.
void send_answer(const PendingRequest::Reply& reply, HttpResponse response) {
    // Only a final status can end an exchange; anything else would leave the client waiting.
    const unsigned status = response.status >= 200 && response.status <= 999 ? response.status : 500;
    if (status != response.status) {
        response.body.clear();
        response.shared_body.reset();
    }
    const bool bodiless = status == 204 || status == 304;
    const std::string_view body = response.body_text();
    const std::string_view sent = bodiless || reply.head_only ? std::string_view() : body;

    // A large body goes after the head in one gather write, not copied
    // behind it; a shared one always does.
    std::shared_ptr<const std::string> tail;
    if (!sent.empty() && response.shared_body) tail = response.shared_body;
    else if (sent.size() >= kGatherFrom) tail = std::make_shared<const std::string>(std::move(response.body));
    std::string head;
    head.reserve(256 + response.fixed_lines.size() + (tail ? 0 : sent.size()));
    head.append(reply.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    char digits[24];
    head.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
    head.push_back(' ');
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head.append(reason.data(), reason.size());
    head.append("\r\n");
    bool dated = false;
    for (const auto& header : response.headers) {
        dated = dated || ascii_iequals(header.name, "date");
        head.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    head.append(response.fixed_lines);
    if (!dated) head.append("Date: ").append(http_date()).append("\r\n");
    if (!bodiless) {
        const std::size_t length = reply.head_only ? body.size() : sent.size();
        head.append("Content-Length: ");
        head.append(digits, std::to_chars(digits, digits + sizeof digits, length).ptr);
        head.append("\r\n");
    }
    if (reply.version == 10 && reply.keep_alive) head.append("Connection: keep-alive\r\n");
    if (reply.version != 10 && !reply.keep_alive) head.append("Connection: close\r\n");
    head.append("\r\n");
    if (!tail) head.append(sent);

    using After = accept_loop::Conn::After;
    if (auto loop = reply.loop.lock())
        loop->send(reply.conn, std::move(head), std::move(tail), reply.keep_alive ? After::read : After::close);
}

}  // namespace

namespace {

// One connection: its requests are parsed as the bytes come and handed to the
// serving thread one at a time; the next is read once the answer is written.
class MockSession final : public accept_loop::Session {
public:
    explicit MockSession(std::shared_ptr<HttpServer::Impl> server) : server_(std::move(server)) {
        next();
    }

    void received(accept_loop::Conn& conn, std::string_view bytes) override {
        held_.append(bytes);
        if (!answering_) pump(conn);
    }
    void written(accept_loop::Conn& conn) override {
        if (!answering_) return;  // a "100 Continue"
        answering_ = false;
        next();
        pump(conn);
    }

private:
    void next() {
        parser_.emplace();
        prepare(*parser_);
        continued_ = false;
    }

    void pump(accept_loop::Conn& conn) {
        while (!conn.closed() && !answering_) {
            if (parser_->is_done()) return on_request(conn);
            if (held_.empty()) return;
            error_code ec;
            const std::size_t used = parser_->put(asio::buffer(held_.data(), held_.size()), ec);
            held_.erase(0, used);
            if (ec == http::error::need_more) {
                if (used == 0) return;
                continue;
            }
            if (ec) return refuse(conn, ec);
            if (parser_->is_header_done() && !parser_->is_done() && !continued_) {
                continued_ = true;
                conn.head_done();
                const auto expect = parser_->get()[http::field::expect];
                if (ascii_iequals(std::string_view(expect.data(), expect.size()), "100-continue"))
                    conn.send(std::string(kContinue));
            }
        }
    }

    void on_request(accept_loop::Conn& conn) {
        auto& message = parser_->get();
        PendingRequest::Reply reply{conn.loop(), conn.id(), message.version(), message.keep_alive(),
                                    message.method() == http::verb::head};
        answering_ = true;
        conn.done();
        conn.hold();
        server_->push(std::move(reply), request_of(message));
    }

    // A malformed request gets 400 (431 for an over-long header) and the connection ends.
    void refuse(accept_loop::Conn& conn, error_code ec) {
        http::response<http::empty_body> answer;
        answer.version(11);
        answer.result(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                      : http::status::bad_request);
        answer.set(http::field::date, std::string(http_date()));
        answer.keep_alive(false);
        answer.prepare_payload();
        std::ostringstream out;
        out << answer;
        conn.send(out.str(), accept_loop::Conn::After::close);
    }

    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    std::shared_ptr<HttpServer::Impl> server_;
    std::optional<http::request_parser<DiscardBody>> parser_;
    std::string held_;
    bool answering_ = false, continued_ = false;
};

}  // namespace

PendingRequest::PendingRequest(Reply reply, HttpRequest request)
    : reply_(std::move(reply)), request_(std::move(request)) {}

PendingRequest::PendingRequest(PendingRequest&& other) noexcept
    : reply_(std::move(other.reply_)), request_(std::move(other.request_)), waiting_(std::exchange(other.waiting_, false)) {}

PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
    if (this != &other) {
        drop();
        reply_ = std::move(other.reply_);
        request_ = std::move(other.request_);
        waiting_ = std::exchange(other.waiting_, false);
    }
    return *this;
}

PendingRequest::~PendingRequest() { drop(); }

void PendingRequest::drop() noexcept {
    if (!waiting_) return;
    try {
        HttpResponse failed;
        failed.status = 500;
        respond(std::move(failed));
    } catch (...) {
    }
}

void PendingRequest::respond(HttpResponse response) {
    if (!waiting_) return;
    waiting_ = false;
    send_answer(reply_, std::move(response));
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;

HttpServer::~HttpServer() {
    if (!impl_) return;
    if (impl_->loop) impl_->loop->stop();
    std::deque<PendingRequest> left;
    {
        std::lock_guard lock(impl_->mutex);
        left.swap(impl_->ready);
    }
}

accept_loop::Bounds HttpServer::bounds(HttpTimeouts timeouts) {
    accept_loop::Bounds bounds;
    // The head within the idle time, its body and each answer within the transfer time.
    bounds.idle = timeouts.idle;
    bounds.request = timeouts.idle;
    bounds.request_from_wait = true;
    bounds.body = timeouts.transfer;
    bounds.write = timeouts.transfer;
    return bounds;
}

std::expected<HttpServer, std::string> HttpServer::bind(std::string_view host, std::uint16_t port,
                                                       HttpTimeouts timeouts) {
    return bind_with(host, port, bounds(timeouts));
}

std::expected<HttpServer, std::string> HttpServer::bind_with(std::string_view host, std::uint16_t port,
                                                            accept_loop::Bounds bounds) {
    auto impl = std::make_shared<Impl>();
    asio::io_context io{1};
    error_code ec;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(std::string(host), std::to_string(port),
                                    tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(ec.message());
    std::string last_error = "no address to bind";
    for (const auto& entry : results) {
        const tcp::endpoint at = entry.endpoint();
        tcp::acceptor acceptor(io);
        error_code bind_ec;
        acceptor.open(at.protocol(), bind_ec);
        if (!bind_ec) acceptor.set_option(tcp::acceptor::reuse_address(true), bind_ec);
        if (!bind_ec) acceptor.bind(at, bind_ec);
        if (!bind_ec) acceptor.listen(asio::socket_base::max_listen_connections, bind_ec);
        if (bind_ec) {
            last_error = bind_ec.message();
            continue;
        }
        const auto local = acceptor.local_endpoint(bind_ec);
        impl->port = bind_ec ? 0 : local.port();
        std::weak_ptr<Impl> weak = impl;
        accept_loop::Options options{
            accept_loop::Door::mock_server, acceptor.release(), at.address().to_string() + ":" + std::to_string(impl->port),
            bounds,
            [weak]() -> std::unique_ptr<accept_loop::Session> {
                return std::make_unique<MockSession>(weak.lock());
            },
            [weak](const std::optional<std::string>& reason) {
                if (!reason) return;
                if (auto i = weak.lock()) {
                    {
                        std::lock_guard lock(i->mutex);
                        i->failure = *reason;
                    }
                    i->changed.notify_all();
                }
            },
            // Answers go out as they are written, never held back for an acknowledgement.
            [](int listen_fd) {
                const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    const int one = 1;
                    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                }
                return fd;
            },
            // Run by the thread that takes the requests, so a request and its
            // answer never cross threads.
            true};
        std::shared_ptr<accept_loop::Loop> loop;
        if (auto failed = accept_loop::Loop::start(std::move(options), loop)) return std::unexpected(*failed);
        impl->loop = std::move(loop);
        return HttpServer(std::move(impl));
    }
    return std::unexpected(last_error);
}

std::optional<std::uint16_t> HttpServer::local_port() const {
    if (impl_->port == 0) return std::nullopt;
    return impl_->port;
}

std::expected<std::optional<PendingRequest>, std::string> HttpServer::recv_timeout(std::chrono::milliseconds timeout) {
    auto found_locked = [&] { return !impl_->ready.empty() || impl_->failure || impl_->interrupted; };
    std::unique_lock lock(impl_->mutex);
    if (!found_locked()) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        lock.unlock();
        // The connections are served while this thread waits; a loop that ended
        // (or another thread's wait) leaves the plain wait below.
        impl_->loop->drive(timeout, [&] {
            std::lock_guard held(impl_->mutex);
            return found_locked();
        });
        lock.lock();
        impl_->changed.wait_until(lock, until, found_locked);
    }
    impl_->interrupted = false;
    if (!impl_->ready.empty()) {
        std::expected<std::optional<PendingRequest>, std::string> next(std::in_place, std::move(impl_->ready.front()));
        impl_->ready.pop_front();
        return next;
    }
    if (impl_->failure) return std::unexpected(*impl_->failure);
    return std::optional<PendingRequest>();
}

std::function<void()> HttpServer::interrupter() const {
    return [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock()) {
            {
                std::lock_guard lock(impl->mutex);
                impl->interrupted = true;
            }
            impl->changed.notify_all();
            if (impl->loop) impl->loop->wake();
        }
    };
}

}  // namespace quorvy::mock_server
