/*
 * Drives the WebSocket client against a real Python server over plain, TLS and silent ports, and
 * checks what it reports as events. A test connects under an id, waits for that id's events in the
 * headless app, sends commands the server acts on, and waits for the message or close that
 * follows. ws_connect only reports whether the request was accepted; the handshake's outcome
 * arrives later as ws-open or ws-error. The server and its CA are shared by the WsPeer tests,
 * while each test has its own app. The WsClientInput tests need no server and check input parsing
 * alone.
 */
#include <gtest/gtest.h>

#include "http_stream/stream_peers.hpp"
#include "ws_client/pump.hpp"
#include "ws_client/ws_client.hpp"

using namespace quorvy;
using namespace std::chrono_literals;
namespace qt = quorvy::testing;
using qt::Events;
using Json = common::json::Json;
namespace fs = std::filesystem;

namespace {

// Owns the server process and its temporary directory. When the constructor returns, all three
// ports answer, so a test can connect without retrying.
struct WsServer {
    fs::path dir;
    int port = 0, tls = 0, silent = 0;
    qt::Process server;
    WsServer() {
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        fs::path peers = fs::path(src ? src : ".") / "tests" / "peers";
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/quorvy-ws-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // The certificates have to exist before the server starts, as it is handed this directory,
        // and before the fixture points to ca.pem in it.
        if (std::system(("bash " + (peers / "make_test_ca.sh").string() + " " + dir.string()).c_str()) != 0)
            throw std::runtime_error("make_test_ca.sh failed");
        port = qt::free_port();
        tls = qt::free_port();
        silent = qt::free_port();
        server.start({"/usr/bin/python3", (peers / "ws_server.py").string(), std::to_string(port), std::to_string(tls),
                      std::to_string(silent), dir.string()},
                     dir / "ws.log");
        qt::wait_for_port(port, "ws_server.py");
        qt::wait_for_port(tls, "ws_server.py (TLS)");
        qt::wait_for_port(silent, "ws_server.py (silent)");
    }
    ~WsServer() {
        // The process goes first because its log lies in the directory being removed. The
        // error_code form keeps a failed removal from throwing out of the destructor.
        server.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string ws(const std::string& path = "/") const { return "ws://127.0.0.1:" + std::to_string(port) + path; }
    // Uses the name localhost where ws() uses the address: certificate verification is on in the
    // echo test and has to match this host.
    std::string wss(const std::string& path = "/") const { return "wss://localhost:" + std::to_string(tls) + path; }
};

// Keeps one server for the whole suite, since starting it is slow work with certificates and
// ports, and a new app for each test, so events of an earlier test are not seen by the next.
class WsPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new WsServer;
        // The throwaway CA stands in for the system trust store.
        setenv("SSL_CERT_FILE", (server->dir / "ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() { delete server; }

    // Takes a snapshot of one connection's events in their order. The match is on the end of the
    // name, so an id such as "a-tls" would also be caught by "tls"; the ids in these tests contain
    // no hyphen.
    Events of(const std::string& id) {
        Events mine;
        for (auto& e : app.events())
            if (e.first.ends_with("-" + id) && e.first.starts_with("ws-")) mine.push_back(e);
        return mine;
    }
    // Polls every 5 ms until done accepts the snapshot or the limit passes. Running out of time is
    // not a failure here: the last snapshot comes back and the caller has to check it.
    Events wait(const std::string& id, const std::function<bool(const Events&)>& done,
                std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto e = of(id);
            if (done(e) || std::chrono::steady_clock::now() > until) return e;
            std::this_thread::sleep_for(5ms);
        }
    }
    static bool has(const Events& e, const std::string& name) {
        return std::any_of(e.begin(), e.end(), [&](const auto& x) { return x.first == name; });
    }
    // Returns the payload of the first event with this name, even when several have come. On a
    // time-out it records a failure and returns null, so the test carries on to its next check.
    Json wait_for(const std::string& id, const std::string& name, std::chrono::milliseconds limit = 10s) {
        auto e = wait(id, [&](const Events& e) { return has(e, name); }, limit);
        for (auto& [n, p] : e)
            if (n == name) return p;
        ADD_FAILURE() << "no event " << name;
        return nullptr;
    }
    std::vector<Json> messages(const std::string& id) {
        std::vector<Json> out;
        for (auto& [n, p] : of(id))
            if (n == "ws-message-" + id) out.push_back(p);
        return out;
    }
    // A failed ASSERT leaves only this helper, not the calling test, which then fails at its next
    // wait. Success does not mean the connection is open; wait for ws-open before relying on that.
    void connect(const std::string& id, const std::string& url, ws_client::HeaderMap headers = {},
                 ws_client::WsOptions options = {}) {
        auto r = ws_client::ws_connect(&app.app(), id, url, headers, options);
        ASSERT_TRUE(r) << r.error();
    }

    static WsServer* server;
    qt::HeadlessApp app;
};
WsServer* WsPeer::server = nullptr;

// Compares names exactly, so callers pass them in lower case, as the events carry them. "<absent>"
// tells a missing header from one with an empty value.
std::string header(const Json& pairs, const std::string& name) {
    for (const auto& p : pairs)
        if (p[0] == name) return p[1];
    return "<absent>";
}

TEST_F(WsPeer, EchoOverTlsWithOpenPayloadAndClose) {
    EXPECT_FALSE(ws_client::ws_send("tls", "before connect"));
    // The spaces around name and value are expected to be trimmed, and the caller's Host to give
    // way to the one from the URL; both are checked in requestHeaders below.
    connect("tls", server->wss("/echo"), {{" X-Custom ", " value "}, {"Host", "ignored.test"}});
    EXPECT_TRUE(ws_client::ws_send("tls", "early"));  // waits in the queue until the handshake is done
    Json open = wait_for("tls", "ws-open-tls");
    EXPECT_EQ(open["status"], 101);
    EXPECT_EQ(header(open["requestHeaders"], "x-custom"), "value");
    EXPECT_EQ(header(open["requestHeaders"], "host"), "localhost:" + std::to_string(server->tls));
    EXPECT_EQ(header(open["requestHeaders"], "upgrade"), "websocket");
    EXPECT_EQ(header(open["requestHeaders"], "sec-websocket-version"), "13");
    EXPECT_NE(header(open["requestHeaders"], "sec-websocket-key"), "<absent>");
    EXPECT_NE(header(open["responseHeaders"], "sec-websocket-accept"), "<absent>");

    // The server replies to this command with the X-Custom value it received, which proves that
    // the trimmed header really went over the wire and not just into the event.
    EXPECT_TRUE(ws_client::ws_send("tls", "headers"));
    EXPECT_TRUE(ws_client::ws_send("tls", "binary:4"));
    EXPECT_TRUE(ws_client::ws_send("tls", "h\xC3\xA9llo"));
    // Four messages are due: the early one and the three above. The predicate ignores its snapshot
    // and counts anew through messages.
    wait("tls", [&](const Events&) { return messages("tls").size() >= 4; });
    auto m = messages("tls");
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], (Json{{"data", "early"}, {"binary", false}}));
    EXPECT_EQ(m[1], (Json{{"data", "value"}, {"binary", false}}));
    // Binary data reaches the event as base64 text, marked by the binary flag.
    EXPECT_EQ(m[2], (Json{{"data", "AAECAw=="}, {"binary", true}}));
    EXPECT_EQ(m[3]["data"], "h\xC3\xA9llo");

