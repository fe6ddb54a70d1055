// The whole server in the real shell on the headless backend, with a stand-in
// front end that receives mcp:request as the main web view and answers through
// the real mcp_respond: the official TypeScript clients of both generations,
// curl for what they do not send, many clients at once, and the tool bus.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser/owner.hpp"
#include "common/base64.hpp"
#include "mcp/host/app_bus.hpp"
#include "mcp/server/capability.hpp"
#include "mcp/server/client_agent.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server/registry.hpp"
#include "mcp/server/settings.hpp"
#include "support/headless_app.hpp"
#include "support/free_port.hpp"

#ifndef QUORVY_MCP_CLIENTS
#error "QUORVY_MCP_CLIENTS names the folder of the Node client scripts"
#endif

namespace {

namespace mcp = quorvy::mcp;
using Json = quorvy::common::json::Json;
using namespace std::chrono_literals;

// Returns what the command wrote to standard output and waits until it ends. The exit status is
// dropped, so callers judge by the text; it is empty if the shell could not be started.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

std::uint16_t free_port() { return static_cast<std::uint16_t>(quorvy::testing::free_port()); }

// The page's side of the bus: answers each mcp:request by the tool's entry in
// a table, through the real mcp_respond of the main web view.
class FrontEnd {
public:
    // What the page does with a request. Result and Error send `value` under the matching key,
    // Twice sends a second answer for the same id, Never leaves the call waiting, and Gather
    // ignores `value` and gives each call its own caller back.
    struct Reply {
        enum Kind { Result, Error, Twice, Never, Gather } kind = Result;
        Json value;
        std::size_t gather = 0;  // Gather: answer once this many are waiting
    };

    explicit FrontEnd(quorvy::testing::HeadlessApp& app) : app_(app), thread_([this] { loop(); }) {}
    // The loop sees the flag at its next turn, about 2 ms later. The join makes sure that no
    // thread still uses the app when the owner deletes it.
    ~FrontEnd() {
        stop_ = true;
        thread_.join();
    }

