#pragma once
// OAuth sign-in toward outside MCP servers: the stored sign-in record, address
// normal forms, metadata discovery and client registration, PKCE and the
// authorization URL, token answers, the loopback receiver, the browser flow
// and the refresh request. Requests go through the server connection's client.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accept_loop/accept_loop.hpp"
#include "common/json.hpp"
#include "common/json_budget.hpp"

namespace quorvy::mcp_client::http {
class HttpConn;
}
namespace quorvy::mcp_client::presets {
struct Preset;
}

namespace quorvy::mcp_client::oauth {

using Json = common::json::Json;

// One sign-in. The two tokens are wiped when the record is released.
struct Tokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::uint64_t expires_at = 0;  // seconds since the epoch; 0: no known lifetime
    std::string token_endpoint;
    std::string client_id;
    std::string resource;
    std::optional<std::string> connector;
    std::string server_url;
    std::optional<std::string> scope;
    std::optional<std::string> email;
    std::optional<std::string> sub;

    Tokens() = default;
    Tokens(const Tokens&) = default;
    Tokens(Tokens&&) noexcept = default;
    Tokens& operator=(const Tokens&) = default;
    Tokens& operator=(Tokens&&) noexcept = default;
    ~Tokens();
};

// The stored text: all eleven members in order, compact, absent ones null.
std::string to_text(const Tokens& t);
// One JSON object; a missing required member, a repeated member or a wrong
// type gives nothing. Other members are ignored.
std::optional<Tokens> tokens_from_text(std::string_view text);

// Seconds since the epoch, 0 before it; tests may move the clock.
std::uint64_t now_seconds();
void set_clock_for_tests(std::function<std::uint64_t()> clock);

// --- Addresses ---------------------------------------------------------------

struct Url {
    std::string scheme;  // lower case
    std::string host;    // lower case, empty when none
    std::optional<std::uint16_t> port;  // explicit one
    std::string path;    // "/" at least for hierarchical URLs
    std::optional<std::string> query;
};
// An absolute URL, or the parser's description of the fault.
std::expected<Url, std::string> parse_url(std::string_view text);
std::optional<std::uint16_t> default_port(std::string_view scheme);
// scheme://host[:port] with the port only when not the default; "null" for
// schemes without a tuple origin.
std::string origin_text(const Url& u);
// Same server: scheme, host, effective port, path without trailing "/", query.
bool same_server(std::string_view a, std::string_view b);
// The lower-cased origin of a trimmed address, or nothing.
std::optional<std::string> origin_key(std::string_view address);
// http::allowed_address: https://, or plain http to this machine.
bool https_or_loopback(std::string_view address);

inline constexpr std::string_view kNeedsHttps = "the sign-in service needs an https:// address";
inline constexpr std::string_view kOtherServer = "the sign-in details are for another server";

// --- Discovery and registration ----------------------------------------------

struct Challenge {
    std::optional<std::string> resource_metadata;
    std::optional<std::string> scope;
};
Challenge parse_www_authenticate(std::string_view header);
std::vector<std::string> well_known(const Url& url, std::string_view name);

struct Discovery {
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string resource;
    std::optional<std::string> registration_endpoint;
    std::optional<std::string> scope;
};

// What a sign-in document (metadata, a registration or token answer) may hold
// once parsed: a few dozen members are read of it.
inline constexpr common::JsonBudget kDocumentBudget{.values = std::size_t{1} << 16,
                                                    .text_bytes = std::size_t{1} << 20};
// All of discovery's requests together, however slowly a server answers them.
inline constexpr auto kDiscoveryLimit = std::chrono::seconds(60);
inline constexpr std::string_view kDiscoveryTimedOut = "the sign-in details did not arrive within 60 s";

