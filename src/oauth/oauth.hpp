#pragma once
// OAuth 2.0 for the front end's flows: a loopback listener on 127.0.0.1 that
// receives the browser's redirect with the authorization code, and the three
// token-endpoint grants as form posts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accept_loop/accept_loop.hpp"
#include "common/json_read.hpp"

namespace quorvy::command {
class CommandTable;
}  // namespace quorvy::command

namespace quorvy::oauth {

using Json = common::json::Json;

inline constexpr std::chrono::seconds kCallbackDeadline{600};

struct CallbackResult {
    std::string code;
    std::string state;
};
Json to_json(const CallbackResult& r);

// What one browser request leads to: an answer to write (or none), and the
// end of the await (or none: keep waiting for another connection).
struct CallbackOutcome {
    std::optional<std::string> answer;
    std::optional<std::expected<CallbackResult, std::string>> end;
};
CallbackOutcome handle_request(std::string_view bytes, std::string_view expected_state);

std::optional<std::string> parse_query_param(std::string_view query, std::string_view name);
std::string http_html(std::string_view status, std::string_view body);
std::string success_page();
std::string error_page(std::string_view message);

// Commands of the callback.
std::expected<std::uint16_t, std::string> oauth_bind_callback(std::string expected_state);
// The same with other connection bounds than callback_bounds() (tests).
std::expected<std::uint16_t, std::string> oauth_bind_callback_with(std::string expected_state,
                                                                   accept_loop::Bounds bounds);
accept_loop::Bounds callback_bounds();
std::expected<Json, std::string> oauth_await_callback();
void oauth_cancel_callback();
// The await with another deadline than the 600 s one.
std::expected<CallbackResult, std::string> await_callback_for(std::chrono::milliseconds deadline);

// Token requests.
struct TokenExchangeRequest {
    std::string token_url, client_id;
    std::optional<std::string> client_secret;
    std::string code, redirect_uri, code_verifier;
};
struct RefreshTokenRequest {
    std::string token_url, client_id;
    std::optional<std::string> client_secret;
    std::string refresh_token;
};
struct ClientCredentialsRequest {
    std::string token_url, client_id;
    std::optional<std::string> client_secret, scope;
};
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token, token_type;
    std::optional<std::uint64_t> expires_in;
};
Json to_json(const TokenResponse& r);

using Form = std::vector<std::pair<std::string, std::string>>;
std::string urlencode_form(const Form& form);
std::expected<TokenResponse, std::string> post_token(const std::string& token_url, const Form& form);

std::expected<Json, std::string> oauth_exchange_token(TokenExchangeRequest request);
std::expected<Json, std::string> oauth_refresh_token(RefreshTokenRequest request);
std::expected<Json, std::string> oauth_client_credentials(ClientCredentialsRequest request);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::oauth

namespace quorvy::common {
template <>
struct FromJson<oauth::TokenExchangeRequest> {
    static constexpr std::string_view expecting = "struct TokenExchangeRequest";
    static Result<oauth::TokenExchangeRequest> read(const json::Json& v);
};
template <>
struct FromJson<oauth::RefreshTokenRequest> {
    static constexpr std::string_view expecting = "struct RefreshTokenRequest";
    static Result<oauth::RefreshTokenRequest> read(const json::Json& v);
};
template <>
struct FromJson<oauth::ClientCredentialsRequest> {
    static constexpr std::string_view expecting = "struct ClientCredentialsRequest";
    static Result<oauth::ClientCredentialsRequest> read(const json::Json& v);
};
template <>
struct FromJson<oauth::TokenResponse> {
    static constexpr std::string_view expecting = "struct TokenResponse";
    static Result<oauth::TokenResponse> read(const json::Json& v);
};
}  // namespace quorvy::common
