// The stdio transport, connect and tool calls against real programs: the
// reference server and small peers of our own.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "peer.hpp"
#include "support/console_start.hpp"

namespace quorvy::mcp_client {
namespace {

using test::literal_pairs;
using test::peer_script;
using test::stdio_config;

const Json* find_tool(const Json& result, std::string_view tool) {
    for (const auto& t : result["tools"])
        if (t["tool"] == tool) return &t;
    return nullptr;
}

std::string text_of(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

class StdioPeer : public ::testing::Test {
protected:
    void TearDown() override { sessions::clear(); }
};

TEST_F(StdioPeer, ReferenceServerConnectsListsAndCalls) {
    auto config = stdio_config("everything", {test::everything_script(), "stdio"});
    config.env = {{"MCP_CLIENT_PAIR", std::string("from the pair"), std::nullopt}, {"  ", std::string("x"), std::nullopt}};
    auto connected = connect(config, literal_pairs);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    EXPECT_TRUE((*connected)["server"]["name"].is_string());
    EXPECT_EQ((*connected)["protocol"], "2025-06-18");
    const Json* echo = find_tool(*connected, "echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["name"], "mcp__Peer_everything__echo");
    EXPECT_EQ((*echo)["read_only"], true);
    EXPECT_EQ((*echo)["destructive"], false);
    EXPECT_EQ(sessions::ids(), std::vector<std::string>{"everything"});

    auto echoed = call_tool("everything", "echo", Json{{"message", "hi"}});
    ASSERT_TRUE(echoed.has_value()) << echoed.error();
    EXPECT_EQ(text_of(*echoed), "Echo: hi");

    // A tool failure is the server's result, handed back as it came.
    auto failed = call_tool("everything", "echo", Json::array());
    ASSERT_TRUE(failed.has_value()) << failed.error();
    EXPECT_EQ((*failed)["isError"], true);

    auto env = call_tool("everything", "get-env", nullptr);
    ASSERT_TRUE(env.has_value()) << env.error();
    auto vars = common::parse_json(text_of(*env)).value();
    EXPECT_EQ(vars["MCP_CLIENT_PAIR"], "from the pair");
    EXPECT_EQ(vars["PATH"], std::getenv("PATH")) << "the environment is inherited";
}

// A server started while the window starts its console's web process gets
// the user's environment, without the console's heap sizing.
TEST_F(StdioPeer, AServerGetsTheUsersEnvironmentWithoutTheConsolesSizing) {
    std::optional<std::expected<Json, std::string>> connected;
    quorvy::testing::while_the_console_starts(
        [&] { connected = connect(stdio_config("everything", {test::everything_script(), "stdio"}), literal_pairs); });
    ASSERT_TRUE(connected && connected->has_value()) << (connected ? connected->error() : "");
    auto env = call_tool("everything", "get-env", nullptr);
    ASSERT_TRUE(env.has_value()) << env.error();
    auto vars = common::parse_json(text_of(*env)).value();
    EXPECT_EQ(vars["PATH"], std::getenv("PATH"));
    EXPECT_FALSE(vars.contains("JSC_forceRAMSize")) << vars.dump();
    EXPECT_FALSE(vars.contains("JSC_largeHeapSize")) << vars.dump();
}

TEST_F(StdioPeer, ToolListingPagesAndEntries) {
    struct Case {
        const char* mode;
        std::size_t tools;
        std::size_t requests;
    } cases[] = {{"endless", 50, 10}, {"big", 100, 2}, {"basic", 4, 1}};
    for (const auto& c : cases) {
        auto connected = connect(stdio_config(c.mode, {peer_script("sdk_peer.mjs"), c.mode}), literal_pairs);
        ASSERT_TRUE(connected.has_value()) << c.mode << ": " << connected.error();
        EXPECT_EQ((*connected)["tools"].size(), c.tools) << c.mode;
        auto pages = call_tool(c.mode, "pages", Json::object());
        ASSERT_TRUE(pages.has_value()) << pages.error();
        auto asked = common::parse_json(text_of(*pages)).value();
        EXPECT_EQ(asked.size(), c.requests) << c.mode;
        EXPECT_TRUE(asked[0].is_null()) << "the first page is asked without a cursor";
    }

    auto odd = connect(stdio_config("odd", {peer_script("sdk_peer.mjs"), "odd"}), literal_pairs);
    ASSERT_TRUE(odd.has_value()) << odd.error();
    const Json& tools = (*odd)["tools"];
    ASSERT_EQ(tools.size(), 3u) << "tools without a string name are left out";
    EXPECT_TRUE(tools[0]["input_schema"].is_null());
    EXPECT_EQ(tools[1].dump(),
              R"({"name":"mcp__Peer_odd__no_schema","tool":"no_schema","description":"",)"
              R"("input_schema":{"type":"object","properties":{}},"read_only":false,"destructive":true})");
    EXPECT_EQ(tools[2]["description"], std::string(1000, 'x'));
    EXPECT_EQ(tools[2]["read_only"], true);
}

TEST_F(StdioPeer, ServerRequestsOrderAndBanner) {
    auto connected = connect(stdio_config("banner", {peer_script("sdk_peer.mjs"), "banner"}), literal_pairs);
    ASSERT_TRUE(connected.has_value()) << "a banner on the output is skipped: " << connected.error();

    auto asked = call_tool("banner", "ask", Json::object());
    ASSERT_TRUE(asked.has_value()) << asked.error();
    auto replies = common::parse_json(text_of(*asked)).value();
    EXPECT_EQ(replies["pong"], Json::object());
    EXPECT_EQ(replies["sampling"], "-32601 MCP error -32601: sampling/createMessage is not supported by Quorvy");

    // The slower call was sent first; each gets its own answer.
    auto slow = std::async(std::launch::async, [] { return call_tool("banner", "slow", Json{{"ms", 600}}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto fast = call_tool("banner", "slow", Json{{"ms", 1}});
    ASSERT_TRUE(fast.has_value()) << fast.error();
    EXPECT_EQ(text_of(*fast), "slept 1");
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "answered out of order";
    auto slow_answer = slow.get();
    ASSERT_TRUE(slow_answer.has_value()) << slow_answer.error();
    EXPECT_EQ(text_of(*slow_answer), "slept 600");
}

// Waiting callers take turns reading the output: each still gets its own
// answer, and one that gives up hands the reading back.
TEST_F(StdioPeer, ConcurrentCallersEachGetTheirOwnAnswer) {
    ASSERT_TRUE(connect(stdio_config("turns", {peer_script("sdk_peer.mjs"), "banner"}), literal_pairs).has_value());
    std::vector<std::future<std::vector<std::string>>> callers;
    for (int t = 0; t < 8; ++t)
        callers.push_back(std::async(std::launch::async, [t] {
            std::vector<std::string> wrong;
            for (int i = 0; i < 25; ++i) {
                const int ms = (t * 7 + i) % 5;
                auto r = call_tool("turns", "slow", Json{{"ms", ms}});
                const std::string want = "slept " + std::to_string(ms);
                if (!r || text_of(*r) != want) wrong.push_back(r ? text_of(*r) + " for " + want : r.error());
            }
            return wrong;
        }));
    for (auto& c : callers) EXPECT_EQ(c.get(), std::vector<std::string>{});

    auto session = sessions::find("turns");
    ASSERT_TRUE(session);
    auto late = session->call("tools/call", Json{{"name", "slow"}, {"arguments", {{"ms", 400}}}},
                              std::chrono::milliseconds(100));
    EXPECT_EQ(late.error().rfind("no answer within 0 s.", 0), 0u) << late.error();
    auto next = call_tool("turns", "slow", Json{{"ms", 1}});
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(text_of(*next), "slept 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto after = call_tool("turns", "slow", Json{{"ms", 2}});
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(text_of(*after), "slept 2") << "the late answer went to nobody";
}

TEST_F(StdioPeer, FailuresCarryTheErrorOutput) {
    auto crash = connect(stdio_config("crash", {peer_script("raw_peer.mjs"), "crash"}), literal_pairs);
    EXPECT_EQ(crash.error(), "the server stopped. It said: booting\nboom");
    EXPECT_TRUE(sessions::ids().empty());

    // A line without end is refused at the bound, not read into memory.
    auto endless = connect(stdio_config("endless", {peer_script("raw_peer.mjs"), "endless"}), literal_pairs);
    EXPECT_EQ(endless.error(), "the server sent a line over 67108864 bytes");

    auto config = stdio_config("missing", {});
    config.command = "  /nonexistent/mcp-server  ";
    EXPECT_EQ(connect(config, literal_pairs).error(), "could not start `/nonexistent/mcp-server`: No such file or directory");

    // Silence under a short time-out; the hint shows the last four lines.
    auto noisy = stdio::StdioConn::start(test::node(), {peer_script("raw_peer.mjs"), "noisy"}, std::nullopt, {});
    ASSERT_TRUE(noisy.has_value()) << noisy.error();
    Session session("noisy", "", *noisy);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto silent = session.call("initialize", rpc::initialize_params(), std::chrono::seconds(1));
    ASSERT_FALSE(silent.has_value());
    EXPECT_TRUE(silent.error().starts_with("no answer within 1 s. It said: line ")) << silent.error();
    const auto said = silent.error().substr(silent.error().find("It said: "));
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
}

TEST_F(StdioPeer, RoutingByIdWorkingDirectoryAndRelease) {
    auto config = stdio_config("batch", {peer_script("raw_peer.mjs"), "batch"});
    config.cwd = "   ";
    config.env = {{"MCP_PEER_VALUE", std::string("v=1"), std::nullopt}, {"MCP_PEER_VALUE", std::string("v=2"), std::nullopt}};
    // The batch line, the answers to ids nobody asked and the text id are all passed over.
    auto connected = connect(config, literal_pairs);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    EXPECT_EQ((*connected)["server"]["name"], "raw-batch");
    auto called = call_tool("batch", "cwd", Json::object());
    ASSERT_TRUE(called.has_value()) << called.error();
    EXPECT_EQ((*called)["cwd"], std::filesystem::current_path().string()) << "a blank working directory is ignored";
    EXPECT_EQ((*called)["env"], "v=2") << "a later pair wins";

    const auto dir = std::filesystem::temp_directory_path();
    config.cwd = dir.string();
    ASSERT_TRUE(connect(config, literal_pairs).has_value());
    EXPECT_EQ(call_tool("batch", "cwd", Json::object()).value()["cwd"], dir.string());

    // Releasing the session ends the program.
    auto conn = std::get<std::shared_ptr<stdio::StdioConn>>(sessions::find("batch")->transport);
    const int pid = conn->pid();
    conn.reset();
    sessions::remove("batch");
    EXPECT_NE(::kill(pid, 0), 0) << "the program is gone";
    EXPECT_EQ(call_tool("batch", "cwd", Json::object()).error(), kNotConnected);
}

}  // namespace
}  // namespace quorvy::mcp_client
