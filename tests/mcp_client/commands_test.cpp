// The four commands through the real dispatcher, with the real vault
// supplying header values.
#include <future>

#include "master_support.hpp"
#include "peer.hpp"

namespace quorvy::vault::test {
namespace {

using mcp_client::test::HttpPeer;
using mcp_client::test::peer_script;

// Each test gets a fresh application from MasterApp, while one peer process serves the whole
// suite. Sessions live outside the fixture, in mcp_client::sessions, so they have to be cleared by
// hand between tests.
class McpClientCommands : public MasterApp {
protected:
    // The peer keeps counting requests from one test to the next, so a test must compare two
    // counts and never expect a fixed number.
    static void SetUpTestSuite() { peer = new HttpPeer({peer_script("raw_peer.mjs"), "http"}); }
    static void TearDownTestSuite() { delete peer; }
    // Sessions go first, while the application they were opened under may still exist; a session
    // left behind would show up in the next test's mcp_client_connected.
    void TearDown() override {
        mcp_client::sessions::clear();
        MasterApp::TearDown();
    }
    // Returns the new item's id, which a header entry then names in vaultId. The tests bootstrap
    // and unlock the vault before they call it.
    std::string put_secret(const std::string& secret) {
        return ok("vault_put_item",
                  args({{"item", Json{{"type", "custom"}, {"name", "n"}, {"data", Json{{"token", secret}}}}}}))["id"];
    }
    Json config(const std::string& path, Json headers = Json::array()) {
        return Json{{"id", "srv"}, {"name", "Srv"}, {"transport", "http"}, {"url", peer->url(path)}, {"headers", headers}};
    }
    // Asks the peer over a connection of its own, past the dispatcher and the vault, so it works
    // with the vault locked. The question is itself counted: two calls with nothing between them
    // differ by one.
    int requests_seen() {
        auto conn = mcp_client::http::HttpConn::make(peer->url("/mcp/count"), {}).value();
        return conn->send(mcp_client::rpc::request(1, "x", nullptr), 1, std::chrono::seconds(5))
            .value()["result"]["seen"]
            .get<int>();
    }
    static HttpPeer* peer;
};
HttpPeer* McpClientCommands::peer = nullptr;

TEST_F(McpClientCommands, BadInputGetsClearTexts) {
    // The rows also pin the order of the checks. A blank command is reported although its env
    // names an unknown vault item, so no secret is looked up for it. Transport names are
    // case-sensitive, localhost must be the whole host and not just its start, and a null env
    // already fails while the arguments are decoded.
    struct Case {
        const char* config;
        const char* error;
    } cases[] = {
        {R"({"id":"a","name":"A","transport":"HTTP"})", "unknown transport HTTP"},
        {R"({"id":"a","name":"A","transport":"stdio","command":"   ","env":[{"key":"K","vaultId":"nope"}]})",
         "Enter the command that starts the server"},
        {R"({"id":"a","name":"A","transport":"stdio","command":"no-such-mcp-server-x"})",
         "could not start `no-such-mcp-server-x`: No such file or directory"},
        {R"({"id":"a","name":"A","transport":"http","url":"http://10.0.0.5/mcp"})",
         "a remote MCP server needs an https:// address (http only for localhost)"},
        {R"({"id":"a","name":"A","transport":"http","url":"http://localhost.example/"})",
         "a remote MCP server needs an https:// address (http only for localhost)"},
        {R"({"id":"a","name":"A","transport":"http","url":"HTTPS://h"})",
         "a remote MCP server needs an https:// address (http only for localhost)"},
        {R"({"id":"a","name":"A","transport":"stdio","env":null})",
         "invalid args `config` for command `mcp_client_connect`: `env`: invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(refused("mcp_client_connect", args({{"config", J(c.config)}})), c.error) << c.config;

    // A CR LF inside a value could begin a header line of its own. The exact match on the error
    // also proves that the text names the header without quoting its value.
    const std::string value = "top\r\nsecret";
    const Json bad = config("/mcp/ok", Json::array({Json{{"key", "X-Bad"}, {"value", value}}}));
    const std::string error = refused("mcp_client_connect", args({{"config", bad}}));
    EXPECT_EQ(error, "bad value for header X-Bad");

    EXPECT_EQ(refused("mcp_client_call", args({{"serverId", "nobody"}, {"tool", "t"}, {"arguments", nullptr}})),
              mcp_client::kNotConnected);
    EXPECT_EQ(ok("mcp_client_connected"), Json::array());
    // Disconnecting an unknown server succeeds with null, unlike calling a tool on one, so a
    // caller may disconnect twice.
    EXPECT_TRUE(ok("mcp_client_disconnect", args({{"serverId", "nobody"}})).is_null());
}

TEST_F(McpClientCommands, VaultHeadersReachTheServerAndALockedVaultStopsFirst) {
    bootstrap();
    unlock_with(kPass);
    const std::string item = put_secret("vault-secret-123");
    // The first entry shows two rules at once: spaces around the key are trimmed, and a vaultId
    // wins over a value given beside it.
    const Json headers = Json::array({Json{{"key", " X-Key "}, {"value", "ignored"}, {"vaultId", item}},
                                      Json{{"key", "X-Plain"}, {"value", "plain"}}});
    auto connected = ok("mcp_client_connect", args({{"config", config("/mcp/ok", headers)}}));
    // The listed name joins mcp, the server's name and the tool's name; mcp_client_call below
    // takes the server's id and the bare tool name instead.
    EXPECT_EQ(connected["tools"][0]["name"], "mcp__Srv__headers");
    EXPECT_EQ(ok("mcp_client_connected"), Json::array({"srv"}));

    // Only a JSON object is passed on as arguments. Null, an array and a string each reach the
    // tool as {}, which the peer shows by echoing what it received.
    struct Case {
        Json arguments;
        Json sent;
    } cases[] = {{Json{{"a", 1}}, Json{{"a", 1}}}, {nullptr, Json::object()}, {Json::array({1}), Json::object()},
                 {"text", Json::object()}};
    for (const auto& c : cases) {
        auto result = ok("mcp_client_call", args({{"serverId", "srv"}, {"tool", "headers"}, {"arguments", c.arguments}}));
        EXPECT_EQ(result["headers"]["x-key"], "vault-secret-123");
        EXPECT_EQ(result["headers"]["x-plain"], "plain");
        EXPECT_EQ(result["arguments"], c.sent) << c.arguments.dump();
    }

    // A vault secret that cannot be a header value is named, never shown.
    const std::string broken = put_secret("vault\nsecret-456");
    // This reuses the id srv while its first session is still open, so the failure must also
    // remove that session: the list goes from srv to empty.
    const std::string error = refused(
        "mcp_client_connect",
        args({{"config", config("/mcp/ok", Json::array({Json{{"key", "X-Key"}, {"vaultId", broken}}}))}}));
    EXPECT_EQ(error, "bad value for header X-Key");
    EXPECT_EQ(ok("mcp_client_connected"), Json::array()) << "a failed connect leaves the server disconnected";

    ok("vault_lock");
    // Counted after locking, so the second count can differ only by itself and by whatever the
    // refused connect sent. One initialize request would already make it before + 2.
    const int before = requests_seen();
    EXPECT_EQ(refused("mcp_client_connect", args({{"config", config("/mcp/ok", headers)}})),
              "Unlock the Vault: this connection uses a secret from it");
    EXPECT_EQ(requests_seen(), before + 1) << "only the count itself reached the server";
}

TEST_F(McpClientCommands, TheApplicationEndingEndsItsServerPrograms) {
    const Json stdio = {{"id", "local"},
                        {"name", "Local"},
                        {"transport", "stdio"},
                        {"command", mcp_client::test::node()},
                        {"args", Json::array({peer_script("sdk_peer.mjs"), "basic"})}};
    ok("mcp_client_connect", args({{"config", stdio}}));
    // The pid has to be read now, because the session that holds the connection is gone once the
    // application has ended.
    const int pid = std::get<std::shared_ptr<mcp_client::stdio::StdioConn>>(
                        mcp_client::sessions::find("local")->transport)->pid();
    // A call still under way when the application ends.
    auto waiting = std::async(std::launch::async, [] {
        return mcp_client::call_tool("local", "slow", Json{{"ms", 60000}});
    });
    // Gives the call time to reach the program. The tool is asked to take 60 s, so an end within
    // the 10 s allowed below can only come from the shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    shell.reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiting.get().error().starts_with("the server stopped."));
    // Signal 0 delivers nothing and only tests whether the pid exists. A zombie would still be
    // found, so the program must have been reaped as well as stopped.
    EXPECT_NE(::kill(pid, 0), 0) << "the program is gone";
    EXPECT_TRUE(mcp_client::sessions::ids().empty());
}

}  // namespace
}  // namespace quorvy::vault::test
