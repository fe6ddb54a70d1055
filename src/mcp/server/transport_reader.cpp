// Asio 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include "mcp/server/transport_reader.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/buffer.hpp>

#include "common/text.hpp"

namespace quorvy::mcp::transport {

namespace http = boost::beast::http;

HttpRequest request_of(const http::request_parser<http::string_body>& parser, bool too_large, bool with_body) {
    const auto& message = parser.get();
    HttpRequest out;
    out.method = common::ascii_upper(std::string_view(message.method_string().data(), message.method_string().size()));
    const std::string_view target(message.target().data(), message.target().size());
    out.path = std::string(target.substr(0, target.find('?')));
    for (const auto& field : message)
        out.headers.emplace_back(common::ascii_lower(std::string_view(field.name_string().data(), field.name_string().size())),
                                 std::string(field.value().data(), field.value().size()));
    out.too_large = too_large;
    if (!too_large && with_body) out.body = message.body();
    return out;
}

void RequestReader::next() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The declared length is judged once the header is whole; the parser
    // reads no body byte before the next step asks it to.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    started_ = judged_ = asked_ = too_large_ = false;
}

void RequestReader::push(std::string_view bytes) {
    if (offset_ > 0 && offset_ * 2 >= held_.size()) {
        held_.erase(0, offset_);
        offset_ = 0;
    }
    held_.append(bytes);
}

RequestReader::Step RequestReader::step() {
    if (too_large_) return Step::too_large;
    if (judged_ && !asked_) {
        asked_ = true;
        const auto& fields = parser_->get();
        const auto expect = fields.find(http::field::expect);
        if (expect != fields.end() && !parser_->is_done() &&
            common::ascii_iequals(common::trim(std::string_view(expect->value().data(), expect->value().size())),
                                  "100-continue"))
            return Step::continue_wanted;
    }
    while (!parser_->is_done() && offset_ < held_.size()) {
        boost::system::error_code ec;
        const std::string_view rest = std::string_view(held_).substr(offset_);
        const std::size_t used = parser_->put(boost::asio::buffer(rest.data(), rest.size()), ec);
        offset_ += used;
        if (used > 0) started_ = true;
        if (ec == http::error::need_more) {
            // A header or a chunk line that never ends is not a request.
            if (held_.size() - offset_ > kHeaderLimit) return Step::bad;
            break;
        }
        if (ec == http::error::body_limit) {
            too_large_ = true;
            return Step::too_large;
        }
        if (ec) return Step::bad;
        if (parser_->is_header_done() && !judged_) {
            judged_ = true;
            const auto declared = parser_->content_length();
            if (declared && *declared > MAX_BODY) {
                too_large_ = true;
                return Step::too_large;
            }
            parser_->body_limit(MAX_BODY);
            return Step::head;
        }
        if (used == 0) break;
    }
    if (parser_->is_done()) return Step::done;
    if (!ended_) return Step::more;
    return started() ? Step::bad : Step::ended;
}

bool RequestReader::keep_alive() const { return parser_->is_header_done() && parser_->get().keep_alive(); }

HttpRequest RequestReader::take() { return request_of(*parser_, too_large_); }

HttpRequest RequestReader::head() const { return request_of(*parser_, too_large_, false); }

std::size_t RequestReader::body_room() const {
    const auto declared = parser_->content_length();
    return declared ? static_cast<std::size_t>(std::min<std::uint64_t>(*declared, MAX_BODY)) : MAX_BODY;
}

std::optional<HttpRequest> read_request(std::string_view raw, std::size_t piece) {
    RequestReader reader;
    piece = std::max<std::size_t>(piece, 1);
    for (;;) {
        switch (reader.step()) {
        case RequestReader::Step::done:
        case RequestReader::Step::too_large:
            return reader.take();
        case RequestReader::Step::bad:
        case RequestReader::Step::ended:
            return std::nullopt;
        case RequestReader::Step::head:
            break;
        case RequestReader::Step::more:
        case RequestReader::Step::continue_wanted:
            if (raw.empty()) {
                reader.push_end();
                break;
            }
            const std::size_t n = std::min(piece, raw.size());
            reader.push(raw.substr(0, n));
            raw.remove_prefix(n);
            break;
        }
    }
}

}  // namespace quorvy::mcp::transport
