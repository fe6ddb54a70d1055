// Hostile answers inside every byte bound that would be many times their size
// once parsed, a discovery dripped a byte at a time, and a mail listener whose
// connections add up: each row is refused or served within its time and the
// peak-memory bound of every hostile row (support/hostile_row.hpp), against
// real peers: MCP servers on both transports, the sync and team storage
// stand-ins, and the mail catcher of the headless application with Python's
// SMTP client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/http_client.hpp"
#include "framework/channel_call.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_client/oauth/oauth.hpp"
#include "standins/sync_service/standin.hpp"
#include "standins/team_storage/standin.hpp"
#include "quorvy_mcp_bridge/lines_output.hpp"
#include "support/command_output.hpp"
#include "support/headless_app.hpp"
#include "support/hostile_peer.hpp"
#include "support/hostile_row.hpp"
#include "sync/engine/bootstrap.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/engine/engine.hpp"
#include "team_files/transfer/api.hpp"
#include "../mail_catcher/smtp_client.hpp"

// As for the other hostile rows: a small quarantine keeps the peak close to
// what the program without the sanitizer holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace quorvy::testing {
namespace {

namespace fs = std::filesystem;
namespace mcp = quorvy::mcp_client;
using Json = common::json::Json;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// An unset variable means the working directory, as the scripts are looked up relative to the
// source root.
fs::path source_root() {
    const char* src = std::getenv("QUORVY_SOURCE_DIR");
    return src ? src : ".";
}

// "0,0,...,0" of about `bytes` bytes: the smallest values JSON has.
std::string tiny_values(std::size_t bytes) {
    // Every value costs two bytes with its comma, so 60 MiB holds 31,457,280 of them. The first
    // has no comma, which keeps the list valid JSON once it is put between brackets.
    std::string out;
    out.reserve(bytes);
    for (std::size_t i = 0; i < bytes / 2; ++i) out += i ? ",0" : "0";
    return out;
}

// No Content-Length is given, so the body ends where the connection closes. That lets a peer send
// a body of any size, or one that never ends.
std::string http_head(const std::string& type) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n";
}

// The whole of a prepared body, once.
BodyGenerator once(std::shared_ptr<const std::string> body) {
    // The flag is shared, so copies of the generator still send the body only once between them.
    // The returned view points into body, which the generator keeps alive by holding the pointer;
    // the empty view on later calls means nothing is left.
    auto sent = std::make_shared<bool>(false);
    return [body, sent]() -> std::string_view {
        if (std::exchange(*sent, true)) return {};
        return *body;
    };
}

// Turns a connect into text a row can compare: the error, or "connected". The resolver supplies
// nothing, as these configurations have nothing to resolve. Sessions are cleared after each
// attempt, so a row does not begin with a connection left by the one before.
std::string connect_error(mcp::ServerConfig config) {
    auto r = mcp::connect(std::move(config), [](const std::vector<mcp::Pair>&) { return mcp::Resolved{}; });
    mcp::sessions::clear();
    return r ? "connected" : r.error();
}

// mode is passed to the Python server as its argument and selects how it answers; it is part of
// the id too, so servers of different modes are told apart.
mcp::ServerConfig stdio_server(const std::string& mode) {
    mcp::ServerConfig c;
    c.id = c.name = "budget-" + mode;
    c.transport = "stdio";
    c.command = "python3";
    c.args = {(source_root() / "tests/hostile_peers/budget_mcp_server.py").string(), mode};
    return c;
}

mcp::ServerConfig http_server(const std::string& url) {
    mcp::ServerConfig c;
    c.id = c.name = "budget-http";
    c.transport = "http";
    c.url = url;
    return c;
}

struct Row {
    std::string what;
    // Gives the outcome as text, an error message or a short word for success, so refused and
    // served rows are compared in the same way.
    std::function<std::string()> run;
    std::string expect;  // the outcome, or its start when it ends with "*"
    std::chrono::seconds within;
};

// run_row gets twice the time that expect_row then accepts, so a row that is only somewhat late
// still has an outcome to show beside its time.
void run_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto got = run_row(row.what, 2 * row.within, row.run);
        expect_row(row.what, got, row.expect, row.within);
    }
}

