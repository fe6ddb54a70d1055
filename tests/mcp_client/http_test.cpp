// The streamable HTTP transport and connect over it against real servers:
// the reference server, an SDK peer and a scripted peer of our own.
#include <gtest/gtest.h>

#include "peer.hpp"

namespace quorvy::mcp_client {
namespace {

using test::HttpPeer;
using test::literal_pairs;
using test::peer_script;
using namespace std::chrono_literals;

// Keeps the pairs in the order given and copies them unchecked and untrimmed, so that padding and
// forbidden characters reach the connection under test.
http::HeaderPairs headers(std::initializer_list<std::pair<const char*, const char*>> list) {
    http::HeaderPairs out;
    for (const auto& [k, v] : list) out.emplace_back(k, common::SecretBytes(std::string_view(v)));
    return out;
}

// Turns a failed make into an exception, which ends the test with the reason instead of reading an
// empty result. Bad headers do not fail here; they come out at the first send.
std::unique_ptr<http::HttpConn> conn_to(const std::string& url, http::HeaderPairs h = {}) {
    auto conn = http::HttpConn::make(url, std::move(h));
    if (!conn) throw std::runtime_error(conn.error());
    return std::move(*conn);
}

// The id given here must be passed to send again, since send uses it to pick its answer out of
// what the server returns.
Json ask(std::uint64_t id) { return rpc::request(id, "tools/list", Json::object()); }

// One scripted peer serves all the tests and keeps a record of the requests it received, so a test
// reads that record from its end.
class HttpPeers : public ::testing::Test {
protected:
    void TearDown() override { sessions::clear(); }
    static void SetUpTestSuite() { scripted = new HttpPeer({peer_script("raw_peer.mjs"), "http"}); }
    static void TearDownTestSuite() { delete scripted; }
    static HttpPeer* scripted;
};
HttpPeer* HttpPeers::scripted = nullptr;

TEST_F(HttpPeers, ReferenceServerKeepsItsSession) {
    HttpPeer everything({peer_script("everything_http.mjs")});
    // The space before the address is deliberate: connect has to trim it.
    auto connected = connect(test::http_config("ev", " " + everything.url()), literal_pairs);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    EXPECT_EQ((*connected)["protocol"], "2025-06-18");
    EXPECT_TRUE((*connected)["server"].is_object());
    EXPECT_GT((*connected)["tools"].size(), 5u);

    // std::get throws if the session was opened on another transport, so this line also checks the
    // choice of HTTP.
    auto conn = std::get<std::shared_ptr<http::HttpConn>>(sessions::find("ev")->transport);
    ASSERT_TRUE(conn->session_id().has_value()) << "the server's session id is kept";
    // The server refuses a request without its session id, so this proves it is sent.
    auto echoed = call_tool("ev", "echo", Json{{"message", "over http"}});
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: over http");
    // The number 5 is not a valid message. A tool's own failure arrives as a successful call with
    // isError set; only transport and protocol failures take the error side.
    auto failed = call_tool("ev", "echo", Json{{"message", 5}});
    ASSERT_TRUE(failed.has_value()) << failed.error();
    EXPECT_EQ((*failed)["isError"], true);
}

TEST_F(HttpPeers, EventStreamAnswerBeforeTheStreamEnds) {
    HttpPeer sdk({peer_script("sdk_peer.mjs"), "basic", "http"});
    ASSERT_TRUE(connect(test::http_config("sdk", sdk.url()), literal_pairs).has_value());
    auto done = call_tool("sdk", "progress", Json::object());
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ((*done)["content"][0]["text"], "done");

    // The scripted stream stays open after the answer.
    auto conn = conn_to(scripted->url("/mcp/sse"));
    // The bound is half the 20 s time-out, so a client that waited for the stream to close would
    // miss it even if it returned the right answer.
    const auto started = std::chrono::steady_clock::now();
    auto answer = conn->send(ask(4), 4, 20s);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The two bytes are one UTF-8 character, é, compared byte for byte.
    EXPECT_EQ((*answer)["result"]["streamed"], "\xC3\xA9");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The session id is kept from any answer's headers, not only during connect: this connection
    // never sent initialize.
    EXPECT_EQ(conn->session_id(), "sse-1");
}

TEST_F(HttpPeers, AnswersAndFailures) {
    struct Case {
        const char* path;
        const char* outcome;  // the answer's result, or the error text
    } cases[] = {
        {"batch", R"({"n":2})"},
        {"other", "no answer to our request"},
        {"sseend", "the stream ended without an answer"},
        {"e403", "the server refused access (403 Forbidden): the account or token may not have the rights for this"},
        {"e401", "auth_required:Bearer resource_metadata=\"x\""},
        {"nowhere", "the server answered 404 Not Found: {\"error\":\"unknown\"}"},
    };
    // Result and error are folded into one string so that a single table holds both. A 401 comes
    // back as auth_required: followed by the server's challenge, a form meant for code and not for
    // the user.
    for (const auto& c : cases) {
        auto conn = conn_to(scripted->url(std::string("/mcp/") + c.path));
        auto answer = conn->send(ask(9), 9, 10s);
        const std::string got = answer ? (*answer)["result"].dump() : answer.error();
        EXPECT_EQ(got, c.outcome) << c.path;
    }

    // The expected text is 300 two-byte characters, 600 bytes in all. A limit counted in bytes
    // would give another length and could split a character.
    auto e500 = conn_to(scripted->url("/mcp/e500"))->send(ask(1), 1, 10s);
    std::string cut;
    for (int i = 0; i < 300; ++i) cut += "\xC3\xA9";
    EXPECT_EQ(e500.error(), "the server answered 500 Internal Server Error: " + cut);

    auto empty = conn_to(scripted->url("/mcp/empty"));
    // post gives only the HTTP status, which is enough for a notification. send needs a body to
    // read, so the same empty 202 is an error there.
    EXPECT_EQ(empty->post(rpc::notification("notifications/initialized"), 5s).value(), 202);
    EXPECT_TRUE(empty->send(ask(2), 2, 5s).error().starts_with("not a JSON answer: ")) << "a 202 has no answer";
    EXPECT_TRUE(conn_to(scripted->url("/mcp/notjson"))->send(ask(2), 2, 5s).error().starts_with("not a JSON answer: "));

    auto slow = conn_to(scripted->url("/mcp/sseslow"))->send(ask(3), 3, 1s);
    EXPECT_EQ(slow.error(), "no answer within 1 s");

    // Nothing is expected to listen on port 1, so the connection is refused at once rather than
    // timing out.
    auto closed = conn_to("http://127.0.0.1:1/mcp")->send(ask(3), 3, 5s);
    EXPECT_TRUE(closed.error().starts_with("could not reach the server: ")) << closed.error();

    // An HTTP server that wants a sign-in at initialize.
    auto sign_in = connect(test::http_config("auth", scripted->url("/mcp/e401")), literal_pairs);
    // connect replaces the transport's auth_required: text with its own constant, so callers
    // compare against that and need not parse the challenge.
    EXPECT_EQ(sign_in.error(), kSignInNeeded);
}

TEST_F(HttpPeers, LargeStreamedResultsArriveWholeAndEndlessBodiesAreRefused) {
    // 8 MiB in 4 KiB pieces: each piece is read once, so this ends well within the time-out.
    auto big = conn_to(scripted->url("/mcp/ssebig"))->send(ask(5), 5, 100s);
    ASSERT_TRUE(big.has_value()) << big.error();
    const auto& text = (*big)["result"]["text"].get_ref<const std::string&>();
    // 8 MiB is 8388608 bytes. The size shows that no piece was lost or read twice, and the search
    // below that nothing foreign got in between.
    EXPECT_EQ(text.size(), std::size_t{8} << 20);
    EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);

