/*
 * Drives the OAuth callback listener and the token calls over real loopback sockets. The listener
 * tests bind a port, run the blocking await on a second thread and play the browser from the test
 * thread, with raw requests or a headless Chromium. The token test posts to a Python HTTP server
 * and then asks it for the request it last saw, so that the exact form bytes can be compared. The
 * bound listener sits in one process-wide slot, so a test has to empty it by an await or a cancel
 * before the next bind can succeed.
 */
#include <gtest/gtest.h>

#include <future>

#include "http_request/peers.hpp"
#include "http_client/client.hpp"
#include "oauth/oauth.hpp"

using namespace quorvy;
using namespace std::chrono_literals;
namespace qt = quorvy::testing;
namespace fs = std::filesystem;
using Json = common::json::Json;

namespace {

// Sends bytes to the listener (nothing when empty) and reads until it closes.
std::string exchange(int port, const std::string& bytes, bool half_close = false) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return "<no connection>";
    }
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error; without it SIGPIPE would end
    // the whole test process.
    if (!bytes.empty()) ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Closing just the write side gives the listener an end of stream while this side can still
    // read what it answers.
    if (half_close) ::shutdown(s, SHUT_WR);
    std::string out;
    char buf[4096];
    // recv gives 0 when the peer closes and -1 on an error, and both end the loop. There is no
    // timeout, so the peer has to close the connection for this to return.
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(s);
    return out;
}

