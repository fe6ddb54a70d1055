#include "request_preferences/request_preferences.hpp"

#include <algorithm>

namespace quorvy::request_preferences {

namespace {
constexpr std::uint64_t kMaxReserve = 256u * 1024 * 1024;
}  // namespace

CappedBody::CappedBody(std::optional<std::uint64_t> limit, http_request::ResponseSink* store) : store_(store) {
    if (limit && *limit > 0) limit_ = limit;
}

std::expected<void, std::string> CappedBody::on_head(const http_request::ResponseHead& head) {
    bytes_.clear();
    received_ = 0;
    if (limit_ && head.content_length && *head.content_length > *limit_)
        return std::unexpected(response_too_large(*limit_));
    if (store_) return store_->on_head(head);
    // Room for the declared body up front, so large bodies are not copied while
    // they grow; a length a server merely claims reserves at most 256 MiB.
    if (head.content_length) bytes_.reserve(std::min<std::uint64_t>(*head.content_length, kMaxReserve));
    return {};
}

std::expected<void, std::string> CappedBody::on_data(std::string_view chunk) {
    if (limit_ && received_ + chunk.size() > *limit_) return std::unexpected(response_too_large(*limit_));
    received_ += chunk.size();
    if (store_) return store_->on_data(chunk);
    bytes_.append(chunk);
    return {};
}

}  // namespace quorvy::request_preferences
