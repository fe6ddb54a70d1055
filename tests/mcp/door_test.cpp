// The loopback door against curl: every check in its order, the cap on
// requests in flight, and launch tokens beside the access token.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/server/launch_tokens.hpp"
#include "mcp/server/transport.hpp"

namespace {

namespace transport = quorvy::mcp::transport;
using quorvy::mcp::launch_tokens::LaunchTokens;
using Json = quorvy::common::json::Json;

const std::string kToken = "user-token";

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// A gate that holds requests carrying the header x-hold until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    int held = 0;
    void wait() {
        std::unique_lock lock(mutex);
        ++held;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    bool wait_held(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return held >= n; });
    }
};

class Door : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    void start() {
        auto listener = transport::bind_canonical(0);
        ASSERT_TRUE(listener) << listener.error();
        port = transport::bound_port(**listener);
        stop_flag = std::make_shared<std::atomic<bool>>(false);
        tokens = std::make_shared<LaunchTokens>();
        auto activity = std::make_shared<quorvy::mcp::activity::SharedActivity>();
        auto provider = std::make_shared<std::function<std::optional<transport::OwnedCtx>()>>(
            [this, activity, set = tokens, p = port]() -> std::optional<transport::OwnedCtx> {
                transport::OwnedCtx ctx;
                ctx.version = "1.2.3";
                ctx.token_hash = token_hash;
                ctx.activity = activity;
                ctx.launch_tokens = set;
                ctx.port = p;
                ctx.handler = [this](const transport::ServerCtx& lent, const transport::HttpRequest& request,
                                     Json message) {
                    if (request.header("x-hold")) gate.wait();
                    if (request.header("x-slow")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    Json result = Json::object();
                    result["session"] = transport::launch_session(request.headers, lent.launch_tokens)
                                            .value_or("none");
                    result["secret"] = "password=hunter2";
                    return transport::ok(lent.version, message.value("id", Json(nullptr)), std::move(result));
                };
                return ctx;
            });
        loop = std::thread(transport::serve_loop, std::move(*listener), stop_flag, in_flight, provider);
    }
    void stop() {
        gate.release();
        stop_flag->store(true);
        if (loop.joinable()) loop.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // curl's status code and body. The JSON type and the user's token are sent
    // unless the arguments name those headers themselves.
    std::pair<std::string, std::string> curl(const std::string& args, const std::string& url = "") {
        std::string defaults;
        if (args.find("'Content-Type:") == std::string::npos) defaults += "-H 'Content-Type: application/json' ";
        if (args.find("'Authorization:") == std::string::npos) defaults += "-H 'Authorization: Bearer " + kToken + "' ";
        const std::string out = run("curl -s -g --max-time 20 -w '\\n%{http_code}' " + defaults + args + " '" +
                                    (url.empty() ? base() : url) + "'");
        const auto cut = out.rfind('\n');
        return {out.substr(cut + 1), out.substr(0, cut)};
    }

    std::uint16_t port = 0;
    std::optional<std::string> token_hash = transport::hex_of_sha256(kToken);
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<LaunchTokens> tokens;
    std::thread loop;
    Gate gate;
};

const std::string kBody = R"(-d '{"jsonrpc":"2.0","id":1,"method":"ping"}')";
const std::string kHostError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})";