// The parser's own words, shared by the rows on the MCP budget; each reader puts its own prefix
// before them, which shows who refused the answer.
const std::string kValuesPast = "JSON holds more than 524288 values";

TEST(BudgetRows, McpAnswersAreParsedWithinTheirBudget) {
    // Left open inside the "pad" array. The values and the closing "]}}" complete it to valid
    // JSON, so the answer can only be refused for how much it holds, not for its syntax.
    const std::string init_start = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","pad":[)";
    // Held by a shared pointer, so the peer's generator refers to this one text instead of copying
    // 60 MiB.
    const auto init = std::make_shared<const std::string>(init_start + tiny_values(60 * kMiB) + "]}}");
    // The same message in event-stream form: "data: " before it, and a blank line after it to end
    // the event.
    const auto event = std::make_shared<const std::string>("data: " + *init + "\n\n");
    HostilePeer json_body(PeerScript{http_head("application/json"), once(init)});
    HostilePeer one_event(PeerScript{http_head("text/event-stream"), once(event)});
    run_rows({
        {"MCP initialize: 60 MiB of tiny values over stdio", [] { return connect_error(stdio_server("init")); },
         "the server sent a line that holds too much: " + kValuesPast, 60s},
        {"MCP initialize: 60 MiB of tiny values as a JSON body",
         [&] { return connect_error(http_server(json_body.url("/mcp"))); }, "not a JSON answer: " + kValuesPast, 60s},
        {"MCP initialize: 60 MiB of tiny values as one event",
         [&] { return connect_error(http_server(one_event.url("/mcp"))); }, "not a JSON answer: " + kValuesPast, 60s},
        // Each page is refused alone, or what the pages keep together is.
        {"MCP tools/list: pages of a 50 MiB inputSchema of tiny values",
         [] { return connect_error(stdio_server("pages-values")); },
         "the server sent a line that holds too much: " + kValuesPast, 60s},
        {"MCP tools/list: pages of a 10 MiB inputSchema text", [] { return connect_error(stdio_server("pages-text")); },
         std::string(mcp::kToolsTooLarge) + "JSON holds more than 16777216 bytes of text", 60s},
    });
}

// Answers nested far past the depth a message may have, on both transports,
// and a server whose output never ends, in one line or in lines that answer
// nothing: each connect ends at its bound or its time-out.
TEST(BudgetRows, McpDeepAndEndlessAnswersEndAtTheirBounds) {
    // The brackets balance, so only the depth is wrong. At about 200,000 bytes the answer is also
    // far below the byte bounds, which leaves the depth limit as the reason for refusal.
    const std::string deep = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","pad":)" +
                             std::string(100000, '[') + std::string(100000, ']') + "}}";
    const auto body = std::make_shared<const std::string>(deep);
    const auto event = std::make_shared<const std::string>("data: " + deep + "\n\n");
    HostilePeer json_body(PeerScript{http_head("application/json"), once(body)});
    HostilePeer one_event(PeerScript{http_head("text/event-stream"), once(event)});
    // A setting for the whole process, put back at the end. It keeps the row of endless
    // notifications short, and it is where the "5 s" in that row's expected error comes from.
    mcp::test_hooks::set_request_timeouts(5s, 5s);
    const std::string too_deep = "JSON nested deeper than 256 levels";
    // The endless line stops at the size bound, 67108864 bytes or 64 MiB. The endless
    // notifications stay small one by one, so there only the time-out can end the wait.
    run_rows({
        {"MCP initialize: 100,000 levels deep over stdio", [] { return connect_error(stdio_server("deep")); },
         "the server sent a line that holds too much: " + too_deep, 30s},
        {"MCP initialize: 100,000 levels deep as a JSON body",
         [&] { return connect_error(http_server(json_body.url("/mcp"))); }, "not a JSON answer: " + too_deep, 30s},
        {"MCP initialize: 100,000 levels deep as one event",
         [&] { return connect_error(http_server(one_event.url("/mcp"))); }, "not a JSON answer: " + too_deep, 30s},
        {"MCP initialize: one endless line over stdio", [] { return connect_error(stdio_server("endless-line")); },
         "the server sent a line over 67108864 bytes", 60s},
        {"MCP initialize: notifications without end over stdio",
         [] { return connect_error(stdio_server("endless-lines")); }, "no answer within 5 s.", 15s},
    });
    // Reached even when rows fail, since a fatal failure inside run_rows returns from that
    // function only. Without it, later tests in this program would keep the 5 s limits.
    mcp::test_hooks::set_request_timeouts(mcp::kHandshakeTimeout, mcp::kToolCallTimeout);
}