    EXPECT_TRUE(ws_client::ws_close("tls"));
    Json close = wait_for("tls", "ws-close-tls");
    EXPECT_EQ(close, (Json{{"code", 1000}, {"reason", ""}}));
    // A condition that is never true makes this a plain 200 ms wait, long enough for a wrongly
    // repeated close event to show up in the count below.
    wait("tls", [](const Events&) { return false; }, 200ms);
    auto all = of("tls");
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& e) { return e.first == "ws-close-tls"; }), 1);
    EXPECT_FALSE(ws_client::ws_send("tls", "after the end"));  // the entry left with the thread
}

TEST_F(WsPeer, CloseCodes) {
    // Each command makes the server end the connection in another way. 1005 and 1006 are never
    // sent in a frame: the client reports 1005 for a Close without a code and 1006 for a stream
    // that ends without a Close.
    struct Case {
        std::string id, command;
        int code;
        std::string reason;
    } cases[] = {
        {"c4001", "close:4001:bye now", 4001, "bye now"},
        {"c1001", "close:1001:", 1001, ""},
        {"cnone", "close-none", 1005, ""},
        {"cdrop", "drop", 1006, "Connection reset without closing handshake"},
    };
    // All four connections are opened before the first wait, so they run side by side and also
    // show that events stay with their own id.
    for (const auto& c : cases) connect(c.id, server->ws("/echo"));
    for (const auto& c : cases) {
        wait_for(c.id, "ws-open-" + c.id);
        EXPECT_TRUE(ws_client::ws_send(c.id, c.command));
    }
    for (const auto& c : cases) {
        Json close = wait_for(c.id, "ws-close-" + c.id);
        EXPECT_EQ(close["code"], c.code) << c.id;
        EXPECT_EQ(close["reason"], c.reason) << c.id;
    }
}

