// The browser sign-in: PKCE, the authorization URL, the code exchange, the
// reading of token answers, and the refresh request.
#include <openssl/evp.h>

#include <memory>

#include "common/base64.hpp"
#include "common/json_read.hpp"
#include "common/secret.hpp"
#include "mcp_client/http/http.hpp"
#include "mcp_client/oauth/oauth.hpp"
#include "mcp_client/presets/presets.hpp"

namespace quorvy::mcp_client::oauth {
namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// PKCE wants the URL alphabet without padding. 32 bytes become 43 characters with no trailing
// equals sign.
std::string b64url(std::span<const std::uint8_t> bytes) {
    return common::base64::encode(bytes, common::base64::Alphabet::url_safe, common::base64::Padding::forbidden);
}

std::optional<std::string> text_member(const Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Wipes the values and leaves the names, which are fixed words in the token requests. The strings
// keep their length, so the form must already be encoded when this is called.
void wipe_form(Form& form) {
    for (auto& [n, v] : form) common::wipe(v.data(), v.size());
}

// Posts the form to the token endpoint and reads the answer as a record.
std::expected<Tokens, std::string> token_request(http::HttpConn& client, const std::string& endpoint, Form form,
                                                 std::string_view client_id, std::string_view resource,
                                                 const std::optional<std::string>& previous) {
    // The form is taken by value so that its secrets can be wiped as soon as the encoded body
    // exists. The body then moves into the request.
    std::string body = form_encode(form);
    wipe_form(form);
    auto reply = fetch(client, "POST", endpoint,
                       {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}},
                       std::move(body));
    if (!reply) return std::unexpected(reply.error());
    auto parsed = common::parse_json(reply->body, kDocumentBudget);
    // Wiped before the parse result is tested, so that the raw text is cleared on the failure path
    // too. The parsed document holds its own strings by now.
    common::wipe(reply->body.data(), reply->body.size());
    if (!parsed) return std::unexpected("bad token answer: " + parsed.error());
    // The status is not passed on: token_from decides by the body alone, where an error member
    // marks a refusal.
    auto tokens = token_from(*parsed, endpoint, client_id, resource, previous);
    // token_from has copied what it needs, so the document's own token strings are wiped in place,
    // through references, whether or not it succeeded. Moving this loop above the call would hand
    // wiped tokens to the record.
    for (const char* key : {"access_token", "refresh_token", "id_token"})
        if (parsed->is_object())
            if (auto it = parsed->find(key); it != parsed->end() && it->is_string()) {
                auto& s = it->get_ref<std::string&>();
                common::wipe(s.data(), s.size());
            }
    return tokens;
}

}  // namespace

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    auto encode = [](std::string_view text) {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        // The unsigned type matters: a byte such as 0xC3 must be 195, not negative, for isalnum to
        // accept it and for c >> 4 to index the hex table. It comes out as %C3.
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                // A space becomes a plus sign and a real plus becomes %2B, so the two stay
                // distinct: "a b+c" gives a+b%2Bc.
                out += '+';
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    };
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += encode(name) + "=" + encode(value);
    }
    return out;
}

// The count is in bytes, not characters: 16 bytes give 22 characters. A failing random source
// throws instead of returning an error, and the exception passes through pkce and sign_in.
std::string random(std::size_t count) {
    auto bytes = common::random_bytes(count);
    if (!bytes) throw std::runtime_error(bytes.error());
    std::string out = b64url(*bytes);
    common::wipe(bytes->data(), bytes->size());
    return out;
}

// The hash runs over the verifier's characters as sent, not over the bytes they encode, because
// the token endpoint repeats the calculation on the text it receives.
std::string challenge_of(std::string_view verifier) {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
    return b64url(std::span<const std::uint8_t>(digest, size));
}

Pkce pkce() {
    Pkce p;
    // 48 bytes encode to exactly 64 characters, within the 43 to 128 that PKCE allows.
    p.verifier = random(48);
    p.challenge = challenge_of(p.verifier);
    return p;
}

