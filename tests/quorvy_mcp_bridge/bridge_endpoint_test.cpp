// The message loop against the endpoint stand-in: scripted answers and
// faults, the request headers as the endpoint receives them, and the program
// itself (exit statuses, end of input while a relay runs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/http_client.hpp"
#include "quorvy_mcp_bridge/endpoint.hpp"
#include "quorvy_mcp_bridge/lines_output.hpp"

namespace b = quorvy_mcp_bridge;
using b::testing::BridgeProcess;
using b::testing::Endpoint;
using b::testing::Json;
using namespace std::chrono_literals;

namespace {

// Shared by the loop tests and the program tests. The fixture resets it before each of its tests;
// the plain tests that read the records have to call reset themselves.
Endpoint& endpoint() {
    static Endpoint e;
    return e;
}

class BridgeLoop : public ::testing::Test {
protected:
    void SetUp() override { endpoint().reset(); }

    // Runs the input through the loop; waits for at least `lines` output lines.
    // With settle, waits that long more for lines that should not come.
    std::vector<std::string> run(const std::string& input, std::size_t lines, b::Limits limits = {},
                                 std::optional<std::string> url = std::nullopt,
                                 std::chrono::milliseconds settle = 0ms) {
        b::Settings s;
        s.url = url.value_or(endpoint().url());
        s.token = endpoint().token;
        s.limits = limits;
        auto clients = b::Clients::build(limits);
        EXPECT_TRUE(clients.has_value());
        std::istringstream in(input);
        // Shared ownership, because a relay can still be writing when run_loop has come back at
        // the end of the input. For the same reason the lines are awaited after the call and not
        // simply read.
        auto out = std::make_shared<b::testing::LinesOutput>();
        b::run_loop(in, out, s, *clients);
        // 10 s is only an upper bound for lines that are expected. A run that expects none gets
        // 200 ms, so the silent cases stay quick.
        auto got = out->wait_lines(lines, lines ? 10s : 200ms);
        if (settle.count() == 0) return got;
        // The lines are read again after the pause, so a surplus line that came late still makes
        // the comparison fail.
        std::this_thread::sleep_for(settle);
        return out->lines();
    }
};

// The id is written as a number. The tail is an ordinary literal because \n inside a raw string
// would be two characters, and the loop needs a real line end.
std::string request(int id, const std::string& method = "tools/list") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"}\n";
}
const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/progress"})" "\n";

// Describes a streamed answer as chunks with a delay between them, so that a case can cut an event
// in the middle of a line or even of a field name.
Json sse(std::vector<std::string> chunks, int delay_ms = 20) {
    return {{"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"stream", true},
            {"chunks", chunks}, {"chunk_delay_ms", delay_ms}};
}

} // namespace