// The bridge's message loop with one request line; its first output line.
std::string bridge(const std::string& url, const std::string& line) {
    namespace b = quorvy_mcp_bridge;
    // Failures to build the clients and a bridge that stays silent come back as text too, so the
    // row shows them as its outcome.
    b::Settings s;
    s.url = url;
    s.token = "t";
    auto clients = b::Clients::build(s.limits);
    if (!clients) return "build: " + clients.error();
    // The stream ends after this one line, so the loop finds the end of its input instead of
    // waiting for more.
    std::istringstream in(line + "\n");
    auto out = std::make_shared<b::testing::LinesOutput>();
    b::run_loop(in, out, s, *clients);
    // Waits up to 60 s for the first line, and an empty list then means that none came.
    auto lines = out->wait_lines(1, 60s);
    return lines.empty() ? "no output" : lines.front();
}

// The bridge parses what it reads from its client and from Quorvy's event
// stream on the MCP message budget.
TEST(BudgetRows, BridgeMessagesAreParsedWithinTheirBudget) {
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    // Used twice: it opens the event, and it is the start of the expected outcome. The row
    // compares only that start, so 20 MiB of zeros need not be written out again.
    const std::string answer_start = R"({"jsonrpc":"2.0","id":1,"result":{"pad":[)";
    // 20 MiB of these values is 10,485,760, twenty times the 524,288 a parsed message may hold.
    // The event gets through only because the bridge passes the text on.
    const auto event = std::make_shared<const std::string>("data: " + answer_start + tiny_values(20 * kMiB) + "]}}\n\n");
    HostilePeer one_event(PeerScript{http_head("text/event-stream"), once(event)});
    run_rows({
        {"bridge: a 30 MiB request line of tiny values",
         [&] {
             // Refused before anything is sent: nothing listens there.
             return bridge("http://127.0.0.1:9/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"pad":[)" +
                                                         tiny_values(30 * kMiB) + "]}}");
         },
         quorvy_mcp_bridge::error_line(nullptr, -32700, "Parse error"), 60s},
        // Relayed as it came, since it is not rebuilt.
        {"bridge: a 20 MiB event of tiny values", [&] { return bridge(one_event.url("/mcp"), request); },
         answer_start + "0,0,0*", 60s},
    });
}

// "{"n":0},{"n":1},...": `count` small objects.
std::string small_objects(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + "}";
    return out;
}

