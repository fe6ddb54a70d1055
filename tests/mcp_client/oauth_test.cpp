// The sign-in's readers and rules without a network: challenges, addresses,
// the stored record, token answers, the authorization URL, the receiver's
// judgement and pages, presets, and the store's in-memory bookkeeping.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "common/base64.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_client/oauth/oauth.hpp"
#include "mcp_client/passthrough.hpp"
#include "mcp_client/presets/presets.hpp"

namespace quorvy::mcp_client {
namespace {

using Json = common::json::Json;
namespace o = oauth;

// Each host is a distinct test name, so an expected address or scope further down shows which
// setting it was built from.
presets::Settings google_settings() {
    presets::Settings s;
    s.client_id = "cid.apps";
    s.client_secret = "ABCDEF-0123456789abcdefghijklmnopqr";
    s.oauth_host = "oauth.test";
    s.api_host = "api.test";
    s.gmail_host = "gmail.mcp.test";
    s.drive_host = "drive.mcp.test";
    s.calendar_host = "calendar.mcp.test";
    s.docs_host = "docs.mcp.test";
    return s;
}

// Presets, the token store and the clock are shared by the whole process. Both ends of a test
// reset them, so neither its settings nor its held sign-ins reach the next one.
class OAuth : public ::testing::Test {
protected:
    void SetUp() override {
        presets::configure(google_settings());
        reset_store_for_tests();
    }
    void TearDown() override {
        presets::configure({});
        reset_store_for_tests();
        // An empty function takes away the fixed clock a test may have set.
        o::set_clock_for_tests({});
    }
};

TEST_F(OAuth, ChallengeValuesAreFoundByExactQuotedKeys) {
    // Only quoted values are read, and key names are case-sensitive. The key is found even as the
    // tail of a longer word, as xresource_metadata shows, and a value without its closing quote
    // runs to the end. An empty scope is kept apart from a missing one, because discovery treats
    // the two differently.
    struct Case {
        const char* header;
        std::optional<std::string> metadata, scope;
    } cases[] = {
        {R"(Bearer resource_metadata="https://a/m", scope="x y")", "https://a/m", "x y"},
        {R"(Bearer resource_metadata=https://a/m, scope="")", std::nullopt, ""},
        {R"(Bearer xresource_metadata="u")", "u", std::nullopt},
        {R"(Bearer scope="open)", std::nullopt, "open"},
        {R"(Bearer Scope="a")", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = o::parse_www_authenticate(c.header);
        EXPECT_EQ(got.resource_metadata, c.metadata) << c.header;
        EXPECT_EQ(got.scope, c.scope) << c.header;
    }
}

TEST_F(OAuth, WellKnownCandidatesInsertTheNameBeforeThePath) {
    auto at = [](const char* url, const char* name) { return o::well_known(o::parse_url(url).value(), name); };
    // The trailing slash, the query and the fragment are dropped. The address with the path comes
    // first and the one at the root second, which is the order to try them in.
    EXPECT_EQ(at("https://h.test:8443/api/mcp/?q=1#f", "oauth-protected-resource"),
              (std::vector<std::string>{"https://h.test:8443/.well-known/oauth-protected-resource/api/mcp",
                                        "https://h.test:8443/.well-known/oauth-protected-resource"}));
    // Scheme and host are lowered, and a port that is the scheme's default disappears. With no
    // path left the two candidates would be equal, so there is only one.
    EXPECT_EQ(at("HTTPS://H.test:443/", "openid-configuration"),
              (std::vector<std::string>{"https://h.test/.well-known/openid-configuration"}));
    EXPECT_EQ(at("http://127.0.0.1:80", "x"), (std::vector<std::string>{"http://127.0.0.1/.well-known/x"}));
}

TEST_F(OAuth, SameServerAndOrigins) {
    // Letter case of scheme and host, the default port, trailing slashes, fragment, user info and
    // outer spaces do not count; the path's case and the query do. An address that cannot be
    // parsed matches nothing, not even itself.
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"HTTPS://Host.Test:443/mcp//", " https://host.test/mcp#frag ", true},
        {"https://u:p@h.test/", "https://h.test", true},
        {"https://h.test/mcp", "http://h.test/mcp", false},
        {"https://h.test/mcp", "https://h.test:444/mcp", false},
        {"https://h.test/mcp?a=1", "https://h.test/mcp", false},
        {"https://h.test/MCP", "https://h.test/mcp", false},
        {"not a url", "not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_server(c.a, c.b), c.same) << c.a << " | " << c.b;
    // The key is scheme, host and any port that is not the default; path and spaces go.
    EXPECT_EQ(o::origin_key(" HTTPS://H.test:443/x "), "https://h.test");
    EXPECT_EQ(o::origin_key("https://h.test:8443"), "https://h.test:8443");
    EXPECT_EQ(o::origin_key("nope"), std::nullopt);
    // A resource may be the server's address or stand above it, but only at a path boundary: /mc
    // is the start of the text /mcp and still does not name it.
    EXPECT_TRUE(o::resource_names_server("https://h.test", "https://h.test/mcp"));
    EXPECT_TRUE(o::resource_names_server("https://h.test/mcp/", "https://h.test/mcp"));
    EXPECT_FALSE(o::resource_names_server("https://h.test/mc", "https://h.test/mcp"));
    EXPECT_FALSE(o::resource_names_server("https://other.test/mcp", "https://h.test/mcp"));
}

TEST_F(OAuth, TheStoredRecordReadsStrictly) {
    o::Tokens t;
    t.access_token = "at";
    t.token_endpoint = "https://as/token";
    t.client_id = "c";
    t.resource = "https://h/mcp";
    t.server_url = "https://h/mcp";
    t.scope = "s";
    const std::string text = o::to_text(t);
    // The exact text pins the stored form: fixed key order, with absent optional fields written as
    // null and not left out. Changing it would affect records already saved.
    EXPECT_EQ(text,
              R"({"access_token":"at","refresh_token":null,"expires_at":0,"token_endpoint":"https://as/token",)"
              R"("client_id":"c","resource":"https://h/mcp","connector":null,"server_url":"https://h/mcp",)"
              R"("scope":"s","email":null,"sub":null})");
    // White space around the record is accepted, while other text after it, as in a row below,
    // makes the whole record unreadable.
    auto back = o::tokens_from_text("  " + text + "\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(o::to_text(*back), text);

    // These four fields are the least a record needs; each row adds to them or takes one away.
    const std::string base = R"("access_token":"a","token_endpoint":"t","client_id":"c","resource":"r")";
    // Unknown keys are skipped, but a repeated key, a negative or fractional expires_at and a
    // wrong type each reject the whole record. A server_url may be missing but may not be null.
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {"{" + base + "}", true},
        {"{" + base + R"(,"other":[1],"expires_at":5})", true},
        {"{" + base + R"(,"access_token":"b"})", false},
        {R"({"token_endpoint":"t","client_id":"c","resource":"r"})", false},
        {"{" + base + R"(,"expires_at":-1})", false},
        {"{" + base + R"(,"expires_at":1.5})", false},
        {"{" + base + R"(,"server_url":null})", false},
        {"{" + base + R"(,"scope":3})", false},
        {"{" + base + "} x", false},
        {"[]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(o::tokens_from_text(c.text).has_value(), c.reads) << c.text;
    // A record without server_url still reads, with an empty string and an expiry of 0. tokens_fit
    // then has only the resource to go by, as the presets test shows.
    auto old = o::tokens_from_text("{" + base + "}");
    EXPECT_EQ(old->server_url, "");
    EXPECT_EQ(old->expires_at, 0u);
}

// Builds a token whose middle part holds the claims as unpadded URL-safe base64. The header and
// signature are plain filler letters, so a reader that decoded or verified them would fail here;
// three = false leaves the signature off.
std::string id_token(const Json& claims, bool three = true) {
    return "h." + common::base64::encode(claims.dump(), common::base64::Alphabet::url_safe,
                                         common::base64::Padding::forbidden) +
           (three ? ".s" : "");
}

TEST_F(OAuth, TokenAnswersAreReadField_by_field) {
    // With the clock fixed at 1000, a lifetime of 3600 s must give an expiry of exactly 4600.
    o::set_clock_for_tests([] { return 1000u; });
    // Endpoint, client id and resource are arguments because the answer does not carry them;
    // previous is the refresh token held until now.
    auto read = [](const Json& answer, std::optional<std::string> previous = std::nullopt) {
        return o::token_from(answer, "https://as/token", "cid", "https://h/mcp", previous);
    };
    // Code and description are joined with a colon, which stays when there is no description. An
    // error field wins even over an access_token in the same answer.
    EXPECT_EQ(read(Json{{"error", "invalid_grant"}}).error(), "invalid_grant: ");
    EXPECT_EQ(read(Json{{"error", "bad"}, {"error_description", "why"}, {"access_token", "a"}}).error(), "bad: why");
    EXPECT_EQ(read(Json{{"access_token", 5}}).error(), "no access_token in the answer");

    // A lifetime that is not a non-negative whole number does not fail the sign-in: the token is
    // kept with an expiry of 0. The text "3600" is not converted.
    struct Case {
        Json expires;
        std::uint64_t at;
    } lifetimes[] = {{3600, 4600}, {"3600", 0}, {-5, 0}, {1.5, 0}, {nullptr, 0}};
    for (const auto& c : lifetimes) EXPECT_EQ(read(Json{{"access_token", "a"}, {"expires_in", c.expires}})->expires_at, c.at);

    // A renewal may leave out the refresh token. The old one is then carried over, since losing it
    // would force a new sign-in; a new one replaces it.
    auto kept = read(Json{{"access_token", "a"}}, "old-refresh");
    EXPECT_EQ(kept->refresh_token, "old-refresh");
    EXPECT_EQ(read(Json{{"access_token", "a"}})->refresh_token, std::nullopt);
    EXPECT_EQ(read(Json{{"access_token", "a"}, {"refresh_token", "new"}}, "old")->refresh_token, "new");

    auto full = read(Json{{"access_token", "a"}, {"scope", "x y"}, {"id_token", id_token({{"email", "a@b"}, {"sub", "42"}})}});
    EXPECT_EQ(full->scope, "x y");
    EXPECT_EQ(full->email, "a@b");
    EXPECT_EQ(full->sub, "42");
    EXPECT_EQ(full->token_endpoint, "https://as/token");
    EXPECT_EQ(full->client_id, "cid");
    EXPECT_EQ(full->resource, "https://h/mcp");

    // The two claims are judged separately: an email without an @ is dropped while sub is kept.
    // The missing signature part does not matter either.
    auto no_at = read(Json{{"access_token", "a"}, {"id_token", id_token({{"email", "nobody"}, {"sub", "7"}}, false)}});
    EXPECT_EQ(no_at->email, std::nullopt);
    EXPECT_EQ(no_at->sub, "7");
    // An id_token that cannot be decoded only costs the account details; the access token still
    // counts.
    auto broken = read(Json{{"access_token", "a"}, {"id_token", "h.!!!.s"}});
    EXPECT_EQ(broken->email, std::nullopt);
    EXPECT_EQ(broken->sub, std::nullopt);
    // A sub of 256 characters is too long and is dropped, not shortened, because a shortened one
    // could match another account.
    auto long_sub = read(Json{{"access_token", "a"}, {"id_token", id_token({{"sub", std::string(256, 'x')}})}});
    EXPECT_EQ(long_sub->sub, std::nullopt);
}

TEST_F(OAuth, PkceAndRandomValues) {
    // A fixed pair, so that a change in the hash or the encoding is noticed; comparing pkce() with
    // challenge_of alone would miss it.
    EXPECT_EQ(o::challenge_of("dBjftJeZ4CVP-mJ92K9Ms2tcRgGM9Lr0lq5VVlY7Pkw"), "tkO7eAqjeeO9tWl4CZA4RfNej1CDreikegJe3iDhkHU");
    auto pair = o::pkce();
    // PKCE allows a verifier 43 to 128 characters long. The challenge is a SHA-256 hash, and its
    // 32 bytes make 43 characters of unpadded base64.
    EXPECT_EQ(pair.verifier.size(), 64u);
    EXPECT_EQ(pair.challenge.size(), 43u);
    EXPECT_EQ(pair.challenge, o::challenge_of(pair.verifier));
    const std::string state = o::random(16);
    // 16 bytes are 128 bits, and at 6 bits a character they need 22 characters without padding.
    EXPECT_EQ(state.size(), 22u);
    EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_NE(o::random(16), state);
}

TEST_F(OAuth, AuthorizationUrls) {
    // The endpoint already has a query, so the parameters must follow with & and leave tenant=x in
    // place.
    o::Discovery d{"https://as.test/auth?tenant=x", "https://as.test/token", "https://h.test/mcp", std::nullopt,
                   std::nullopt};
    // Spaces become + and reserved characters are percent-encoded. The last argument leaves no
    // trace: without a preset only the discovered scope is used, and there is none yet.
    EXPECT_EQ(o::authorize_url(d, "c 1", "http://127.0.0.1:5/callback", "CH", "ST", nullptr, "ignored").value(),
              "https://as.test/auth?tenant=x&response_type=code&client_id=c+1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%"
              "2Fcallback&code_challenge=CH&code_challenge_method=S256&state=ST&resource=https%3A%2F%2Fh.test%2Fmcp");
    d.scope = "a b";
    EXPECT_TRUE(o::authorize_url(d, "c", "r", "CH", "ST", nullptr, std::nullopt)->ends_with("&scope=a+b"));
    auto gmail = presets::preset("gmail").value();
    // With a preset the resource parameter is left out, the preset's own scopes replace the
    // discovered "a b", and its extra parameters come last.
    auto url = o::authorize_url(d, gmail.client_id, "r", "CH", "ST", &gmail, std::nullopt).value();
    EXPECT_EQ(url.find("resource="), std::string::npos);
    EXPECT_TRUE(url.ends_with("&scope=openid+email+https%3A%2F%2Fapi.test%2Fauth%2Fgmail.readonly+https%3A%2F%2Fapi."
                              "test%2Fauth%2Fgmail.compose+https%3A%2F%2Fapi.test%2Fauth%2Fgmail.modify&access_type="
                              "offline&prompt=consent&include_granted_scopes=true"))
        << url;
    // The scope passed in does count for a preset, where it replaces the preset's full list.
    EXPECT_TRUE(o::authorize_url(d, "c", "r", "CH", "ST", &gmail, "only")->find("&scope=only&access_type") !=
                std::string::npos);
    d.authorization_endpoint = "::";
    EXPECT_FALSE(o::authorize_url(d, "c", "r", "CH", "ST", nullptr, std::nullopt));
}

TEST_F(OAuth, DiscoveryRulesOnFetchedDocuments) {
    const Json meta = {{"authorization_endpoint", "https://as/a"}, {"token_endpoint", "https://as/t"},
                       {"registration_endpoint", "https://as/r"}};
    const o::Challenge none;
    // Without a resource document the server's address is the resource, exactly as written, with
    // its trailing slash.
    auto d = o::discovery_from("https://h/mcp/", none, std::nullopt, meta).value();
    EXPECT_EQ(d.resource, "https://h/mcp/");
    EXPECT_EQ(d.scope, std::nullopt);
    EXPECT_EQ(d.registration_endpoint, "https://as/r");

    const Json prm = {{"resource", "https://h/mcp"}, {"scopes_supported", Json::array({"a", 1, "b"})}};
    // Entries that are not strings are skipped, so a, 1, b gives "a b". In the next line the
    // challenge's scope wins over this list although it is empty, which is why an empty scope must
    // not be read as a missing one.
    EXPECT_EQ(o::discovery_from("https://h/mcp", none, prm, meta)->scope, "a b");
    EXPECT_EQ(o::discovery_from("https://h/mcp", o::Challenge{std::nullopt, ""}, prm, meta)->scope, "");

    // A service that lists no PKCE methods is accepted, but a list without S256, even an empty
    // one, is refused. The second row has no authorization_endpoint either, so the PKCE check
    // comes first. The https rule covers the registration address too.
    struct Case {
        Json prm, meta;
        const char* error;
    } cases[] = {
        {nullptr, {{"authorization_endpoint", "https://as/a"}, {"token_endpoint", "https://as/t"},
                   {"code_challenge_methods_supported", Json::array({"plain"})}},
         "the sign-in service does not support PKCE (S256)"},
        {nullptr, {{"token_endpoint", "https://as/t"}, {"code_challenge_methods_supported", Json::array()}},
         "the sign-in service does not support PKCE (S256)"},
        {nullptr, {{"token_endpoint", "https://as/t"}}, "no authorization_endpoint"},
        {nullptr, {{"authorization_endpoint", "https://as/a"}, {"token_endpoint", 3}}, "no token_endpoint"},
        {nullptr, {{"authorization_endpoint", "http://as/a"}, {"token_endpoint", "https://as/t"}},
         "the sign-in service needs an https:// address"},
        {nullptr, {{"authorization_endpoint", "https://as/a"}, {"token_endpoint", "https://as/t"},
                   {"registration_endpoint", "http://as.test/r"}},
         "the sign-in service needs an https:// address"},
        {{{"resource", "https://other/mcp"}}, meta, "the sign-in details are for another server"},
    };
    for (const auto& c : cases) {
        // A null in the table means that no resource document was found, which is not the same as
        // a document holding null.
        std::optional<Json> p = c.prm.is_null() ? std::nullopt : std::optional<Json>(c.prm);
        EXPECT_EQ(o::discovery_from("https://h/mcp", none, p, c.meta).error(), c.error) << c.meta.dump();
    }
    // Plain http is allowed when the host is this machine, by name or by number.
    EXPECT_TRUE(o::discovery_from("https://h/mcp", none, std::nullopt,
                                  {{"authorization_endpoint", "http://localhost:9/a"},
                                   {"token_endpoint", "http://127.0.0.1:9/t"}}));
}

TEST_F(OAuth, RegistrationRequestsAndAnswers) {
    // The method none registers a public client, which proves itself with PKCE instead of a
    // secret. The list is compared as text, so the order of its keys is fixed too.
    EXPECT_EQ(o::registration_request("http://127.0.0.1:1/callback").dump(),
              R"({"client_name":"Quorvy","redirect_uris":["http://127.0.0.1:1/callback"],)"
              R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
              R"("token_endpoint_auth_method":"none"})");
    // A client_secret in the answer is ignored; only the id is returned.
    EXPECT_EQ(o::registration_answer(201, R"({"client_id":"c","client_secret":"s"})").value(), "c");
    EXPECT_EQ(o::registration_answer(400, R"({"error":"invalid_redirect_uri"})").error(),
              "the sign-in service refused the registration (400 Bad Request): invalid_redirect_uri");
    // A description of the wrong type empties the whole reason, so even the readable error x is
    // not shown.
    EXPECT_EQ(o::registration_answer(400, R"({"error":"x","error_description":5})").error(),
              "the sign-in service refused the registration (400 Bad Request): ");
    EXPECT_TRUE(o::registration_answer(400, "<html>").error().starts_with("bad registration answer: "));
    // Status 200 is taken as success like 201, and the answer then fails because its client_id is
    // not a string.
    EXPECT_EQ(o::registration_answer(200, R"({"client_id":1})").error(), "the registration returned no client_id");
}

TEST_F(OAuth, ReceiverJudgesOneReadOfARequest) {
    using A = o::Judged::Answer;
    const std::string state = "S-state_0123456789abcd";
    // Each request gives two results: the page the browser sees, and whether the wait is over.
    // /callback is matched by its start, so /callbackx passes, and the first state counts when
    // there are two. A state cut short does not match, so a partial read cannot settle the
    // sign-in.
    struct Case {
        std::string request;
        A answer;
        // Empty means keep waiting; a value is the code, decoded, and an error is the refusal.
        // Page and end are independent: with both error and code present the browser gets the
        // success page while the sign-in ends as refused.
        std::optional<std::expected<std::string, std::string>> end;
    } cases[] = {
        {"GET /favicon.ico HTTP/1.1\r\n\r\n", A::NotFound, std::nullopt},
        {"GET\r\n", A::NotFound, std::nullopt},
        {"", A::NotFound, std::nullopt},
        {"GET /callback?code=a%2Fb+c&state=" + state + " HTTP/1.1\r\nHost: x\r\n\r\n", A::Success, "a/b c"},
        {"GET /callbackx?code=c&state=" + state + "&state=other HTTP/1.1\r\n", A::Success, "c"},
        {"GET /callback?code=c&state=other HTTP/1.1\r\n", A::Unfinished, std::nullopt},
        {"GET /callback?state=" + state + " HTTP/1.1\r\n", A::Unfinished, std::nullopt},
        {"GET /callback?error=access_denied&state=" + state + " HTTP/1.1\r\n", A::Unfinished,
         std::unexpected(std::string("the sign-in was refused: access_denied "))},
        {"GET /callback?error=e&error_description=no+way&code=c&state=" + state + " HTTP/1.1\r\n", A::Success,
         std::unexpected(std::string("the sign-in was refused: e no way"))},
        {"GET /callback?code=c&state=" + state.substr(0, 10), A::Unfinished, std::nullopt},
    };
    for (const auto& c : cases) {
        auto j = o::judge_request(c.request, state);
        EXPECT_EQ(j.answer, c.answer) << c.request;
        EXPECT_EQ(j.end, c.end) << c.request;
    }
    // The size is also the Content-Length that page_answer sends, so an edit to a page has to
    // change these numbers with it.
    EXPECT_EQ(o::success_page().size(), 173u);
    EXPECT_EQ(o::unfinished_page().size(), 173u);
    EXPECT_EQ(o::not_found_answer().size(), 64u);
    EXPECT_TRUE(o::page_answer(o::success_page()).starts_with(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 173\r\nConnection: close\r\n\r\n"));
}

// Sends raw bytes to the receiver and gives what it answered.
std::string talk(std::uint16_t port, const std::string& bytes, bool send = true) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    if (!send) return {};
    asio::write(s, asio::buffer(bytes));
    std::string got;
    boost::system::error_code ec;
    // Reads until the receiver closes. The error code takes up the end of the stream, or a reset,
    // so whatever arrived before it is still returned.
    asio::read(s, asio::dynamic_buffer(got), ec);
    return got;
}

TEST_F(OAuth, ReceiverServesConnectionsUntilTheStateSettlesIt) {
    auto listener = o::Listener::bind().value();
    const std::uint16_t port = listener.port();
    const std::string state = "abcdefghijklmnopqrstuv";
    // The wait runs on its own thread while this one plays the browser. Its 120 s are far more
    // than the steps need, so it ends through a matching state and not by time.
    auto waiting = std::async(std::launch::async, [&] { return listener.wait_for_code(state, std::chrono::seconds(120)); });

    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket silent(io);
    silent.connect({asio::ip::make_address("127.0.0.1"), port});  // a pre-connection that says nothing
    EXPECT_EQ(talk(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"), o::not_found_answer());
    std::string big = "GET /callback?state=" + state + "&code=late HTTP/1.1\r\n";
    // The padding moves a request with the right state beyond the first 8192 bytes. If it were
    // read after all, the wait would end with "late" and the check for "the-code" below would
    // fail.
    big = std::string(9000, 'x') + big;
    // Judged by the first 8192 bytes only; the unread rest may reset the connection.
    const std::string answer = talk(port, big);
    EXPECT_TRUE(answer.empty() || answer == o::not_found_answer()) << answer;
    // A wrong state gets the unfinished page and leaves the wait running; otherwise any local page
    // could end a sign-in.
    EXPECT_EQ(talk(port, "GET /callback?code=c&state=wrong HTTP/1.1\r\n\r\n"), o::page_answer(o::unfinished_page()));
    EXPECT_EQ(talk(port, "GET /callback?code=the-code&state=" + state + " HTTP/1.1\r\n\r\n"),
              o::page_answer(o::success_page()));
    auto got = waiting.get();
    // Two layers: the outer one says that the wait was settled before its time-out, the inner one
    // holds the code or the refusal.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, "the-code");
    boost::system::error_code ec;
    char c;
    EXPECT_EQ(silent.read_some(asio::buffer(&c, 1), ec), 0u) << "the silent connection was closed unanswered";

    // The same listener serves a second wait on the same port, so the end of one wait must not
    // close it.
    auto refused = std::async(std::launch::async, [&] { return listener.wait_for_code(state, std::chrono::seconds(120)); });
    talk(port, "GET /callback?error=access_denied&state=" + state + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.get()->error(), "the sign-in was refused: access_denied ");

    // A time-out leaves the outer layer empty, which tells it apart from a refusal, an error in
    // the inner layer.
    auto timed_out = listener.wait_for_code(state, std::chrono::milliseconds(200));
    EXPECT_FALSE(timed_out.has_value());
    listener.close();
    asio::ip::tcp::socket after(io);
    after.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec) << "a closed listener takes no connection";
}

TEST_F(OAuth, PresetsScopesAndGoogleServers) {
    // Preset names match whole and in lower case only.
    EXPECT_FALSE(presets::preset("Gmail"));
    EXPECT_FALSE(presets::preset("gmailx"));
    const auto gmail = presets::preset("gmail").value();
    EXPECT_EQ(gmail.server_address, "https://gmail.mcp.test/mcp/v1self");
    EXPECT_EQ(gmail.revocation, "https://oauth.test/revoke");
    const std::string api = "https://api.test/auth/";
    // The preset's own scopes come first although gdocs is named first, then those the other one
    // adds. openid and email belong to the sign-in itself and appear once.
    EXPECT_EQ(presets::scope_for(gmail, {"gdocs", "gmail"}),
              "openid email " + api + "gmail.readonly " + api + "gmail.compose " + api + "gmail.modify " + api +
                  "drive.readonly " + api + "drive.file " + api + "documents.readonly " + api + "documents");
    const auto drive = presets::preset("gdrive").value();
    // A name that is no preset adds nothing.
    EXPECT_EQ(presets::scope_for(drive, {"notes"}), drive.scope);
    // All the required scopes must have been granted, and one of several is not enough. No scope
    // in the answer counts as granted, and an empty requirement is met by anything.
    EXPECT_FALSE(presets::granted("openid " + api + "gmail.readonly", gmail.required_scope));
    EXPECT_TRUE(presets::granted(std::nullopt, gmail.required_scope));
    EXPECT_TRUE(presets::granted("x", ""));

    // Either sign is enough: the address's host, whatever its path or letter case, or an exact
    // preset name.
    EXPECT_TRUE(google_gate::is_google(std::nullopt, "HTTPS://GMAIL.MCP.TEST/other"));
    EXPECT_FALSE(google_gate::is_google(std::nullopt, "not a url"));
    EXPECT_FALSE(google_gate::is_google("GMAIL", "https://h.test/mcp"));
    EXPECT_TRUE(google_gate::is_google("gdocs", "https://h.test/mcp"));

    // Presets of the same account share one slot, so one sign-in serves them all; any other server
    // is stored under its own id.
    EXPECT_EQ(token_slot("srv", "gmail"), "account:google");
    EXPECT_EQ(token_slot("srv", "gdocs"), "account:google");
    EXPECT_EQ(token_slot("srv", "Gmail"), "srv");
    EXPECT_EQ(token_slot("srv", std::nullopt), "srv");

    // A sign-in made on the Drive address serves Gmail, asked at Gmail's address.
    EXPECT_TRUE(url_fits("gmail", drive.server_address, gmail.server_address));
    // The shared account covers only the preset servers: the same tokens must not be sent to a
    // foreign address, even under the name gmail.
    EXPECT_FALSE(url_fits("gmail", drive.server_address, "https://h.test/mcp"));
    // This record has no server_url, so its resource decides, by origin alone: /elsewhere still
    // fits /mcp, while port 8443 does not.
    o::Tokens old;
    old.resource = "https://H.test:443/elsewhere";
    EXPECT_TRUE(tokens_fit(old, "https://h.test/mcp", std::nullopt));
    EXPECT_FALSE(tokens_fit(old, "https://h.test:8443/mcp", std::nullopt));
    // With a preset name, another of the preset hosts fits too, which keeps a sign-in made for
    // Drive usable for Gmail.
    old.resource = "https://drive.mcp.test/x";
    EXPECT_TRUE(tokens_fit(old, gmail.server_address, "gmail"));
}

TEST_F(OAuth, PassthroughNames) {
    // Names are lowered, spaces become underscores and separators at the ends go. With no usable
    // character left the name is connector, and Quorvy Tools gets the prefix conn_. The limit is
    // 30 characters: 26 letters, an underscore and abc. The last row keeps its final underscore
    // because the cut comes after the trimming.
    struct Case {
        const char *server, *name;
    } cases[] = {{"My Server", "my_server"},
                 {"--Notion--", "notion"},
                 {"\xc3\xa9\xc3\xa8", "connector"},
                 {"Quorvy Tools", "conn_quorvy_tools"},
                 {"abcdefghijklmnopqrstuvwxyz abcd efgh", "abcdefghijklmnopqrstuvwxyz_abc"},
                 {"abcdefghijklmnopqrstuvwxyzabc d", "abcdefghijklmnopqrstuvwxyzabc_"}};
    for (const auto& c : cases) EXPECT_EQ(passthrough_name(c.server), c.name) << c.server;
}

TEST_F(OAuth, MergingTheRefreshTokenOfARenewedConsent) {
    auto make = [](std::optional<std::string> rt, std::optional<std::string> sub, std::optional<std::string> email) {
        o::Tokens t;
        t.client_id = "c";
        t.refresh_token = std::move(rt);
        t.sub = std::move(sub);
        t.email = std::move(email);
        return t;
    };
    // The rule is that an old refresh token may only be carried over within one account. When both
    // sides have a sub it decides alone, whatever the emails say. Without a fresh sub the emails
    // are compared, ignoring case, and with nothing to compare the merge is refused. A fresh
    // refresh token, or no earlier record, needs no comparison.
    struct Case {
        o::Tokens fresh;
        std::optional<o::Tokens> previous;
        bool ok;
        std::optional<std::string> refresh;
    } cases[] = {
        {make(std::nullopt, "1", "a@x"), make("old", "1", "b@x"), true, "old"},
        {make(std::nullopt, "1", "a@x"), make("old", "2", "a@x"), false, std::nullopt},
        {make(std::nullopt, std::nullopt, "A@X"), make("old", "2", "a@x"), true, "old"},
        {make(std::nullopt, std::nullopt, std::nullopt), make("old", "2", "a@x"), false, std::nullopt},
        {make("mine", "1", std::nullopt), make("old", "2", std::nullopt), true, "mine"},
        {make(std::nullopt, "1", std::nullopt), std::nullopt, true, std::nullopt},
    };
    // A reference, because merge_refresh writes the token into fresh itself.
    for (auto& c : cases) {
        auto done = merge_refresh(c.fresh, c.previous);
        EXPECT_EQ(done.has_value(), c.ok);
        if (!done) EXPECT_EQ(done.error(), kOtherAccount);
        // After a refusal this must still be empty, so that no other account's token is left in
        // the record.
        EXPECT_EQ(c.fresh.refresh_token, c.refresh);
    }
}

TEST_F(OAuth, FlushingAppliesQueuedSignOutsBeforeHeldSignIns) {
    o::Tokens t;
    t.access_token = "held";
    // A held sign-in is kept by slot and owner together with its server address, ready to be
    // written later.
    hold_entry("a", "me", "https://h/mcp", t);
    hold_entry("b", "other", "https://h/mcp", t);
    queue_delete("gone", "me");
    EXPECT_TRUE(delete_pending("gone", "me"));
    // The address is compared like same_server does, so the trailing slash does not matter, while
    // another path is another server.
    EXPECT_TRUE(held_for("a", "me", "https://h/mcp/", std::nullopt));
    EXPECT_FALSE(held_for("a", "me", "https://h/other", std::nullopt));
    std::vector<std::string> order;
    // The store's write and delete are passed in, so the test can record the order without a real
    // vault. Deletes run first because a sign-in held for a slot with a queued sign-out would
    // otherwise be erased right after it was written.
    auto written = flush_held_with(
        "me",
        [&](const std::string& slot, const o::Tokens&) -> std::expected<void, std::string> {
            order.push_back("write " + slot);
            return {};
        },
        [&](const std::string& slot) -> std::expected<void, std::string> {
            order.push_back("delete " + slot);
            return {};
        });
    // Only writes are counted; the delete that also ran is not.
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"delete gone", "write a"}));
    EXPECT_FALSE(any_held("a", "me"));
    EXPECT_FALSE(delete_pending("gone", "me"));
    EXPECT_TRUE(any_held("b", "other")) << "another owner's sign-in stays";

    // The generation starts at 0 and goes up with a sign-out, so work begun earlier can tell that
    // its slot was signed out meanwhile. The same call drops the held sign-in.
    EXPECT_EQ(sign_out_gen("b", "other"), 0u);
    EXPECT_EQ(sign_out_now("b", "other"), 1u);
    EXPECT_FALSE(any_held("b", "other"));
    on_owner_changed();
}

}  // namespace
}  // namespace quorvy::mcp_client