TEST_F(BridgeLoop, EmptyAndErrorAnswers) {
    struct Case {
        const char* what;
        Json answer;
        std::string input;
        std::vector<std::string> lines;
    };
    // A 202 produces no line, even for a request or with a body cut short. Failures are reported
    // for requests only, but a JSON body is passed on whatever the status and even for a
    // notification. Each CR and each LF in a body becomes one space: "{\r\n" followed by two
    // spaces turns into "{" and four spaces. A body of white space alone counts as no answer, and
    // one that cannot be unpacked counts as unfinished.
    const Case cases[] = {
        {"202 request", {{"status", 202}}, request(1), {}},
        {"202 notification", {{"status", 202}}, notification, {}},
        {"401 request", {{"status", 401}}, request(2), {b::error_line(2, 1001, b::TOKEN_REJECTED)}},
        {"401 notification", {{"status", 401}}, notification, {}},
        {"403 request", {{"status", 403}}, request(3), {b::error_line(3, 1001, "HTTP 403: Quorvy refused the request")}},
        {"200 empty", {{"status", 200}, {"body", " \r\n"}}, request(4),
         {b::error_line(4, 1001, "HTTP 200: Quorvy refused the request")}},
        {"500 JSON", {{"status", 500}, {"headers", {{"Content-Type", "application/json"}}}, {"body", R"({"error":1})"}},
         request(5), {R"({"error":1})"}},
        {"multi-line JSON", {{"status", 200}, {"body", "{\r\n  \"id\": 6,\n  \"result\": {}\n}\n"}}, request(6),
         {"{    \"id\": 6,   \"result\": {} } "}},
        {"JSON for a notification", {{"status", 200}, {"body", R"({"x":1})"}}, notification, {R"({"x":1})"}},
        {"gzip", {{"status", 200}, {"encoding", "gzip"}, {"body", R"({"id":7,"result":"gz"})"}}, request(7),
         {R"({"id":7,"result":"gz"})"}},
        {"br", {{"status", 200}, {"encoding", "br"}, {"body", R"({"id":8,"result":"br"})"}}, request(8),
         {R"({"id":8,"result":"br"})"}},
        {"deflate", {{"status", 200}, {"encoding", "deflate"}, {"body", R"({"id":9})"}}, request(9), {R"({"id":9})"}},
        {"latin-1", {{"status", 200}, {"headers", {{"Content-Type", "application/json; charset=iso-8859-1"}}},
                     {"body_b64", "eyJhIjoiY2Fm6SJ9"}}, request(10), {"{\"a\":\"caf\xC3\xA9\"}"}},
        {"cut short", {{"status", 200}, {"declared_length", 100}, {"body", R"({"id":11)"}}, request(11),
         {b::error_line(11, 1001, b::UNFINISHED)}},
        {"cut short, 202", {{"status", 202}, {"declared_length", 100}, {"body", "x"}}, request(12), {}},
        {"cut short, notification", {{"status", 200}, {"declared_length", 100}, {"body", "x"}}, notification, {}},
        {"bad gzip", {{"status", 200}, {"headers", {{"Content-Encoding", "gzip"}}}, {"body", "not gzip"}}, request(13),
         {b::error_line(13, 1001, b::UNFINISHED)}},
    };
    for (const auto& c : cases) {
        // One scripted answer for the one message that the case sends.
        endpoint().script(Json::array({c.answer}));
        EXPECT_EQ(run(c.input, c.lines.size()), c.lines) << c.what;
    }
}

TEST_F(BridgeLoop, EventStreamAnswers) {
    struct Case {
        const char* what;
        Json answer;
        Json id;
        std::vector<std::string> lines;
    };
    // The notice that ends a stream in which no event answered the request's id.
    const auto closed = [](const Json& id) { return b::error_line(id, 1001, b::STREAM_CLOSED); };
    // An event answers the request only if its id has the same type and value and it has no
    // method. The text "7" does not answer 7, so that case gets the event and then the notice.
    // Events that are JSON are written again in compact form; others have their data lines joined
    // with a space, as in "one two".
    const Case cases[] = {
        {"fields and split data", sse({"event: message\nid: 1\nda", "ta: {\"method\":\"n\",", "\"params\" : {}}\n", "\n",
                                        "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n"}),
         7, {R"({"method":"n","params":{}})", R"({"jsonrpc":"2.0","id":7,"result":{}})"}},
        {"CR-only ends, not JSON", sse({"data: one\rdata: two\r\r", ": keep\r", "data: {\"id\":7}\r\r"}), 7,
         {"one two", R"({"id":7})"}},
        {"text id", sse({"data: {\"id\":\"7\",\"result\":{}}\n\n"}), 7, {R"({"id":"7","result":{}})", closed(7)}},
        {"with method", sse({"data: {\"id\":7,\"method\":\"x\"}\n\n"}), 7, {R"({"id":7,"method":"x"})", closed(7)}},
        {"ended without answer", sse({"data: {\"method\":\"n\"}\r\n\r\n"}), "a", {R"({"method":"n"})", closed("a")}},
    };
    for (const auto& c : cases) {
        endpoint().script(Json::array({c.answer}));
        // dump writes the number 7 bare and the text "a" in quotes, so the id keeps its type in
        // the request line.
        const std::string input = R"({"jsonrpc":"2.0","id":)" + c.id.dump() + R"(,"method":"tools/call","params":{}})" "\n";
        EXPECT_EQ(run(input, c.lines.size()), c.lines) << c.what;
    }
    // A notification answered by a stream gets no notice; gzip applies to streams too.
    endpoint().script(Json::array({sse({"data: {\"m\":1}\n\n"})}));
    EXPECT_EQ(run(notification, 1), std::vector<std::string>{R"({"m":1})"});
}

