// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include "mock_server/http_server.hpp"

#include <array>
#include <charconv>
#include <ctime>
#include <deque>
#include <limits>
#include <list>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "mock_server/unicode_text.hpp"

namespace quorvy::mock_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// The server's own executor type throughout, so that no handler goes through
// a type-erased executor.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;

// The connections' deadlines are seconds away: the kernel's tick is precision
// enough for them, and reading it costs no call to the time source.
struct CoarseClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<CoarseClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};
using Clock = CoarseClock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

namespace {

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kMaxWrite = std::size_t{1} << 30;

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

bool transient_accept_error(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::interrupted || ec == asio::error::try_again;
}

// The HTTP parser's error category, taken once at start-up.
const boost::system::error_category& kHttpCategory = http::make_error_code(http::error::bad_target).category();

// Compares the category's address and the plain values: no call on a category
// object, which the sanitizer cannot check while the process has no
// descriptor left (where a failed read after a failed accept lands).
bool is_http_error(const error_code& ec) {
    const int value = ec.value();
    return &ec.category() == &kHttpCategory && value != static_cast<int>(http::error::end_of_stream) &&
           value != static_cast<int>(http::error::partial_message);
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

// Every connection has one deadline at a time, and one timer of the server's
// closes those whose deadline passed: it is set for the earliest deadline
// there is, and armed only while some connection has one.
struct HttpServer::Impl {
    // Before io: the sessions its handlers still own leave this list as io goes.
    std::list<PendingRequest::Session*> sessions;
    asio::io_context io{1};
    Acceptor acceptor{io.get_executor()};
    Timer retry{io.get_executor()};
    Timer sweeper{io.get_executor()};
    Clock::time_point sweep_at = Clock::time_point::max();  // when the sweeper fires; max while unarmed
    HttpTimeouts timeouts;
    std::deque<PendingRequest> ready;
    std::optional<std::string> failure;

    void accept();
    void deadline_set(Clock::time_point at);
    void sweep();
};

struct PendingRequest::Session : std::enable_shared_from_this<PendingRequest::Session> {
    Session(HttpServer::Impl& server, Socket socket) : server(server), socket(std::move(socket)) {
        listed = server.sessions.insert(server.sessions.end(), this);
    }
    ~Session() { server.sessions.erase(listed); }

    HttpServer::Impl& server;
    Socket socket;
    std::list<Session*>::iterator listed;
    Clock::time_point deadline = Clock::time_point::max();
    beast::flat_buffer buffer;
    std::optional<http::request_parser<DiscardBody>> parser;
    http::response<http::string_body> answer;  // for refusals
    std::string head;                           // status line and headers of the answer being sent
    std::string body;
    std::shared_ptr<const std::string> shared_body;  // in place of body when set
    unsigned version = 11;
    bool keep_alive = false;
    bool head_only = false;
    bool answered = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

    void expires_after(std::chrono::milliseconds after) {
        deadline = Clock::now() + after;
        server.deadline_set(deadline);
    }

    void read_next() {
        parser.emplace();
        prepare(*parser);
        expires_after(server.timeouts.idle);
        http::async_read_header(socket, buffer, *parser,
                                [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(error_code ec) {
        if (ec) return refuse(ec);
        auto& message = parser->get();
        const auto expect = message[http::field::expect];
        if (ascii_iequals(std::string_view(expect.data(), expect.size()), "100-continue") && !parser->is_done()) {
            expires_after(server.timeouts.transfer);
            asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](error_code ec, std::size_t) {
                                  if (ec) return self->close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        if (parser->is_done()) return on_request();
        expires_after(server.timeouts.transfer);
        http::async_read(socket, buffer, *parser, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->refuse(ec);
            self->on_request();
        });
    }

    void on_request() {
        auto& message = parser->get();
        HttpRequest request = request_of(message);
        version = message.version();
        keep_alive = message.keep_alive();
        head_only = message.method() == http::verb::head;
        answered = false;
        deadline = Clock::time_point::max();  // the answer may take as long as it takes
        server.ready.emplace_back(shared_from_this(), std::move(request));
    }

    void respond(HttpResponse response) {
        if (answered) return;
        answered = true;
        // Only a final status can end an exchange; anything else would leave the client waiting.
        const unsigned status = response.status >= 200 && response.status <= 999 ? response.status : 500;
        if (status != response.status) {
            response.body.clear();
            response.shared_body.reset();
        }
        const bool bodiless = status == 204 || status == 304;
        const std::size_t full_length = response.body_text().size();
        if (bodiless || head_only) {
            body.clear();
            shared_body.reset();
        } else {
            body = std::move(response.body);
            shared_body = std::move(response.shared_body);
        }
        const std::string_view sent = shared_body ? std::string_view(*shared_body) : std::string_view(body);

        head.clear();
        head.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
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
        if (!dated) head.append("Date: ").append(http_date()).append("\r\n");
        if (!bodiless) {
            const std::size_t length = head_only ? full_length : sent.size();
            head.append("Content-Length: ");
            head.append(digits, std::to_chars(digits, digits + sizeof digits, length).ptr);
            head.append("\r\n");
        }
        if (version == 10 && keep_alive) head.append("Connection: keep-alive\r\n");
        if (version != 10 && !keep_alive) head.append("Connection: close\r\n");
        head.append("\r\n");

        expires_after(server.timeouts.transfer);
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(sent.data(), sent.size())};
        // The whole answer in one write where the socket takes it (transfer_all
        // stops each write at 64 KiB, which sends a 64 KiB body in two).
        const auto whole = [](error_code ec, std::size_t) -> std::size_t { return ec ? 0 : kMaxWrite; };
        asio::async_write(socket, parts, whole, [self = shared_from_this()](error_code ec, std::size_t) {
            self->shared_body.reset();
            if (ec || !self->keep_alive) return self->close();
            self->read_next();
        });
    }

    // A malformed request gets 400 and the connection ends; a vanished peer just ends it.
    void refuse(error_code ec) {
        if (!is_http_error(ec)) return close();
        answer = {};
        answer.version(11);
        answer.result(ec.value() == static_cast<int>(http::error::header_limit) ? http::status::request_header_fields_too_large
                                                                               : http::status::bad_request);
        answer.set(http::field::date, std::string(http_date()));
        answer.keep_alive(false);
        answer.prepare_payload();
        expires_after(server.timeouts.idle);
        http::async_write(socket, answer, [self = shared_from_this()](error_code, std::size_t) { self->close(); });
    }

    void close() {
        deadline = Clock::time_point::max();
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
    }
};

void HttpServer::Impl::deadline_set(Clock::time_point at) {
    if (at >= sweep_at) return;
    sweep_at = at;
    sweeper.expires_at(at);
    sweeper.async_wait([this](error_code ec) {
        if (ec != asio::error::operation_aborted) sweep();
    });
}

void HttpServer::Impl::sweep() {
    sweep_at = Clock::time_point::max();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (PendingRequest::Session* s : sessions) {
        // Closing cancels the connection's read or write, whose handler then lets it go.
        if (s->deadline <= now) s->close();
        else next = std::min(next, s->deadline);
    }
    if (next != Clock::time_point::max()) deadline_set(next);
}

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](error_code ec, Socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            if (!transient_accept_error(ec)) {
                failure = ec.message();
                io.stop();
                return;
            }
            // Out of descriptors or a connection gone before it was taken: try again shortly.
            retry.expires_after(std::chrono::milliseconds(50));
            retry.async_wait([this](error_code wait_ec) {
                if (!wait_ec) accept();
            });
            return;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<PendingRequest::Session>(*this, std::move(socket))->read_next();
        accept();
    });
}

PendingRequest::PendingRequest(std::shared_ptr<Session> session, HttpRequest request)
    : session_(std::move(session)), request_(std::move(request)) {}
PendingRequest::PendingRequest(PendingRequest&&) noexcept = default;
PendingRequest& PendingRequest::operator=(PendingRequest&&) noexcept = default;

PendingRequest::~PendingRequest() {
    if (session_ && !session_->answered) {
        HttpResponse failed;
        failed.status = 500;
        try {
            session_->respond(std::move(failed));
        } catch (...) {
            session_->close();
        }
    }
}

void PendingRequest::respond(HttpResponse response) {
    if (session_) session_->respond(std::move(response));
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::HttpServer(HttpServer&&) noexcept = default;
HttpServer& HttpServer::operator=(HttpServer&&) noexcept = default;

HttpServer::~HttpServer() {
    if (!impl_) return;
    error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->ready.clear();
}

std::expected<HttpServer, std::string> HttpServer::bind(std::string_view host, std::uint16_t port,
                                                       HttpTimeouts timeouts) {
    auto impl = std::make_shared<Impl>();
    impl->timeouts = timeouts;
    error_code ec;
    tcp::resolver resolver(impl->io);
    auto results = resolver.resolve(std::string(host), std::to_string(port),
                                    tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(ec.message());
    std::string last_error = "no address to bind";
    for (const auto& entry : results) {
        const tcp::endpoint at = entry.endpoint();
        Acceptor& acceptor = impl->acceptor;
        error_code bind_ec;
        acceptor.open(at.protocol(), bind_ec);
        if (!bind_ec) acceptor.set_option(tcp::acceptor::reuse_address(true), bind_ec);
        if (!bind_ec) acceptor.bind(at, bind_ec);
        if (!bind_ec) acceptor.listen(asio::socket_base::max_listen_connections, bind_ec);
        if (!bind_ec) {
            impl->accept();
            return HttpServer(std::move(impl));
        }
        last_error = bind_ec.message();
        error_code ignored;
        acceptor.close(ignored);
    }
    return std::unexpected(last_error);
}

std::optional<std::uint16_t> HttpServer::local_port() const {
    error_code ec;
    const auto local = impl_->acceptor.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.port();
}

std::expected<std::optional<PendingRequest>, std::string> HttpServer::recv_timeout(std::chrono::milliseconds timeout) {
    // The clock is read only once nothing is ready.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        if (!impl_->ready.empty()) {
            PendingRequest next = std::move(impl_->ready.front());
            impl_->ready.pop_front();
            return std::optional<PendingRequest>(std::move(next));
        }
        if (impl_->failure) return std::unexpected(*impl_->failure);
        if (impl_->io.stopped()) {
            impl_->io.restart();
            return std::optional<PendingRequest>();
        }
        const auto now = std::chrono::steady_clock::now();
        if (!deadline) deadline = now + timeout;
        else if (now >= *deadline) return std::optional<PendingRequest>();
        impl_->io.run_one_until(*deadline);
    }
}

std::function<void()> HttpServer::interrupter() const {
    return [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto impl = weak.lock()) impl->io.stop();
    };
}

}  // namespace quorvy::mock_server