// Answers well inside their budget but of many small values: each is read
// whole, in time, and the reader is free for what comes after it.
TEST(BudgetRows, LargeAnswersInsideTheBudgetAreReadInTime) {
    // 120,000 objects with one number each make some 240,000 values, which is under the limit of
    // 524,288. A refusal or a time-out here is therefore about speed or miscounting, not about the
    // budget.
    const auto answer = std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":1,"result":{"rows":[)" +
                                                            small_objects(120000) + "]}}");
    HostilePeer json_body(PeerScript{http_head("application/json"), once(answer)});
    // Built by a lambda called on the spot, so the finished text can be const.
    const std::string empties = [] {
        std::string out;
        for (int i = 0; i < 40000; ++i) out += i ? ",{}" : "{}";
        return out;
    }();
    SyncStandIn sync_service;
    sync_service.token("tok", "u1");
    sync_service.faults({{{"match", {{"route", "pull"}}}, {"status", 200},
                          {"body", R"({"changes":[{"entity_type":"requests","entity_id":"r1","server_seq":1,)"
                                   R"("data":{"v":[)" + small_objects(120000) + "]}}],\"has_more\":false}"},
                          {"content_type", "application/json"}}});
    run_rows({
        {"MCP initialize: 120,000 small objects over stdio, then the tool list",
         [] { return connect_error(stdio_server("rows")); }, "connected", 30s},
        {"MCP answer: 120,000 small objects as a JSON body",
         [&] {
             // Speaks to the peer through the HTTP connection alone, without a handshake. Counting
             // the rows in the answer shows that it was kept whole, not just accepted.
             auto conn = mcp::http::HttpConn::make(json_body.url("/mcp"), {});
             if (!conn) return conn.error();
             auto got = (*conn)->send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, 1, 30s);
             return got ? "rows " + std::to_string((*got)["result"]["rows"].size()) : got.error();
         },
         "rows 120000", 30s},
        {"bridge: a request line of 40,000 {} and a request after it",
         [&] {
             namespace b = quorvy_mcp_bridge;
             b::Settings s;
             s.url = "http://127.0.0.1:9/mcp";  // nothing listens: each request gets its line at once
             s.token = "t";
             auto clients = b::Clients::build(s.limits);
             if (!clients) return "build: " + clients.error();
             // Two requests on two lines: a large one with id 1 and a ping with id 2. The second
             // shows that the loop goes on reading after the first.
             std::istringstream in(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"pad":[)" + empties +
                                   "]}}\n" R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
             auto out = std::make_shared<b::testing::LinesOutput>();
             b::run_loop(in, out, s, *clients);
             // Returns what has come when the wait is over, so a bridge that answered only the
             // first request gives "1 " instead of "1 2 ".
             const auto lines = out->wait_lines(2, 30s);
             std::string ids;
             // Only the ids are compared, each followed by a space; the replies themselves are
             // errors, as nothing listens on that port. The order counts as well: "2 1 " would
             // fail.
             for (const auto& line : lines) ids += Json::parse(line)["id"].dump() + " ";
             return ids;
         },
         "1 2 ", 30s},
        {"sync pull: an answer of 120,000 small objects",
         [&] {
             auto target = sync::CloudTarget::new_personal(sync_service.auth("tok", "client-1", "u1"));
             auto pulled = target.pull(0);
             return pulled ? "pulled" : pulled.error().display();
         },
         "pulled", 30s},
        {"command arguments: 120,000 small objects",
         [] {
             // Involves no peer: the arguments are parsed straight from the request body, as for a
             // command that comes from a page.
             auto call = framework::channel_call("ping", "application/json", R"({"rows":[)" + small_objects(120000) + "]}");
             return call ? "rows " + std::to_string(call->args["rows"].size()) : call.error();
         },
         "rows 120000", 30s},
    });
}

// A server that answers every discovery request one byte every 5 s: each
// request alone would run to its 60 s, one after another.
TEST(BudgetRows, DiscoveryHasOneDeadlineThatATrickleCannotStretch) {
    // Answers each request with a proper head and then a single space at a time. JSON allows white
    // space before a value, so the body is never wrong, only unfinished, and a reader has no cause
    // to refuse it early.
    HostilePeer drip([](HostilePeer& peer, int fd) {
        if (peer.read_until(fd, "\r\n\r\n").empty()) return;
        if (!peer.send_all(fd, http_head("application/json"))) return;
        while (!peer.stopping()) {
            if (!peer.send_all(fd, " ")) return;
            // The 5 s pause is made of 50 steps of 100 ms, so a peer told to stop does so within
            // about a tenth of a second and the end of the test is not held up.
            for (int i = 0; i < 50 && !peer.stopping(); ++i) std::this_thread::sleep_for(100ms);
        }
    });
    auto conn = mcp::http::HttpConn::make(drip.url("/mcp"), {});
    ASSERT_TRUE(conn) << conn.error();
    // One request may take 60 s, so two in a row would already need 120 s. Only a deadline shared
    // by the whole discovery can meet 75 s.
    run_rows({{"MCP sign-in discovery: one byte every 5 s",
               [&] {
                   auto found = mcp::oauth::discover(**conn, drip.url("/mcp"), std::nullopt);
                   return found ? "discovered" : found.error();
               },
               std::string(mcp::oauth::kDiscoveryTimedOut), 75s}});
}