TEST_F(BridgeLoop, StreamsRunBesideTheLoop) {
    // A slow stream does not hold back the next message: the stream's last
    // event is held until the second answer has gone out.
    auto slow = sse({"data: {\"first\":1}\n\n", "data: {\"id\":1}\n\n"}, 200);
    // If the loop waited for the first stream, the second request would not go out, the held event
    // would not be released and three lines could not arrive.
    slow["hold_until_served"] = 1;
    endpoint().script(Json::array({slow, {{"status", 200}, {"body", R"({"id":2})"}}}));
    const auto lines = run(request(1) + request(2), 3);
    // The stream's first event and the second answer race; both come before the stream's end.
    ASSERT_EQ(lines.size(), 3u);
    // Only the last place is certain, so the full set is compared without order below.
    EXPECT_EQ(lines.back(), R"({"id":1})");
    EXPECT_THAT(lines, ::testing::UnorderedElementsAre(R"({"first":1})", R"({"id":2})", R"({"id":1})"));
}

TEST_F(BridgeLoop, WaitLimits) {
    // All three limits are 400 ms, far below the 1500 ms delays scripted here, so each part runs
    // into the limit it is meant for without a close race.
    b::Limits short_limits;
    short_limits.head = 400ms;
    short_limits.piece = 400ms;
    short_limits.body = 400ms;
    endpoint().script(Json::array({{{"status", 200}, {"head_delay_ms", 1500}, {"body", "{}"}}}));
    // The message counts in whole seconds, and a limit of 400 ms is shown as 1 s and not as 0 s.
    EXPECT_EQ(run(request(1), 1, short_limits),
              std::vector<std::string>{b::error_line(1, 1001, "Quorvy did not answer within 1 s")});
    // A general-client stream whose next piece is late ends with the notice.
    endpoint().script(Json::array({sse({"data: {\"a\":1}\n\n", "data: {\"id\":2}\n\n"}, 1500)}));
    // The first event has already gone out when the limit strikes, so it stays in the output. The
    // late event with id 2 is not relayed, and the notice takes its place.
    EXPECT_EQ(run(request(2), 2, short_limits),
              (std::vector<std::string>{R"({"a":1})", b::error_line(2, 1001, b::STREAM_CLOSED)}));
    // A JSON body that does not finish in time.
    endpoint().script(Json::array({{{"status", 200}, {"chunks", {"{\"id\"", ":3}"}}, {"chunk_delay_ms", 1500}}}));
    // The headers and the first half of the body arrive in time. The half is not passed on; the
    // request gets one error line instead.
    EXPECT_EQ(run(request(3), 1, short_limits), std::vector<std::string>{b::error_line(3, 1001, b::UNFINISHED)});
}

TEST_F(BridgeLoop, SendFailures) {
    const int closed_port = quorvy::testing::free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/mcp";
    // When sending itself fails, a notification gets an error line too, with a null id. That
    // differs from a refusing status such as 401, which stays silent for notifications.
    EXPECT_EQ(run(request(1) + notification, 2, {}, url),
              (std::vector<std::string>{b::error_line(1, 1001, b::NOT_RUNNING), b::error_line(nullptr, 1001, b::NOT_RUNNING)}));
    // The URL check does not look at the range of the port, so a port above 65535 only shows up as
    // a failed send.
    EXPECT_EQ(run(request(2), 1, {}, "http://127.0.0.1:99999/mcp"),
              std::vector<std::string>{b::error_line(2, 1001, b::NOT_RUNNING)});
}

TEST_F(BridgeLoop, InputLines) {
    // An empty line, a line of white space, two values on one line, an unfinished object, and a
    // ping without a line end. The blank lines give no output, each bad line gives one parse
    // error, and the loop goes on to answer the ping.
    const std::string input = "\n   \r\n" R"({"a":1}{"b":2})" "\n" "{\n" R"({"jsonrpc":"2.0","id":5,"method":"ping"})";
    EXPECT_EQ(run(input, 3), (std::vector<std::string>{b::error_line(nullptr, -32700, "Parse error"),
                                                       b::error_line(nullptr, -32700, "Parse error"),
                                                       R"({"jsonrpc":"2.0","id":5,"result":{}})"}));
}

