#pragma once
// The request reader the listener runs, bytes in and one request out; the
// fuzz target drives the same reader. Kept apart from transport.hpp so the
// HTTP library's headers stay out of the public one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "mcp/server/transport.hpp"

namespace quorvy::mcp::transport {

inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// Reads the requests of one connection in order. The header is read whole
// before any body byte is kept and its declared length is judged first, so
// what a request may hold is bounded before it is read. Bytes read past one
// request stay for the next.
class RequestReader {
public:
    enum class Step {
        more,             // the request is not complete: push more bytes
        head,             // the header is whole (head() gives it): judge it before any body byte is read
        continue_wanted,  // the header asks for "100 Continue" before its body
        done,             // take() gives the request
        too_large,        // take() gives the request marked too large; its body is not read
        bad,              // not an HTTP request
        ended,            // the peer ended the stream between requests
    };

    RequestReader() { next(); }
    // Starts on the next request.
    void next();
    void push(std::string_view bytes);
    // The peer ended its side.
    void push_end() { ended_ = true; }
    // Parses what has come; head and continue_wanted are given once per request.
    Step step();
    // The request as far as its header: its body is empty.
    HttpRequest head() const;
    // What the body's length may be, as the header declares it (MAX_BODY when
    // it declares none); valid from Step::head.
    std::size_t body_room() const;
    // A byte of the current request has come.
    bool started() const { return started_ || offset_ < held_.size(); }
    bool keep_alive() const;
    HttpRequest take();

private:
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::string held_;  // bytes read and not yet parsed, from offset_
    std::size_t offset_ = 0;
    bool started_ = false, judged_ = false, asked_ = false, too_large_ = false, ended_ = false;
};

HttpRequest request_of(const boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
                       bool too_large, bool with_body = true);

// A whole request from raw bytes, pushed to a RequestReader `piece` bytes at a
// time as a connection would bring them; none when the bytes are not one
// complete request.
std::optional<HttpRequest> read_request(std::string_view raw, std::size_t piece = 16384);

}  // namespace quorvy::mcp::transport