// "[],[],...,[]" of about `bytes` bytes: each is a list the parse allocates.
std::string empty_lists(std::size_t bytes) {
    // Three bytes for each list with its comma, so 60 MiB holds 20,971,520 lists against the
    // 1,048,576 values the account services' parse allows.
    std::string out;
    out.reserve(bytes);
    for (std::size_t i = 0; i < bytes / 3; ++i) out += i ? ",[]" : "[]";
    return out;
}

TEST(BudgetRows, AccountServiceAnswersAreParsedWithinTheirBudget) {
    SyncStandIn sync_service;
    sync_service.token("tok", "u1");
    sync_service.faults({{{"match", {{"route", "pull"}}}, {"status", 200},
                          {"body", R"({"changes":[{"entity_type":"requests","entity_id":"r1","server_seq":1,)"
                                   R"("data":{"v":[)" + tiny_values(60 * kMiB) + "]}}],\"has_more\":false}"},
                          {"content_type", "application/json"}},
                         {{"match", {{"route", "bootstrap"}}}, {"status", 200},
                          {"body", R"({"requests":[{"entity_type":"requests","entity_id":"r1","data":{"v":[)" +
                                       empty_lists(60 * kMiB) + "]}}]}"},
                          {"content_type", "application/json"}}});
    HeadlessApp app;
    // Points at state that belongs to app, so app has to outlive each use of it in the rows below.
    auto* engine = app.app().try_state<sync::engine::EngineState>();
    ASSERT_TRUE(engine->set_auth(sync_service.auth("tok", "client-1", "u1")));
    // Team storage has its own accounts: the token stands for alice, and she is made a member of
    // team-1, the team the row asks for.
    TeamStorageStandIn storage;
    storage.token("tok-alice", "alice");
    storage.team("team-1", {"alice"});
    storage.faults({{{"match", {{"route", "changes"}}}, {"status", 200},
                     {"body", R"({"changes":[)" + tiny_values(30 * kMiB) + "],\"cursor\":1}"},
                     {"content_type", "application/json"}}});
    run_rows({
        {"sync pull: a valid 60 MiB answer of tiny values",
         [&] {
             // Built with its own credentials and pulled directly, without going through the
             // application's engine.
             auto target = sync::CloudTarget::new_personal(sync_service.auth("tok", "client-1", "u1"));
             auto pulled = target.pull(0);
             return pulled ? "pulled" : pulled.error().display();
         },
         "server: bad response body: JSON holds more than 1048576 values", 60s},
        // The reader streams the answer row by row; the row being read is on the budget.
        {"sync bootstrap: a valid 60 MiB answer of empty lists in one row",
         [&] {
             auto r = sync::engine::sync_bootstrap_cloud(app.app(), *engine, "ws1", "s1", std::nullopt);
             return r ? "bootstrapped" : r.error();
         },
         "server: bad response body: JSON holds more than 1048576 values", 60s},
        {"team storage: a 30 MiB answer of tiny values",
         [&] {
             auto api = team_files::transfer::api::Api::create(storage.session(), "team-1");
             if (!api) return api.error().message();
             auto changes = api->changes(0, 100);
             return changes ? "listed" : changes.error().message();
         },
         "unexpected answer from team storage: unreadable response", 60s},
    });
}

