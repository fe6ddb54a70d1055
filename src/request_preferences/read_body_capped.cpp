#include "request_preferences/request_preferences.hpp"

namespace quorvy::request_preferences {

CappedBody::CappedBody(std::optional<std::uint64_t> limit) {
    if (limit && *limit > 0) limit_ = limit;
}

std::expected<void, std::string> CappedBody::on_head(const http_request::ResponseHead& head) {
    bytes_.clear();
    if (limit_ && head.content_length && *head.content_length > *limit_)
        return std::unexpected(response_too_large(*limit_));
    return {};
}

std::expected<void, std::string> CappedBody::on_data(std::string_view chunk) {
    if (limit_ && bytes_.size() + chunk.size() > *limit_) return std::unexpected(response_too_large(*limit_));
    bytes_.append(chunk);
    return {};
}

}  // namespace quorvy::request_preferences