std::expected<std::string, std::string> authorize_url(const Discovery& d, std::string_view client_id,
                                                      std::string_view redirect_uri, std::string_view challenge,
                                                      std::string_view state, const presets::Preset* preset,
                                                      const std::optional<std::string>& scope_override) {
    // Parsed only to reject a bad address. The URL is then built from the original text, since Url
    // has no field for a fragment.
    auto parsed = parse_url(d.authorization_endpoint);
    if (!parsed) return std::unexpected(parsed.error());
    Form params = {{"response_type", "code"},
                   {"client_id", std::string(client_id)},
                   {"redirect_uri", std::string(redirect_uri)},
                   {"code_challenge", std::string(challenge)},
                   {"code_challenge_method", "S256"},
                   {"state", std::string(state)}};
    // The resource goes out unless a preset turns it off. sign_in and refresh repeat this
    // condition for their token requests, so the three must change together.
    if (!preset || preset->resource) params.emplace_back("resource", d.resource);
    if (!preset && d.scope) params.emplace_back("scope", *d.scope);
    if (preset) {
        // With a preset, the scope is the override if given, else the preset's own; the discovered
        // one plays no part.
        params.emplace_back("scope", scope_override.value_or(preset->scope));
        for (const auto& extra : preset->extra) params.push_back(extra);
    }
    // The parameters follow the endpoint's own query, before any fragment.
    const std::string& endpoint = d.authorization_endpoint;
    const auto hash = endpoint.find('#');
    std::string out = endpoint.substr(0, hash);
    // The separator depends on how the endpoint ends: /auth gets a question mark, /auth?x=1 gets
    // an ampersand, and /auth? or /auth?x=1& gets nothing more.
    const auto question = out.find('?');
    if (question == std::string::npos)
        out += '?';
    else if (question + 1 < out.size() && !out.ends_with('&'))
        out += '&';
    out += form_encode(params);
    if (hash != std::string::npos) out += endpoint.substr(hash);
    return out;
}

