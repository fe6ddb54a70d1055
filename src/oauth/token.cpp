/*
 * Obtains OAuth tokens for three grants: authorization code, refresh token and client credentials.
 * The FromJson readers fill a request struct from JSON, and the matching grant function turns that
 * struct into form fields. post_token does the shared work: it encodes the form, sends it, decodes
 * the body to UTF-8 text and parses it into a TokenResponse, which to_json shapes for the caller.
 * No state outlives a call, since post_token builds its own client and sink. The first stage that
 * fails ends the call with its message as the error.
 */
#include <exception>

#include "common/bounded_read.hpp"
#include "common/http_status.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "http_client/client.hpp"
#include "http_request/http_response.hpp"
#include "http_stream/utf8.hpp"
#include "oauth/oauth.hpp"

namespace quorvy::common {

// The object check comes first, so read_fields only ever sees an object. Fields are written
// straight into the local r; when one fails, the half-filled struct is dropped and only the error
// leaves the function. The three readers below follow the same pattern.
Result<oauth::TokenExchangeRequest> FromJson<oauth::TokenExchangeRequest>::read(const json::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    oauth::TokenExchangeRequest r;
    if (auto ok = read_fields(v,
                              field_into("token_url", r.token_url),
                              field_into("client_id", r.client_id),
                              field_into("client_secret", r.client_secret),
                              field_into("code", r.code),
                              field_into("redirect_uri", r.redirect_uri),
                              field_into("code_verifier", r.code_verifier)); !ok)
        return std::unexpected(ok.error());
    return r;
}

Result<oauth::RefreshTokenRequest> FromJson<oauth::RefreshTokenRequest>::read(const json::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    oauth::RefreshTokenRequest r;
    if (auto ok = read_fields(v,
                              field_into("token_url", r.token_url),
                              field_into("client_id", r.client_id),
                              field_into("client_secret", r.client_secret),
                              field_into("refresh_token", r.refresh_token)); !ok)
        return std::unexpected(ok.error());
    return r;
}

Result<oauth::ClientCredentialsRequest> FromJson<oauth::ClientCredentialsRequest>::read(const json::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    oauth::ClientCredentialsRequest r;
    if (auto ok = read_fields(v,
                              field_into("token_url", r.token_url),
                              field_into("client_id", r.client_id),
                              field_into("client_secret", r.client_secret),
                              field_into("scope", r.scope)); !ok)
        return std::unexpected(ok.error());
    return r;
}

// Reads the server's answer rather than a caller's request. post_token runs it on a 2xx body that
// parsed as JSON, and an error from here ends up in its "Invalid token response" message.
Result<oauth::TokenResponse> FromJson<oauth::TokenResponse>::read(const json::Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    oauth::TokenResponse r;
    if (auto ok = read_fields(v,
                              field_into("access_token", r.access_token),
                              field_into("refresh_token", r.refresh_token),
                              field_into("token_type", r.token_type),
                              field_into("expires_in", r.expires_in)); !ok)
        return std::unexpected(ok.error());
    return r;
}

}  // namespace quorvy::common

namespace quorvy::oauth {
namespace {

// A token answer is a small JSON object; an error page is rarely more than a
// few KiB. This bounds the body and with it the error text that quotes it.
constexpr std::size_t kTokenAnswerLimit = std::size_t{1} << 20;

// Receives the response while the client is sending: on_head first prepares the buffer, then
// on_data adds the chunks. An error returned from either one carries the body's own message, so
// the limit is enforced during the transfer and not after it.
class Collect final : public http_request::ResponseSink {
public:
    std::expected<void, std::string> on_head(const http_request::ResponseHead& head) override {
        // Clearing here means that if a second head arrives on the same sink, only the bytes that
        // follow it are kept.
        body.clear();
        return body.expect(head.content_length);
    }
    std::expected<void, std::string> on_data(std::string_view chunk) override { return body.append(chunk); }
    common::BoundedBody body{kTokenAnswerLimit, common::over_limit("Token request failed: the answer", kTokenAnswerLimit)};
};

// The body as text by the charset of its Content-Type (UTF-8 when none).
std::string decode_body(const http_request::ResponseHead& head, const std::string& body) {
    std::string charset;
    for (const auto& [name, value] : head.headers) {
        // The comparison is exact, so only a lower-case header name matches. The first such header
        // decides, because the loop breaks after it whether or not it names a charset.
        if (name != "content-type") continue;
        const std::string v = common::ascii_lower(value);
        if (auto at = v.find("charset="); at != std::string::npos) {
            // The 8 is the length of "charset=". For `text/html; charset="ISO-8859-1"; x=1` the
            // lower-cased value is cut at the next semicolon and loses its quotes, leaving
            // iso-8859-1. Without a semicolon, find gives npos and substr keeps the whole rest.
            charset = v.substr(at + 8);
            charset = charset.substr(0, charset.find(';'));
            std::erase(charset, '"');
            std::erase(charset, ' ');
        }
        break;
    }
    // In Latin-1 a byte is its own code point, so the conversion needs no table: bytes below 0x80
    // stay as they are and the others become two UTF-8 bytes. For example, 0xE9 gives 0xC0 | 3 =
    // 0xC3 and 0x80 | 0x29 = 0xA9.
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
        std::string out;
        // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would be
        // negative and pass the c < 0x80 test.
        for (unsigned char c : body) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
    return http_stream::lossy_utf8(body);
}

// Leaves the field out altogether when the value is unset or empty, so a client without a secret
// sends no client_secret key instead of an empty one.
void add_when_given(Form& form, const char* name, const std::optional<std::string>& value) {
    if (value && !value->empty()) form.emplace_back(name, *value);
}

}  // namespace

// All four keys are present in the result. An optional that is unset becomes null, so callers can
// tell it from an empty string or a zero.
Json to_json(const TokenResponse& r) {
    return Json{{"access_token", r.access_token},
                {"refresh_token", r.refresh_token ? Json(*r.refresh_token) : Json(nullptr)},
                {"token_type", r.token_type ? Json(*r.token_type) : Json(nullptr)},
                {"expires_in", r.expires_in ? Json(*r.expires_in) : Json(nullptr)}};
}

// Follows the application/x-www-form-urlencoded rules, not those of URL paths: a space becomes a
// plus sign, and a real plus is escaped. The pair ("scope", "a b+c") gives scope=a+b%2Bc. Pairs
// keep their order, and an empty form gives an empty string.
std::string urlencode_form(const Form& form) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    auto encode = [&](std::string_view s) {
        for (unsigned char c : s) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                // Works byte by byte, so a multi-byte UTF-8 character yields one escape per byte:
                // é becomes %C3%A9. The unsigned type keeps c >> 4 within 0 to 15, the range of
                // kHex.
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (i) out += '&';
        encode(form[i].first);
        out += '=';
        encode(form[i].second);
    }
    return out;
}