// Owns a temporary directory and the server process that logs into it. The constructor returns
// after the wait for the port, so a test can send requests at once.
struct OAuthServer {
    fs::path dir;
    int port = 0;
    qt::Process server;
    OAuthServer() {
        // Without QUORVY_SOURCE_DIR the script is looked up from the current directory, which must
        // then be the source root.
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/quorvy-oauth-XXXXXX";
        dir = ::mkdtemp(tmpl);
        port = qt::free_port();
        server.start({"/usr/bin/python3", (fs::path(src ? src : ".") / "tests/standins/oauth_server.py").string(),
                      std::to_string(port)},
                     dir / "oauth.log");
        qt::wait_for_port(port, "oauth_server.py");
    }
    ~OAuthServer() {
        // The process is stopped first because its log file lies in the directory removed next.
        // The error_code overload keeps remove_all from throwing out of the destructor.
        server.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(OAuthListener, BindAwaitCancelLifecycle) {
    EXPECT_EQ(oauth::oauth_await_callback().error(), "No OAuth callback listener. Call oauth_bind_callback first.");
    auto port = oauth::oauth_bind_callback("s1");
    ASSERT_TRUE(port) << port.error();
    EXPECT_EQ(oauth::oauth_bind_callback("other").error(), "OAuth callback listener already active");

    // The await blocks, so it gets its own thread. The pause lets it take the listener out of the
    // slot; a cancel that came earlier would still find the listener there and close it.
    auto await = std::async(std::launch::async, [] { return oauth::await_callback_for(20s); });
    std::this_thread::sleep_for(100ms);
    // The slot is empty during the await: cancel does nothing to it, a second await finds nothing.
    oauth::oauth_cancel_callback();
    EXPECT_EQ(oauth::oauth_await_callback().error(), "No OAuth callback listener. Call oauth_bind_callback first.");

    // A preconnect that sends nothing, a silent connection, a site-icon request and
    // garbage do not end the wait.
    EXPECT_EQ(exchange(*port, "", true), "");
    // This connection stays open without a byte until the callback has been answered, so the
    // exchanges below show that an idle client does not hold up the others.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(exchange(*port, "GET /favicon.ico HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(exchange(*port, "\x01\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));

    // Percent escapes are decoded but a plus sign is kept: a%2Fb+c arrives as a/b+c, not with a
    // space.
    const std::string answer = exchange(*port, "GET /callback?code=a%2Fb+c&state=s1 HTTP/1.1\r\nHost: x\r\n\r\n");
    ::close(silent);
    auto result = await.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(oauth::to_json(*result), (Json{{"code", "a/b+c"}, {"state", "s1"}}));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    // The body starts after the four bytes of the blank line, and Content-Length must equal what
    // remains from there.
    const auto body_at = answer.find("\r\n\r\n") + 4;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(answer.size() - body_at) + "\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(exchange(*port, "GET /?code=x HTTP/1.1\r\n\r\n"), "<no connection>");  // closed after the flow

    // Cancel before an await closes the listener.
    auto again = oauth::oauth_bind_callback("s2");
    ASSERT_TRUE(again);
    oauth::oauth_cancel_callback();
    EXPECT_EQ(exchange(*again, "GET /?code=x HTTP/1.1\r\n\r\n"), "<no connection>");
    EXPECT_FALSE(oauth::oauth_await_callback());
}

TEST(OAuthListener, FlowEndingOutcomesAndDeadline) {
    auto port = oauth::oauth_bind_callback("s");
    ASSERT_TRUE(port);
    auto await = std::async(std::launch::async, [] { return oauth::await_callback_for(20s); });
    // A wrong state ends the flow on both sides: the browser gets a 400 page and the await an
    // error.
    const std::string answer = exchange(*port, "GET /cb?code=x&state=wrong HTTP/1.1\r\n\r\n");
    EXPECT_EQ(await.get().error(), "OAuth state mismatch");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_NE(answer.find("This sign-in could not be verified."), std::string::npos);

    // Binding again works because the failed flow has left the slot empty.
    port = oauth::oauth_bind_callback("s");
    ASSERT_TRUE(port);
    // Only the lower bound is checked, since how late the await returns depends on the load of the
    // machine.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(oauth::await_callback_for(500ms).error(), "OAuth authorization timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
}

// Chromium opens the server's authorize page, is redirected to the listener and writes the page it
// ends on to dom.html. The listener is bound first because its port is part of the redirect
// address.
TEST(OAuthListener, HeadlessChromiumFollowsTheRedirect) {
    OAuthServer server;
    auto port = oauth::oauth_bind_callback("st-1");
    ASSERT_TRUE(port);
    auto await = std::async(std::launch::async, [] { return oauth::await_callback_for(60s); });
    char tmpl[] = "/tmp/quorvy-chromium-XXXXXX";
    const fs::path profile = ::mkdtemp(tmpl);
    const std::string redirect = "http://127.0.0.1:" + std::to_string(*port) + "/callback";
    {
        qt::Process browser({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                             "--no-first-run", "--disable-background-networking", "--disable-component-update",
                             "--disable-sync", "--user-data-dir=" + profile.string(), "--dump-dom",
                             server.url("/authorize?state=st-1&redirect_uri=" + redirect)},
                            profile / "dom.html");
        auto result = await.get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->code, "auth/code");
        EXPECT_EQ(result->state, "st-1");
        // The await can end before Chromium has written the page out, so the file is polled for
        // its closing tag, up to 200 times 50 ms, about 10 seconds. The browser object must
        // outlive this loop.
        for (int i = 0; i < 200 && qt::read_text(profile / "dom.html").find("</html>") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(qt::read_text(profile / "dom.html").find("You're signed in"), std::string::npos);
    std::error_code ec;
    fs::remove_all(profile, ec);
}

TEST(OAuthToken, RequestsAgainstTokenEndpoint) {
    OAuthServer server;
    // Fetches the server's record of the latest token request. It has to be called right after the
    // request under test, before another one replaces the record.
    auto last = [&] {
        http_request::ClientSettings s;
        auto c = http_request::Client::build(s);
        struct Sink final : http_request::ResponseSink {
            std::string body;
            std::expected<void, std::string> on_head(const http_request::ResponseHead&) override { return {}; }
            // The body may arrive in several pieces, so they are appended.
            std::expected<void, std::string> on_data(std::string_view d) override {
                body.append(d);
                return {};
            }
        } sink;
        c->send({"GET", server.url("/last"), {}, std::nullopt}, sink, 5000ms);
        return Json::parse(sink.body);
    };

    // An absent secret and an empty one must give the same form, without a client_secret field.
    for (std::optional<std::string> secret : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto r = oauth::oauth_exchange_token({server.url("/token/ok"), "cid", secret, "c o/de", "http://127.0.0.1:1/cb",
                                              "ver"});
        ASSERT_TRUE(r) << r.error();
        // Fields the server left out come back as null instead of being dropped.
        EXPECT_EQ(*r, (Json{{"access_token", "a"}, {"refresh_token", nullptr}, {"token_type", nullptr},
                            {"expires_in", 3600}}));
        // Comparing the text as well pins the order of the keys.
        EXPECT_EQ(r->dump(), R"({"access_token":"a","refresh_token":null,"token_type":null,"expires_in":3600})");
        Json seen = last();
        EXPECT_EQ(seen["method"], "POST");
        EXPECT_EQ(seen["content_type"], "application/x-www-form-urlencoded");
        EXPECT_EQ(seen["body"], "grant_type=authorization_code&code=c+o%2Fde&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb"
                                "&client_id=cid&code_verifier=ver");
        for (const auto& h : seen["headers"]) {
            EXPECT_NE(h, "authorization");  // the client authenticates in the form only
            EXPECT_NE(h, "user-agent");
            EXPECT_NE(h, "cookie");
        }
    }

    // The secret is form-encoded like the other values: "sec ret" is sent as sec+ret.
    auto full = oauth::oauth_refresh_token({server.url("/token/full"), "cid", "sec ret", "rt"});
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (Json{{"access_token", "a"}, {"refresh_token", "r"}, {"token_type", "Bearer"}, {"expires_in", 60}}));
    EXPECT_EQ(last()["body"], "grant_type=refresh_token&refresh_token=rt&client_id=cid&client_secret=sec+ret");

    // An empty scope is left out of the form, as an absent one would be.
    ASSERT_TRUE(oauth::oauth_client_credentials({server.url("/token/ok"), "cid", std::nullopt, ""}));
    EXPECT_EQ(last()["body"], "grant_type=client_credentials&client_id=cid");
    ASSERT_TRUE(oauth::oauth_client_credentials({server.url("/token/ok"), "cid", "s", "read write"}));
    EXPECT_EQ(last()["body"], "grant_type=client_credentials&client_id=cid&client_secret=s&scope=read+write");

    // The text between prefix and suffix is the parser's own message and is left open. The latin1
    // case expects the accented letter as two UTF-8 bytes.
    struct Case {
        std::string path, prefix, suffix;
    } errors[] = {
        {"/token/invalid_grant", "Token request failed (400 Bad Request): ",
         R"({"error": "invalid_grant", "error_description": "bad code"})"},
        {"/token/latin1", "Token request failed (500 Internal Server Error): ", "caf\xC3\xA9"},
        {"/token/odd_status", "Token request failed (599 <unknown status code>): ", "teapot?"},
        {"/token/string_expiry", "Invalid token response: ", " \u2014 {\"access_token\":\"a\",\"expires_in\":\"3600\"}"},
        {"/token/no_token", "Invalid token response: ", " \u2014 {\"token_type\":\"Bearer\"}"},
        {"/token/empty", "Invalid token response: ", " \u2014 "},
    };
    for (const auto& c : errors) {
        auto r = oauth::oauth_client_credentials({server.url(c.path), "cid", std::nullopt, std::nullopt});
        ASSERT_FALSE(r) << c.path;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
        EXPECT_TRUE(r.error().ends_with(c.suffix)) << r.error();
        // Keeps prefix and suffix from overlapping. For the empty body they take 24 and 5 bytes,
        // so a message in which they shared one space, 28 bytes long, would pass both checks above
        // but fail here.
        EXPECT_GT(r.error().size(), c.prefix.size() + c.suffix.size() - 1) << r.error();
    }
    // A URL without a scheme is reported as an error value with some text, not as an exception.
    auto relative = oauth::oauth_client_credentials({"not-a-url", "cid", std::nullopt, std::nullopt});
    ASSERT_FALSE(relative);
    EXPECT_FALSE(relative.error().empty());
}

}  // namespace
