#pragma once
// A small embeddable HTTP/1.1 server on the accept loop and Beast's parser:
// bind, then take received requests one at a time with a time-out and answer
// each from the caller's thread. The connections are served on the thread
// that waits for requests. Connections, keep-alive, request bodies (read and
// dropped), "Expect: 100-continue" and the framing headers are handled here.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accept_loop/accept_loop.hpp"

namespace quorvy::mock_server {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;  // as received
    std::string target;  // as received, nothing decoded
    std::vector<HttpHeader> headers;
};

struct HttpResponse {
    std::uint16_t status = 200;
    std::vector<HttpHeader> headers;
    std::string body;
    // A body shared with the dataset, sent in place of `body` when set.
    std::shared_ptr<const std::string> shared_body;

    // Constant header lines sent as they are ("Name: value\r\n" each),
    // formatted once: before `headers` (a usual Content-Type, say) and after
    // them (headers the server itself always adds).
    std::string_view lead_lines;
    std::string_view fixed_lines;

    std::string_view body_text() const { return shared_body ? std::string_view(*shared_body) : body; }

    // Adds the header unless the HTTP layer refuses it: a name that is not a
    // token, a value with control characters, or a framing header
    // (Content-Length, Transfer-Encoding, Connection) that the layer writes itself.
    bool add_header(std::string_view name, std::string_view value);
};

// One request read from raw bytes as a connection reads it (the header, with
// any body dropped); none when the bytes are not one whole request.
std::optional<HttpRequest> read_request(std::string_view raw);

class HttpServer;

// A received request waiting for its answer. Answer or drop it before the
// server goes away; one dropped unanswered gets an empty 500.
class PendingRequest {
public:
    // Where the answer goes and how it is framed.
    struct Reply {
        std::weak_ptr<accept_loop::Loop> loop;
        std::uint64_t conn = 0;
        unsigned version = 11;
        bool keep_alive = false;
        bool head_only = false;
    };
    PendingRequest(Reply reply, HttpRequest&& request);
    PendingRequest(PendingRequest&& other) noexcept;
    PendingRequest& operator=(PendingRequest&& other) noexcept;
    ~PendingRequest();

    const HttpRequest& request() const { return request_; }
    // Queues the answer; it is written while the server is being waited on.
    void respond(HttpResponse response);

private:
    // Answers an empty 500 if no answer was given.
    void drop() noexcept;

    Reply reply_;
    HttpRequest request_;
    bool waiting_ = true;  // not yet answered (nor moved from)
};

// How long a connection may stay silent between requests (or while a refusal
// is sent), and how long it may take to send a request body or to take an answer.
struct HttpTimeouts {
    std::chrono::milliseconds idle{30'000};
    std::chrono::milliseconds transfer{120'000};
};

class HttpServer {
public:
    struct Impl;

    // Resolves host and port and binds to the first address that takes it;
    // the error text of the last failure otherwise.
    static std::expected<HttpServer, std::string> bind(std::string_view host, std::uint16_t port,
                                                       HttpTimeouts timeouts = {});
    // The same with other connection bounds (tests).
    static std::expected<HttpServer, std::string> bind_with(std::string_view host, std::uint16_t port,
                                                            accept_loop::Bounds bounds);
    // The connection bounds the time-outs give.
    static accept_loop::Bounds bounds(HttpTimeouts timeouts);

    HttpServer(HttpServer&&) noexcept;
    HttpServer& operator=(HttpServer&&) noexcept;
    ~HttpServer();  // closes the listening socket and every connection

    // The bound port; none when the local address is not an IP address.
    std::optional<std::uint16_t> local_port() const;

    // The next request within `timeout`, none when none came (or the wait was
    // interrupted), the error text once the server can no longer accept.
    std::expected<std::optional<PendingRequest>, std::string> recv_timeout(std::chrono::milliseconds timeout);

    // Ends the current or next wait early; callable from any thread, also
    // after the server is gone.
    std::function<void()> interrupter() const;

private:
    explicit HttpServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvy::mock_server
