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
#include <cstring>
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
// The head buffer is kept for the next answer up to this size.
constexpr std::size_t kHeadKept = 64 * 1024;

constexpr auto kTchars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                   (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos);
    return table;
}();

bool is_tchar(unsigned char c) { return kTchars[c]; }

// The Date line, formatted again only when the second changes.
std::string_view date_line() {
    thread_local std::time_t shown = -1;
    thread_local char buf[64];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != shown) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        length = std::strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
        shown = now;
    }
    return {buf, length};
}

// The Date header's value.
std::string_view http_date() {
    const std::string_view line = date_line();
    return line.size() < 8 ? std::string_view() : line.substr(6, line.size() - 8);
}

// "HTTP/1.x <status> <reason>\r\n", kept for the version and status last sent.
std::string_view status_line(unsigned version, unsigned status) {
    thread_local unsigned shown = 0;
    thread_local std::string line;
    if (const unsigned key = version * 1000 + status; key != shown) {
        line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        line += std::to_string(status);
        line += ' ';
        const auto reason = http::obsolete_reason(static_cast<http::status>(status));
        line.append(reason.data(), reason.size());
        line += "\r\n";
        shown = key;
    }
    return line;
}

// One request read as its bytes come: the method, target and header fields go
// straight into an HttpRequest, and a body is read and thrown away, so the
// connection stays framed.
class RequestReader final : public http::basic_parser<true> {
public:
    RequestReader() {
        // Bodies are dropped as they arrive, so any length is fine. (Beast 1.74
        // compares lengths against an empty limit as exceeded: give a number.)
        body_limit(std::numeric_limits<std::uint64_t>::max());
        header_limit(kHeaderLimit);
    }

    HttpRequest request;
    unsigned version = 11;
    bool head_only = false;
    bool expects_continue = false;  // the first Expect field asks for "100-continue"

private:
    void on_request_impl(http::verb method, beast::string_view method_text, beast::string_view target, int v,
                         error_code&) override {
        request.method.assign(method_text.data(), method_text.size());
        request.target.assign(target.data(), target.size());
        version = static_cast<unsigned>(v);
        head_only = method == http::verb::head;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field name, beast::string_view name_text, beast::string_view value,
                       error_code&) override {
        if (request.headers.empty()) request.headers.reserve(8);
        if (name == http::field::expect && !seen_expect_) {
            seen_expect_ = true;
            expects_continue = ascii_iequals(std::string_view(value.data(), value.size()), "100-continue");
        }
        request.headers.push_back({std::string(name_text.data(), name_text.size()), std::string(value.data(), value.size())});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    bool seen_expect_ = false;
};

}  // namespace

std::optional<HttpRequest> read_request(std::string_view raw) {
    RequestReader reader;
    while (!reader.is_done()) {
        error_code ec;
        const std::size_t used = reader.put(asio::buffer(raw.data(), raw.size()), ec);
        if (ec || used == 0) return std::nullopt;
        raw.remove_prefix(used);
    }
    return std::move(reader.request);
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
    // Waiting requests are ready[taken..]; the space before them is reused
    // once they are all taken, or moved over once it is most of the list.
    std::vector<PendingRequest> ready;
    std::size_t taken = 0;
    std::optional<std::string> failure;
    bool interrupted = false;

    void push(PendingRequest::Reply reply, HttpRequest&& request) {
        {
            std::lock_guard lock(mutex);
            if (taken > 0 && taken * 2 >= ready.size()) {
                ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(taken));
                taken = 0;
            }
            ready.emplace_back(std::move(reply), std::move(request));
        }
        changed.notify_all();
    }

    bool has_ready() const { return taken < ready.size(); }

    // The first waiting request, ready[taken], was moved out; under the mutex.
    void taken_one() {
        if (++taken == ready.size()) {
            ready.clear();
            taken = 0;
        }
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
    // Built in one buffer per thread, which the loop copies from.
    thread_local std::string head;
    head.clear();
    head.reserve(256 + response.lead_lines.size() + response.fixed_lines.size() + (tail ? 0 : sent.size()));
    head.append(status_line(reply.version == 10 ? 10 : 11, status));
    head.append(response.lead_lines);
    bool dated = false;
    for (const auto& header : response.headers) {
        dated = dated || ascii_iequals(header.name, "date");
        head.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    head.append(response.fixed_lines);
    if (!dated) head.append(date_line());
    if (!bodiless) {
        constexpr std::string_view kLength = "Content-Length: ";
        char line[48];
        std::memcpy(line, kLength.data(), kLength.size());
        char* end = std::to_chars(line + kLength.size(), line + sizeof line - 2,
                                  reply.head_only ? body.size() : sent.size()).ptr;
        *end++ = '\r';
        *end++ = '\n';
        head.append(line, static_cast<std::size_t>(end - line));
    }
    if (reply.version == 10 && reply.keep_alive) head.append("Connection: keep-alive\r\n");
    if (reply.version != 10 && !reply.keep_alive) head.append("Connection: close\r\n");
    head.append("\r\n");
    if (!tail) head.append(sent);

    using After = accept_loop::Conn::After;
    if (auto loop = reply.loop.lock())
        loop->send_copy(reply.conn, head, std::move(tail), reply.keep_alive ? After::read : After::close);
    if (head.capacity() > kHeadKept) std::string().swap(head);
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
                // Body bytes are taken as they come and the head has its own
                // limit, so what is held here is one chunk line or trailer:
                // one that never ends is not a request.
                if (held_.size() > kHeaderLimit) return refuse(conn, http::error::bad_chunk);
                if (used == 0) return;
                continue;
            }
            if (ec) return refuse(conn, ec);
            if (parser_->is_header_done() && !parser_->is_done() && !continued_) {
                continued_ = true;
                conn.head_done();
                if (parser_->expects_continue) conn.send(std::string(kContinue));
            }
        }
    }

    void on_request(accept_loop::Conn& conn) {
        RequestReader& read = *parser_;
        PendingRequest::Reply reply{conn.loop(), conn.id(), read.version, read.keep_alive(), read.head_only};
        answering_ = true;
        conn.done();
        conn.hold();
        server_->push(std::move(reply), std::move(read.request));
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
    std::optional<RequestReader> parser_;
    std::string held_;
    bool answering_ = false, continued_ = false;
};

}  // namespace

PendingRequest::PendingRequest(Reply reply, HttpRequest&& request)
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
    std::vector<PendingRequest> left;
    {
        std::lock_guard lock(impl_->mutex);
        left.swap(impl_->ready);
        impl_->taken = 0;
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
    auto found_locked = [&] { return impl_->has_ready() || impl_->failure || impl_->interrupted; };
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
    // One result for every way out, so that it is made in place.
    std::expected<std::optional<PendingRequest>, std::string> next;
    if (impl_->has_ready()) {
        next->emplace(std::move(impl_->ready[impl_->taken]));
        impl_->taken_one();
    } else if (impl_->failure) {
        next = std::unexpected(*impl_->failure);
    }
    return next;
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
