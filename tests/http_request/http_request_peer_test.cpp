// The request engine against real servers: nginx (HTTP/1.1, HTTPS with
// HTTP/2, a client-certificate vhost, an HTTP/1.1-only TLS vhost), tinyproxy,
// a SOCKS5 server and a scripted server, judged by what the servers saw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "common/base64.hpp"
#include "http_request/peers.hpp"
#include "http_request/support.hpp"

namespace fs = std::filesystem;
namespace hr = quorvy::http_request;
using Json = nlohmann::ordered_json;
using quorvy::testing::HeadlessApp;
using quorvy::testing::Peers;
using Answer = quorvy::framework::headless::Answer;

namespace {

// Both pointers are null until Env::SetUp has run, after static initialisation. Code that reads
// them therefore sits in functions and test bodies, not in initialisers at namespace scope.
Peers* peers = nullptr;
HeadlessApp* app = nullptr;

// One set of servers and one app serve the whole run. State such as proxy logs, registered upload
// paths and spooled files carries over from test to test, so a test that changes shared settings
// has to put them back.
class Env : public ::testing::Environment {
public:
    void SetUp() override {
        peers = new Peers();
        app = new HeadlessApp({}, quorvy::testing::http_request_builder);
    }
    // The app goes first, so the servers are still there while it shuts down.
    void TearDown() override {
        delete app;
        delete peers;
    }
};
// Registering at namespace scope makes the call run before the tests start. GoogleTest takes
// ownership of the Env object, so nothing here deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// Builds the smallest request: method, URL and an empty headers object. Time-out, redirect, TLS
// and proxy settings are left out on purpose, so a case that does not add them exercises the
// engine's defaults.
Json req(const std::string& method, const std::string& url, Json extra = Json::object()) {
    Json r = {{"method", method}, {"url", url}, {"headers", Json::object()}};
    // Each key of extra replaces the whole value of that key, so an extra "headers" takes the
    // place of the empty object.
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return r;
}

Answer send(const Json& request) { return app->invoke("send_http_request", {{"request", request}}); }

// What the scripted server's /echo saw.
Json echoed(const Answer& a) { return Json::parse(a.value["data"].get<std::string>()); }
// Keeps two cases apart: nullopt when the server saw no such header, and an empty string when it
// came with an empty value. The comparison is exact, and callers ask for lower-case names. If a
// name occurs more than once, the last value is returned.
std::optional<std::string> seen_header(const Json& echo, const std::string& name) {
    std::optional<std::string> v;
    for (const auto& h : echo["headers"])
        if (h[0] == name) v = h[1].get<std::string>();
    return v;
}
// The echo carries the body as base64, so bytes that are not valid JSON text, such as the NUL in
// the multipart test, can be compared unchanged.
std::string seen_body(const Json& echo) {
    auto b = quorvy::common::base64::decode(echo["body"].get<std::string>());
    return std::string(b->begin(), b->end());
}

// The test CA is an extra root here whatever verify is. Cases that need a server with an unknown
// root must write their own tls object with empty ca_certs.
Json tls(bool verify, Json client_certs = Json::array()) {
    return {{"verify_ssl", verify}, {"ca_certs", Json::array({peers->ca()})}, {"client_certs", client_certs}};
}
// The four preferences that count as a full set. Cases below show what depends on them: with the
// set, verify_ssl false is obeyed and a request with X-Api-Key follows redirects; without it,
// neither happens.
Json all_preferences(Json extra = Json::object()) {
    Json p = {{"http_version", "auto"}, {"follow_redirects", true}, {"timeout_ms", 10000}, {"max_response_bytes", 0}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
}
// Top-level keys of b win and replace whole values; nothing is blended deeper down. Merging a new
// "tls" into a request drops the old one entirely. The first argument is a copy, so the caller's
// object stays as it was.
Json merged(Json a, const Json& b) {
    for (auto it = b.begin(); it != b.end(); ++it) a[it.key()] = it.value();
    return a;
}

// The log is read from disk at each call, so a check made after a send sees what the proxy has
// written up to then.
std::string tinyproxy_log() { return quorvy::testing::read_text(peers->dir / "tinyproxy.log"); }
std::string socks_log() { return quorvy::testing::read_text(peers->dir / "socks5.log"); }

// One row of a test table. The request is a function so that it is built just before it is sent.
// Rows may hold lambdas that capture a test's locals by reference, so a table must not outlive the
// test body that made it.
struct Case {
    std::string name;
    std::function<Json()> request;
    std::function<void(const Answer&)> check;
};

}  // namespace

// The rows share one app and run in order. The order matters for the cookie pair: the row that
// expects no cookie has to come after the one whose redirect set it.
TEST(HttpRequestPeers, RequestRecordsAgainstWhatTheServersObserved) {
    const auto echo = [] { return peers->url(peers->scripted, "/echo"); };
    const auto scripted = [](const std::string& path) { return peers->url(peers->scripted, path); };
    // Wraps a check on the echo with the checks that there is an echo to read. ASSERT macros
    // return from the enclosing function, here the inner lambda, so a failed row skips f and the
    // table still goes on. The closure copies f because it outlives the parameter.
    const auto ok_echo = [](std::function<void(const Json&)> f) {
        return [f](const Answer& a) {
            ASSERT_TRUE(a.ok) << a.value;
            ASSERT_EQ(a.value["status"], 200);
            f(echoed(a));
        };
    };
    // For errors whose whole text is fixed. A failed command's value is a plain JSON string, not
    // an object.
    const auto fails_with = [](std::string text) {
        return [text](const Answer& a) {
            ASSERT_FALSE(a.ok) << a.value;
            EXPECT_EQ(a.value.get<std::string>(), text);
        };
    };
    // For errors where one telling piece of the text is enough and the rest is not pinned.
    const auto fails_containing = [](std::string text) {
        return [text](const Answer& a) {
            ASSERT_FALSE(a.ok) << a.value;
            EXPECT_NE(a.value.get<std::string>().find(text), std::string::npos) << a.value;
        };
    };
    // The extra fields are merged last, so a case can swap a single field: {{"password", "nope"}}
    // keeps the type, host, port and user and changes just the password.
    const auto proxy = [](const std::string& type, int port, Json extra = Json::object()) {
        return merged({{"enabled", true}, {"proxy_type", type}, {"host", "127.0.0.1"}, {"port", port},
                       {"username", peers->proxy_user}, {"password", peers->proxy_password}},
                      extra);
    };
    const auto client_certs = [] {
        const auto d = peers->dir.string();
        return Json::array({
            {{"domain", "other.example"}, {"cert_type", "bogus"}, {"cert_path", "/nonexistent"}},
            {{"domain", "localhost"}, {"cert_type", "pfx"}, {"cert_path", d + "/client-a.p12"},
             {"passphrase", "p12pass"}},
            {{"domain", "*.0.0.1"}, {"cert_type", "pem"}, {"cert_path", d + "/client-b.pem"},
             {"key_path", d + "/client-b.key"}},
        });
    };

    const std::vector<Case> cases = {
        // Methods and headers.
        {"lower-case get", [&] { return req("get", echo()); },
         ok_echo([](const Json& e) {
             // The method was given as "get"; the server must see it in upper case.
             EXPECT_EQ(e["method"], "GET");
             // With no User-Agent in the request the engine supplies its own. The next row shows
             // that one given by the caller replaces it.
             EXPECT_EQ(seen_header(e, "user-agent"), "Quorvy/1.1.9");
         })},
        {"delete with headers",
         [&] { return merged(req("DELETE", echo()), {{"headers", {{"X-Probe", "v1"}, {"User-Agent", "mine"}, {"X-Empty", ""}}}}); },
         ok_echo([](const Json& e) {
             EXPECT_EQ(e["method"], "DELETE");
             EXPECT_EQ(seen_header(e, "x-probe"), "v1");
             EXPECT_EQ(seen_header(e, "user-agent"), "mine");
             // An empty value is sent as an empty header, not dropped: this compares with "",
             // which nullopt would not equal.
             EXPECT_EQ(seen_header(e, "x-empty"), "");
         })},
        {"options", [&] { return req("OPTIONS", echo()); }, ok_echo([](const Json& e) { EXPECT_EQ(e["method"], "OPTIONS"); })},
        {"head", [&] { return req("HEAD", echo()); },
         [](const Answer& a) {
             // A HEAD answer has no body, so there is no echo to parse and the row looks at the
             // answer itself.
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["status"], 200);
             EXPECT_EQ(a.value["size"], 0);
         }},
        {"put body as given, no content type added",
         [&] { return merged(req("PUT", echo()), {{"body", "h\u00e9llo"}}); },
         ok_echo([](const Json& e) {
             EXPECT_EQ(e["method"], "PUT");
             EXPECT_EQ(seen_body(e), "h\u00e9llo");
             // The engine must not guess a type for a body. It leaves the header out, and the next
             // line checks that it does not announce the body with Expect either.
             EXPECT_EQ(seen_header(e, "content-type"), std::nullopt);
             EXPECT_EQ(seen_header(e, "expect"), std::nullopt);
         })},
        {"empty multipart list sends the body",
         [&] { return merged(req("PATCH", echo()), {{"body", "b"}, {"multipart", Json::array()}}); },
         ok_echo([](const Json& e) { EXPECT_EQ(seen_body(e), "b"); })},
        // Time-outs.
        {"slow head past timeout_ms",
         [&] { return merged(req("GET", scripted("/slow-head?ms=3000")), {{"timeout_ms", 300}}); },
         fails_containing("timed out")},
        {"stream request: head past the time-out",
         [&] { return merged(req("GET", scripted("/slow-head?ms=3000")), {{"timeout_ms", 300}, {"stream_id", "s1"}}); },
         fails_with("operation timed out")},
        {"empty stream id reads the body",
         [&] { return merged(req("GET", scripted("/slow-head?ms=10")), {{"stream_id", ""}}); },
         [](const Answer& a) {
             // An empty stream_id counts as none: the answer carries the body in "data", as for an
             // ordinary send.
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["data"], "slow");
         }},
        // Redirects and cookies.
        {"nine redirects are followed", [&] { return req("GET", scripted("/redirect/8")); },
         ok_echo([](const Json& e) { EXPECT_EQ(e["path"], "/echo"); })},
        {"a tenth redirect fails", [&] { return req("GET", scripted("/redirect/9")); },
         fails_containing("too many redirects")},
        {"follow_redirects false returns the 302",
         [&] { return merged(req("GET", scripted("/redirect/0")), {{"follow_redirects", false}}); },
         [](const Answer& a) {
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["status"], 302);
             EXPECT_EQ(a.value["status_text"], "Found");
             // The Location value comes back as the server sent it, not resolved to a full URL. It
             // also shows that /redirect/0 is one hop to /echo, so /redirect/8 makes nine hops and
             // /redirect/9 makes ten.
             EXPECT_EQ(a.value["headers"]["location"], "/echo");
         }},
        {"x-api-key without all preferences is not redirected",
         [&] { return merged(req("GET", scripted("/redirect/0")), {{"headers", {{"X-Api-Key", "typed"}}}}); },
         [](const Answer& a) {
             // The 302 itself is the result, although follow_redirects was not set to false. The
             // header is typed by the user, and without the full set of preferences its presence
             // is enough to stop the engine from following.
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["status"], 302);
         }},
        {"x-api-key with all preferences is redirected",
         [&] { return merged(merged(req("GET", scripted("/redirect/0")), all_preferences()), {{"headers", {{"X-Api-Key", "typed"}}}}); },
         ok_echo([](const Json& e) { EXPECT_EQ(seen_header(e, "x-api-key"), "typed"); })},
        {"cookies set on a redirect travel within the send", [&] { return req("GET", scripted("/set-cookie")); },
         ok_echo([](const Json& e) { EXPECT_EQ(seen_header(e, "cookie"), "session=abc"); })},
        {"and are forgotten by the next send", [&] { return req("GET", echo()); },
         ok_echo([](const Json& e) { EXPECT_EQ(seen_header(e, "cookie"), std::nullopt); })},
        {"credentials dropped on a redirect to another host",
         [&] {
             return merged(req("GET", scripted("/redirect-to?url=" + peers->url(peers->scripted, "/echo", "localhost"))),
                           {{"headers", {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Keep", "k"}}}});
         },
         ok_echo([](const Json& e) {
             EXPECT_EQ(seen_header(e, "authorization"), std::nullopt);
             EXPECT_EQ(seen_header(e, "cookie"), std::nullopt);
             // The control: an ordinary header crosses over, so the two missing ones were taken
             // out deliberately and not lost with the rest.
             EXPECT_EQ(seen_header(e, "x-keep"), "k");
         })},
        {"credentials kept on a same-host redirect",
         [&] { return merged(req("GET", scripted("/redirect/1")), {{"headers", {{"Authorization", "Bearer t"}}}}); },
         ok_echo([](const Json& e) { EXPECT_EQ(seen_header(e, "authorization"), "Bearer t"); })},
        {"303 turns POST into GET without body",
         [&] { return merged(req("POST", scripted("/redirect-to?code=303&url=/echo")), {{"body", "payload"}}); },
         ok_echo([](const Json& e) {
             // A 303 asks for the result to be fetched from another place, so both the method and
             // the payload must change. The next row is the contrast: a 307 repeats the request as
             // it was.
             EXPECT_EQ(e["method"], "GET");
             EXPECT_EQ(seen_body(e), "");
         })},
        {"307 keeps method and body",
         [&] { return merged(req("POST", scripted("/redirect-to?code=307&url=/echo")), {{"body", "payload"}}); },
         ok_echo([](const Json& e) {
             EXPECT_EQ(e["method"], "POST");
             EXPECT_EQ(seen_body(e), "payload");
         })},
        // Proxies.
        {"http proxy with basic auth", [&] { return merged(req("GET", echo()), {{"proxy", proxy("http", peers->proxy)}}); },
         ok_echo([](const Json& e) { EXPECT_NE(seen_header(e, "via"), std::nullopt); })},
        {"wrong proxy password is the proxy's answer",
         [&] { return merged(req("GET", echo()), {{"proxy", proxy("http", peers->proxy, {{"password", "nope"}})}}); },
         [](const Answer& a) {
             // The proxy's refusal is an HTTP response like others, so the send succeeds and the
             // status tells the story. No echo is parsed because the request never reached the
             // scripted server.
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_GE(a.value["status"].get<int>(), 400);
         }},
        {"no_proxy bypasses the proxy",
         [&] {
             return merged(req("GET", echo()), {{"proxy", proxy("http", peers->proxy, {{"no_proxy", "localhost, *.internal;127.0.0.1"}})}});
         },
         ok_echo([](const Json& e) { EXPECT_EQ(seen_header(e, "via"), std::nullopt); })},
        {"https through an http proxy uses CONNECT",
         [&] {
             // The extra root is for the server at the far end: TLS runs through the tunnel to
             // nginx, not to the proxy.
             return merged(req("GET", peers->url(peers->h2, "/proto", "127.0.0.1", "https")),
                           {{"proxy", proxy("http", peers->proxy)}, {"tls", tls(true)}});
         },
         [](const Answer& a) {
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["data"], "HTTP/2.0 GET https\n");
             // Inside a tunnel the proxy cannot add a Via header, so its log is the evidence that
             // the request went through it. HTTP/2 in the line above shows that the protocol was
             // negotiated end to end.
             EXPECT_NE(tinyproxy_log().find("CONNECT 127.0.0.1:" + std::to_string(peers->h2)), std::string::npos);
         }},
        {"socks5 with user and password", [&] { return merged(req("GET", echo()), {{"proxy", proxy("socks5", peers->socks)}}); },
         ok_echo([](const Json&) {
             // A SOCKS proxy leaves the HTTP request untouched, so the echo cannot show it and the
             // proxy's log is read instead.
             EXPECT_NE(socks_log().find("connected to 127.0.0.1:" + std::to_string(peers->scripted)), std::string::npos);
         })},
        {"socks5h resolves at the proxy",
         [&] {
             // The URL has a host name, and the log must show that name rather than an address,
             // which proves that it was handed to the proxy unresolved.
             return merged(req("GET", peers->url(peers->scripted, "/echo", "localhost")), {{"proxy", proxy("socks5h", peers->socks)}});
         },
         ok_echo([](const Json&) { EXPECT_NE(socks_log().find("connected to localhost:"), std::string::npos); })},
        {"disabled proxy with a bad host is no error",
         [&] { return merged(req("GET", echo()), {{"proxy", proxy("http", 1, {{"enabled", false}, {"host", "bad host"}})}}); },
         ok_echo([](const Json& e) { EXPECT_EQ(seen_header(e, "via"), std::nullopt); })},
        // TLS, versions, client certificates.
        {"https negotiates HTTP/2 with an extra root",
         [&] { return merged(req("GET", peers->url(peers->h2, "/proto", "localhost", "https")), {{"tls", tls(true)}}); },
         [](const Answer& a) {
             // The /proto page returns the protocol, method and scheme that nginx saw, so the
             // version is judged by the server and not by what the client reports.
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["data"], "HTTP/2.0 GET https\n");
         }},
        {"http_version 1.1 over TLS",
         [&] {
             return merged(req("GET", peers->url(peers->h2, "/proto", "localhost", "https")), {{"tls", tls(true)}, {"http_version", "1.1"}});
         },
         [](const Answer& a) {
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["data"], "HTTP/1.1 GET https\n");
         }},
        {"unknown root is refused", [&] { return req("GET", peers->url(peers->h2, "/proto", "localhost", "https")); },
         fails_containing("certificate")},
        {"verify_ssl false without all preferences still verifies",
         [&] {
             // With no preferences in the request the false is not obeyed. Empty ca_certs leave
             // the test CA unknown, so the handshake must fail as in the row before.
             return merged(req("GET", peers->url(peers->h2, "/proto", "localhost", "https")),
                           {{"tls", {{"verify_ssl", false}, {"ca_certs", Json::array()}, {"client_certs", Json::array()}}}});
         },
         fails_containing("certificate")},
        {"verify_ssl false with all preferences accepts the server",
         [&] {
             // The ca_certs list is still empty, so success here comes from skipping verification
             // and not from an added root. The difference from the row before is the set of
             // preferences.
             return merged(merged(req("GET", peers->url(peers->h2, "/proto", "localhost", "https")), all_preferences()),
                           {{"tls", {{"verify_ssl", false}, {"ca_certs", Json::array()}, {"client_certs", Json::array()}}}});
         },
         [](const Answer& a) { ASSERT_TRUE(a.ok) << a.value; }},
        {"forced HTTP/2 against the HTTP/1.1-only vhost",
         [&] {
             return merged(req("GET", peers->url(peers->h1tls, "/proto", "localhost", "https")), {{"tls", tls(true)}, {"http_version", "2"}});
         },
         [](const Answer& a) {
             // Trust is in order here, since the test CA is given, so the failure is about the
             // protocol. Its fixed prefix lets a caller tell it from other errors; the text after
             // it is not pinned.
             ASSERT_FALSE(a.ok) << a.value;
             EXPECT_TRUE(a.value.get<std::string>().starts_with("http2_not_negotiated: ")) << a.value;
         }},
        {"forced HTTP/2 where it is offered",
         [&] {
             return merged(req("GET", peers->url(peers->h2, "/proto", "localhost", "https")), {{"tls", tls(true)}, {"http_version", "2"}});
         },
         [](const Answer& a) {
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["data"], "HTTP/2.0 GET https\n");
         }},
        {"connection refused with forced HTTP/2 has no prefix",
         [&] { return merged(req("GET", "http://127.0.0.1:1/"), {{"http_version", "2"}}); },
         [](const Answer& a) {
             // The connection to port 1 fails before a protocol could be agreed on, so the error
             // must not claim that HTTP/2 was turned down.
             ASSERT_FALSE(a.ok);
             EXPECT_FALSE(a.value.get<std::string>().starts_with("http2_not_negotiated")) << a.value;
         }},
        {"client certificate by host: PKCS#12 for localhost",
         [&] { return merged(req("GET", peers->url(peers->mtls, "/", "localhost", "https")), {{"tls", tls(true, client_certs())}}); },
         [](const Answer& a) {
             // The vhost answers with the subject of the certificate it received, which shows
             // which of the three entries was presented.
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["data"], "client=CN=client-a\n");
         }},
        {"client certificate by host: PEM for 127.0.0.1",
         [&] { return merged(req("GET", peers->url(peers->mtls, "/", "127.0.0.1", "https")), {{"tls", tls(true, client_certs())}}); },
         [](const Answer& a) {
             // Same vhost and same list as the row before; the host in the URL is the difference,
             // and it must lead to the other certificate and the PEM loader.
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["data"], "client=CN=client-b\n");
         }},
        {"no client certificate", [&] { return merged(req("GET", peers->url(peers->mtls, "/", "localhost", "https")), {{"tls", tls(true)}}); },
         [](const Answer& a) {
             // The handshake completes without a client certificate and nginx refuses at the HTTP
             // level, so this is an answer with status 400 and not a failed send.
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["status"], 400);
         }},
        // Answers.
        {"headers: last value wins, non-ASCII values left out", [&] { return req("GET", scripted("/weird-headers")); },
         [](const Answer& a) {
             ASSERT_TRUE(a.ok) << a.value;
             // The headers object holds one value per name, so a repeated header ends up with its
             // last value. A value that is not ASCII leaves no key at all, which is why the next
             // line asks with contains.
             EXPECT_EQ(a.value["headers"]["x-dup"], "two");
             EXPECT_FALSE(a.value["headers"].contains("x-bin"));
         }},
        {"404 and 299", [&] { return req("GET", scripted("/status/299")); },
         [](const Answer& a) {
             ASSERT_TRUE(a.ok) << a.value;
             // 299 has no registered reason phrase, so the engine's placeholder is expected.
             EXPECT_EQ(a.value["status_text"], "Unknown");
             EXPECT_EQ(a.value["data"], "status body");
         }},
        {"a 404 is a result", [&] { return req("GET", scripted("/status/404")); },
         [](const Answer& a) {
             // An HTTP error status does not make the send fail; ok is false for sends that gave
             // no usable response.
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["status_text"], "Not Found");
         }},
        {"declared length over the limit",
         [&] { return merged(req("GET", scripted("/declared?n=11")), {{"max_response_bytes", 10}}); },
         fails_with("response_too_large:10")},
        {"chunked body over the limit",
         [&] { return merged(req("GET", scripted("/chunked?n=11")), {{"max_response_bytes", 10}}); },
         fails_with("response_too_large:10")},
        {"body of exactly the limit",
         [&] { return merged(req("GET", scripted("/chunked?n=10")), {{"max_response_bytes", 10}}); },
         [](const Answer& a) {
             // The limit is inclusive: with max_response_bytes 10, ten bytes pass, while eleven
             // fail in the two rows before with response_too_large:10, whether or not the length
             // was declared.
             ASSERT_TRUE(a.ok) << a.value;
             EXPECT_EQ(a.value["data"], "yyyyyyyyyy");
         }},
        {"4,194,304 bytes come back inline", [&] { return req("GET", peers->url(peers->http, "/files/exact.txt")); },
         [](const Answer& a) {
             // A failure prints only the first 200 characters, because the answer may hold
             // megabytes of text.
             ASSERT_TRUE(a.ok) << a.value.dump().substr(0, 200);
             // 4,194,304 bytes is 4 MiB, the largest body returned inline. The spooling test
             // fetches a file one byte longer and gets a temporary file instead.
             EXPECT_EQ(a.value["size"], 4'194'304);
             EXPECT_TRUE(a.value["temp_file"].is_null());
             // EXPECT_TRUE on a comparison, rather than EXPECT_EQ, keeps a mismatch from printing
             // both 4 MiB strings. The other large comparisons do the same.
             EXPECT_TRUE(a.value["data"] == peers->exact_text);
         }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(send(c.request()));
    }
}

