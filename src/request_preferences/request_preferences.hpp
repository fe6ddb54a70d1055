#pragma once
// Request preferences: the redirect rule and HTTP version a request asks for,
// the message of a failed send, and the body read capped by the caller's limit.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/client.hpp"

namespace quorvy::request_preferences {

using http_request::ClientSettings;

std::expected<ClientSettings, std::string> apply_request_preferences(
    ClientSettings settings, std::optional<bool> follow_redirects, const std::optional<std::string>& http_version,
    const std::optional<std::string>& matched_cert_domain);

// The message of a failed send; a forced HTTP/2 request whose failure points
// at protocol negotiation gets the "http2_not_negotiated: " prefix.
std::string explain_send_error(const http_request::SendError& error, const std::optional<std::string>& http_version);

// "response_too_large:<limit>"
std::string response_too_large(std::uint64_t limit);

// The body of one answer, refused once it would pass the limit (none or 0:
// no limit). A declared length above the limit is refused before any byte.
// Without a store the bytes collect in bytes(); with one, the head and the
// bytes within the limit pass on to it.
class CappedBody final : public http_request::ResponseSink {
public:
    explicit CappedBody(std::optional<std::uint64_t> limit, http_request::ResponseSink* store = nullptr);
    std::expected<void, std::string> on_head(const http_request::ResponseHead& head) override;
    std::expected<void, std::string> on_data(std::string_view chunk) override;
    std::string& bytes() { return bytes_; }

private:
    std::optional<std::uint64_t> limit_;
    http_request::ResponseSink* store_ = nullptr;
    std::uint64_t received_ = 0;
    std::string bytes_;
};

}  // namespace quorvy::request_preferences