TEST_F(Door, EveryCheckInItsOrder) {
    const std::string p = std::to_string(port);
    const std::string other = std::to_string(port + 1);
    struct Case {
        std::string args;
        std::string status;
        std::string body;  // "" for an empty body, "*" for any
        std::string url;
    } cases[] = {
        {kBody, "200", "*", ""},
        {kBody + " -H 'Host: localhost:" + p + "'", "200", "*", ""},
        {kBody + " -H 'Host: LOCALHOST:" + p + "'", "403", kHostError, ""},
        {kBody + " -H 'Host: localhost'", "403", kHostError, ""},
        {kBody + " -H 'Host: 127.0.0.1:" + other + "'", "403", kHostError, ""},
        {kBody + " -H 'Host: [::1]:" + p + "'", "403", kHostError, ""},
        {kBody + " -H 'Host:'", "400", kHostError, ""},
        {kBody + " -H 'Origin: http://127.0.0.1:" + p + "'", "200", "*", ""},
        {kBody + " -H 'Origin: null'", "403", kHostError, ""},
        {kBody + " -H 'Origin: https://localhost:" + p + "'", "403", kHostError, ""},
        {kBody, "200", "*", base() + "?x=1"},
        {kBody, "404", "", base() + "/"},
        {kBody, "404", "", "http://" + host() + "/MCP"},
        {kBody + " --request-target 'http://" + host() + "/mcp'", "404", "", ""},
        {"-X GET", "405", "", ""},
        {"-X DELETE", "405", "", ""},
        {"-X OPTIONS", "405", "", ""},
        {kBody + " -X post", "200", "*", ""},
        {kBody + " -H 'Content-Type: Application/JSON; charset=utf-8'", "200", "*", ""},
        {kBody + " -H 'Content-Type: application/json-rpc'", "415", "", ""},
        {kBody + " -H 'Content-Type:'", "415", "", ""},
        {kBody + " -H 'Authorization: Bearer  " + kToken + "  '", "200", "*", ""},
        {kBody + " -H 'Authorization: bearer " + kToken + "'", "200", "*", ""},
        {kBody + " -H 'Authorization: BEARER " + kToken + "'", "401", "", ""},
        {kBody + " -H 'Authorization: Token " + kToken + "'", "401", "", ""},
        {kBody + " -H 'Authorization:'", "401", "", ""},
        {kBody + " -H 'Authorization: Bearer wrong' -H 'Authorization: Bearer " + kToken + "'", "401", "", ""},
        {"-d ''", "400", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", ""},
        {"-d '{} {}'", "400", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", ""},
    };
    for (const auto& c : cases) {
        auto [status, body] = curl(c.args, c.url);
        EXPECT_EQ(status, c.status) << c.args << " " << c.url;
        if (c.body != "*") EXPECT_EQ(body, c.body) << c.args << " " << c.url;
    }
}

TEST_F(Door, AnswersAreScrubbedJson) {
    const std::string out = run("curl -s -i --max-time 20 -H 'Content-Type: application/json' -H 'Authorization: "
                                "Bearer " + kToken + "' " + kBody + " '" + base() + "'");
    EXPECT_NE(out.find("Content-Type: application/json\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Quorvy","version":"1.2.3"}})"),
              std::string::npos) << out;
}

TEST_F(Door, BodySizeLimitComesAfterTheEarlierChecks) {
    char dir[] = "/tmp/mcp-door-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fits = std::string(dir) + "/fits", over = std::string(dir) + "/over";
    // One JSON value padded with white space to exactly the limit, and one byte more.
    const std::string value = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
    std::ofstream(fits) << value << std::string(transport::MAX_BODY - value.size(), ' ');
    std::ofstream(over) << value << std::string(transport::MAX_BODY - value.size() + 1, ' ');
    EXPECT_EQ(curl("--data-binary @" + fits).first, "200");
    EXPECT_EQ(curl("--data-binary @" + over).first, "413");
    EXPECT_EQ(curl("--data-binary @" + over + " -H 'Expect:'").first, "413");
    EXPECT_EQ(curl("--data-binary @" + over + " -H 'Transfer-Encoding: chunked'").first, "413");
    EXPECT_EQ(curl("--data-binary @" + over + " -H 'Content-Type: text/plain'").first, "415");
    EXPECT_EQ(curl("--data-binary @" + over + " -X PUT").first, "405");
    EXPECT_EQ(curl("--data-binary @" + over + " -H 'Host: x'").first, "403");
    EXPECT_EQ(curl("--data-binary @" + over + " -H 'Authorization: Token x'").first, "413")
        << "the size is judged before the token";
    std::filesystem::remove_all(dir);
}

TEST_F(Door, SixteenRequestsInFlightAndTheSeventeenth) {
    std::vector<std::future<std::string>> held;
    for (int i = 0; i < 16; ++i)
        held.push_back(std::async(std::launch::async, [this] { return curl(kBody + " -H 'x-hold: 1'").first; }));
    ASSERT_TRUE(gate.wait_held(16));
    EXPECT_EQ(curl(kBody), (std::pair<std::string, std::string>{"503", ""}));
    gate.release();
    for (auto& f : held) EXPECT_EQ(f.get(), "200");
    EXPECT_EQ(curl(kBody).first, "200") << "a request after they ended is served";
}