// A redirect out of TLS to the same host and port, beside curl -L: the
// credentials stay behind, as they do for curl; within the https origin they
// travel on. One server takes TLS and plain HTTP on its one port.
TEST(HttpRequestPeers, CredentialsNeverLeaveTlsByARedirect) {
    const std::string origin = "127.0.0.1:" + std::to_string(peers->scripted_tls);
    // Source and target share host and port and differ just in the scheme, so a rule that looked
    // at the host alone would let the credentials through.
    const std::string to_plain = "https://" + origin + "/redirect-to?url=http://" + origin + "/echo";
    const std::string to_tls = "https://" + origin + "/redirect-to?url=https://" + origin + "/echo";
    const Json secrets = {{"Authorization", "Bearer tok"}, {"Cookie", "sid=s3cret"}, {"Proxy-Authorization", "Basic cHg="},
                          {"X-Keep", "k"}};
    // Returns a value, so it uses EXPECT macros: ASSERT macros can be used only in functions that
    // return void.
    const auto sent = [&](const std::string& url, const Json& headers) {
        const Answer a = send(merged(req("GET", url), {{"headers", headers}, {"tls", tls(true)}}));
        EXPECT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value["status"], 200) << a.value;
        return a.ok ? echoed(a) : Json::object();
    };

    const Json plain = sent(to_plain, secrets);
    for (const char* name : {"authorization", "cookie", "proxy-authorization"})
        EXPECT_EQ(seen_header(plain, name), std::nullopt) << name << " followed the redirect to http";
    // Shows that the redirect was followed with the caller's headers, so the three missing ones
    // were removed on the way.
    EXPECT_EQ(seen_header(plain, "x-keep"), "k");

    // The same headers on a redirect that stays within the https origin. Without this half, an
    // engine that drops credentials on every redirect would pass too.
    const Json within = sent(to_tls, secrets);
    EXPECT_EQ(seen_header(within, "authorization"), "Bearer tok");
    EXPECT_EQ(seen_header(within, "cookie"), "sid=s3cret");

    // A user and password in the URL: sent to the https origin, not after it.
    const std::string user = "https://u:pw@" + origin;
    const Json none = Json::object();
    // No headers are given, so the Authorization value can only come from the user and password in
    // the URL. This target is relative, the next one spells out the same https origin, and the
    // third changes the scheme to http and must arrive without them.
    EXPECT_EQ(seen_header(sent(user + "/redirect-to?url=/echo", none), "authorization"), "Basic dTpwdw==");
    EXPECT_EQ(seen_header(sent(user + "/redirect-to?url=https://" + origin + "/echo", none), "authorization"),
              "Basic dTpwdw==");
    EXPECT_EQ(seen_header(sent(user + "/redirect-to?url=http://" + origin + "/echo", none), "authorization"),
              std::nullopt);

    // curl -L on the same redirect.
    const std::string out = (peers->dir / "curl.out").string();
    // curl needs the test CA named, as the engine does. The quotes around the URL keep the shell
    // from treating its question mark as a pattern.
    const std::string command = "curl -sSL --cacert " + peers->ca() +
                                " -H 'Authorization: Bearer tok' -H 'Cookie: sid=s3cret' -o " + out + " '" + to_plain + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // curl saved the body of the same /echo page, so the header lookup works on it unchanged.
    const Json by_curl = Json::parse(quorvy::testing::read_text(out));
    EXPECT_EQ(seen_header(by_curl, "authorization"), std::nullopt);
    EXPECT_EQ(seen_header(by_curl, "cookie"), std::nullopt);
}