TEST_F(WsPeer, ServerThatNeverAnswersCloseIsLeftAfterThreeSeconds) {
    connect("silent", "ws://127.0.0.1:" + std::to_string(server->silent) + "/");
    wait_for("silent", "ws-open-silent");
    // Taken before the close is requested, so the measured time covers the whole wait and cannot
    // come out short of 3 s through a late start.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(ws_client::ws_close("silent"));
    Json close = wait_for("silent", "ws-close-silent", 10s);
    EXPECT_GT(std::chrono::steady_clock::now() - asked, 3s);
    // The code is still 1000 although the server never answered; only the reason sets this apart
    // from an answered close, whose reason is empty in the echo test.
    EXPECT_EQ(close["code"], 1000);
    EXPECT_EQ(close["reason"], std::string(ws_client::kNoCloseAnswer));
    EXPECT_EQ(close["reason"].get<std::string>().size(), 57u);
}

TEST_F(WsPeer, AServerThatStopsReadingCannotHoldTheCloseBack) {
    ws_client::WsOptions options;
    connect("stuck", "ws://127.0.0.1:" + std::to_string(server->silent) + "/stuck", {}, options);
    wait_for("stuck", "ws-open-stuck");
    // Far more than the socket buffers hold: the first write never completes.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(ws_client::ws_send("stuck", std::string(4 << 20, 'x')));
    // Gives the connection time to get stuck in the first write before the close is asked for.
    std::this_thread::sleep_for(200ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(ws_client::ws_close("stuck"));
    // The write times out after 5 s, the Close no longer waits for it, and the
    // server that never answers is left 3 s later.
    Json close = wait_for("stuck", "ws-close-stuck", 15s);
    // 5 s for the write and 3 s for the close make about 8 s, so 12 s leaves room for a slow
    // machine. Waiting out all eight writes at 5 s each would take 40 s and fail.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 12s);
    EXPECT_EQ(close["code"], 1000);
    EXPECT_EQ(close["reason"], std::string(ws_client::kNoCloseAnswer));
}

TEST_F(WsPeer, ATextQueuedAfterCloseEndsTheConnection) {
    connect("after", "ws://127.0.0.1:" + std::to_string(server->silent) + "/");
    wait_for("after", "ws-open-after");
    EXPECT_TRUE(ws_client::ws_close("after"));
    // The send is accepted because the entry still exists while the Close is unanswered, which the
    // silent server guarantees. The error shows only in the close event, as 1006 with its own
    // reason.
    EXPECT_TRUE(ws_client::ws_send("after", "too late"));
    Json close = wait_for("after", "ws-close-after", 10s);
    EXPECT_EQ(close["code"], 1006);
    EXPECT_EQ(close["reason"], std::string(ws_client::kSentAfterClose));
}

TEST_F(WsPeer, SubprotocolAndMessageLimit) {
    // The options are a handshake time-out of 0, which does not cut the handshake off, a message
    // limit of 1 MiB, and certificate checking left unset.
    connect("proto", server->ws("/echo"), {{"Sec-WebSocket-Protocol", "chat.v1"}}, {0, 1, std::nullopt});
    Json open = wait_for("proto", "ws-open-proto");
    EXPECT_EQ(header(open["responseHeaders"], "sec-websocket-protocol"), "chat.v1");
    EXPECT_TRUE(ws_client::ws_send("proto", "big:1048576"));  // exactly the limit
    wait("proto", [&](const Events&) { return messages("proto").size() == 1; });
    // One byte above 1 x 1024 x 1024 = 1048576. Together with the message before it, this pins the
    // limit as inclusive.
    EXPECT_TRUE(ws_client::ws_send("proto", "big:1048577"));
    Json close = wait_for("proto", "ws-close-proto");
    EXPECT_EQ(close["code"], 1009) << close;
    // Only the presence of a reason is checked, so its wording may change without breaking the
    // test.
    EXPECT_FALSE(close["reason"].get<std::string>().empty());
}

// By default a message may reach 64 MiB but no frame of it more than 16 MiB.
TEST_F(WsPeer, DefaultFrameLimit) {
    connect("frames", server->ws("/echo"));
    wait_for("frames", "ws-open-frames");
    // Two frames of 16777216 bytes, each exactly 16 MiB, form one message of 32 MiB: every frame
    // is at its limit and the message well below 64 MiB.
    EXPECT_TRUE(ws_client::ws_send("frames", "frames:2:16777216"));
    wait("frames", [&](const Events&) { return messages("frames").size() == 1; }, 30s);
    auto got = messages("frames");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["data"].get<std::string>().size(), 2u * 16777216u);
    // A single byte more in one frame is refused although the message is far smaller than the one
    // just accepted, so it is the frame limit that acts here.
    EXPECT_TRUE(ws_client::ws_send("frames", "big:16777217"));
    Json close = wait_for("frames", "ws-close-frames", 30s);
    EXPECT_EQ(close["code"], 1009) << close;
    // Still one message: the refused one was not delivered, not even in part.
    EXPECT_EQ(messages("frames").size(), 1u);
}

