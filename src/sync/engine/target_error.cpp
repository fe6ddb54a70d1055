// How an answer of the sync service becomes a value or a TargetError.
#include "sync/engine/cloud_target.hpp"

#include "common/http_status.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"

namespace quorvy::sync {

namespace {

// Counted in characters by first_chars, not in bytes.
constexpr std::size_t kBodyShown = 300;

}  // namespace

std::string TargetError::display() const {
    switch (kind) {
        case Kind::Offline: return "offline: " + text;
        case Kind::Auth: return "auth_error";
        case Kind::Server:
        case Kind::Rejected: return "server: " + text;
    }
    return text;
}

// Cuts between code points by skipping UTF-8 continuation bytes, which is why invalid input is
// converted first. For "aéb" and n = 2 the cut falls at byte 3, giving "aé".
std::string first_chars(std::string_view text, std::size_t n) {
    const std::string valid = common::is_valid_utf8(text) ? std::string(text) : common::utf8_lossy(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;
        if (chars == n) return valid.substr(0, i);
        ++chars;
    }
    return valid;
}

TargetError revoked_or_auth(std::string_view body) {
    // A plain text search, quotes included, so the body need not be valid JSON. The match becomes
    // a server error because that kind shows the body, while an auth error displays a fixed word.
    if (body.find("\"device_revoked\"") != std::string_view::npos)
        return TargetError::server("401: " + first_chars(body, kBodyShown));
    return TargetError::auth();
}

namespace {

// Judges by status before the body is trusted: a broken-off body counts as empty, so a 401 with
// one is a plain auth error. The four refusal codes keep their status in a rejected error; others
// outside 2xx, such as 429 or 503, become server errors.
std::optional<TargetError> classify_status(const HttpAnswer& answer) {
    if (answer.status == 401) return revoked_or_auth(answer.body_error ? std::string_view() : answer.body);
    if (answer.status >= 200 && answer.status <= 299) return std::nullopt;
    const std::string_view body = answer.body_error ? std::string_view() : std::string_view(answer.body);
    std::string message = common::status_line(answer.status) + ": " + first_chars(body, kBodyShown);
    switch (answer.status) {
        case 403:
        case 404:
        case 413:
        case 422: return TargetError::rejected(answer.status, std::move(message));
        default: return TargetError::server(std::move(message));
    }
}

TargetResult<Json> parse_body(const HttpAnswer& answer) {
    if (answer.body_error) return std::unexpected(TargetError::server("bad response body: " + *answer.body_error));
    auto body = common::parse_json(answer.body, kAnswerBudget);
    if (!body) return std::unexpected(TargetError::server("bad response body: " + body.error()));
    return std::move(*body);
}

}  // namespace

// For answers whose content does not matter: a 200 with a complete body passes even if it is not
// JSON, unlike in handle_json.
std::optional<TargetError> answer_failure(const HttpAnswer& answer) {
    if (auto err = classify_status(answer)) return err;
    if (answer.body_error) return TargetError::server("bad response body: " + *answer.body_error);
    return std::nullopt;
}

TargetResult<Json> handle_json(const HttpAnswer& answer) {
    if (auto err = classify_status(answer)) return std::unexpected(std::move(*err));
    return parse_body(answer);
}

TargetResult<PushResponse> handle_push_json(const HttpAnswer& answer) {
    auto json = handle_json(answer);
    if (!json) return std::unexpected(json.error());
    auto decoded = read_push_response(*json);
    if (!decoded) return std::unexpected(TargetError::server("bad response body: " + decoded.error()));
    return std::move(*decoded);
}

}  // namespace quorvy::sync