// Finished clients leave their handles, connections and TLS sessions to the next client with the same
// settings; requests to the same servers in turn, twice over, must each still meet only their own trust,
// identity, version and proxy, and never the cookies of an earlier send.
TEST(HttpRequestPeers, RequestsInTurnKeepTheirOwnConnectionSettings) {
    const auto mtls = [] { return peers->url(peers->mtls, "/", "localhost", "https"); };
    const auto h2 = [] { return peers->url(peers->h2, "/proto", "localhost", "https"); };
    const auto echo = [] { return peers->url(peers->scripted, "/echo"); };
    // Both identities are for localhost, so the host cannot tell them apart. If the second send
    // met the first one's certificate, something was carried over from an earlier client.
    const auto identity = [](const std::string& which) {
        const auto d = peers->dir.string();
        if (which == "a")
            return Json::array({{{"domain", "localhost"}, {"cert_type", "pfx"}, {"cert_path", d + "/client-a.p12"},
                                 {"passphrase", "p12pass"}}});
        return Json::array({{{"domain", "localhost"}, {"cert_type", "pem"}, {"cert_path", d + "/client-b.pem"},
                             {"key_path", d + "/client-b.key"}}});
    };
    const auto proxy = [](const std::string& type, int port, const std::string& password) {
        return Json{{"enabled", true}, {"proxy_type", type}, {"host", "127.0.0.1"}, {"port", port},
                    {"username", peers->proxy_user}, {"password", password}};
    };
    // Checks the status, and the body too if one is given. The cookie step, whose body is an echo,
    // passes the status alone.
    const auto answers = [](int status, std::optional<std::string> data = std::nullopt) {
        return [status, data](const Answer& a) {
            ASSERT_TRUE(a.ok) << a.value;
            EXPECT_EQ(a.value["status"], status);
            if (data) {
                EXPECT_EQ(a.value["data"], *data);
            }
        };
    };
    const auto refused = [](const std::string& text) {
        return [text](const Answer& a) {
            ASSERT_FALSE(a.ok) << a.value;
            EXPECT_NE(a.value.get<std::string>().find(text), std::string::npos) << a.value;
        };
    };
    // Via tells whether the request passed the HTTP proxy. The cookie check belongs here because
    // the step just before the first of these sets a cookie on a redirect, and it must not turn up
    // in a later send.
    const auto via = [](bool expected) {
        return [expected](const Answer& a) {
            ASSERT_TRUE(a.ok) << a.value;
            ASSERT_EQ(a.value["status"], 200) << a.value;
            const Json e = echoed(a);
            EXPECT_EQ(seen_header(e, "via").has_value(), expected);
            EXPECT_EQ(seen_header(e, "cookie"), std::nullopt);
        };
    };

    // Neighbouring steps go to the same server with one setting changed: certificate a, then none,
    // then b; extra root, then none. A connection or session wrongly reused from the step before
    // would give that step's answer, so the order is part of the test.
    const std::vector<Case> steps = {
        {"client certificate a", [&] { return merged(req("GET", mtls()), {{"tls", tls(true, identity("a"))}}); },
         answers(200, "client=CN=client-a\n")},
        {"no client certificate", [&] { return merged(req("GET", mtls()), {{"tls", tls(true)}}); }, answers(400)},
        {"client certificate b", [&] { return merged(req("GET", mtls()), {{"tls", tls(true, identity("b"))}}); },
         answers(200, "client=CN=client-b\n")},
        {"extra root", [&] { return merged(req("GET", h2()), {{"tls", tls(true)}}); },
         answers(200, "HTTP/2.0 GET https\n")},
        {"without the extra root", [&] { return req("GET", h2()); }, refused("certificate")},
        {"HTTP/1.1 only", [&] { return merged(req("GET", h2()), {{"tls", tls(true)}, {"http_version", "1.1"}}); },
         answers(200, "HTTP/1.1 GET https\n")},
        {"a cookie set on a redirect", [&] { return req("GET", peers->url(peers->scripted, "/set-cookie")); },
         answers(200)},
        {"through the HTTP proxy", [&] { return merged(req("GET", echo()), {{"proxy", proxy("http", peers->proxy, peers->proxy_password)}}); },
         via(true)},
        {"direct", [&] { return req("GET", echo()); }, via(false)},
        {"HTTP proxy with a wrong password",
         [&] { return merged(req("GET", echo()), {{"proxy", proxy("http", peers->proxy, "wrong")}}); }, answers(401)},
        {"through the SOCKS proxy", [&] { return merged(req("GET", echo()), {{"proxy", proxy("socks5", peers->socks, peers->proxy_password)}}); },
         via(false)},
        {"SOCKS proxy with a wrong password",
         [&] { return merged(req("GET", echo()), {{"proxy", proxy("socks5", peers->socks, "wrong")}}); },
         [](const Answer& a) { EXPECT_FALSE(a.ok) << a.value; }},
    };
    // In the second round each step also follows everything the first round left behind. The step
    // with certificate a, for one, has nothing before it in round one but comes after b and all
    // the proxies in round two.
    for (int round = 1; round <= 2; ++round)
        for (const auto& step : steps) {
            SCOPED_TRACE("round " + std::to_string(round) + ": " + step.name);
            step.check(send(step.request()));
        }
}