// Decodes the middle part of a header.payload.signature token and does not look at the other two.
// An unreadable token gives nothing instead of an error, so it costs only the email and sub, not
// the sign-in.
std::optional<Json> id_token_claims(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view piece = token.substr(first + 1);
    // Without a second dot, find gives npos and the whole rest is taken as the payload.
    piece = piece.substr(0, piece.find('.'));
    while (piece.ends_with('=')) piece.remove_suffix(1);
    // The decoder is told to forbid padding, which is why trailing equals signs were removed
    // first.
    auto bytes = common::base64::decode(piece, common::base64::Alphabet::url_safe, common::base64::Padding::forbidden);
    if (!bytes) return std::nullopt;
    auto parsed = common::parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                     kDocumentBudget);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::expected<Tokens, std::string> token_from(const Json& answer, std::string_view token_endpoint,
                                              std::string_view client_id, std::string_view resource,
                                              const std::optional<std::string>& previous_refresh) {
    // Tested before the access token, so an answer holding both counts as a refusal.
    if (auto error = text_member(answer, "error"))
        return std::unexpected(*error + ": " + text_member(answer, "error_description").value_or(""));
    auto access = text_member(answer, "access_token");
    if (!access) return std::unexpected(std::string("no access_token in the answer"));
    Tokens t;
    t.access_token = std::move(*access);
    common::wipe(access->data(), access->size());
    t.refresh_token = text_member(answer, "refresh_token");
    // A server may leave the refresh token out when the old one stays valid. Keeping the previous
    // one lets the next refresh work; on a first sign-in there is none, and the member stays
    // empty.
    if (!t.refresh_token) t.refresh_token = previous_refresh;
    // The lifetime is relative and is stored as a point in time: 3600 received at second 1000
    // gives 4600. A missing, negative, fractional or textual value leaves 0, no known lifetime.
    // The lookup needs an object, which the access token found above has proved.
    if (auto it = answer.find("expires_in"); it != answer.end()) {
        if (it->is_number_unsigned())
            t.expires_at = now_seconds() + it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            t.expires_at = now_seconds() + static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    t.token_endpoint = std::string(token_endpoint);
    t.client_id = std::string(client_id);
    t.resource = std::string(resource);
    t.scope = text_member(answer, "scope");
    if (auto id = text_member(answer, "id_token"))
        if (auto claims = id_token_claims(*id)) {
            // The email is kept only with an @ and at most 319 bytes, the sub only when it has 1
            // to 255. A value outside these bounds is dropped without failing the sign-in.
            if (auto email = text_member(*claims, "email"); email && email->find('@') != std::string::npos &&
                                                            email->size() <= 319)
                t.email = std::move(email);
            if (auto sub = text_member(*claims, "sub"); sub && !sub->empty() && sub->size() <= 255) t.sub = std::move(sub);
        }
    return t;
}

std::expected<Tokens, std::string> sign_in(http::HttpConn& client, const SignIn& in) {
    // The listener comes first because its port is part of the redirect address, which
    // registration, the authorization URL and the code exchange all need in the same form.
    auto listener = Listener::bind();
    if (!listener) return std::unexpected(listener.error());
    const std::uint16_t port = listener->port();
    if (port == 0) return std::unexpected(std::string("the loopback listener has no address"));
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";

    auto d = discover(client, in.server, in.challenge ? std::optional<std::string_view>(*in.challenge) : std::nullopt);
    if (!d) return std::unexpected(d.error());

    // When no preset is found for the connector, the flow goes on as if none had been named and
    // registers a client.
    const auto preset = in.connector ? presets::preset(*in.connector) : std::nullopt;
    std::string client_id;
    if (preset) {
        client_id = preset->client_id;
    } else {
        if (!d->registration_endpoint) return std::unexpected(std::string(kByHand));
        auto registered = register_client(client, *d->registration_endpoint, redirect);
        if (!registered) return std::unexpected(registered.error());
        client_id = std::move(*registered);
    }

    // The challenge goes out in the URL, while the verifier stays here until the exchange. The
    // state lets the listener tell this sign-in's callback from other requests.
    const Pkce pair = pkce();
    const std::string state = random(16);
    auto url = authorize_url(*d, client_id, redirect, pair.challenge, state, preset ? &*preset : nullptr,
                             in.scope_override);
    if (!url) return std::unexpected(url.error());
    if (auto opened = in.opener(*url); !opened) return std::unexpected(opened.error());

    // The result has two layers. Empty means the wait ran out; otherwise it holds either the code
    // or the text of a refusal or accept failure. The listener is closed before these are told
    // apart, so no outcome leaves the port open.
    auto waited = listener->wait_for_code(state, in.wait);
    listener->close();
    if (!waited) return std::unexpected(std::string(kTooLong));
    if (!*waited) return std::unexpected(waited->error());

    // The double star takes the code out of both layers, which the two tests above make valid. The
    // redirect address is sent again because the token endpoint compares it with the one from the
    // authorization request.
    Form form = {{"grant_type", "authorization_code"}, {"code", **waited},     {"redirect_uri", redirect},
                 {"client_id", client_id},             {"code_verifier", pair.verifier}};
    if (!preset || preset->resource) form.emplace_back("resource", d->resource);
    if (preset) form.emplace_back("client_secret", preset->client_secret);
    auto tokens = token_request(client, d->token_endpoint, std::move(form), client_id, d->resource, std::nullopt);
    if (!tokens) return tokens;
    // The connector is stored so that refresh can look up the same preset and its client secret
    // again.
    if (preset) tokens->connector = preset->id;
    tokens->server_url = in.server;
    return tokens;
}

// Works from the record alone, without discovery or a browser. The caller's record is not altered:
// the copy taken here is read, and a new one is returned.
std::expected<Tokens, std::string> refresh(Tokens current, http::HttpConn& client) {
    if (!current.refresh_token) return std::unexpected(std::string(kNoRefreshToken));
    // The endpoint comes from a stored record, not from a discovery just made, so it is tested
    // again before the refresh token is sent to it.
    if (!https_or_loopback(current.token_endpoint)) return std::unexpected(std::string(kNeedsHttps));
    const auto preset = current.connector ? presets::preset(*current.connector) : std::nullopt;
    Form form = {{"grant_type", "refresh_token"},
                 {"refresh_token", *current.refresh_token},
                 {"client_id", current.client_id}};
    if (!preset || preset->resource) form.emplace_back("resource", current.resource);
    if (preset) form.emplace_back("client_secret", preset->client_secret);
    // The current refresh token is passed a second time as the fallback for an answer that brings
    // no new one.
    auto fresh = token_request(client, current.token_endpoint, std::move(form), current.client_id, current.resource,
                               current.refresh_token);
    if (!fresh) return fresh;
    // token_from does not fill these two members, so they are carried over; without the connector,
    // the next refresh would omit the preset's client secret.
    fresh->connector = current.connector;
    fresh->server_url = current.server_url;
    // For scope, email and sub the new answer wins, and the old value fills a gap, since a refresh
    // answer may omit them.
    if (!fresh->scope) fresh->scope = current.scope;
    if (!fresh->email) fresh->email = current.email;
    if (!fresh->sub) fresh->sub = current.sub;
    return fresh;
}

}  // namespace quorvy::mcp_client::oauth