TEST_F(WsPeer, NewerConnectionReplacesOlder) {
    connect("same", server->ws("/echo"));
    // The first connection has to be open before it is replaced; otherwise the second ws-open
    // awaited below might never come.
    wait_for("same", "ws-open-same");
    connect("same", server->ws("/echo"));
    wait("same", [&](const Events& e) {
        return std::count_if(e.begin(), e.end(), [](auto& x) { return x.first == "ws-open-same"; }) == 2 &&
               has(e, "ws-close-same");
    });
    auto e = of("same");
    // Exactly one close at this point, that of the older connection. Both share the id, so the
    // events can only be told apart by counting them.
    EXPECT_EQ(std::count_if(e.begin(), e.end(), [](auto& x) { return x.first == "ws-close-same"; }), 1);
    // The older thread's end leaves the newer entry in place.
    std::this_thread::sleep_for(200ms);
    // The older thread must remove the entry only if it is still its own. If it removed the newer
    // one, this send would return false.
    EXPECT_TRUE(ws_client::ws_send("same", "still here"));
    wait("same", [&](const Events&) { return !messages("same").empty(); });
    EXPECT_EQ(messages("same").back()["data"], "still here");
    EXPECT_TRUE(ws_client::ws_close("same"));
    // The second close event belongs to the newer connection and brings the count from 1 to 2.
    wait("same", [&](const Events& e) {
        return std::count_if(e.begin(), e.end(), [](auto& x) { return x.first == "ws-close-same"; }) == 2;
    });
}

TEST_F(WsPeer, FailedOpens) {
    // The port is free and nothing is started on it, so connecting to it is refused.
    const int closed_port = qt::free_port();
    ws_client::WsOptions unverified{0, 0, false};
    // Each case fails at a different stage: an HTTP status instead of 101, a refused connection, a
    // name that does not resolve, and TLS spoken to the plain port.
    struct Case {
        std::string id, url;
        ws_client::WsOptions options;
        std::string prefix;
    } cases[] = {
        {"e404", server->ws("/missing"), {}, "The server answered the handshake with 404 Not Found"},
        {"erefused", "ws://127.0.0.1:" + std::to_string(closed_port) + "/", {},
         "Could not connect to 127.0.0.1:" + std::to_string(closed_port) + " \u2014 "},
        {"eresolve", "ws://no-such-host.invalid/", {}, "Could not resolve no-such-host.invalid"},
        {"eplain", "wss://127.0.0.1:" + std::to_string(server->port) + "/", {}, "Handshake failed: "},
    };
    for (const auto& c : cases) connect(c.id, c.url, {}, c.options);
    for (const auto& c : cases) {
        Json error = wait_for(c.id, "ws-error-" + c.id);
        // Only the start is compared, because the rest of some messages comes from the system or
        // the TLS library.
        EXPECT_TRUE(error.get<std::string>().starts_with(c.prefix)) << c.id << ": " << error;
        // A failed open reports ws-error alone. A ws-close here would tell the listener of the end
        // of a connection it never saw open.
        EXPECT_FALSE(has(of(c.id), "ws-open-" + c.id));
        EXPECT_FALSE(has(of(c.id), "ws-close-" + c.id));
    }
    // The error event may come shortly before the thread drops its entry, so the check below waits
    // a little.
    std::this_thread::sleep_for(100ms);
    for (const auto& c : cases) EXPECT_FALSE(ws_client::ws_send(c.id, "x")) << c.id;  // no entry left behind

    // Without the test CA in the trust store the certificate fails, unless verification is off.
    unsetenv("SSL_CERT_FILE");
    // This needs a new connection that reads the trust store after the variable is gone; the same
    // URL opened in the echo test while the CA was set.
    connect("untrusted", server->wss("/echo"));
    Json error = wait_for("untrusted", "ws-error-untrusted");
    EXPECT_TRUE(error.get<std::string>().starts_with("Handshake failed: ")) << error;
    connect("unverified", server->wss("/echo"), {}, unverified);
    wait_for("unverified", "ws-open-unverified");
    ws_client::ws_close("unverified");
    wait_for("unverified", "ws-close-unverified");
    // The environment belongs to the whole process and SetUpTestSuite runs once, so a WsPeer test
    // that runs after this one needs the CA path back.
    setenv("SSL_CERT_FILE", (server->dir / "ca.pem").c_str(), 1);
}