// No connection is shared between two sends: neither the first request of a
// send nor a redirect it follows goes out on a connection that an earlier send
// opened, even to the same server with the same settings.
TEST(HttpRequestPeers, NoConnectionPassesFromOneSendToTheNext) {
    // The client port, as the server saw it, stands for the connection. A port that turns up twice
    // means that two sends shared one.
    std::set<int> ports;
    // Returns -1 if the send failed or the echo has no port, which the caller turns into a
    // failure. For a redirect the port is that of the last hop, since that hop produced the echo.
    const auto port_of = [](const Answer& a) {
        EXPECT_TRUE(a.ok) << a.value;
        if (!a.ok) return -1;
        EXPECT_EQ(a.value["status"], 200) << a.value;
        return echoed(a).value("client_port", -1);
    };
    // Plain and redirected requests alternate and repeat, so both a first request and a followed
    // hop get the chance to meet a connection left by an earlier send.
    for (const char* path : {"/echo", "/redirect/0", "/echo", "/redirect/2", "/redirect/0"}) {
        SCOPED_TRACE(path);
        const int port = port_of(send(req("GET", peers->url(peers->scripted, path))));
        ASSERT_GT(port, 0);
        // insert reports false in second when the port was already in the set.
        EXPECT_TRUE(ports.insert(port).second) << "port " << port << " was used by an earlier send";
    }
}