// Sixteen keep-alive connections, each sending its next request as soon as
// its answer arrives, never meet the cap: a finished request gives its place
// back before its connection's next request is read.
TEST_F(Door, SixteenBusyConnectionsStayUnderTheCap) {
    const std::string script = ::testing::TempDir() + "door_busy.lua";
    std::ofstream(script) << "wrk.method = \"POST\"\n"
                          << "wrk.body = '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}'\n"
                          << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                          << "wrk.headers[\"Authorization\"] = \"Bearer " << kToken << "\"\n"
                          << "wrk.headers[\"x-slow\"] = \"1\"\n";
    const std::string out = run("wrk -t 2 -c 16 -d 2s -s " + script + " " + base() + " 2>&1");
    ASSERT_NE(out.find("requests in"), std::string::npos) << out;
    EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
}

TEST_F(Door, StopDoesNotWaitForRequestsInFlight) {
    auto pending = std::async(std::launch::async, [this] { return curl(kBody + " -H 'x-hold: 1'").first; });
    ASSERT_TRUE(gate.wait_held(1));
    const auto began = std::chrono::steady_clock::now();
    stop_flag->store(true);
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    gate.release();
    EXPECT_EQ(pending.get(), "200") << "the request already in its thread runs to its end";
}

TEST_F(Door, LaunchTokensBesideTheAccessToken) {
    const std::string launch(64, 'a');
    const std::string launch_other = std::string(63, 'a') + "b";
    ASSERT_TRUE(tokens->insert(transport::hex_of_sha256(launch), "term-7"));
    auto with = [&](const std::string& token) {
        return curl(kBody + " -H 'Authorization: Bearer " + token + "'");
    };
    auto [status, body] = with(launch);
    EXPECT_EQ(status, "200");
    EXPECT_NE(body.find(R"("session":"term-7")"), std::string::npos) << body;
    EXPECT_NE(with(kToken).second.find(R"("session":"none")"), std::string::npos);
    for (const std::string& refused : {launch_other, std::string(64, 'A'), std::string(64, 'c')})
        EXPECT_EQ(with(refused).first, "401") << refused;

    // A run that ends takes its set with it: the next run starts empty.
    stop();
    start();
    EXPECT_EQ(with(launch).first, "401");

    // Without an access token nothing is accepted, launch tokens included.
    ASSERT_TRUE(tokens->insert(transport::hex_of_sha256(launch), "term-7"));
    token_hash.reset();
    EXPECT_EQ(with(launch).first, "401");
}

TEST(LaunchTokenSet, SixtyFourPerRunAndRevokedBySession) {
    LaunchTokens set;
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(set.insert(transport::hex_of_sha256("t" + std::to_string(i)), i < 2 ? "s-a" : "s-b"));
    EXPECT_FALSE(set.insert(transport::hex_of_sha256("t64"), "s-c")) << "the 65th is refused, nothing evicted";
    EXPECT_TRUE(set.accepts(transport::hex_of_sha256("t0")));
    EXPECT_TRUE(set.accepts(transport::hex_of_sha256("t1")));
    set.revoke("s-a");
    EXPECT_FALSE(set.accepts(transport::hex_of_sha256("t0")));
    EXPECT_FALSE(set.accepts(transport::hex_of_sha256("t1")));
    EXPECT_EQ(set.session_of(transport::hex_of_sha256("t5")), "s-b");
    EXPECT_TRUE(set.insert(transport::hex_of_sha256("t64"), "s-c")) << "room again after a revoke";
    set.revoke("s-a");  // a second revoke changes nothing
    EXPECT_EQ(set.size(), 63u);
}

TEST(DoorChecks, HashAndBodyParsing) {
    EXPECT_EQ(transport::hex_of_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(transport::parse_body(" \n{\"a\":1}\t"));
    for (const char* bad : {"", "{", "{} x", "\xff"}) EXPECT_FALSE(transport::parse_body(bad)) << bad;
}

}  // namespace
