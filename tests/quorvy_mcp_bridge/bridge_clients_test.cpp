// Real MCP clients from npm start quorvy-mcp-bridge over stdio and talk to
// the endpoint stand-in through it.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/command_output.hpp"
#include "quorvy_mcp_bridge/endpoint.hpp"

namespace b = quorvy_mcp_bridge;
using b::testing::Endpoint;
using b::testing::Json;
namespace fs = std::filesystem;

namespace {

Endpoint& endpoint() {
    static Endpoint e;
    return e;
}

fs::path node_modules() { return b::testing::source_dir() / "tests/node_modules"; }

using quorvy::testing::command_output;

// Keeps the shell from splitting or expanding paths and URLs. The text must not hold a single
// quote itself, as nothing here escapes one.
std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

// The last output line of a client script, parsed.
Json run_client(const std::string& script, const std::vector<std::string>& extra = {}) {
    // The script receives the bridge program, the endpoint URL and the token as its first three
    // arguments, then the extras in order. The timeout turns a hanging client into a failed test.
    std::string command = "timeout 60 /usr/bin/node " +
                          shell_quoted((b::testing::source_dir() / "tests/quorvy_mcp_bridge/clients" / script).string()) + " " +
                          shell_quoted(b::testing::bridge_program().string()) + " " + shell_quoted(endpoint().url()) + " " +
                          shell_quoted(endpoint().token);
    for (const auto& e : extra) command += " " + shell_quoted(e);
    // Error output is merged in so that a failure message can show it. The script therefore has to
    // print its result as the last line.
    std::string out = command_output(command + " 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Without a line break rfind gives npos, and npos + 1 wraps to 0, so the whole output is
    // parsed. Bad JSON gives a discarded value instead of an exception.
    const Json parsed = Json::parse(out.substr(out.rfind('\n') + 1), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed;
}

// Tells a missing header (nullopt) from one sent with an empty value, which the protocol version
// checks depend on. Names are compared case by case as recorded.
std::optional<std::string> header(const Json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (h[0] == name) return h[1].get<std::string>();
    return std::nullopt;
}

class BridgeClients : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing tool is reported
        // once and not as a row of odd client errors.
        ASSERT_TRUE(fs::exists("/usr/bin/node")) << "node is missing: run scripts/setup";
        ASSERT_TRUE(fs::exists(node_modules() / "@modelcontextprotocol/sdk")) << "npm packages missing: run scripts/setup";
        endpoint().reset();
    }
};

} // namespace

TEST_F(BridgeClients, SdkStdioClient) {
    const Json out = run_client("sdk_client.mjs");
    EXPECT_EQ(out["server"]["name"], "Quorvy");
    EXPECT_EQ(out["tools"], Json::parse(R"(["echo","documents_tree"])"));
    // The two escaped bytes are é in UTF-8: text outside ASCII has to come back through the bridge
    // unchanged.
    EXPECT_EQ(out["call"], "h\xC3\xA9llo");
    EXPECT_EQ(out["ping"], Json::object());
    EXPECT_EQ(out["unknown"], -32602);
    const Json recorded = endpoint().requests();
    // The loop below would pass on an empty list, so a minimum is required first.
    ASSERT_GE(recorded.size(), 5u);
    // The initialize request already carries the client's name.
    for (const auto& r : recorded) EXPECT_EQ(header(r, "User-Agent"), "sdk-test-client (via quorvy-mcp-bridge)");
}

TEST_F(BridgeClients, ClientV2LegacyAndNewerRevision) {
    const Json legacy = run_client("client_v2.mjs", {"default"});
    EXPECT_EQ(legacy["tools"], Json::parse(R"(["echo","documents_tree"])"));
    EXPECT_EQ(legacy["call"], "x");
    EXPECT_EQ(legacy["unknown"], -32602);
    Json recorded = endpoint().requests();
    for (const auto& r : recorded) {
        const Json body = Json::parse(r["body"].get<std::string>());
        EXPECT_EQ(header(r, "Mcp-Method"), body.value("method", "")) << r.dump();
        // The client name arrives in the encoded form, while the suffix is added after it as plain
        // text.
        EXPECT_EQ(header(r, "User-Agent"), "=?base64?Q2zDr2VudCB2Mg==?= (via quorvy-mcp-bridge)") << r.dump();
        // The header is sent even when the message names no revision; it is then empty.
        EXPECT_EQ(header(r, "MCP-Protocol-Version"), "");
    }
    // Drops the records of the first run. Their empty version headers would fail the check for the
    // newer revision below.
    endpoint().reset();
    const Json modern = run_client("client_v2.mjs", {"modern"});
    EXPECT_EQ(modern["tools"], Json::parse(R"(["echo","documents_tree"])"));
    EXPECT_EQ(modern["unknown"], -32602);
    // Both subscriptions see the same filter and the same change. They differ in the end the
    // client reports: "graceful" here, "remote" for the dropped one.
    EXPECT_EQ(modern["graceful"], Json::parse(R"({"honored":{"toolsListChanged":true},"seen":["tools"],"closed":"graceful"})"));
    EXPECT_EQ(modern["dropped"], Json::parse(R"({"honored":{"toolsListChanged":true},"seen":["tools"],"closed":"remote"})"));
    recorded = endpoint().requests();
    bool encoded_name = false;
    for (const auto& r : recorded) {
        const Json body = Json::parse(r["body"].get<std::string>());
        EXPECT_EQ(header(r, "MCP-Protocol-Version"), "2026-07-28") << r.dump();
        EXPECT_EQ(header(r, "Mcp-Method"), body.value("method", "")) << r.dump();
        // The literal is split because the c of "cho" is a hex digit and would otherwise be read
        // as part of the escape.
        if (body.value("method", "") == "tools/call" && body["params"]["name"] == "\xC3\xA9" "cho") {
            EXPECT_EQ(header(r, "Mcp-Name"), "=?base64?w6ljaG8=?=");
            encoded_name = true;
        }
    }
    // Proves that the name check inside the loop ran at least once.
    EXPECT_TRUE(encoded_name);
}

TEST_F(BridgeClients, InspectorCliListsTools) {
    // The inspector finds its own package.json relative to the working folder.
    const fs::path build = node_modules() / "@modelcontextprotocol/inspector-cli/build";
    // The whole output is parsed as one JSON document, so error output is discarded here instead
    // of merged. If cd fails, the output is empty and the parse check below reports it.
    const std::string command = "cd " + shell_quoted(build.string()) + " && QUORVY_MCP_TOKEN=" + shell_quoted(endpoint().token) +
                                " timeout 60 /usr/bin/node index.js " + shell_quoted(b::testing::bridge_program().string()) +
                                " --url " + shell_quoted(endpoint().url()) + " --method tools/list 2>/dev/null";
    const Json out = Json::parse(command_output(command), nullptr, false);
    ASSERT_FALSE(out.is_discarded());
    ASSERT_TRUE(out.contains("tools"));
    EXPECT_EQ(out["tools"][0]["name"], "echo");
    EXPECT_EQ(out["tools"].size(), 2u);
}
