// Where the user signs in: protected-resource and authorization-server
// metadata, and the dynamic registration of a public client.
#include "common/http_status.hpp"
#include "common/json_read.hpp"
#include "common/text.hpp"
#include "mcp_client/http/http.hpp"
#include "mcp_client/oauth/oauth.hpp"

namespace quorvy::mcp_client::oauth {
namespace {

// Returns the text between the quotes after the key's first match. With the key scope, the header
// Bearer scope="a b" gives a b, while an unquoted scope=a gives nothing.
std::optional<std::string> quoted_after(std::string_view header, std::string_view key) {
    const std::string needle = std::string(key) + "=\"";
    const auto at = header.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + needle.size();
    // A missing closing quote is tolerated: the value then runs to the end of the header, because
    // substr gets npos instead of a length.
    const auto end = header.find('"', start);
    return std::string(header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// A member of another type, null included, counts as absent, so callers have one case to handle.
// The object test comes first because a document from outside may be an array or a bare value.
std::optional<std::string> string_member(const Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Challenge parse_www_authenticate(std::string_view header) {
    return Challenge{quoted_after(header, "resource_metadata"), quoted_after(header, "scope")};
}

// The status is not judged here: get_json and registration_answer test it themselves.
std::expected<Reply, std::string> fetch(http::HttpConn& client, std::string_view method, const std::string& url,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::optional<std::string> body, std::chrono::milliseconds limit) {
    auto got = client.fetch(std::string(method), url, std::move(headers), std::move(body), limit);
    if (!got) return std::unexpected(got.error());
    return Reply{got->first, std::move(got->second)};
}

// A bad address, a failed request, a status outside 200 to 299 and unreadable JSON all give the
// same empty result. discover relies on this to move on to its next candidate without telling the
// cases apart.
std::optional<Json> get_json(http::HttpConn& client, const std::string& url, std::chrono::milliseconds limit) {
    // Only web addresses: a server's challenge must not name a local file.
    auto address = parse_url(url);
    if (!address || (address->scheme != "https" && address->scheme != "http")) return std::nullopt;
    auto reply = fetch(client, "GET", url, {{"accept", "application/json"}}, std::nullopt, limit);
    if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
    auto parsed = common::parse_json(reply->body, kDocumentBudget);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::expected<Discovery, std::string> discovery_from(std::string_view server, const Challenge& challenge,
                                                     const std::optional<Json>& resource_meta,
                                                     const Json& meta) {
    // A list that is present must contain S256, since authorize_url sends no other challenge
    // method. Metadata without the list, or with something other than an array there, is let
    // through.
    if (auto methods = meta.is_object() ? meta.find("code_challenge_methods_supported") : meta.end();
        meta.is_object() && methods != meta.end() && methods->is_array()) {
        bool s256 = false;
        for (const auto& m : *methods) s256 = s256 || (m.is_string() && m.get_ref<const std::string&>() == "S256");
        if (!s256) return std::unexpected(std::string("the sign-in service does not support PKCE (S256)"));
    }
    Discovery d;
    // A resource named by the metadata is accepted only if it covers the configured server;
    // otherwise the token would be requested for a different one. Without that member, the server
    // address itself becomes the resource.
    if (auto r = resource_meta ? string_member(*resource_meta, "resource") : std::nullopt) {
        if (!resource_names_server(*r, server)) return std::unexpected(std::string(kOtherServer));
        d.resource = *r;
    } else {
        d.resource = std::string(server);
    }
    // The scope from the server's challenge wins; the metadata's list is read only when the
    // challenge has none.
    if (challenge.scope) {
        d.scope = challenge.scope;
    } else if (resource_meta && resource_meta->is_object()) {
        if (auto s = resource_meta->find("scopes_supported"); s != resource_meta->end() && s->is_array()) {
            std::string joined;
            // The list becomes one space-separated string: ["read", 7, "write"] gives "read
            // write", the number being skipped. If no text is left, the scope stays unset and
            // authorize_url leaves the parameter out.
            for (const auto& e : *s)
                if (e.is_string()) joined += (joined.empty() ? "" : " ") + e.get<std::string>();
            if (!joined.empty()) d.scope = std::move(joined);
        }
    }
    // Both endpoints are required. Metadata that is not an object also ends here, since
    // string_member finds nothing in it.
    auto authorization = string_member(meta, "authorization_endpoint");
    if (!authorization) return std::unexpected(std::string("no authorization_endpoint"));
    auto token = string_member(meta, "token_endpoint");
    if (!token) return std::unexpected(std::string("no token_endpoint"));
    d.authorization_endpoint = *authorization;
    d.token_endpoint = *token;
    d.registration_endpoint = string_member(meta, "registration_endpoint");
    // The browser is sent to the first address, and the code, verifier and refresh token are
    // posted to the second, so an address that fails the https or loopback test ends discovery.
    for (const auto* e : {&d.authorization_endpoint, &d.token_endpoint})
        if (!https_or_loopback(*e)) return std::unexpected(std::string(kNeedsHttps));
    // Registration is optional at this point. Its absence becomes an error only in sign_in, and
    // only when no preset supplies a client id.
    if (d.registration_endpoint && !https_or_loopback(*d.registration_endpoint))
        return std::unexpected(std::string(kNeedsHttps));
    return d;
}

std::expected<Discovery, std::string> discover(http::HttpConn& client, std::string_view server,
                                               std::optional<std::string_view> challenge_text) {
    auto url = parse_url(server);
    if (!url) return std::unexpected("bad server address: " + url.error());
    const Challenge challenge = challenge_text ? parse_www_authenticate(*challenge_text) : Challenge{};
    // One deadline for every candidate: a server that answers each request
    // just before its own limit cannot make discovery take that long per candidate.
    const auto deadline = std::chrono::steady_clock::now() + kDiscoveryLimit;
    // The cast drops fractions of a millisecond, so with 0.4 ms left this gives 0, which the tests
    // below treat as time used up.
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    // The first candidate that yields a document; none once the time is up.
    auto first_json = [&](const std::vector<std::string>& list) -> std::expected<std::optional<Json>, std::string> {
        for (const auto& candidate : list) {
            if (left() <= std::chrono::milliseconds(0)) break;
            // Each request may use all the time that remains, not an equal share: if the first
            // candidate takes 45 of the 60 seconds, the next gets at most 15.
            if (auto found = get_json(client, candidate, left())) return found;
        }
        // Separates running out of time, which is an error that ends discovery, from having tried
        // the whole list in vain, which gives an empty success.
        if (left() <= std::chrono::milliseconds(0)) return std::unexpected(std::string(kDiscoveryTimedOut));
        return std::nullopt;
    };
    std::vector<std::string> candidates;
    // The address from the challenge is tried before the well-known ones, as the server named it
    // for this very resource.
    if (challenge.resource_metadata) candidates.push_back(*challenge.resource_metadata);
    for (auto& c : well_known(*url, "oauth-protected-resource")) candidates.push_back(std::move(c));
    auto resource_found = first_json(candidates);
    if (!resource_found) return std::unexpected(resource_found.error());
    std::optional<Json> resource_meta = std::move(*resource_found);

    // Without usable resource metadata, the server's own origin is taken as the authorization
    // server. Otherwise the first entry of authorization_servers replaces it; later entries are
    // not tried, and a first entry that is not text keeps the origin.
    std::string issuer = origin_text(*url);
    if (resource_meta && resource_meta->is_object())
        if (auto a = resource_meta->find("authorization_servers");
            a != resource_meta->end() && a->is_array() && !a->empty() && (*a)[0].is_string())
            issuer = (*a)[0].get<std::string>();
    auto issuer_url = parse_url(issuer);
    if (!issuer_url) return std::unexpected("bad authorization server: " + issuer_url.error());
    // The OAuth addresses go before the OpenID ones because first_json stops at the first document
    // it gets. This second search runs on what the first left of the shared deadline.
    std::vector<std::string> meta_candidates = well_known(*issuer_url, "oauth-authorization-server");
    for (auto& c : well_known(*issuer_url, "openid-configuration")) meta_candidates.push_back(std::move(c));
    auto meta_found = first_json(meta_candidates);
    if (!meta_found) return std::unexpected(meta_found.error());
    std::optional<Json> meta = std::move(*meta_found);
    // Resource metadata may be missing, but this document may not: the endpoints come from nowhere
    // else.
    if (!meta)
        return std::unexpected(
            std::string("the server asks for a sign-in but publishes no sign-in details (OAuth metadata)"));
    return discovery_from(server, challenge, resource_meta, *meta);
}

Json registration_request(std::string_view redirect_uri) {
    Json j = Json::object();
    j["client_name"] = "Quorvy";
    j["redirect_uris"] = Json::array({std::string(redirect_uri)});
    j["grant_types"] = Json::array({"authorization_code", "refresh_token"});
    j["response_types"] = Json::array({"code"});
    // The value none declares a client without a secret, so PKCE has to protect the code exchange
    // instead. sign_in accordingly sends client_secret only for a preset.
    j["token_endpoint_auth_method"] = "none";
    return j;
}

std::expected<std::string, std::string> registration_answer(std::uint16_t status, std::string_view body) {
    // The body is parsed before the status is looked at, so an unreadable body gives the parse
    // error whatever the status was.
    auto parsed = common::parse_json(body, kDocumentBudget);
    if (!parsed) return std::unexpected("bad registration answer: " + parsed.error());
    const Json& j = *parsed;
    if (status < 200 || status > 299) {
        std::string detail;
        if (j.is_object()) {
            auto it = j.find("error_description");
            // The short error code is used only when there is no error_description at all. A
            // description that is not text leaves the detail empty.
            if (it == j.end()) it = j.find("error");
            if (it != j.end() && it->is_string()) detail = it->get<std::string>();
        }
        return std::unexpected("the sign-in service refused the registration (" + common::status_line(status) +
                               "): " + detail);
    }
    if (auto id = string_member(j, "client_id")) return *id;
    return std::unexpected(std::string("the registration returned no client_id"));
}

// The redirect address must be the one later used in the authorization URL and the code exchange.
// The endpoint is not tested here; discovery_from has done that for the one sign_in passes.
std::expected<std::string, std::string> register_client(http::HttpConn& client, const std::string& endpoint,
                                                        std::string_view redirect_uri) {
    // No limit is given, so the default of 60 seconds applies, separate from the time discovery
    // used.
    auto reply = fetch(client, "POST", endpoint, {{"content-type", "application/json"}, {"accept", "application/json"}},
                       registration_request(redirect_uri).dump());
    if (!reply) return std::unexpected("could not register with the sign-in service: " + reply.error());
    return registration_answer(reply->status, reply->body);
}

}  // namespace quorvy::mcp_client::oauth