TEST_F(BridgeLoop, RequestHeadersAsTheEndpointSeesThem) {
    // Longer than the 128 characters that are kept of a client name.
    std::string long_name(200, 'n');
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":")" +
        long_name + R"("}}})" "\n" R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"\u00e9"}}})" "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"clientInfo":{"name":"Z\u00fcrich"}}})" "\n";
    // Three lines for four messages, as the notification gets no answer.
    const auto lines = run(input, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Json::parse(lines[1])["result"]["content"][0]["text"], "\xC3\xA9");

    const Json recorded = endpoint().requests();
    // The records follow the input: 0 is the first initialize, 1 the notification, 2 the tool call
    // and 3 the second initialize. The indexes below rely on this.
    ASSERT_EQ(recorded.size(), 4u);
    std::vector<std::string> names;
    for (const auto& h : recorded[2]["headers"]) names.push_back(h[0]);
    // The order is checked as well as the names. Host, Accept-Encoding and Content-Length come on
    // top of the seven headers that request_headers builds.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Accept-Encoding", "Content-Type", "Accept", "MCP-Protocol-Version",
                                               "Mcp-Method", "Authorization", "User-Agent", "Mcp-Name", "Content-Length"}));
    const auto header = [&](std::size_t i, const std::string& name) -> std::optional<std::string> {
        for (const auto& h : recorded[i]["headers"])
            if (h[0] == name) return h[1].get<std::string>();
        return std::nullopt;
    };
    // 200 characters cut to 128; the suffix is added after the cut and is always whole.
    EXPECT_EQ(header(0, "User-Agent"), std::string(128, 'n') + " (via quorvy-mcp-bridge)");
    // The protocolVersion among the initialize parameters is not copied to the header. The value
    // comes from _meta, which this message does not have.
    EXPECT_EQ(header(0, "MCP-Protocol-Version"), "");
    // Absent, not empty: this header is sent only for messages that name a tool or a resource.
    EXPECT_EQ(header(0, "Mcp-Name"), std::nullopt);
    EXPECT_EQ(header(2, "Mcp-Name"), "echo");
    EXPECT_EQ(header(2, "Authorization"), "Bearer " + endpoint().token);
    // The second initialize replaces the remembered name, and its ü forces the encoded form.
    EXPECT_EQ(header(3, "User-Agent"), "=?base64?WsO8cmljaA==?= (via quorvy-mcp-bridge)");
    EXPECT_EQ(recorded[2]["body"],
              R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"\u00e9"}}})");
}

TEST_F(BridgeLoop, ListenStreamOnTheStreamClient) {
    // The acknowledgement is not part of the plan, yet it comes first. The plan then sends one
    // change and cuts the connection.
    endpoint().listen_plan({"wait:100", "tools", "wait:100", "drop"});
    const std::string listen =
        R"({"jsonrpc":"2.0","id":"s1","method":"subscriptions/listen","params":{"_meta":{)"
        R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}},)"
        R"("notifications":{"toolsListChanged":true}}})" "\n";
    auto lines = run(listen, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Json::parse(lines[0])["method"], "notifications/subscriptions/acknowledged");
    EXPECT_EQ(Json::parse(lines[1])["method"], "notifications/tools/list_changed");
    EXPECT_EQ(lines[2], b::error_line("s1", 1001, b::STREAM_CLOSED));
    const Json recorded = endpoint().requests();
    // Ordinary requests do send Accept-Encoding, as the header test above shows; a listen request
    // goes out without it.
    for (const auto& h : recorded[0]["headers"]) EXPECT_NE(h[0], "Accept-Encoding");

    // Ended in order: the closing result carries the id, and no notice follows.
    endpoint().listen_plan({"close"});
    // Two lines are expected. The extra 300 ms give a wrong third line, the notice, time to
    // appear.
    lines = run(listen, 2, {}, std::nullopt, 300ms);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(Json::parse(lines.back())["id"], "s1");
}

namespace {

// The token reaches the program through its environment and not as an argument.
std::vector<std::string> bridge_env() {
    return {"QUORVY_MCP_TOKEN=" + endpoint().token, "PATH=/usr/bin:/bin"};
}

} // namespace