    // Replaces any earlier entry for the tool and holds until the next call. In the Server suite
    // the front end is shared, so an entry outlives the test that set it unless SetUp sets that
    // tool again.
    void on(const std::string& tool, Reply reply) {
        std::lock_guard lock(mutex_);
        table_[tool] = std::move(reply);
    }
    // A copy, so callers can walk it without the lock while the loop adds more.
    std::vector<Json> requests() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<Json> answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // Waits until `n` requests of the tool arrived.
    bool wait_for(const std::string& tool, std::size_t n, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            // Counts all requests since the front end was built, not just new ones. A test that
            // may follow others using the same tool has to add the earlier count to `n`.
            std::size_t count = 0;
            for (const auto& r : requests()) count += r["tool"] == tool;
            if (count >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    // Runs on the loop's thread. The lock is taken after the command has returned, so requests()
    // and on() are not held up while it runs.
    void respond(const Json& request, bool ok, const Json& value) {
        Json args = {{"reqId", request["reqId"]}, {"ok", ok}};
        // The command takes the value as "result" on success and as "error" on failure.
        args[ok ? "result" : "error"] = value;
        auto answer = app_.invoke("mcp_respond", args);
        std::lock_guard lock(mutex_);
        // Keeps what the command said about each answer; AnswersOfThePage reads from it how a
        // second answer was received.
        answers_.push_back(Json{{"ok", answer.ok}, {"value", answer.value}});
    }

    void loop() {
        // events() gives the whole list again at each turn, so this index marks how far it has
        // been handled and keeps an event from being answered twice.
        std::size_t next = 0;
        // Kept across turns, because the calls to be gathered may arrive over several of them.
        std::vector<Json> gathered;
        while (!stop_) {
            auto events = app_.events();
            for (; next < events.size(); ++next) {
                if (events[next].first != mcp::REQUEST_EVENT) continue;
                const Json request = events[next].second;
                Reply reply;
                {
                    // The entry is copied out under the lock and the lock dropped before the
                    // switch, since respond() takes the same mutex and would otherwise deadlock. A
                    // tool without an entry gets its arguments echoed back.
                    std::lock_guard lock(mutex_);
                    seen_.push_back(request);
                    auto it = table_.find(request["tool"].get<std::string>());
                    if (it != table_.end()) reply = it->second;
                    else reply.value = Json{{"echo", request["args"]}};
                }
                switch (reply.kind) {
                    case Reply::Result: respond(request, true, reply.value); break;
                    case Reply::Error: respond(request, false, reply.value); break;
                    case Reply::Twice:
                        respond(request, true, reply.value);
                        // By now the first answer has settled the call, so this one finds nothing
                        // waiting.
                        respond(request, true, Json("second"));
                        break;
                    case Reply::Never: break;
                    case Reply::Gather:
                        gathered.push_back(request);
                        // With a gather of 16, the first fifteen requests only join the list and
                        // the sixteenth releases them all. The list is then emptied for another
                        // round.
                        if (gathered.size() >= reply.gather) {
                            // Sending back the caller lets each client see whom the page took it
                            // for, so swapped answers would show.
                            for (const auto& g : gathered) respond(g, true, Json{{"caller", g["caller"]}});
                            gathered.clear();
                        }
                        break;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    // Held by reference: the app has to outlive the front end.
    quorvy::testing::HeadlessApp& app_;
    std::mutex mutex_;
    std::map<std::string, Reply> table_;
    std::vector<Json> seen_, answers_;
    std::atomic<bool> stop_{false};
    // Declared last, so everything loop() touches is built before the thread starts.
    std::thread thread_;
};

// The page's answer for boards: one resource, found in the personal scope. Together with the
// documents answer of SetUp it makes a list of two resources over two scopes.
Json board_resources() {
    return Json{{"resources", Json::array({Json{{"uri", "quorvy://boards/personal/b1"}, {"name", "Board one"}}})},
                {"scopesConsulted", Json::array({"personal"})},
                {"scopesUnavailable", Json::array()}};
}

// One app, one front end and one running server serve the whole suite, and the members are static
// for that reason. The request history grows from test to test, so tests look for their own
// entries or count the earlier ones.
class Server : public ::testing::Test {
protected:
    // The order matters: the front end must be listening before calls can arrive, and the account
    // must be signed in before the settings and the token are stored. The start comes last because
    // it needs both the port and the token.
    static void SetUpTestSuite() {
        app = new quorvy::testing::HeadlessApp();
        front = new FrontEnd(*app);
        auto a = app->invoke("sync_set_auth", Json{{"token", "t"}, {"userId", "u1"}});
        ASSERT_TRUE(a.ok) << a.value.dump();
        port = free_port();
        ASSERT_TRUE(mcp::settings::update(app->app(), [&](mcp::settings::McpSettings& s) {
            s.port = port;
            s.destructive = false;
            // Opens each surface fully, then shuts the terminal and makes the calendar read-only,
            // so granted_tools() is worked out from full, partial and missing grants.
            Json caps = Json::object();
            for (auto key : mcp::settings::SURFACE_KEYS) caps[std::string(key)] = Json{{"read", true}, {"write", true}};
            caps["terminal"] = Json{{"read", false}, {"write", false}};
            caps["calendar"] = Json{{"read", true}, {"write", false}};
            s.capabilities = caps;
        }));
        auto t = app->invoke("mcp_generate_token");
        ASSERT_TRUE(t.ok);
        token = t.value.get<std::string>();
        auto started = app->invoke("mcp_start");
        ASSERT_TRUE(started.ok && started.value["running"] == true) << started.value.dump();
    }
    // The server stops first, while its page can still answer. The front end goes before the app
    // because its thread uses the app until the join.
    static void TearDownTestSuite() {
        (void)app->invoke("mcp_stop");
        delete front;
        delete app;
    }
    // Puts back the answers that tests replace, and drains the usage tally so that a test reads
    // only what it caused itself.
    void SetUp() override {
        front->on("boards_list", {FrontEnd::Reply::Result, board_resources()});
        front->on("documents_tree", {FrontEnd::Reply::Result,
                                     Json{{"resources", Json::array({Json{{"uri", "quorvy://documents/personal/doc-1"},
                                                                          {"name", "Doc"}}})},
                                          {"scopesConsulted", Json::array({"personal", "team:a"})}}});
        front->on("scopes_list", {FrontEnd::Reply::Result,
                                  Json{{"scopes", Json::array({Json{{"scope", "personal"}, {"label", "Me"}}})}}});
        front->on("document_read", {FrontEnd::Reply::Result, Json{{"text", "# Doc"}, {"updatedAt", 1700000000123}}});
        front->on("board_read", {FrontEnd::Reply::Result, Json{{"id", "b1"}, {"lists", Json::array()}}});
        (void)app->invoke("mcp_usage_drain");
    }

    static std::string url() { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

    // Runs a client script against the server and parses the JSON it prints. Standard error is
    // merged in, so a script that crashes fails the parse and its message appears in the failure.
    // `args` goes into the shell line as it stands, so callers quote it themselves.
    static Json node(const std::string& script, const std::string& args) {
        const std::string out = run("cd " QUORVY_MCP_CLIENTS " && node " + script + " '" + url() + "' '" + token + "' " +
                                    args + " 2>&1");
        auto parsed = Json::parse(out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << out;
        // An empty object lets the caller's lookups go on after the failure has been recorded.
        return parsed.is_discarded() ? Json::object() : parsed;
    }

    // curl with the JSON type and the token; gives status, then the body.
    static std::pair<std::string, std::string> curl(const std::string& body, const std::string& headers = "") {
        // The body stands in single quotes for the shell, so it must not contain one. The -w
        // option adds a line break and the status after the body.
        const std::string out = run("curl -s --max-time 20 -w '\\n%{http_code}' -H 'Content-Type: application/json' "
                                    "-H 'Authorization: Bearer " + token + "' " + headers + " -d '" + body + "' '" +
                                    url() + "'");
        // Splits at the last line break, so a body with line breaks of its own stays whole:
        // "{}\n200" gives "200" and "{}". Empty output has no break; npos + 1 wraps to 0 and both
        // parts come out empty.
        const auto cut = out.rfind('\n');
        return {out.substr(cut + 1), out.substr(0, cut)};
    }

    // Puts the registry and the saved grants through capability::authorize, so the expected list
    // follows the registry when tools are added. The names keep the registry's order, which the
    // comparison with the client's list relies on.
    static std::vector<std::string> granted_tools() {
        const auto grants = mcp::settings::load(app->app()).grants();
        std::vector<std::string> names;
        for (const auto& t : mcp::registry::TOOLS)
            if (mcp::capability::authorize(grants, t.name) == mcp::capability::Verdict::Allowed)
                names.emplace_back(t.name);
        return names;
    }

    static inline quorvy::testing::HeadlessApp* app = nullptr;
    static inline FrontEnd* front = nullptr;
    static inline std::uint16_t port = 0;
    static inline std::string token;
};

TEST_F(Server, TheOfficialSdkClient) {
    // A smaller answer than the one from SetUp keeps the expected texts below short.
    front->on("board_read", {FrontEnd::Reply::Result, Json{{"id", "b1"}}});
    Json out = node("sdk_client.mjs", "tour");
    EXPECT_EQ(out["protocolVersion"], "2025-11-25") << out.dump();
    ASSERT_TRUE(out["sessionId"].is_string());
    EXPECT_EQ(out["sessionId"].get<std::string>().size(), 32u);
    EXPECT_EQ(out["server"]["name"], "Quorvy");
    EXPECT_EQ(out["instructionsLength"], mcp::registry::INSTRUCTIONS.size());
    // Compares names and order, not just the number.
    EXPECT_EQ(out["tools"], Json(granted_tools()));

    EXPECT_EQ(out["scopes"]["isError"], false) << out["scopes"].dump();
    EXPECT_EQ(out["scopes"]["structuredContent"].dump(), R"({"scopes":[{"scope":"personal","label":"Me"}]})");
    EXPECT_EQ(out["board"]["structuredContent"].dump(), R"({"id":"b1"})");
    // The text content is the structured content again, printed with an indent of two spaces.
    EXPECT_EQ(out["board"]["content"][0]["text"], "{\n  \"id\": \"b1\"\n}");

    // One board and one document. Both answers name the personal scope, but the merged list has it
    // once: ["personal"] and ["personal","team:a"] give ["personal","team:a"].
    EXPECT_EQ(out["resources"]["resources"].size(), 2u) << out["resources"].dump();
    EXPECT_EQ(out["resources"]["scopesConsulted"].dump(), R"(["personal","team:a"])");
    // Reading a document as a resource gives its plain text and not the JSON object the page sent.
    EXPECT_EQ(out["read"]["contents"][0]["text"], "# Doc");
    EXPECT_EQ(out["read"]["contents"][0]["uri"], "quorvy://documents/personal/doc-1");
    EXPECT_EQ(out["ping"].dump(), "{}");

    // To this client a protocol error also shows as an HTTP status: 400 for an unknown tool, 404
    // for an unknown method.
    EXPECT_EQ(out["unknownTool"]["http"], 400) << out["unknownTool"].dump();
    EXPECT_NE(out["unknownTool"]["message"].get<std::string>().find("Unknown tool"), std::string::npos);
    EXPECT_EQ(out["unknownMethod"]["http"], 404) << out["unknownMethod"].dump();
    EXPECT_NE(out["unknownMethod"]["message"].get<std::string>().find("Method not found"), std::string::npos);
    EXPECT_EQ(out["missingResource"]["http"], 400);

    // What the page got: the agent from the name the client gave at initialize.
    Json board_call;
    for (const auto& r : front->requests())
        if (r["tool"] == "board_read" && r["args"]["board_id"] == "b1") board_call = r;
    // The client counted as claude-code in the tally below reaches the page as the agent "claude".
    // The session is null because the suite's token belongs to no launched agent.
    EXPECT_EQ(board_call["caller"].dump(), R"({"agent":"claude","session":null})");
    auto tally = app->invoke("mcp_usage_drain");
    // One surface entry, although the tour also listed the scopes and read a document as a
    // resource.
    EXPECT_EQ(tally.value.dump(), R"(["mcp.client.claude-code","mcp.surface.boards"])");
}

// Runs the same tour in three modes. "legacy" must settle on the older revision, while "auto" and
// "pin" must both end up on the newer one.
TEST_F(Server, TheModernClientInEachMode) {
    for (std::string mode : {"legacy", "auto", "pin"}) {
        Json out = node("modern_client.mjs", mode);
        // Adds the mode and the start of the output to each failure in this pass; the cut at 3000
        // characters keeps the log readable.
        SCOPED_TRACE(mode + ": " + out.dump().substr(0, 3000));
        const bool modern = mode != "legacy";
        EXPECT_EQ(out["connect"]["version"], modern ? "2026-07-28" : "2025-11-25");
        EXPECT_EQ(out["server"]["name"], "Quorvy");
        EXPECT_EQ(out["instructionsLength"], mcp::registry::INSTRUCTIONS.size());
        // This script reports the number of tools, not their names.
        EXPECT_EQ(out["tools"], granted_tools().size());
        EXPECT_EQ(out["call"]["structuredContent"]["scopes"][0]["scope"], "personal");
        // The colon of the scope "team:abc" is percent-encoded in the URI, and the answer has to
        // give it back in that form.
        EXPECT_EQ(out["read"]["contents"][0]["uri"], "quorvy://boards/team%3Aabc/b1");
        EXPECT_EQ(out["resources"]["resources"].size(), 2u);
        // The modern era reads the 400 answer's error in-band; the legacy era as an HTTP error.
        if (modern) EXPECT_EQ(out["unknownTool"]["code"], -32602);
        EXPECT_NE(out["unknownTool"]["message"].get<std::string>().find("Unknown tool"), std::string::npos);
        EXPECT_EQ(out["badArguments"]["isError"], true);

        bool discovered = false;
        for (auto& x : out["exchanges"]) {
            // Set before the skips below so that it covers the legacy mode too, where discovery
            // must not have succeeded.
            if (x["method"] == "server/discover") discovered = x["status"] == 200;
            // The header rules below belong to the newer revision. Exchanges without a method in
            // the body or sent by something other than POST have nothing to compare.
            if (!modern || x["method"].is_null() || x["httpMethod"] != "POST") continue;
            if (x["method"] == "server/discover" || x["method"].get<std::string>().starts_with("notifications/")) continue;
            // The revision has to be stated twice, in this header and in the _meta of the body,
            // and the method header has to repeat the body's method.
            EXPECT_EQ(x["headers"]["mcp-protocol-version"], "2026-07-28") << x.dump();
            EXPECT_EQ(x["headers"]["mcp-method"], x["method"]) << x.dump();
            EXPECT_EQ(x["meta"]["io.modelcontextprotocol/protocolVersion"], "2026-07-28") << x.dump();
            if (x["method"] == "tools/call") {
                // A tool call also names its tool in a header.
                EXPECT_FALSE(x["headers"]["mcp-name"].is_null()) << x.dump();
                // The unknown tool is refused in-band in a 400 answer.
                if (x["headers"]["mcp-name"] == "no_such_tool") EXPECT_EQ(x["status"], 400);
            }
        }
        EXPECT_EQ(discovered, modern);
    }
    // The modern client names itself in _meta on every request.
    bool seen = false;
    // Looks through the whole history for a scopes_list call credited to codex.
    for (const auto& r : front->requests()) seen = seen || (r["tool"] == "scopes_list" && r["caller"]["agent"] == "codex");
    EXPECT_TRUE(seen);
}

// Raw requests that the client libraries would not send. Each case differs from a valid request in
// one respect and gives the status and a piece of the body to expect.
TEST_F(Server, WhatOnlyCurlSends) {
    // A member for use inside `params`. Its place there is what marks a request as the newer
    // revision: the "legacy with revision header" case has the header alone and is still answered
    // as an older request.
    const std::string meta =
        R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
    // The valid request the cases start from, with `heads` as its matching headers. Leaving out
    // the method header or changing the version header turns the 200 into a 400.
    const std::string list = R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{)" + meta + "}}";
    const std::string heads = "-H 'MCP-Protocol-Version: 2026-07-28' -H 'Mcp-Method: tools/list'";
    // The method name for the encoded header form. The server has to decode it before comparing it
    // with the body, or the case would end as a mismatch.
    const std::string b64 = quorvy::common::base64::encode(std::string_view("resources/list"));
    struct Case {
        std::string what, body, headers, status, answer;  // answer: a part of the body
    } cases[] = {
        {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "", "400",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {"top-level _meta", R"({"jsonrpc":"2.0","id":2,"method":"tools/list","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})",
         heads, "400", R"("hint":"`_meta` is a member of `params` in revision 2026-07-28, not of the JSON-RPC object")"},
        {"valid", list, heads, "200", R"("ttlMs":60000,"cacheScope":"private","resultType":"complete")"},
        {"no method header", list, "-H 'MCP-Protocol-Version: 2026-07-28'", "400", R"({"code":-32020,"message":"Header does not match request body"})"},
        {"other version header", list, "-H 'MCP-Protocol-Version: 2025-06-18' -H 'Mcp-Method: tools/list'", "400", "-32020"},
        {"2025-06-18 in both", R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})",
         "-H 'MCP-Protocol-Version: 2025-06-18' -H 'Mcp-Method: tools/list'", "400",
         R"({"jsonrpc":"2.0","id":5,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2025-06-18"}}})"},
        {"notification", R"({"jsonrpc":"2.0","method":"tools/list","params":{)" + meta + "}}", heads, "400",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found"}})"},
        {"encoded header", R"({"jsonrpc":"2.0","id":6,"method":"resources/list","params":{)" + meta + "}}",
         "-H 'MCP-Protocol-Version: 2026-07-28' -H 'Mcp-Method: =?base64?" + b64 + "?='", "200", R"("nextCursor")"},
        {"bad cursor", R"({"jsonrpc":"2.0","id":7,"method":"resources/list","params":{"cursor":"LTE",)" + meta + "}}",
         "-H 'MCP-Protocol-Version: 2026-07-28' -H 'Mcp-Method: resources/list'", "400",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params"}})"},
        {"legacy with revision header", R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})",
         "-H 'MCP-Protocol-Version: 2026-07-28'", "200", R"("tools":[)"},
        {"modern initialize", R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{)" + meta + "}}",
         "-H 'MCP-Protocol-Version: 2026-07-28' -H 'Mcp-Method: initialize'", "404", "-32601"},
        {"legacy discover", R"({"jsonrpc":"2.0","id":10,"method":"server/discover"})", "", "404", "-32601"},
        {"listen without a true flag", R"({"jsonrpc":"2.0","id":11,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":"yes"},)" + meta + "}}",
         "-H 'MCP-Protocol-Version: 2026-07-28' -H 'Mcp-Method: subscriptions/listen'", "400",
         R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"Invalid params"}})"},
        {"legacy notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "", "202", ""},
    };
    // A page of one resource, so the encoded-header case shows a cursor.
    front->on("documents_tree", {FrontEnd::Reply::Result, Json{{"resources", Json::array({1})}}});
    // Together with the one document this makes two resources. A page of one therefore leaves
    // something over, and the answer must carry a nextCursor.
    front->on("boards_list", {FrontEnd::Reply::Result, Json{{"resources", Json::array({2})}}});
    for (auto& c : cases) {
        if (c.what == "encoded header") {
            // The searched text is 10 characters long, so `at` points just behind the opening
            // brace and pageSize becomes the first member of params. The added text ends in a
            // comma because _meta follows it.
            const std::size_t at = c.body.find("\"params\":{") + 10;
            c.body.insert(at, R"("pageSize":1,)");
        }
        auto [status, body] = curl(c.body, c.headers);
        EXPECT_EQ(status, c.status) << c.what << ": " << body;
        EXPECT_NE(body.find(c.answer), std::string::npos) << c.what << ": " << body;
        // An empty `answer` is found in any body, so for the notification the body itself must be
        // checked for emptiness.
        if (c.answer.empty()) EXPECT_EQ(body, "") << c.what;
    }

    // Every answer of the discovery carries the cache hints and the server's _meta.
    auto [status, discovered] = curl(R"({"jsonrpc":"2.0","id":12,"method":"server/discover","params":{)" + meta + "}}",
                                     "-H 'MCP-Protocol-Version: 2026-07-28' -H 'Mcp-Method: server/discover'");
    EXPECT_EQ(status, "200");
    Json d = Json::parse(discovered);
    EXPECT_EQ(d["result"]["supportedVersions"].dump(), R"(["2026-07-28"])");
    EXPECT_EQ(d["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "Quorvy");
}

// Shows that calls are handled side by side. Served one at a time, the first would wait for an
// answer that the page holds back until the sixteenth has arrived.
TEST_F(Server, SixteenClientsAtOnce) {
    // The page answers only once all sixteen calls are waiting.
    front->on("boards_list", {FrontEnd::Reply::Gather, Json(), 16});
    const Json names = Json::array({
        Json::array({"claude-code", nullptr}), Json::array({"Claude Desktop", nullptr}), Json::array({"Codex", nullptr}),
        Json::array({"Cursor", nullptr}), Json::array({"Gemini CLI", nullptr}), Json::array({"grok", nullptr}),
        Json::array({"GitHub Copilot", nullptr}), Json::array({"Antigravity", nullptr}), Json::array({"zed", nullptr}),
        Json::array({"bridge", "Cursor (via quorvy-mcp-bridge)"}), Json::array({"n1", nullptr}),
        Json::array({"n2", nullptr}), Json::array({"n3", nullptr}), Json::array({"n4", nullptr}),
        Json::array({"n5", nullptr}), Json::array({"n6", nullptr}),
    });
    // The list goes to the script as one shell argument in single quotes, so a client name must
    // not contain one.
    Json out = node("sdk_client.mjs", "crowd '" + names.dump() + "'");
    ASSERT_EQ(out["results"].size(), 16u) << out.dump();
    // In the order of `names`. Both Claude clients map to one agent, Antigravity counts as gemini,
    // and the bridge entry is credited to the client named in its second member. Names that are
    // not recognised, such as zed and n1, give no caller.
    const char* expected[] = {"claude", "claude", "codex", "cursor", "gemini", "grok", "copilot", "gemini",
                              nullptr,  "cursor", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    for (std::size_t i = 0; i < 16; ++i) {
        Json caller = out["results"][i]["caller"];
        if (expected[i]) {
            EXPECT_EQ(caller["agent"], expected[i]) << i << " " << out["results"][i].dump();
        } else {
            EXPECT_TRUE(caller.is_null()) << i << " " << out["results"][i].dump();
        }
    }
    auto tally = app->invoke("mcp_usage_drain");
    // Each key appears once however many clients share it. Claude Code and Claude Desktop are
    // counted apart although they are one agent, and the clients without a key of their own fall
    // together under "other".
    EXPECT_EQ(tally.value.dump(), R"(["mcp.client.claude-code","mcp.client.claude-desktop","mcp.client.codex",)"
                                  R"("mcp.client.cursor","mcp.client.gemini","mcp.client.grok","mcp.client.other",)"
                                  R"("mcp.surface.boards"])");
}

TEST_F(Server, AnswersOfThePage) {
    // TOOL and ARGS are placeholders that tool_call() replaces once each; the arguments have to be
    // JSON text.
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"TOOL","arguments":ARGS}})";
    // Expects status 200 even for failing tools: a failure of the tool is a result with isError,
    // not a protocol error.
    auto tool_call = [&](const std::string& tool, const std::string& args = "{}") {
        std::string body = call;
        body.replace(body.find("TOOL"), 4, tool);
        body.replace(body.find("ARGS"), 4, args);
        auto [status, text] = curl(body);
        EXPECT_EQ(status, "200") << text;
        return Json::parse(text)["result"];
    };
    // Four kinds of answer: an error object is passed on as it is, an error without content
    // becomes tool_failed, a null result is still a success, and of two answers the first one
    // counts.
    front->on("memory_list", {FrontEnd::Reply::Error, Json{{"error", "not_found"}, {"message", "Nothing here."}}});
    front->on("memory_read", {FrontEnd::Reply::Error, nullptr});
    front->on("project_brief", {FrontEnd::Reply::Result, nullptr});
    front->on("work_log_read", {FrontEnd::Reply::Twice, Json{{"n", 1}}});

    EXPECT_EQ(tool_call("memory_list")["structuredContent"].dump(), R"({"error":"not_found","message":"Nothing here."})");
    EXPECT_EQ(tool_call("memory_read", R"({"note_id":"m"})")["structuredContent"].dump(), R"({"error":"tool_failed"})");
    Json brief = tool_call("project_brief");
    EXPECT_EQ(brief["isError"], false);
    EXPECT_EQ(brief["structuredContent"], nullptr);
    EXPECT_EQ(tool_call("work_log_read")["structuredContent"].dump(), R"({"n":1})");
    auto answers = front->answers();
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(answers.back().dump(), R"({"ok":true,"value":null})") << "the second answer finds no call";

    // A browser tab has no command channel: its answer is refused and the call keeps waiting.
    front->on("skill_read", {FrontEnd::Reply::Never, nullptr});
    // On its own thread, because curl does not return until the call is answered.
    auto pending = std::async(std::launch::async, [&] { return tool_call("skill_read", R"({"name":"s"})"); });
    ASSERT_TRUE(front->wait_for("skill_read", 1));
    // Nothing else is calling now, so the newest request is the waiting one; its id is needed for
    // the answers below.
    const Json request = front->requests().back();
    quorvy::framework::headless::CallOrigin tab;
    // An origin outside the app is what makes the call count as coming from a browser tab. The
    // request id is the right one, so the refusal rests on the origin alone.
    tab.origin = "https://example.com";
    auto refused = app->invoke("mcp_respond", Json{{"reqId", request["reqId"]}, {"ok", true}, {"result", "x"}}, tab);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Command mcp_respond not allowed by ACL");
    // A negative id, a fractional id, an `ok` that is not a boolean, and no id at all. Each has to
    // be refused with an error that names the command.
    for (const Json& bad : {Json{{"reqId", -1}, {"ok", true}}, Json{{"reqId", 1.5}, {"ok", true}},
                            Json{{"reqId", 1}, {"ok", "yes"}}, Json{{"ok", true}}}) {
        auto r = app->invoke("mcp_respond", bad);
        EXPECT_FALSE(r.ok) << bad.dump();
        EXPECT_NE(r.value.dump().find("mcp_respond"), std::string::npos) << r.value.dump();
    }
    // The call is still waiting, so none of the refused answers settled it.
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    // The same id answered by the main web view goes through, which shows that the refusals did
    // not use up the entry.
    auto answered = app->invoke("mcp_respond", Json{{"reqId", request["reqId"]}, {"ok", true}, {"result", {{"s", 1}}}});
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(pending.get()["structuredContent"].dump(), R"({"s":1})");
}