// A peer's long token never reaches an error whole, and a long value inside
// every bound is stored at a small multiple of its size.
TEST(BudgetRows, LongTokensAreCutInErrorsAndALargeValueIsStored) {
    SyncStandIn sync_service;
    sync_service.token("tok", "u1");
    // Goes into both the bootstrap and the pull bodies. Its 73 bytes are part of the error offsets
    // expected below, so a change here moves them.
    const std::string row_head = R"({"entity_type":"collections","entity_id":"c1","version":1,"updated_at":1,)";
    // Sent as single bytes: the string ends in 0xFF.
    const std::string bad_string = std::string(60 * kMiB, 'a') + "\xc3\xbf";
    // One value of 39 MiB, close to the size an answer may hold in values but still below it, so
    // it has to be stored and not refused.
    const std::string large = std::string(39 * kMiB, 'v');
    auto fault = [](const std::string& route, std::string body, bool latin1 = false) {
        Json f = {{"match", {{"route", route}}}, {"status", 200}, {"body", std::move(body)},
                  {"content_type", "application/json"}};
        if (latin1) f["body_latin1"] = true;
        return f;
    };
    HeadlessApp app;
    auto* engine = app.app().try_state<sync::engine::EngineState>();
    ASSERT_TRUE(engine->set_auth(sync_service.auth("tok", "client-1", "u1")));
    auto bootstrap = [&] {
        auto r = sync::engine::sync_bootstrap_cloud(app.app(), *engine, "ws1", "s1", std::nullopt);
        if (r) return std::string("bootstrapped");
        // An error of 4096 bytes or more is replaced by its length. If a message did carry the
        // peer's token, the row would fail with a short line instead of printing up to 60 MiB.
        return r.error().size() < 4096 ? r.error() : "an error of " + std::to_string(r.error().size()) + " bytes";
    };
    auto pull = [&] {
        auto target = sync::CloudTarget::new_personal(sync_service.auth("tok", "client-1", "u1"));
        auto pulled = target.pull(0);
        if (pulled) return std::string("pulled");
        const std::string error = pulled.error().display();
        return error.size() < 4096 ? error : "an error of " + std::to_string(error.size()) + " bytes";
    };
    // Offsets count from 0. In the bootstrap body 16 bytes open the list, 73 are row_head and 16
    // lead up to the string's content: 105, then 60 MiB of 'a', then the bad byte. The pull body
    // opens with 12 bytes instead of 16, which gives 101. The long number starts after the 11
    // bytes of {"max_seq": and is reported where it begins.
    const std::string bad = "server: bad response body: JSON parse error at byte ";
    struct Case {
        std::string what;
        Json fault;
        std::function<std::string()> run;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"sync bootstrap: a 60 MiB string ending in a byte that is not UTF-8",
         fault("bootstrap", R"({"collections":[)" + row_head + R"("data":{"name":")" + bad_string + R"("}}]})", true),
         bootstrap, bad + std::to_string(60 * kMiB + 105) + ": a string that is not UTF-8"},
        {"sync pull: a 60 MiB string ending in a byte that is not UTF-8",
         fault("pull", R"({"changes":[)" + row_head + R"("data":{"name":")" + bad_string + R"("}}]})", true), pull,
         bad + std::to_string(60 * kMiB + 101) + ": a string that is not UTF-8"},
        {"sync bootstrap: a number of 30 Mi digits", fault("bootstrap", R"({"max_seq":)" + std::string(30 * kMiB, '7') + "}"),
         bootstrap, bad + "11: a number longer than 1024 characters"},
        {"sync bootstrap: one row holding a 39 MiB string",
         fault("bootstrap", R"({"workspace":{"id":"w1","name":"Main"},"max_seq":1,"collections":[)" + row_head +
                                R"("server_seq":1,"data":{"name":")" + large + R"("}}]})"),
         bootstrap, "bootstrapped"},
    };
    for (const auto& c : cases) {
        // Installed just before its own row, as several cases answer the same route with different
        // bodies.
        sync_service.faults(Json::array({c.fault}));
        run_rows({{c.what, c.run, c.expect, 60s}});
    }
}

// Every test gets its own application and its own listener, so stored messages and used-up
// allowances do not carry over from one test to the next.
class MailListener : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, and the answer tells which one it became. If
        // starting fails, the ASSERT keeps the test body from running.
        auto started = app.invoke("mail_catcher_start", {{"port", 0}});
        ASSERT_TRUE(started.ok) << started.value.dump();
        port = started.value["port"].get<int>();
    }
    // Also runs when SetUp failed, so the result of stopping is ignored.
    void TearDown() override { (void)app.invoke("mail_catcher_stop", Json::object()); }

    // Runs one of the Python clients below; what it prints.
    std::string python(const std::string& name, const std::string& text) {
        const fs::path file = fs::path(::testing::TempDir()) / name;
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before Python opens it.
        std::ofstream(file) << text;
        return command_output("python3 " + file.string() + " " + std::to_string(port));
    }

    HeadlessApp app;
    int port = 0;
};