// What a request through the connection's client gave: status and whole body.
struct Reply {
    std::uint16_t status = 0;
    std::string body;
};
// GET, POST with a JSON body or POST with a form; the text is the client's.
std::expected<Reply, std::string> fetch(http::HttpConn& client, std::string_view method, const std::string& url,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::optional<std::string> body,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// The document, within the time left (60 s when not given).
std::optional<Json> get_json(http::HttpConn& client, const std::string& url,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));
// The metadata's resource names the configured server: the same server, or a
// prefix of it by origin and path segments.
bool resource_names_server(std::string_view resource, std::string_view server);
// Discovery from the two metadata documents already fetched (the steps after
// the fetches), for the fuzz target and the flow.
std::expected<Discovery, std::string> discovery_from(std::string_view server, const Challenge& challenge,
                                                     const std::optional<Json>& resource_meta,
                                                     const Json& auth_meta);
std::expected<Discovery, std::string> discover(http::HttpConn& client, std::string_view server,
                                               std::optional<std::string_view> challenge);
Json registration_request(std::string_view redirect_uri);
std::expected<std::string, std::string> registration_answer(std::uint16_t status, std::string_view body);
std::expected<std::string, std::string> register_client(http::HttpConn& client, const std::string& endpoint,
                                                        std::string_view redirect_uri);

// --- PKCE, the authorization URL, token answers ------------------------------

std::string random(std::size_t bytes);
struct Pkce {
    std::string verifier;
    std::string challenge;
};
std::string challenge_of(std::string_view verifier);
Pkce pkce();
std::expected<std::string, std::string> authorize_url(const Discovery& d, std::string_view client_id,
                                                      std::string_view redirect_uri, std::string_view challenge,
                                                      std::string_view state, const presets::Preset* preset,
                                                      const std::optional<std::string>& scope_override);
std::optional<Json> id_token_claims(std::string_view id_token);
std::expected<Tokens, std::string> token_from(const Json& answer, std::string_view token_endpoint,
                                              std::string_view client_id, std::string_view resource,
                                              const std::optional<std::string>& previous_refresh);
// application/x-www-form-urlencoded, in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// --- The loopback receiver ---------------------------------------------------

inline constexpr std::size_t kReceiveBuffer = 8192;
std::string success_page();
std::string unfinished_page();
std::string not_found_answer();
std::string page_answer(std::string_view page);

// What one request's bytes lead to.
struct Judged {
    enum class Answer { None, NotFound, Success, Unfinished } answer = Answer::None;
    bool state_matches = false;
    // Set when the receiver ends: the code, or the refusal text.
    std::optional<std::expected<std::string, std::string>> end;
};
Judged judge_request(std::string_view bytes, std::string_view expected_state);
// The first value of each name, form-decoded.
std::optional<std::string> form_param(std::string_view query, std::string_view name);

// The receiver's connection bounds: each connection may stay silent 5 s.
accept_loop::Bounds receiver_bounds();

// A listener on 127.0.0.1 at a free port; closed with the object.
class Listener {
public:
    static std::expected<Listener, std::string> bind();
    // The same with other connection bounds than receiver_bounds() (tests).
    static std::expected<Listener, std::string> bind_with(accept_loop::Bounds bounds);
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();
    struct Impl;
    std::uint16_t port() const;
    // Serves connections until the state's request settles the outcome, the
    // deadline passes (nothing) or accepting fails (its text).
    std::optional<std::expected<std::string, std::string>> wait_for_code(std::string_view state,
                                                                         std::chrono::milliseconds deadline);
    void close();

private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// --- The flow and the refresh request ----------------------------------------

inline constexpr auto kBrowserWait = std::chrono::seconds(300);
inline constexpr std::string_view kByHand =
    "this server needs an app registered by hand (no dynamic registration) \u2014 not supported yet; use a token "
    "from the Vault";
inline constexpr std::string_view kTooLong = "the sign-in took longer than 5 minutes";
inline constexpr std::string_view kNoRefreshToken = "signed out: no refresh token \u2014 sign in again";

using Opener = std::function<std::expected<void, std::string>(const std::string& url)>;

struct SignIn {
    std::string server;
    std::optional<std::string> challenge;
    std::optional<std::string> connector;
    std::optional<std::string> scope_override;
    Opener opener;
    std::chrono::milliseconds wait = kBrowserWait;
};
std::expected<Tokens, std::string> sign_in(http::HttpConn& client, const SignIn& in);
std::expected<Tokens, std::string> refresh(Tokens current, http::HttpConn& client);

}  // namespace quorvy::mcp_client::oauth