// The media and agent hosts are part of every server run.
TEST_F(Server, MediaAndAgentToolsReachTheirHosts) {
    auto tool_call = [&](const std::string& body) {
        auto [status, text] = curl(body);
        EXPECT_EQ(status, "200") << text;
        return Json::parse(text)["result"];
    };
    // The path is relative, which the media host refuses. Getting its own message back shows that
    // the call reached the host.
    Json media = tool_call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"media_upload",)"
                           R"("arguments":{"path":"shot.png","document_id":"d1"}}})");
    EXPECT_EQ(media["isError"], true) << media.dump();
    // Its output schema has no room for the error object: the text tells it.
    EXPECT_FALSE(media.contains("structuredContent")) << media.dump();
    EXPECT_EQ(media["content"][0]["text"], "path must be an absolute path to a file.") << media.dump();
    Json agents = tool_call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"agents_available",)"
                            R"("arguments":{}}})");
    // The limit and the folder list come from the agent host; the front end has no entry for this
    // tool and would have echoed the arguments.
    EXPECT_EQ(agents["structuredContent"]["max_running"], 3) << agents.dump();
    EXPECT_TRUE(agents["structuredContent"]["folders"].is_array()) << agents.dump();
}

// An error result must pass the SDK client's check against the tool's output
// schema, so the client shows the refusal instead of rejecting the answer.
TEST_F(Server, ErrorResultsPassTheSdkClientThroughTheBridge) {
    front->on("scopes_list", {FrontEnd::Reply::Error,
                              Json{{"error", "not_ready"}, {"message", "Quorvy is still starting; retry in a moment."}}});
    // The bridge is looked for below the build folder, or below the current folder if the variable
    // is not set.
    const char* bin = std::getenv("QUORVY_BINARY_DIR");
    const std::string bridge = std::string(bin ? bin : ".") + "/src/bin/quorvy_mcp_bridge/quorvy-mcp-bridge";
    // The time limit keeps a script that hangs from blocking the suite; its output would then fail
    // the parse below.
    const std::string out = run("cd " QUORVY_MCP_CLIENTS " && timeout 60 node bridge_call.mjs '" + bridge + "' '" +
                                url() + "' '" + token + "' scopes_list 2>&1");
    Json got = Json::parse(out, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << out;
    // Without an output schema the client would have nothing to check the result against, and the
    // test would prove nothing.
    EXPECT_EQ(got["hasOutputSchema"], true) << out;
    ASSERT_FALSE(got.contains("refused")) << out;
    EXPECT_EQ(got["result"]["isError"], true) << out;
    // The error object would not fit the tool's schema, so it is left out and the message travels
    // as text.
    EXPECT_FALSE(got["result"].contains("structuredContent")) << out;
    EXPECT_EQ(got["result"]["content"][0]["text"], "Quorvy is still starting; retry in a moment.") << out;
}

// An agent program started attached in a terminal tab acts for the user in
// the built-in browser, with the launch token the terminal gave it, until its
// terminal ends.
TEST_F(Server, AnAgentInATerminalTabDrivesTheUsersBrowser) {
    // The process id in the name keeps runs at the same time apart.
    const auto out = std::filesystem::temp_directory_path() / ("quorvy-pane-" + std::to_string(::getpid()) + ".json");
    // A file left from before would end the wait below at once with an old answer.
    std::filesystem::remove(out);
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_tabs_list","arguments":{}}})";
    // The token variable stands in double quotes, so the shell in the terminal fills it in from
    // its own environment. Curl writes to a .part file that is renamed when finished, so the wait
    // below cannot find a half-written answer.
    const std::string script = "curl -s --max-time 20 -H 'Content-Type: application/json' "
                               "-H \"Authorization: Bearer $QUORVY_MCP_TOKEN\" -d '" + body + "' '" + url() +
                               "' > " + out.string() + ".part && mv " + out.string() + ".part " + out.string();
    // After `-c` and the script, bash takes the extra "x" as its own name, $0.
    auto made = app->invoke("terminal_create", Json{{"launch", Json{{"program", "bash"},
                                                                     {"args", Json::array({"-c", script, "x"})},
                                                                     {"mcpAttach", "codex"}}}});
    ASSERT_TRUE(made.ok) << made.value.dump();
    ASSERT_EQ(made.value["mcp"], "attached");
    const std::string id = made.value["id"];
    // One deadline of 30 s shared by both waits, for the answer and for the end of the terminal.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(out)) << "the agent's call never came back";
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(out);
    Json answer = Json::parse(text, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << text;
    EXPECT_EQ(answer["result"]["isError"], false) << text;
    // An empty list without an error means that the browser tool was allowed for this agent; no
    // tab is open.
    EXPECT_EQ(answer["result"]["structuredContent"].dump(), R"({"tabs":[]})") << text;

    // Its terminal's end withdraws the token and forgets the pane.
    while (quorvy::browser::owner::is_terminal_pane(id) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(quorvy::browser::owner::is_terminal_pane(id));
}

// Last: it stops the server.
TEST_F(Server, ZStopEndsWaitingCallsAtOnce) {
    front->on("skill_read", {FrontEnd::Reply::Never, nullptr});
    // An earlier test may have called the same tool, and wait_for() counts those calls too, so the
    // wait below asks for one more than there were.
    std::size_t earlier = 0;
    for (const auto& r : front->requests()) earlier += r["tool"] == "skill_read";
    const auto begun = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] {
        return curl(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"skill_read","arguments":{"name":"s"}}})");
    });
    // The call has to be waiting in the bus before the stop, or the test would not show that a
    // stop ends it.
    ASSERT_TRUE(front->wait_for("skill_read", earlier + 1));
    auto stopped = app->invoke("mcp_stop");
    ASSERT_TRUE(stopped.ok);
    auto [status, body] = pending.get();
    // The bus waits 8 s for an ordinary tool such as document_read, so an end within 5 s points to
    // the stop and not to a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    // The waiting client still gets a complete answer, with not_ready in it, instead of a broken
    // connection.
    EXPECT_EQ(status, "200");
    EXPECT_NE(body.find(R"("structuredContent":{"error":"not_ready"})"), std::string::npos) << body;

    // Request ids run on across a restart.
    const std::uint64_t before = front->requests().back()["reqId"];
    ASSERT_TRUE(app->invoke("mcp_start").ok);
    (void)curl(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"boards_list","arguments":{}}})");
    // Because ids do not start over, an answer that belongs to a call from before the stop cannot
    // match a new one.
    EXPECT_GT(front->requests().back()["reqId"].get<std::uint64_t>(), before);
}