// Each part takes 86 bytes: 5 for the boundary, 40 for the type, 2 for the blank line, 37 of
// content and 2 for the line end. All 292,608 come to 25,164,288 bytes, under the 26,214,400 of 25
// MiB that the script asserts. data() returns the server's code and text even when the message is
// refused, so a refusal shows up as the row's outcome.
constexpr const char* kManyParts = R"PY(
import smtplib, sys
# 292,608 tiny parts, within 25 MiB
head = "From: a@example.com\r\nSubject: parts\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
part = "--b\r\nContent-Type: application/octet-stream\r\n\r\n" + "x" * 37 + "\r\n"
body = head + part * 292608 + "--b--\r\n"
assert len(body) <= 26214400
with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=120) as s:
    s.ehlo()
    s.mail("a@example.com")
    s.rcpt("b@example.com")
    code, reply = s.data(body)
    print(code, reply.decode())
)PY";

// sendmail raises an exception only when every recipient is refused; otherwise it returns the
// refused ones with their replies. The script prints how many there were and the set of their
// codes, so a mix of codes would be visible.
constexpr const char* kManyRecipients = R"PY(
import smtplib, sys
rcpts = ["r%d-%s@example.com" % (i, "x" * 61400) for i in range(1000)]
with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=120) as s:
    refused = s.sendmail("a@example.com", rcpts, "Subject: many\r\n\r\nbody\r\n")
    print("refused", len(refused), set(code for code, _ in refused.values()))
)PY";

// An SMTP error is printed instead of ending in a traceback, so the row shows the server's reason.
constexpr const char* kSmallMessage = R"PY(
import smtplib, sys
try:
    with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=120) as s:
        s.sendmail("a@example.com", ["b@example.com"], "Subject: small\r\n\r\nbody\r\n")
    print("sent")
except smtplib.SMTPException as e:
    print(e)
)PY";

TEST_F(MailListener, AMessageOfManyPartsIsStoredAndOpenedWithinTheBound) {
    // Filled by the first row and used after it, because the reply holds the id under which the
    // message was stored.
    std::string queued;
    run_rows({{"mail: 25 MiB of 292,608 tiny parts, stored",
               [&] {
                   queued = python("budget_many_parts.py", kManyParts);
                   return queued;
               },
               "250 2.0.0 Ok: queued as *", 120s}});
    // The reply ends in "queued as" and the id, so the last space stands right before the number;
    // stoll stops at the line end after it. With no output at all there is no space, and the check
    // ends the test before anything is parsed.
    const auto at = queued.rfind(' ');
    ASSERT_NE(at, std::string::npos);
    const std::int64_t id = std::stoll(queued.substr(at + 1));
    run_rows({{"mail: that message opened",
               [&] {
                   auto got = app.invoke("mail_catcher_get", {{"id", id}});
                   if (!got.ok) return got.value.dump();
                   // Far fewer than the 292,608 parts that were sent: an opened message lists 5000
                   // attachments at most, and this figure has to follow that limit.
                   return "attachments " + std::to_string(got.value["attachments"].size());
               },
               "attachments 5000", 60s}});
}

// Parts nested 2,000 deep behind a plain first part, or messages nested
// 3,000 deep, each level a part of the one around it.
constexpr const char* kDeepParts = R"PY(
import smtplib, sys
if sys.argv[2] == "parts":
    levels = 2000
    body = "From: a@example.com\r\nSubject: deep\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n"
    body += "--b0\r\nContent-Type: text/plain\r\n\r\nshallow\r\n"
    for i in range(levels):
        body += "--b%d\r\nContent-Type: multipart/mixed; boundary=\"b%d\"\r\n\r\n" % (i, i + 1)
    body += "--b%d\r\nContent-Type: text/plain\r\n\r\ndeepest\r\n" % levels
    for i in range(levels, -1, -1):
        body += "--b%d--\r\n" % i
else:
    body = "From: a@example.com\r\nSubject: deep\r\n" + "Content-Type: message/rfc822\r\n\r\n" * 3000
    body += "Content-Type: text/plain\r\n\r\ndeepest\r\n"
with smtplib.SMTP("127.0.0.1", int(sys.argv[1]), timeout=120) as s:
    s.ehlo()
    s.mail("a@example.com")
    s.rcpt("b@example.com")
    code, reply = s.data(body)
    print(code, reply.decode())
)PY";

