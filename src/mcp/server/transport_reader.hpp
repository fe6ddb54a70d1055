#pragma once
// How a request read by the HTTP library becomes the door's HttpRequest. Kept
// apart from transport.hpp so the library's headers stay out of the public one.
#include <optional>
#include <string_view>

#include <boost/beast/http.hpp>

#include "mcp/server/transport.hpp"

namespace quorvy::mcp::transport {

HttpRequest request_of(const boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
                       bool too_large);

// A whole request from raw bytes, read as the listener reads it; none when the
// bytes are not one complete request.
std::optional<HttpRequest> read_request(std::string_view raw);

}  // namespace quorvy::mcp::transport