TEST(HttpRequestPeers, EnvironmentProxiesAreReadInBothCases) {
    const std::string proxy_url = "http://" + peers->proxy_user + ":" + peers->proxy_password + "@127.0.0.1:" +
                                  std::to_string(peers->proxy);
    const std::string echo = peers->url(peers->scripted, "/echo");
    for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy"}) {
        SCOPED_TRACE(var);
        // The app has been running since the start, so the variable has an effect only if the
        // engine looks at the environment when it sends. The last argument makes setenv overwrite
        // an existing value.
        setenv(var, proxy_url.c_str(), 1);
        auto a = send(req("GET", echo));
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_NE(seen_header(echoed(a), "via"), std::nullopt);

        // With the proxy variable still set, NO_PROXY must win for this address. It is removed
        // again so that the two sends below go by the proxy.
        setenv("NO_PROXY", "127.0.0.1", 1);
        a = send(req("GET", echo));
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(seen_header(echoed(a), "via"), std::nullopt);
        unsetenv("NO_PROXY");

        // An explicit proxy of type system, or one the host bypasses, leaves the environment's in force.
        a = send(merged(req("GET", echo), {{"proxy", {{"enabled", true}, {"proxy_type", "system"}, {"host", "x"}, {"port", 1}}}}));
        ASSERT_TRUE(a.ok) << a.value;
        // Host "x" and port 1 would lead nowhere, so Via shows that those fields are ignored for
        // the type system and the environment decided.
        EXPECT_NE(seen_header(echoed(a), "via"), std::nullopt);
        a = send(merged(req("GET", echo), {{"proxy", {{"enabled", true}, {"proxy_type", "http"}, {"host", "127.0.0.1"},
                                                      {"port", peers->proxy}, {"no_proxy", "*"}}}}));
        ASSERT_TRUE(a.ok) << a.value;
        // The "*" bypasses the explicit proxy but does not mean a direct connection: the
        // environment's proxy still applies.
        EXPECT_NE(seen_header(echoed(a), "via"), std::nullopt);
        // Each variable must be tested alone, and later tests expect direct connections.
        unsetenv(var);
    }
}