TEST_F(MailListener, MessagesNestedThousandsDeepAreStoredAndOpened) {
    // The two kinds nest in different ways, multipart inside multipart and message inside message,
    // so each has to get through storing and opening.
    for (const std::string kind : {"parts", "messages"}) {
        std::string queued;
        run_rows({{"mail: " + kind + " nested thousands deep, stored",
                   [&] {
                       const fs::path file = fs::path(::testing::TempDir()) / "budget_deep.py";
                       std::ofstream(file) << kDeepParts;
                       // Written out here because this script takes the kind as a second argument,
                       // which the python helper does not pass.
                       queued = command_output("python3 " + file.string() + " " + std::to_string(port) + " " + kind);
                       return queued;
                   },
                   "250 2.0.0 Ok: queued as *", 60s}});
        const auto at = queued.rfind(' ');
        ASSERT_NE(at, std::string::npos) << queued;
        const std::int64_t id = std::stoll(queued.substr(at + 1));
        // The plain part first is the text; a message part is one attachment.
        run_rows({{"mail: " + kind + " nested thousands deep, opened",
                   [&] {
                       auto got = app.invoke("mail_catcher_get", {{"id", id}});
                       if (!got.ok) return got.value.dump();
                       // dump() puts quotes around a text and writes null for a missing one, so
                       // the two cannot be confused in the outcome.
                       return got.value["text"].dump() + " " + std::to_string(got.value["attachments"].size());
                   },
                   kind == "parts" ? "\"shallow\" 0" : "null 1", 60s}});
    }
    // The listener serves on.
    run_rows({{"mail: a small message after them", [&] { return python("budget_small.py", kSmallMessage); }, "sent\n",
               60s}});
}

TEST_F(MailListener, ConnectionsShareOneAllowanceAndRecipientsCount) {
    // Declared outside the row so that the connections stay open, with their unfinished messages,
    // after the senders have returned.
    std::vector<std::unique_ptr<SmtpClient>> holders;
    run_rows({{"mail: 64 clients in DATA with 25 MiB, no final \".\"",
               [&] {
                   std::string block;
                   // A line is 998 characters and a line end, so a block is 1,000,000 bytes. 25
                   // blocks stay under 25 MiB for one client, while 64 clients together send 1.6
                   // GB.
                   for (int i = 0; i < 1000; ++i) block += std::string(998, 'x') + "\r\n";
                   std::vector<std::thread> senders;
                   for (int i = 0; i < 64; ++i) {
                       holders.push_back(std::make_unique<SmtpClient>(port));
                       // The thread takes the plain pointer, because holders may move its elements
                       // while it grows but the clients themselves stay where they are. block is
                       // captured by reference, which holds because all threads are joined before
                       // it goes out of scope.
                       senders.emplace_back([&block, client = holders.back().get()] {
                           // The server speaks first, so its greeting is read before the first
                           // command; otherwise each reply would be taken for the answer to the
                           // command after it.
                           client->reply();
                           client->command("MAIL FROM:<a@example.com>");
                           client->command("RCPT TO:<b@example.com>");
                           client->command("DATA");
                           for (int n = 0; n < 25; ++n) client->send(block);
                       });
                   }
                   // Joined before the small message is sent, so that it arrives when the other
                   // clients have sent all they are going to.
                   for (auto& t : senders) t.join();
                   // Another sender is still served meanwhile.
                   return python("budget_small.py", kSmallMessage);
               },
               "sent\n", 120s}});
    // Closes the 64 connections and gives up their unfinished messages, so the next row is
    // measured on its own recipients.
    holders.clear();
    // 1000 - 983 = 17 recipients are accepted. Their addresses come to 1,044,062 bytes, just below
    // 1 MiB, and one more would go past it. 452 is SMTP's temporary refusal for lack of storage,
    // and the session goes on after it.
    run_rows({{"mail: 1,000 RCPT TO of 60 KiB", [&] { return python("budget_rcpts.py", kManyRecipients); },
               "refused 983 {452}\n", 120s}});
}

}  // namespace
}  // namespace quorvy::testing