std::expected<TokenResponse, std::string> post_token(const std::string& token_url, const Form& form) {
    http_request::ClientSettings settings;
    settings.total_timeout = std::chrono::seconds(30);
    settings.connect_timeout = std::chrono::seconds(10);
    settings.user_agent.clear();
    settings.cookie_store = false;
    auto client = http_request::Client::build(settings);
    if (!client) {
        // If a client cannot be built with these settings, one with the defaults is tried, and
        // only a second failure is reported. The 30 second limit still holds for the fallback
        // client, because it is also passed to send.
        client = http_request::Client::build(http_request::ClientSettings{});
        if (!client) return std::unexpected(client.error());
    }
    http_request::OutgoingRequest out{
        "POST", token_url, {{"Content-Type", "application/x-www-form-urlencoded"}}, urlencode_form(form)};
    Collect collect;
    auto head = client->send(std::move(out), collect, settings.total_timeout);
    if (!head) return std::unexpected(head.error().error.message);
    // Decoding happens before the status check because the error text for a failed status quotes
    // the body too.
    const std::string body = decode_body(*head, collect.body.bytes());
    if (head->status < 200 || head->status > 299)
        return std::unexpected("Token request failed (" + common::status_line(head->status) + "): " + body);
    // Bad JSON and JSON of the wrong shape are told apart only by the reader's message; both leave
    // through the one return at the end.
    std::string reader_error;
    if (auto doc = common::parse_json(body); !doc) {
        reader_error = doc.error();
    } else if (auto parsed = common::FromJson<TokenResponse>::read(*doc)) {
        return *parsed;
    } else {
        reader_error = parsed.error();
    }
    return std::unexpected("Invalid token response: " + reader_error + " \u2014 " + body);
}

std::expected<Json, std::string> oauth_exchange_token(TokenExchangeRequest r) {
    Form form{{"grant_type", "authorization_code"},
              {"code", r.code},
              {"redirect_uri", r.redirect_uri},
              {"client_id", r.client_id},
              {"code_verifier", r.code_verifier}};
    // Added only when given, since a client that relies on code_verifier may have no secret.
    add_when_given(form, "client_secret", r.client_secret);
    auto token = post_token(r.token_url, form);
    if (!token) return std::unexpected(token.error());
    return to_json(*token);
}

// The result holds just what the server sent. If the answer brings no new refresh_token, that key
// is null and the old token is not copied in, so the caller has to keep it.
std::expected<Json, std::string> oauth_refresh_token(RefreshTokenRequest r) {
    Form form{{"grant_type", "refresh_token"}, {"refresh_token", r.refresh_token}, {"client_id", r.client_id}};
    add_when_given(form, "client_secret", r.client_secret);
    auto token = post_token(r.token_url, form);
    if (!token) return std::unexpected(token.error());
    return to_json(*token);
}

std::expected<Json, std::string> oauth_client_credentials(ClientCredentialsRequest r) {
    Form form{{"grant_type", "client_credentials"}, {"client_id", r.client_id}};
    add_when_given(form, "client_secret", r.client_secret);
    add_when_given(form, "scope", r.scope);
    auto token = post_token(r.token_url, form);
    if (!token) return std::unexpected(token.error());
    return to_json(*token);
}

}  // namespace quorvy::oauth