TEST(HttpRequestPeers, MultipartWithAnAllowListedFile) {
    auto dir = peers->dir / "uploads";
    fs::create_directories(dir);
    std::ofstream(dir / "report.csv") << "a,b\n1,2\n";
    fs::create_symlink(dir / "report.csv", dir / "link.txt");
    auto reg = app->invoke("register_upload_path", {{"path", (dir / "link.txt").string()}});
    ASSERT_TRUE(reg.ok) << reg.value;
    // Registering a link returns the path of the file it points to, so the list is about real
    // files and not about the names that lead to them.
    EXPECT_EQ(reg.value, (dir / "report.csv").string());

    // The parts cover each source of content: text, empty text (still sent), neither text nor file
    // (left out), a file by path, and bytes in memory. In "upload" the empty file_bytes gives way
    // to file_path, and the name sent comes from the resolved file, not from file_name.
    Json parts = Json::array({
        {{"name", "note"}, {"text", "hi"}},
        {{"name", "empty"}, {"text", ""}},
        {{"name", "skipped"}},
        {{"name", "upload"}, {"file_bytes", ""}, {"file_path", (dir / "link.txt").string()}, {"file_name", "ignored"}},
        {{"name", "mem"}, {"file_bytes", "AAEC"}, {"file_name", "blob.bin"}},
    });
    // A body is given beside the parts; the exact comparison below shows that the parts win and
    // the body is not sent.
    auto a = send(merged(req("POST", peers->url(peers->scripted, "/echo")), {{"multipart", parts}, {"body", "not sent"}}));
    ASSERT_TRUE(a.ok) << a.value;
    auto e = echoed(a);
    auto type = seen_header(e, "content-type").value_or("");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
    // The boundary is chosen by the engine, so the expected body has to be built from the one in
    // the header.
    const std::string boundary = type.substr(type.find('=') + 1);
    // The parts carry no Content-Type of their own. The bytes of "mem" are given with an explicit
    // length of 3, because they begin with a NUL, at which a plain C string would end.
    const std::string expected =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n" +
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n" +
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"report.csv\"\r\n\r\na,b\n1,2\n\r\n" +
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"mem\"; filename=\"blob.bin\"\r\n\r\n" +
        std::string("\x00\x01\x02", 3) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(seen_body(e), expected);

    // A file that is not on the list, and one removed after registration.
    const std::string refusal_tail =
        ": this file was not chosen with the file picker in this session. Paths that arrive inside an imported or "
        "shared collection are never read from disk \u2014 open the request's Body tab and pick the file yourself.";
    // The file exists and can be read, so the refusal comes from the list and not from the disk.
    std::ofstream(dir / "other.txt") << "x";
    a = send(merged(req("POST", peers->url(peers->scripted, "/echo")),
                    {{"multipart", {{{"name", "f"}, {"file_path", (dir / "other.txt").string()}}}}}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Refusing to upload \"" + (dir / "other.txt").string() + "\"" + refusal_tail);
    // With its target gone the link no longer resolves to the registered file. The send gets the
    // same refusal, which names the path as the request gave it and not the resolved one.
    fs::remove(dir / "report.csv");
    a = send(merged(req("POST", peers->url(peers->scripted, "/echo")),
                    {{"multipart", {{{"name", "f"}, {"file_path", (dir / "link.txt").string()}}}}}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Refusing to upload \"" + (dir / "link.txt").string() + "\"" + refusal_tail);
}

TEST(HttpRequestPeers, LargeBodiesAreSpooledAndReadBackExactly) {
    auto a = send(req("GET", peers->url(peers->http, "/files/over.bin")));
    ASSERT_TRUE(a.ok) << a.value;
    // One byte over the 4 MiB that still come back inline.
    EXPECT_EQ(a.value["size"], 4'194'305);
    EXPECT_EQ(a.value["data"], "");
    EXPECT_EQ(a.value["temp_file_binary"], true);
    EXPECT_FALSE(a.value.contains("data_base64"));
    const fs::path file = a.value["temp_file"].get<std::string>();
    EXPECT_TRUE(file.filename().string().starts_with("response-"));
    // Masking with perms::all leaves out the set-id and sticky bits. The file must be readable and
    // writable by its owner alone, and its folder open to the owner alone.
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ((fs::status(file.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);

    std::string back;
    std::uint64_t offset = 0;
    int calls = 0;
    for (bool done = false; !done; ++calls) {
        // Asks for 4 MiB at a time, although a chunk holds at most 2 MiB, as checked below. The
        // reader must therefore go by next_offset and done and not by the length it asked for.
        auto c = app->invoke("read_file_chunk", {{"path", file.string()}, {"offset", offset}, {"length", 4'194'304}});
        ASSERT_TRUE(c.ok) << c.value;
        auto bytes = quorvy::common::base64::decode(c.value["data_base64"].get<std::string>());
        ASSERT_TRUE(bytes);
        EXPECT_LE(bytes->size(), 2u * 1024 * 1024);
        back.append(bytes->begin(), bytes->end());
        offset = c.value["next_offset"];
        done = c.value["done"];
    }
    // 4,194,305 bytes come as 2,097,152, another 2,097,152 and 1, read from offsets 0, 2,097,152
    // and 4,194,304. The third call reports done itself, so no empty read follows.
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(back == peers->over_binary);
}

TEST(HttpRequestPeers, SpooledTextIsJudgedOnEveryByte) {
    // Three-byte characters in 64 KiB chunks: characters cut between pieces.
    const std::string euro = "\xe2\x82\xac";
    struct Spooled {
        std::size_t n;
        bool binary;
    };
    // 6,000,000 bytes are exactly 2,000,000 characters, so the body is text. One byte more is the
    // start of a character that never ends, so the very last byte makes it binary. A 64 KiB chunk
    // is 65,536 = 3 * 21,845 + 1 bytes, so the first one ends inside a character.
    for (const Spooled c : {Spooled{6'000'000, false}, Spooled{6'000'001, true}}) {
        SCOPED_TRACE(c.n);
        auto a = send(req("GET", peers->url(peers->scripted, "/chunked?n=" + std::to_string(c.n) + "&fill=e282ac")));
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value["size"], c.n);
        EXPECT_EQ(a.value["data"], "");
        // A missing temp_file_binary counts as false, so text may be reported either way.
        EXPECT_EQ(a.value.value("temp_file_binary", false), c.binary);
        EXPECT_FALSE(a.value.contains("data_base64"));
        const fs::path file = a.value["temp_file"].get<std::string>();
        std::string expected;
        while (expected.size() < c.n) expected += euro;
        // The loop adds whole characters and may overshoot; cutting to n reproduces the lone byte
        // at the end of the second case.
        expected.resize(c.n);
        EXPECT_TRUE(quorvy::testing::read_text(file) == expected);
        fs::remove(file);
    }
}

TEST(HttpRequestPeers, SystemRootsAreFoundWithoutCopyingEachIntoTheContext) {
    // A bundle of the system's roots with the test CA among them stands in for
    // the system's; one without it refuses the server, with or without a pool.
    const std::string system = quorvy::testing::read_text("/etc/ssl/certs/ca-certificates.crt");
    const std::string ca = quorvy::testing::read_text(peers->ca());
    // Finds the first certificate that starts in the second half of the bundle, so the test CA
    // goes between two certificates instead of splitting one. Being in the middle, it cannot be
    // found by looking at the first or last entry alone.
    const auto middle = system.find("-----BEGIN CERTIFICATE-----", system.size() / 2);
    ASSERT_NE(middle, std::string::npos);
    const fs::path with_ca = peers->dir / "bundle-with-ca.pem";
    const fs::path without_ca = peers->dir / "bundle-without-ca.pem";
    // Each stream is a temporary that closes at the end of its statement, so both bundles are
    // complete before the first send.
    std::ofstream(with_ca, std::ios::binary) << system.substr(0, middle) << ca << system.substr(middle);
    std::ofstream(without_ca, std::ios::binary) << system;
    const auto h2 = [] { return req("GET", peers->url(peers->h2, "/proto", "localhost", "https")); };
    // drop_idle says whether the leftovers of the send before are thrown away first, so both a
    // fresh start and a reused state meet each bundle.
    struct Step {
        const fs::path* bundle;
        bool drop_idle;
        bool ok;
    };
    // The third step matters most: right after two successes, and with nothing dropped, the bundle
    // without the CA must be refused. The last step shows that the refusals leave nothing behind
    // that spoils a good bundle.
    for (const Step s : {Step{&with_ca, true, true}, Step{&with_ca, false, true}, Step{&without_ca, false, false},
                         Step{&without_ca, true, false}, Step{&with_ca, true, true}}) {
        SCOPED_TRACE(s.bundle->filename().string() + (s.drop_idle ? ", idle connections dropped" : ""));
        hr::test_hooks::set_system_bundle(s.bundle->string());
        if (s.drop_idle) hr::drop_idle_connections();
        auto a = send(h2());
        EXPECT_EQ(a.ok, s.ok) << a.value;
        if (s.ok) {
            EXPECT_EQ(a.value["data"], "HTTP/2.0 GET https\n");
        } else {
            EXPECT_NE(a.value.get<std::string>().find("certificate"), std::string::npos) << a.value;
        }
    }
    // Goes back to the system's own roots for later tests. The send below confirms it: those roots
    // do not include the test CA, so the server is refused.
    hr::test_hooks::set_system_bundle(std::nullopt);
    hr::drop_idle_connections();
    auto a = send(h2());
    EXPECT_FALSE(a.ok) << a.value;
}

// The certificate parsed from an extra root file is taken again only for the
// very bytes it came from: a file rewritten in place with another root of the
// same name, the same length and the old modification time is still seen on
// the next send, and so are a file that no longer holds a certificate and one
// that is gone.
TEST(HttpRequestPeers, AnExtraRootFileIsReadAnewOnEverySend) {
    const fs::path other_ca = peers->dir / "other-ca.pem";
    const std::string make_other = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" +
                                   (peers->dir / "other-ca.key").string() + "' -out '" + other_ca.string() +
                                   "' -days 2 -subj '/CN=Quorvy Test CA' 2>/dev/null";
    ASSERT_EQ(std::system(make_other.c_str()), 0);
    const std::string ca = quorvy::testing::read_text(peers->ca());
    const std::string other = quorvy::testing::read_text(other_ca);
    // If both files held the same certificate, the swap below would prove nothing.
    ASSERT_NE(ca, other);
    // Text after a PEM block is not read, so both contents can be made as long.
    const std::size_t width = std::max(ca.size(), other.size()) + 8;
    // Width is at least 8 more than the longer file, so the count of newlines is positive for both
    // and the results are equally long.
    const auto padded = [width](std::string pem) { return pem.append(width - pem.size(), '\n'); };
    const fs::path root = peers->dir / "extra-root.pem";
    std::optional<fs::file_time_type> stamp;
    // Writes the file and then sets its time back. The inner block closes the stream first,
    // because a write flushed later would move the time again. The first call records the time
    // that later calls restore, and that holds after the file was removed as well.
    const auto write_root = [&](const std::string& content) {
        {
            std::ofstream out(root, std::ios::binary | std::ios::trunc);
            out << content;
        }
        if (stamp) fs::last_write_time(root, *stamp);
        else stamp = fs::last_write_time(root);
    };
    const auto h2 = [&] {
        return merged(req("GET", peers->url(peers->h2, "/proto", "localhost", "https")),
                      {{"tls", {{"verify_ssl", true}, {"ca_certs", Json::array({root.string()})}, {"client_certs", Json::array()}}}});
    };
    const auto trusted = [](const Answer& a) {
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value["data"], "HTTP/2.0 GET https\n");
    };
    const auto refused = [](const Answer& a) {
        ASSERT_FALSE(a.ok) << a.value;
        EXPECT_NE(a.value.get<std::string>().find("certificate"), std::string::npos) << a.value;
    };

    // Sent twice, so that the second send can meet whatever the first one kept of the parsed
    // certificate.
    write_root(padded(ca));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("the server's CA, send " + std::to_string(i + 1));
        trusted(send(h2()));
    }
    write_root(padded(other));
    // Makes sure that the trap is set: size and time are those of the first content, so only the
    // bytes can reveal the change.
    ASSERT_EQ(fs::file_size(root), width);
    ASSERT_EQ(fs::last_write_time(root), *stamp);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("another CA of the same name in the same file, send " + std::to_string(i + 1));
        refused(send(h2()));
    }
    write_root(padded(ca));
    {
        SCOPED_TRACE("the server's CA again");
        trusted(send(h2()));
    }
    // Still the same length and time, but with no PEM block at all. The certificate parsed earlier
    // must not stand in for it.
    write_root(std::string(width, '\n'));
    {
        SCOPED_TRACE("no certificate in the file");
        auto a = send(h2());
        ASSERT_FALSE(a.ok) << a.value;
        EXPECT_TRUE(a.value.get<std::string>().starts_with("TLS configuration error: no PEM certificate found"))
            << a.value;
    }
    fs::remove(root);
    {
        SCOPED_TRACE("the file is gone");
        auto a = send(h2());
        ASSERT_FALSE(a.ok) << a.value;
        // A missing file is an error of its own, not treated as an empty list of roots.
        EXPECT_EQ(a.value.get<std::string>(), "TLS configuration error: No such file or directory");
    }
    // Trust returns with the original content, so the errors before it were not remembered either.
    write_root(padded(ca));
    {
        SCOPED_TRACE("the server's CA once more");
        trusted(send(h2()));
    }
}

