// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include "mcp/server/transport_reader.hpp"

#include <limits>

#include <boost/asio/buffer.hpp>

#include "common/text.hpp"

namespace quorvy::mcp::transport {

namespace http = boost::beast::http;

HttpRequest request_of(const http::request_parser<http::string_body>& parser, bool too_large) {
    const auto& message = parser.get();
    HttpRequest out;
    out.method = common::ascii_upper(std::string_view(message.method_string().data(), message.method_string().size()));
    const std::string_view target(message.target().data(), message.target().size());
    out.path = std::string(target.substr(0, target.find('?')));
    for (const auto& field : message)
        out.headers.emplace_back(common::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size())),
                                 std::string(field.value().data(), field.value().size()));
    out.too_large = too_large;
    if (!too_large) out.body = message.body();
    return out;
}

std::optional<HttpRequest> read_request(std::string_view raw) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
    if (ec || !parser.is_header_done()) return std::nullopt;
    const auto declared = parser.content_length();
    if (declared && *declared > MAX_BODY) return request_of(parser, true);
    parser.body_limit(MAX_BODY);
    raw.remove_prefix(used);
    while (!parser.is_done() && !raw.empty()) {
        used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
        if (ec == http::error::body_limit) return request_of(parser, true);
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (used == 0) break;
        raw.remove_prefix(used);
    }
    if (!parser.is_done()) return std::nullopt;
    return request_of(parser, false);
}

}  // namespace quorvy::mcp::transport