    // The cap of 67108864 bytes is 64 MiB and holds for an event stream and a plain JSON body
    // alike. It has to strike before the 100 s time-out, whose error would differ.
    for (const char* path : {"sseendless", "jsonendless"}) {
        auto endless = conn_to(scripted->url(std::string("/mcp/") + path))->send(ask(6), 6, 100s);
        EXPECT_EQ(endless ? "an answer" : endless.error(), "the answer is over 67108864 bytes") << path;
    }
}

TEST_F(HttpPeers, HeadersInOrderWithOverridesAndTheSessionId) {
    // Three kinds of configured header: a padded one that must be trimmed, and two that clash with
    // headers the client sets itself.
    auto conn = conn_to(scripted->url("/mcp/e401"),
                        headers({{" X-Extra ", " v "}, {"Authorization", "Basic configured"}, {"Accept", "*/*"}}));
    conn->set_bearer("bearer-token");
    EXPECT_TRUE(conn->send(ask(1), 1, 5s).error().starts_with("auth_required:"));
    EXPECT_EQ(conn->session_id(), "s401") << "kept from a 401 too";
    // The same connection, pointed at the recorder, shows what was sent.
    auto seen_conn = conn_to(scripted->url("/mcp/seen"));
    // The recorder lists earlier requests without the one that asks, so back() is the 401 request
    // sent just before. Its x-extra header confirms that, as seen_conn sends none.
    auto seen = seen_conn->send(ask(2), 2, 5s).value()["result"];
    const Json& sent = seen.back()["headers"];
    EXPECT_EQ(sent["x-extra"], "v");
    EXPECT_EQ(sent["authorization"], "Basic configured") << "a configured header replaces the bearer";
    EXPECT_EQ(sent["accept"], "*/*");
    EXPECT_EQ(sent["content-type"], "application/json");
    EXPECT_EQ(sent["mcp-protocol-version"], "2025-06-18");

    // The first request had no session id to send. This one carries s401, taken from the first
    // refusal.
    auto again = conn->send(ask(3), 3, 5s);
    auto seen_again = seen_conn->send(ask(4), 4, 5s).value()["result"];
    EXPECT_EQ(seen_again.back()["headers"]["mcp-session-id"], "s401");

    struct Case {
        const char* name;
        const char* value;
        const char* error;
    } bad[] = {
        {"bad name", "v", "bad header name: bad name"},
        {"X-Secret", "top\r\nsecret", "bad value for header X-Secret"},
        {"", "v", "bad header name: "},
    };
    // make accepts these and send refuses them. For a bad value the error gives the header's name
    // only, so a secret does not end up in an error text.
    for (const auto& c : bad) {
        auto made = http::HttpConn::make(scripted->url("/mcp/batch"), headers({{c.name, c.value}}));
        ASSERT_TRUE(made.has_value()) << "headers are checked when posting";
        auto sent_bad = (*made)->send(ask(1), 1, 5s);
        EXPECT_EQ(sent_bad.error(), c.error);
    }
    // A session numbers its requests from 1; the notification carries no id.
    ASSERT_TRUE(connect(test::http_config("ids", scripted->url("/mcp/ok")), literal_pairs).has_value());
    // A connect sends three messages: initialize, the initialized notification and tools/list.
    // Older entries come before them, so only the last three are compared, and the size check
    // above the loop keeps the unsigned subtraction from wrapping.
    auto handshake = seen_conn->send(ask(5), 5, 5s).value()["result"];
    ASSERT_GE(handshake.size(), 3u);
    Json last = Json::array();
    for (std::size_t i = handshake.size() - 3; i < handshake.size(); ++i) last.push_back(handshake[i]["msg"]);
    EXPECT_EQ(last[0]["id"], 1);
    EXPECT_EQ(last[0]["method"], "initialize");
    EXPECT_EQ(last[1].dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(last[2].dump(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");

    auto token = conn_to(scripted->url("/mcp/batch"));
    // A line break in the bearer would break the header apart like one in a configured value; the
    // error does not repeat the token.
    token->set_bearer("line\nbreak");
    EXPECT_EQ(token->send(ask(1), 1, 5s).error(), "bad token");
}

TEST_F(HttpPeers, OlderServerGetsItsOwnVersionAndRedirectsAreNotFollowed) {
    HttpPeer old({peer_script("raw_peer.mjs"), "old"});
    auto connected = connect(test::http_config("old", old.url()), literal_pairs);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    EXPECT_EQ((*connected)["protocol"], "2025-03-26");
    // The peer returns the version header it received, so this shows that the agreed version, not
    // the client's newest, goes with later requests.
    EXPECT_EQ(call_tool("old", "t", Json::object()).value()["version"], "2025-03-26");

    HttpPeer trap({peer_script("raw_peer.mjs"), "trap"});
    // This peer redirects to the trap's port. Had the client followed, the X-Key secret set below
    // would have gone to a server the user never configured.
    HttpPeer redirect({peer_script("raw_peer.mjs"), "redirect", std::to_string(trap.port())});
    auto config = test::http_config("moved", redirect.url());
    config.headers = {{"X-Key", std::string("secret"), std::nullopt}};
    auto moved = connect(config, literal_pairs);
    EXPECT_EQ(moved.error(), "the server answered 307 Temporary Redirect: moved");
    // The trap counts its requests, this one included: 1 means the redirect was not followed, and
    // a followed one would make it 2.
    auto trapped = conn_to(trap.url())->send(ask(1), 1, 5s).value();
    EXPECT_EQ(trapped["result"]["trapped"], 1) << "the other port received nothing before this";
}

}  // namespace
}  // namespace quorvy::mcp_client