// ---- the bus itself, with short waits ----

class Bus : public ::testing::Test {
protected:
    quorvy::testing::HeadlessApp app;
    // Shared between the buses made here and the tests, which answer through mcp::respond()
    // themselves; there is no server and no front end in this suite.
    std::shared_ptr<mcp::PendingMap> pending = std::make_shared<mcp::PendingMap>();
    // Read through a callback, so changes a test makes after building the bus still count for its
    // next call.
    mcp::delegation::OrchestratorView view;

    mcp::AppBus bus(std::chrono::milliseconds wait) {
        // The bus keeps two waits; the second is set to twice the first here, so a test stays
        // short whichever one applies.
        return mcp::AppBus(app.app(), pending, [this] { return view; }, mcp::AppBus::Waits{wait, wait * 2});
    }
    // The payloads of the bus events so far, in the order they were sent. Other events are left
    // out.
    std::vector<Json> requests() {
        std::vector<Json> out;
        for (auto& [name, payload] : app.events())
            if (name == mcp::REQUEST_EVENT) out.push_back(payload);
        return out;
    }
};

TEST_F(Bus, WaitsPayloadAndLateAnswers) {
    mcp::AppBus real(app.app(), pending);
    // These tools get the long wait. The short one applies to the others here, even to a name that
    // does not exist.
    EXPECT_EQ(real.wait_of("drive_list"), 50s);
    EXPECT_EQ(real.wait_of("schedule_delete"), 50s);
    EXPECT_EQ(real.wait_of("drive_share_link"), 50s);
    EXPECT_EQ(real.wait_of("document_read"), 8s);
    EXPECT_EQ(real.wait_of("no_such_tool"), 8s);

    auto b = bus(200ms);
    // Nobody answers, so the call runs out its wait and fails.
    auto r = b.call_in("boards_list", Json{{"q", 1}}, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    // The outer error is there but holds no object, which sets a missing answer apart from an
    // error the page sent.
    EXPECT_FALSE(r.error().error) << "no answer is the not-ready failure";
    const Json first = requests().at(0);
    // The id is copied from the request itself, so the check covers the other members and their
    // order without fixing a number.
    EXPECT_EQ(first.dump(), R"({"reqId":)" + first["reqId"].dump() + R"(,"tool":"boards_list","args":{"q":1},"caller":null})");
    EXPECT_TRUE(pending->lock_ignoring_poison()->empty()) << "the call removed its entry";
    EXPECT_EQ(mcp::respond(*pending, first["reqId"], true, Json(1), std::nullopt), Json(nullptr)) << "too late";

    (void)b.call_in("boards_list", Json::object(), "codex", "term-7");
    (void)b.call_in("boards_list", Json::object(), std::nullopt, "term-7");
    auto all = requests();
    ASSERT_EQ(all.size(), 3u);
    // The page gets a tag of 16 hex digits and not the session id "term-7" itself. The next check
    // expects the same tag from a second call, so one session keeps one tag.
    const std::string tag = all[1]["caller"]["session"];
    EXPECT_EQ(tag.size(), 16u);
    EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(all[2]["caller"].dump(), R"({"agent":null,"session":")" + tag + R"("})");
    EXPECT_EQ(all[1]["caller"]["agent"], "codex");
}

TEST_F(Bus, ConcurrentCallsAndAnswers) {
    auto b = bus(5s);
    auto one = std::async(std::launch::async, [&] { return b.call_in("boards_list", Json::object(), std::nullopt, std::nullopt); });
    auto two = std::async(std::launch::async, [&] { return b.call_in("boards_list", Json::object(), std::nullopt, std::nullopt); });
    std::vector<Json> got;
    // Waits at most about 2.5 s, half of the bus's 5 s, so both calls are still open when they are
    // answered.
    for (int i = 0; i < 500 && got.size() < 2; ++i) {
        got = requests();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(got.size(), 2u);
    const auto a = got[0]["reqId"].get<std::uint64_t>(), c = got[1]["reqId"].get<std::uint64_t>();
    // Either call may have come first, so the larger id minus the smaller must be 1; this order
    // also keeps the unsigned difference from wrapping.
    EXPECT_EQ(std::max(a, c) - std::min(a, c), 1u);
    EXPECT_EQ(mcp::respond(*pending, a, true, Json{{"n", "a"}}, std::nullopt), Json(nullptr));
    // A failure without an error object; the waiting call gets tool_failed in its place.
    EXPECT_EQ(mcp::respond(*pending, c, false, std::nullopt, std::nullopt), Json(nullptr));
    auto ra = one.get(), rc = two.get();
    // Which call got which id is up to the threads; each got its own answer.
    auto& answered = ra ? ra : rc;
    auto& failed = ra ? rc : ra;
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->dump(), R"({"n":"a"})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error->dump(), R"({"error":"tool_failed"})");
}

TEST_F(Bus, DelegationContextOfScheduleTools) {
    // No call is answered here, so each one times out. Only the payload it sent is checked, and a
    // short wait keeps the test quick.
    auto b = bus(50ms);
    // The child's own mode is "manual", yet its calls are expected to carry "plan".
    view.children.push_back({"t1", "running", "manual", "claude", "chat-9"});
    // The parent names chat-1, but the entry in `chats` below says chat-5, and that is the one
    // expected in the context.
    view.parents["agent-s"] = {"auto", "Claude", "chat-1", "root-2"};
    // A mode that is not known; the expected context falls back to "manual".
    view.parents["odd-s"] = {"yolo", "X", std::nullopt, std::nullopt};
    view.chats["agent-s"] = "chat-5";
    // Who calls and the context expected for it. A child run gets "plan" even when its id is
    // unknown, and so does a caller known only by its agent. A caller with neither gets "manual"
    // while a child is running.
    struct Case {
        std::optional<std::string> session, agent;
        std::string context;
    } cases[] = {
        {"child-run:t1", std::nullopt, R"({"chat_id":"chat-9","max_mode":"plan","root_id":null})"},
        {"child-run:t9", std::nullopt, R"({"chat_id":null,"max_mode":"plan","root_id":null})"},
        {"agent-s", std::nullopt, R"({"chat_id":"chat-5","max_mode":"auto","root_id":"root-2"})"},
        {"odd-s", std::nullopt, R"({"chat_id":null,"max_mode":"manual","root_id":null})"},
        {"other", "codex", R"({"chat_id":null,"max_mode":"plan","root_id":null})"},
        {std::nullopt, std::nullopt, R"({"chat_id":null,"max_mode":"manual","root_id":null})"},
        {std::nullopt, "claude", R"({"chat_id":null,"max_mode":"plan","root_id":null})"},
    };
    for (const auto& c : cases) (void)b.call_in("schedule_list", Json::object(), c.agent, c.session);
    // With no child left, the caller without session and agent moves from "manual" up to "edits".
    view.children.clear();
    (void)b.call_in("schedule_create", Json::object(), std::nullopt, std::nullopt);
    auto all = requests();
    // One request for each case plus the one after the children were cleared; the loop below
    // relies on the same order.
    ASSERT_EQ(all.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(all[i]["caller"]["context"].dump(), cases[i].context) << i;
    EXPECT_EQ(all.back()["caller"].dump(),
              R"({"agent":null,"session":null,"context":{"chat_id":null,"max_mode":"edits","root_id":null}})");
}

}  // namespace