TEST(WsClientInput, RefusedBeforeAnythingIsRegistered) {
    // The cases cover a missing id, unusable URLs and bad headers. Header names are trimmed before
    // they are reported: " X-Ok " appears as X-Ok in the error.
    struct Case {
        std::string id, url;
        ws_client::HeaderMap headers;
        std::string error;
    } cases[] = {
        {"", "ws://127.0.0.1/", {}, "id is required"},
        {"u", "http://127.0.0.1/", {}, "Invalid WebSocket URL: URL scheme not supported"},
        {"u", "not a url", {}, "Invalid WebSocket URL: relative URL without a base"},
        {"u", "ws://127.0.0.1:99999/", {}, "Invalid WebSocket URL: invalid port number"},
        {"h", "ws://127.0.0.1/", {{"Bad Name", "x"}}, "Invalid header name: Bad Name"},
        {"h", "ws://127.0.0.1/", {{" X-Ok ", "line\nbreak"}}, "Invalid value for header X-Ok"},
        {"h", "ws://127.0.0.1/", {{"X-Del", "a\x7F"}}, "Invalid value for header X-Del"},
    };
    for (const auto& c : cases) {
        // The null app works because these inputs are refused before the app is needed. A case
        // that passed validation must not be added here.
        auto r = ws_client::ws_connect(nullptr, c.id, c.url, c.headers, std::nullopt);
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error(), c.error);
        // Both calls return false, which shows that the refused id left no entry behind.
        EXPECT_FALSE(ws_client::ws_send(c.id, "x"));
        EXPECT_FALSE(ws_client::ws_close(c.id));
    }
    // Connection is the client's own to set and is dropped, as is the header with an empty name.
    // The tab in T's value is kept, unlike the line break and the DEL byte refused above.
    auto ok = ws_client::build_request("ws://h.test/p?q=1", {{"Connection", "x"}, {"", "y"}, {"T", "a\tb"}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->target, "/p?q=1");
    EXPECT_EQ(ok->headers, (std::vector<std::pair<std::string, std::string>>{{"T", "a\tb"}}));
}

TEST(WsClientInput, Options) {
    auto read = [](const char* text) { return common::FromJson<ws_client::WsOptions>::read(Json::parse(text)); };
    // Null for verifyCertificate reads as unset, not as false, and the unknown member "x" is
    // ignored.
    auto o = read(R"({"handshakeTimeoutMs": 1500, "maxMessageSizeMb": 2, "verifyCertificate": null, "x": 1})");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->handshake_timeout_ms, 1500u);
    EXPECT_EQ(o->max_message_size_mb, 2u);
    EXPECT_FALSE(o->verify_certificate);
    // The numeric options are stricter: null does not count as unset, and a negative size is
    // refused rather than wrapped to a huge unsigned one.
    EXPECT_FALSE(read(R"({"handshakeTimeoutMs": null})"));
    EXPECT_FALSE(read(R"({"maxMessageSizeMb": -1})"));
    EXPECT_FALSE(read(R"({"verifyCertificate": "no"})"));
}

}  // namespace