TEST(BridgeProgram, RefusedUrlsAndHelp) {
    // The last entry is no URL at all: "-h" directly after --url is taken as its value, so it is
    // refused with status 2 and does not show the help.
    for (const std::string url : {"https://127.0.0.1:8762/mcp", "http://localhost.:8762/mcp", "http://[::1]:8762/mcp",
                                  "http://user@127.0.0.1:8762/mcp", "http://127.0.0.1:/mcp", "http://127.0.0.1:87x/mcp",
                                  "-h"}) {
        BridgeProcess p({"--url", url}, bridge_env());
        EXPECT_EQ(p.wait(), 2) << url;
        EXPECT_EQ(p.error_text(), b::refusal_text(url));
    }
    // Here -h stands on its own and wins over the bad URL that follows. The help goes to the error
    // stream, with status 0.
    BridgeProcess help({"-h", "--url", "https://x"}, bridge_env());
    EXPECT_EQ(help.wait(), 0);
    EXPECT_EQ(help.error_text(), b::help_text());
}

TEST(BridgeProgram, UpperCaseHostPassesTheHostCheck) {
    endpoint().reset();
    BridgeProcess p({"--url", "http://LOCALHOST:" + std::to_string(endpoint().port) + "/mcp"}, bridge_env());
    p.write(request(1, "ping"));
    EXPECT_EQ(p.line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    p.close_input();
    EXPECT_EQ(p.wait(), 0);
    // Host is the first header recorded, and its value shows that the host was put in lower case
    // before the request was made.
    EXPECT_EQ(endpoint().requests()[0]["headers"][0][1], "localhost:" + std::to_string(endpoint().port));
}

TEST(BridgeProgram, EndOfInputEndsAtOnceWhileARelayRuns) {
    endpoint().reset();
    // A wait of 20 s keeps the relay open far beyond the limits below, so the program cannot pass
    // by waiting for the stream to end.
    endpoint().listen_plan({"wait:20000", "close"});
    BridgeProcess p({"--url", endpoint().url()}, bridge_env());
    p.write(R"({"jsonrpc":"2.0","id":1,"method":"subscriptions/listen","params":{"_meta":{)"
            R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}},)"
            R"("notifications":{"toolsListChanged":true}}})" "\n");
    ASSERT_TRUE(p.line());  // the acknowledgement: the relay runs
    const auto before = std::chrono::steady_clock::now();
    p.close_input();
    // The 5 s only stop the test from hanging; the real demand is the 2 s checked next, counted
    // from just before the input was closed.
    EXPECT_EQ(p.wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(BridgeProgram, InvalidUtf8EndsTheLoop) {
    endpoint().reset();
    BridgeProcess p({"--url", endpoint().url()}, bridge_env());
    // The middle line holds a byte that is not UTF-8. The ping before it is answered; the one
    // after it must not be.
    p.write(request(1, "ping") + "{\"id\":\xFF}\n" + request(2, "ping"));
    EXPECT_EQ(p.line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    // The input is still open at this point, so the exit comes from the unreadable line and not
    // from the end of input.
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.line(200ms), std::nullopt);
}

TEST(BridgeProgram, ClosedOutputEndsTheLoop) {
    endpoint().reset();
    BridgeProcess p({"--url", endpoint().url()}, bridge_env());
    // Closed before anything is written, so that the answer to the ping is the write that fails.
    // The program treats this as an ordinary end, with status 0.
    p.close_output();
    p.write(request(1, "ping"));  // stdin stays open: only the failed write can end it
    EXPECT_EQ(p.wait(), 0);
}

TEST(BridgeProgram, TokenWithALineBreakIsNeverSent) {
    endpoint().reset();
    // The CR LF would end the Authorization header and start another one. The request has to fail
    // before it leaves the bridge, with the same message as an endpoint that cannot be reached.
    BridgeProcess p({"--url", endpoint().url()}, {"QUORVY_MCP_TOKEN=" + endpoint().token + "\r\nX-Injected: 1"});
    p.write(request(1, "ping"));
    EXPECT_EQ(p.line(), b::error_line(1, 1001, b::NOT_RUNNING));
    p.close_input();
    EXPECT_EQ(p.wait(), 0);
    // The error line alone would not show that nothing went out; the empty record does.
    EXPECT_TRUE(endpoint().requests().empty());
}