TEST(HttpRequestPeers, RefusedOrFailedSpools) {
    const fs::path responses = app->app().paths().app_local_data / "users" / "_local" / "temp" / "responses";
    // The overload with an error code makes a folder that does not exist yet count as 0 instead of
    // throwing.
    auto count = [&] {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(responses, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    };
    const std::size_t before = count();
    // The limit of 5,000,000 lies above the 4,194,304 bytes kept inline. The first path declares
    // its length, so it can be refused early; the chunked one shows its size only as it arrives,
    // after it has outgrown the inline size.
    for (const char* path : {"/declared?n=6000000", "/chunked?n=6000000"}) {
        auto a = send(merged(req("GET", peers->url(peers->scripted, path)), {{"max_response_bytes", 5'000'000}}));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "response_too_large:5000000");
    }
    // Compared with the count before, because earlier tests may have left files here. The refused
    // bodies must leave none of their own.
    EXPECT_EQ(count(), before);

    // A folder that cannot be created: text is truncated with a note, binary comes back whole.
    const fs::path temp = responses.parent_path();
    std::error_code ec;
    fs::remove_all(temp, ec);
    fs::create_directories(temp.parent_path());
    // A regular file named temp blocks the creation of a folder there, whatever rights the test
    // runs with, which taking away permissions would not do for root.
    std::ofstream(temp) << "a file where the folder should be";
    auto a = send(req("GET", peers->url(peers->scripted, "/declared?n=5000000")));
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(a.value["temp_file"].is_null());
    // The first 4,194,304 bytes of the text, then the note with both sizes.
    EXPECT_TRUE(a.value["data"] == std::string(4'194'304, 'x') +
                                       "\n\n[--- Response truncated: showing first 4194304 of 5000000 bytes ---]");
    a = send(req("GET", peers->url(peers->scripted, "/declared?n=5000000&type=image/png")));
    ASSERT_TRUE(a.ok);
    EXPECT_TRUE(a.value["temp_file"].is_null());
    EXPECT_EQ(a.value["data"], "");
    // Base64 turns each started group of 3 bytes into 4 characters: 5,000,000 / 3 rounds up to
    // 1,666,667 groups, which gives 6,666,668. So the binary body is whole and not cut as the text
    // was.
    EXPECT_EQ(a.value["data_base64"].get<std::string>().size(), 6'666'668u);
    // Takes the blocking file away, so the folder can be created again.
    fs::remove(temp);
}
