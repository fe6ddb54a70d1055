// Revision choice and validation, the legacy handler and the method dispatch,
// resource addresses and reads, and client identity with the usage tally,
// all through the handlers with a table-driven front end.
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "mcp/server/client_agent.hpp"
#include "mcp/server/protocol.hpp"
#include "mcp/server/registry.hpp"
#include "mcp/server/resources.hpp"
#include "mcp/server/transport.hpp"
#include "mcp/server/usage_tally.hpp"

namespace {

namespace mcp = quorvy::mcp;
namespace protocol = mcp::protocol;
namespace transport = mcp::transport;
using Json = quorvy::common::json::Json;

// The returned lookup owns its copy of the map, so it stays usable after the caller's map is gone.
// Names are matched exactly, case included, so a table here has to spell a header the way the
// handlers ask for it, in lower case.
protocol::HeaderLookup headers_of(std::map<std::string, std::string> h) {
    return [h = std::move(h)](std::string_view name) -> std::optional<std::string> {
        auto it = h.find(std::string(name));
        return it == h.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

std::string b64(std::string_view text) { return quorvy::common::base64::encode(text); }

// The answer of validate as text: "valid" or the rejection's body.
std::string verdict(const Json& message, std::map<std::string, std::string> headers) {
    // validate gives either a ValidRequest or a Rejection. The second is turned into an HTTP
    // answer the way a server would, so the refusal tables cover the response text as well as the
    // decision.
    auto r = protocol::validate(message, headers_of(std::move(headers)));
    if (auto* v = std::get_if<protocol::ValidRequest>(&r)) return v->is_notification ? "notification" : "valid";
    // A message that is not an object, such as the bare array in the refusal table, has no id to
    // give back, so null stands in for it. The status is checked here once for each refusal, which
    // leaves only the error object for the tables to spell out.
    auto [status, body] = protocol::rejection_response(
        message.is_object() && message.contains("id") ? message["id"] : Json(nullptr), std::get<protocol::Rejection>(r));
    EXPECT_EQ(status, 400);
    return body["error"].dump();
}

// Builds a message that passes the body checks unless a test spoils it. The default _meta is added
// when params brings none; a non-empty meta replaces whatever _meta params had, with the defaults
// as its base.
Json request(std::string_view method, Json params = Json::object(), Json meta = Json::object()) {
    if (!meta.empty() || !params.contains("_meta")) {
        Json m = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                  {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
        // Overrides go in after the defaults, so a key given in meta wins. Passing protocolVersion
        // "2025-06-18" changes the version and still leaves clientCapabilities in place.
        for (auto& [k, v] : meta.items()) m[k] = v;
        params["_meta"] = m;
    }
    return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
}

// There is no mcp-name here. Tests for tools/call and resources/read add it themselves, and the
// plain heads("tools/call") case is refused because it lacks one.
std::map<std::string, std::string> heads(std::string method, std::string version = "2026-07-28") {
    return {{"mcp-protocol-version", version}, {"mcp-method", method}};
}

// A value means the legacy handler serves the message under that revision; nullopt sends it to the
// newer path. An initialize naming a revision that is not served, or none, gets 2025-11-25. A
// progressToken alone in _meta keeps a message legacy, while a _meta of the wrong type, one with a
// key under the io.modelcontextprotocol/ prefix, one outside params, or a batch array does not.
TEST(Protocol, WhichGenerationServesAMessage) {
    struct Case {
        std::string message;
        std::optional<std::string> legacy;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", "2025-03-26"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", "2025-11-25"},
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "2025-11-25"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"progressToken":1}}})", "2025-11-25"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":"x"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/":0}}})",
         std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","_meta":{"io.modelcontextprotocol/protocolVersion":"x"}})",
         std::nullopt},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt},
    };
    // The header names the newest revision in each case, so the differing answers come from the
    // message body alone. An initialize stays legacy in spite of that header.
    for (const auto& c : cases)
        EXPECT_EQ(protocol::legacy_version(Json::parse(c.message), headers_of({{"mcp-protocol-version", "2026-07-28"}})),
                  c.legacy)
            << c.message;
}

TEST(Protocol, ValidationRefusalsInTheirOrder) {
    const std::string mismatch = R"({"code":-32020,"message":"Header does not match request body"})";
    const std::string missing_version =
        R"({"code":-32602,"message":"Invalid params","data":{"missing":"io.modelcontextprotocol/protocolVersion"}})";
    // This case is sent with no headers at all, so it breaks two rules at once and shows which of
    // them is reported.
    Json no_caps = request("tools/list");
    no_caps["params"]["_meta"].erase("io.modelcontextprotocol/clientCapabilities");
    // The _meta sits beside params instead of inside it. The refusal is still the missing version,
    // but with a hint that says where the member belongs.
    Json outside = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"},
                    {"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}};
    // Sent later with a header that names the same old revision, so the two agree and the answer
    // is -32022 with the supported list. A header and body that differ give -32020 instead.
    Json old = request("tools/list", Json::object(), {{"io.modelcontextprotocol/protocolVersion", "2025-06-18"}});
    Json notification = request("tools/list");
    notification.erase("id");
    Json v1 = request("tools/list");
    v1["jsonrpc"] = "1.0";

    // For tools/call the mcp-name header must be there even when params has no name: absent is a
    // mismatch, while an empty value equals the missing name and passes. Encoded headers are
    // decoded before they are compared. The method with its "==" padding matches tools/list, but
    // without the padding it is not decoded, is compared as it stands and fails.
    struct Case {
        Json message;
        std::map<std::string, std::string> headers;
        std::string answer;
    } cases[] = {
        {Json::array(), {}, R"({"code":-32600,"message":"Invalid request"})"},
        {v1, heads("tools/list"), R"({"code":-32600,"message":"Invalid request"})"},
        {Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"_meta":"text"}})"), {}, missing_version},
        {outside, {},
         R"({"code":-32602,"message":"Invalid params","data":{"missing":"io.modelcontextprotocol/protocolVersion",)"
         R"("hint":"`_meta` is a member of `params` in revision 2026-07-28, not of the JSON-RPC object"}})"},
        // The _meta members come before the headers.
        {no_caps, {},
         R"({"code":-32602,"message":"Invalid params","data":{"missing":"io.modelcontextprotocol/clientCapabilities"}})"},
        {request("tools/list"), {{"mcp-method", "tools/list"}}, mismatch},
        {request("tools/list"), heads("tools/call"), mismatch},
        {request("tools/list"), heads("tools/list", "2025-06-18"), mismatch},
        {old, heads("tools/list", "2025-06-18"),
         R"({"code":-32022,"message":"Unsupported protocol version","data":{"supported":["2026-07-28"],"requested":"2025-06-18"}})"},
        {request("tools/call"), heads("tools/call"), mismatch},
        {request("tools/call"), [] { auto h = heads("tools/call"); h["mcp-name"] = ""; return h; }(), "valid"},
        {request("tools/call", {{"name", "bücher"}}),
         [] { auto h = heads("tools/call"); h["mcp-name"] = "=?base64?" + b64("bücher") + "?="; return h; }(), "valid"},
        {request("resources/read", {{"uri", "quorvy://x"}}),
         [] { auto h = heads("resources/read"); h["mcp-name"] = "quorvy://y"; return h; }(), mismatch},
        {request("tools/list"), {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "=?base64?dG9vbHMvbGlzdA==?="}},
         "valid"},
        {request("tools/list"), {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "=?base64?dG9vbHMvbGlzdA?="}},
         mismatch},
        {notification, heads("tools/list"), "notification"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.message, c.headers), c.answer) << c.message.dump();
}

// A value that cannot be decoded comes back unchanged instead of raising an error, so the later
// comparison with the body is what refuses it. This holds for too much padding, for bytes that are
// not UTF-8, and for an empty payload.
TEST(Protocol, HeaderValueDecoding) {
    struct Case {
        std::string raw, decoded;
    } cases[] = {
        {"=?base64?dG9vbHMvbGlzdA==?=", "tools/list"},
        {"=?base64? dG9v\tbHMv bGlzdA== ?=", "tools/list"},
        {"=?base64?dG9=?=", "to"},       // "=" counts as zero wherever it stands
        {"=?base64?d===?=", "=?base64?d===?="},
        {"=?base64?w6k=?=", "é"},
        {"=?base64?/w==?=", "=?base64?/w==?="},  // not UTF-8
        {"=?base64?" "???" "?=", "=?base64?" "???" "?="},
        {"=?base64?" "?=", "=?base64?" "?="},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(protocol::decode_header_value(c.raw), c.decoded) << c.raw;
}

TEST(Protocol, DiscoveryAndResultPieces) {
    const Json d = protocol::discover_result("1.2.3");
    EXPECT_EQ(d["supportedVersions"].dump(), R"(["2026-07-28"])");
    EXPECT_EQ(d["capabilities"].dump(), R"({"tools":{"listChanged":true},"resources":{"listChanged":true}})");
    EXPECT_EQ(d["instructions"], std::string(mcp::registry::INSTRUCTIONS));
    EXPECT_EQ(d["_meta"].dump(), R"({"io.modelcontextprotocol/serverInfo":{"name":"Quorvy","version":"1.2.3"}})");
    // The order of members is part of the expected answer, and the test relies on Json keeping
    // insertion order. A sorted object would put "_meta" first.
    std::vector<std::string> keys;
    for (auto& [k, v] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"resultType", "supportedVersions", "capabilities", "instructions", "_meta",
                                              "ttlMs", "cacheScope"}));
    // An existing cacheScope is overwritten in place, so "public" becomes "private" and stays the
    // first member, while the absent ttlMs is appended at the end.
    Json r = {{"cacheScope", "public"}, {"a", 1}};
    protocol::with_cache_hints(r);
    EXPECT_EQ(r.dump(), R"({"cacheScope":"private","a":1,"ttlMs":60000})");
}

// ---- the handlers, with a front end answering from a table ----

struct TableBus final : mcp::ToolBus {
    // Each test fills in just the tools it needs. A tool without an entry fails with an empty
    // BusFailure, which is how a test plays a front end that cannot answer.
    std::map<std::string, std::function<std::expected<Json, mcp::BusFailure>(const Json&)>> tools;
    std::vector<std::pair<std::string, Json>> calls;
    std::expected<Json, mcp::BusFailure> call_in(std::string_view tool, Json args, std::optional<std::string>,
                                                 std::optional<std::string>) override {
        // The call is recorded before the lookup, so calls also holds those that fail. Tests read
        // calls.back() to see which arguments a handler derived from an address.
        calls.emplace_back(std::string(tool), args);
        auto it = tools.find(std::string(tool));
        if (it == tools.end()) return std::unexpected(mcp::BusFailure{});
        return it->second(args);
    }
};

// ctx points at the limiter, activity, bus and names of the same fixture, so what a handler
// changes can be read back from those members. Its grants are a copy: a test that changes what is
// allowed must assign to ctx.grants, and the member grants keeps the starting state to return to.
class Handlers : public ::testing::Test {
protected:
    Handlers() {
        // Both flags of each surface are on, but the separate destructive switch keeps its
        // default, which is why the tool list is shorter than the registry even here.
        for (auto& s : grants.surfaces) s = {true, true};
        ctx.version = "1.2.3";
        ctx.grants = grants;
        ctx.limiter = &limiter;
        ctx.activity = &activity;
        ctx.bus = &bus;
        ctx.client_names = &names;
    }
    // The result of legacy_version is dereferenced without a check, so the text must be a message
    // that the legacy side serves. One with newer _meta members or a batch array would break that.
    transport::HttpResponse legacy(const std::string& text) {
        const Json message = Json::parse(text);
        return transport::handle_legacy(ctx, message, *protocol::legacy_version(message, {}), std::nullopt,
                                        std::nullopt);
    }
    // The request id is fixed at 7, which is the id that the expected error bodies further down
    // contain.
    transport::HttpResponse dispatch(std::string_view method, const Json& params) {
        return transport::dispatch_method(ctx, 7, method, params, std::nullopt, std::nullopt);
    }
    transport::HttpResponse read(const std::string& uri) { return dispatch("resources/read", Json{{"uri", uri}}); }

    mcp::settings::Grants grants;
    mcp::ratelimit::SharedLimiter limiter;
    mcp::activity::SharedActivity activity;
    TableBus bus;
    mcp::client_agent::ClientNames names;
    transport::ServerCtx ctx;
};

// A missing id makes a notification: 202 and no body. The same method name with an id is treated
// as a request and gets 404. A malformed message is answered with id null even though it carried
// id 3. The methods of the newer revision, server/discover and subscriptions/listen, are unknown
// here, whereas ping is answered here and not by dispatch_method.
TEST_F(Handlers, LegacyHandler) {
    struct Case {
        std::string message;
        std::uint16_t status;
        std::string body;  // "" for none, "*" for any
    } cases[] = {
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", 202, ""},
        {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})", 404,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})"},
        {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 400,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":7})", 400,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"},
        {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", 200, R"({"jsonrpc":"2.0","id":"p","result":{}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"server/discover"})", 404, "*"},
        {R"({"jsonrpc":"2.0","id":3,"method":"subscriptions/listen"})", 404, "*"},
    };
    for (const auto& c : cases) {
        auto r = legacy(c.message);
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_FALSE(r.session) << c.message;
        if (c.body.empty()) {
            EXPECT_FALSE(r.body) << c.message;
        } else if (c.body != "*") {
            EXPECT_EQ(r.body->dump(), c.body) << c.message;
        }
    }

    // Two handshakes, of which just the first gives a client name. Each gets a session id of its
    // own, but the name table gains a single entry. The unserved version "1999" is answered with
    // 2025-11-25, while "2025-06-18" is kept.
    auto first = legacy(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",
                            "clientInfo":{"name":"Claude Code","version":"2"}}})");
    auto second = legacy(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999"}})");
    // This one has to stop the test, since the lines below dereference both session ids.
    ASSERT_TRUE(first.session && second.session);
    EXPECT_EQ(first.session->size(), 32u);
    EXPECT_EQ(first.session->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first.session, *second.session);
    EXPECT_EQ(names.name_of(*first.session), "Claude Code");
    EXPECT_EQ(names.size(), 1u);
    const Json& result = (*first.body)["result"];
    EXPECT_EQ(result["protocolVersion"], "2025-06-18");
    EXPECT_EQ((*second.body)["result"]["protocolVersion"], "2025-11-25");
    // Legacy clients are told that lists do not announce changes, while discover_result says true
    // for the same two capabilities. The instructions are shared by both.
    EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{"listChanged":false},"resources":{"listChanged":false}})");
    EXPECT_EQ(result["serverInfo"].dump(), R"({"name":"Quorvy","version":"1.2.3"})");
    EXPECT_EQ(result["instructions"], protocol::discover_result("x")["instructions"]);
    EXPECT_FALSE(result.contains("resultType") || result.contains("_meta"));
}

TEST_F(Handlers, DispatchTable) {
    EXPECT_EQ(dispatch("initialize", Json::object()).status, 404);
    EXPECT_EQ(dispatch("ping", Json::object()).status, 404);
    auto discover = dispatch("server/discover", Json::object());
    EXPECT_EQ((*discover.body)["result"], protocol::discover_result("1.2.3"));

    // The list arrives as finished text in text, not as a tree in body, so it has to be parsed
    // before its members can be checked.
    auto all = dispatch("tools/list", Json::object());
    ASSERT_TRUE(all.text);
    EXPECT_EQ(Json::parse(*all.text)["result"]["tools"].size(), mcp::registry::TOOL_COUNT - 15)
        << "destructive switch off";
    // With nothing granted only the screenshot tool is left: it asks the user itself.
    ctx.grants = {};
    const Json none = Json::parse(*dispatch("tools/list", Json::object()).text)["result"];
    ASSERT_EQ(none["tools"].size(), 1u);
    EXPECT_EQ(none["tools"][0]["name"], "screen_capture");
    std::vector<std::string> keys;
    for (auto& [k, v] : none.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"tools", "ttlMs", "cacheScope", "resultType", "_meta"}));

    // A call without a name is answered as an unknown tool, and it still leaves an activity entry,
    // with an empty tool name.
    auto unknown = dispatch("tools/call", Json::object());
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ((*unknown.body)["error"].dump(), R"({"code":-32602,"message":"Unknown tool"})");
    EXPECT_EQ(activity.lock_ignoring_poison()->entries.back().tool, "");

    struct Case {
        Json params;
        std::uint16_t status;
    } listens[] = {
        {Json::object(), 400},
        {{{"notifications", {{"toolsListChanged", "yes"}}}}, 400},
        {{{"notifications", {{"toolsListChanged", true}}}}, 503},
    };
    // A filter that is absent or of the wrong type is the caller's error, 400 with -32602. A
    // well-formed one gets past that check and, with ctx as the fixture sets it up, ends in 503
    // with code 1002.
    for (const auto& c : listens) {
        auto r = dispatch("subscriptions/listen", c.params);
        EXPECT_EQ(r.status, c.status) << c.params.dump();
        EXPECT_EQ((*r.body)["error"]["code"], c.status == 400 ? -32602 : 1002);
    }
}

// The kept tools/list text is byte for byte the tree built afresh, for every
// grant set, version and id, also after the settings changed and changed back.
TEST_F(Handlers, KeptToolListMatchesTheFreshOne) {
    mcp::settings::Grants writes = grants;
    writes.destructive = true;
    mcp::settings::Grants some{};
    some.surfaces[0] = {true, false};
    some.surfaces[5] = {true, true};
    // Switches off bits 0, 1 and 3 of the first mask word and leaves bit 2 clear, so the list has
    // a gap in the middle of a run as well as entries missing at its start.
    some.disabled[0] = 0b1011;
    mcp::settings::Grants everything_off = writes;
    everything_off.disabled = {~0ull, ~0ull, ~0ull, ~0ull};
    // The id is the part that differs from one request to the next. These cover a number, a string
    // whose quotes need escaping and which holds a non-ASCII letter, null, and a negative
    // fraction.
    const Json ids[] = {7, "a \"quoted\" id \u00e9", nullptr, -1.5};
    // The first grant set comes again at the end, after five others, so text kept from an earlier
    // setting would show up as a difference. With two versions and four ids this makes 48
    // comparisons.
    for (const auto& g : {grants, writes, some, everything_off, mcp::settings::Grants{}, grants}) {
        ctx.grants = g;
        for (const char* version : {"1.2.3", "9"}) {
            ctx.version = version;
            for (const auto& id : ids) {
                auto kept = transport::dispatch_method(ctx, id, "tools/list", Json::object(), std::nullopt, std::nullopt);
                auto fresh = transport::fresh_tools_list(ctx, id);
                ASSERT_TRUE(kept.text && fresh.body);
                EXPECT_EQ(kept.status, 200);
                // The kept answer carries text and the fresh one a tree, so both are brought to
                // the form sent to the client before they are compared.
                EXPECT_EQ(transport::wire_text(kept, true), transport::wire_text(fresh, true)) << id.dump();
            }
        }
    }
}

// The handler joins two tool results, documents first and boards after them: 70 and 50 entries
// make 120, read in pages of 50, 50 and 20. The second page therefore runs from d51 across the
// seam into the boards.
TEST_F(Handlers, ResourceListPagesAndCursors) {
    bus.tools["documents_tree"] = [](const Json&) {
        Json resources = Json::array();
        for (int i = 1; i <= 70; ++i) resources.push_back(Json{{"uri", "d" + std::to_string(i)}});
        return Json{{"resources", resources}, {"scopesConsulted", {"personal", "team:a"}}, {"scopesUnavailable", Json::array()}};
    };
    bus.tools["boards_list"] = [](const Json&) {
        Json resources = Json::array();
        for (int i = 71; i <= 120; ++i) resources.push_back(Json{{"uri", "b" + std::to_string(i)}});
        return Json{{"resources", resources}, {"scopesConsulted", {"team:a", "team:b"}}, {"scopesUnavailable", {"team:c"}}};
    };
    auto page = [&](Json params) {
        auto r = dispatch("resources/list", params);
        EXPECT_EQ(r.status, 200) << params.dump();
        return r.body ? (*r.body)["result"] : Json();
    };
    const Json first = page(Json::object());
    ASSERT_EQ(first["resources"].size(), 50u);
    EXPECT_EQ(first["resources"][0]["uri"], "d1");
    // The scope lists of both tools are merged in order of first appearance, so "team:a", which
    // both report, stands there once.
    EXPECT_EQ(first["scopesConsulted"].dump(), R"(["personal","team:a","team:b"])");
    EXPECT_EQ(first["scopesUnavailable"].dump(), R"(["team:c"])");
    EXPECT_EQ(first["nextCursor"], "NTA");
    const Json second = page({{"cursor", "NTA"}});
    EXPECT_EQ(second["resources"][0]["uri"], "d51");
    const Json third = page({{"cursor", second["nextCursor"]}});
    EXPECT_EQ(third["resources"].size(), 20u);
    EXPECT_EQ(third["resources"][19]["uri"], "b120");
    EXPECT_FALSE(third.contains("nextCursor"));
    // A well-formed cursor beyond the last entry is no error: it gives an empty page without
    // nextCursor, so a client that pages on comes to an end.
    EXPECT_EQ(page({{"cursor", "NTAw"}})["resources"].size(), 0u);
    EXPECT_FALSE(page({{"cursor", "NTAw"}}).contains("nextCursor"));
    EXPECT_EQ(page({{"cursor", "KzUw"}})["resources"][0]["uri"], "d51") << "one leading plus";
    // The page size is held between 1 and 50: zero becomes 1 and 1000 becomes 50. A negative
    // number falls back to the full 50 instead of being raised to 1.
    EXPECT_EQ(page({{"pageSize", 0}})["resources"].size(), 1u);
    EXPECT_EQ(page({{"pageSize", 1000}})["resources"].size(), 50u);
    EXPECT_EQ(page({{"pageSize", -3}})["resources"].size(), 50u);
    // A cursor that is not a string is ignored and the list starts at the beginning, whereas a
    // string that does not decode to a usable position is refused below.
    EXPECT_EQ(page({{"cursor", 5}})["resources"][0]["uri"], "d1");

    // "NTA=" is the good cursor of the first page with padding added, and "N*A" holds a character
    // outside the alphabet. The check is strict so that a damaged cursor gives an error and not a
    // wrong page.
    for (std::string bad : {"LTE", "YWJj", "NTA=", "N", "N*A", "KysxMA", "IDUw", "OTk5OTk5OTk5OTk5OTk5OTk5OTk5"}) {
        auto r = dispatch("resources/list", Json{{"cursor", bad}});
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ((*r.body)["error"].dump(), R"({"code":-32602,"message":"Invalid params"})") << bad;
    }

    // An area not granted, or a failing tool, just adds nothing.
    ctx.grants.surfaces[0] = {};
    const Json boards = page(Json::object());
    EXPECT_EQ(boards["resources"][0]["uri"], "b71");
    EXPECT_EQ(boards["scopesConsulted"].dump(), R"(["team:a","team:b"])");
    // With no tools left both calls fail, and the answer is still 200 with empty lists. Just the
    // start of the text is compared, which leaves the value of ttlMs open.
    bus.tools.clear();
    EXPECT_EQ(page(Json::object()).dump().substr(0, 68),
              R"({"resources":[],"scopesConsulted":[],"scopesUnavailable":[],"ttlMs":)");
}

TEST_F(Handlers, ResourceReads) {
    // The return type is spelled out because the branches return both Json and std::unexpected,
    // from which a lambda cannot deduce one type.
    bus.tools["document_read"] = [](const Json& args) -> std::expected<Json, mcp::BusFailure> {
        const std::string id = args["document_id"];
        if (id == "gone") return std::unexpected(mcp::BusFailure{Json{{"error", "not_found"}}});
        if (id == "note") return Json{{"text", "# Note"}, {"agentNote", true}, {"updatedAt", 0}};
        if (id == "plain") return Json{{"title", "T"}, {"updatedAt", 1.5}};
        return Json{{"text", "# " + id + " in " + args["scope"].get<std::string>()}, {"updatedAt", 1700000000123}};
    };
    bus.tools["board_read"] = [](const Json& args) { return Json{{"id", args["board_id"]}, {"agentNote", "yes"}}; };

    auto ok = read("quorvy://documents/personal/doc-1");
    ASSERT_EQ(ok.status, 200);
    // The address supplies scope and id, and updatedAt in milliseconds becomes lastModified:
    // 1700000000123 keeps its last three digits as ".123Z".
    EXPECT_EQ((*ok.body)["result"]["contents"].dump(),
              R"([{"uri":"quorvy://documents/personal/doc-1","mimeType":"text/markdown","text":"# doc-1 in personal",)"
              R"("annotations":{"audience":["user","assistant"],"priority":0.5,"lastModified":"2023-11-14T22:13:20.123Z"}}])");
    EXPECT_EQ((*ok.body)["result"]["ttlMs"], 0);
    EXPECT_EQ((*ok.body)["result"]["cacheScope"], "private");
    EXPECT_EQ(bus.calls.back().second.dump(), R"({"document_id":"doc-1","scope":"personal"})");

    // The colon may come plain or as %3A. Both name the same board, and the answer carries the
    // encoded spelling in either case, so a client sees one address for one resource.
    for (std::string uri : {"quorvy://boards/team%3Aabc/b1", "quorvy://boards/team:abc/b1"}) {
        auto b = read(uri);
        ASSERT_EQ(b.status, 200) << uri;
        const Json& c = (*b.body)["result"]["contents"][0];
        EXPECT_EQ(c["uri"], "quorvy://boards/team%3Aabc/b1");
        EXPECT_EQ(c["mimeType"], "application/json");
        // A board has no Markdown text, so its whole result is sent as JSON indented by two
        // spaces. The agentNote here is the string "yes", not true, so the annotations remain the
        // ordinary ones for a board.
        EXPECT_EQ(c["text"], "{\n  \"id\": \"b1\",\n  \"agentNote\": \"yes\"\n}");
        EXPECT_EQ(c["annotations"].dump(), R"({"audience":["user","assistant"],"priority":0.4})");
    }
    // An encoded slash stays inside the scope segment and reaches the tool as "personal/ws1". With
    // a plain slash the address has one segment too many and is among those not found below.
    auto ws = read("quorvy://documents/personal%2Fws1/doc");
    EXPECT_EQ(ws.status, 200);
    EXPECT_EQ(bus.calls.back().second["scope"], "personal/ws1");
    // An agentNote of true narrows the audience to the assistant and raises the priority to 0.9.
    // An updatedAt of 0 counts as a real time, not as a missing one. The value is copied because
    // the response it comes from is gone after this statement.
    const Json note = (*read("quorvy://documents/personal/note").body)["result"]["contents"][0]["annotations"];
    EXPECT_EQ(note.dump(), R"({"audience":["assistant"],"priority":0.9,"lastModified":"1970-01-01T00:00:00.000Z"})");
    // A document without text falls back to its JSON, and a time that is not a whole number is
    // left out instead of being rounded.
    const Json plain = (*read("quorvy://documents/personal/plain").body)["result"]["contents"][0];
    EXPECT_EQ(plain["text"], "{\n  \"title\": \"T\",\n  \"updatedAt\": 1.5\n}");
    EXPECT_FALSE(plain["annotations"].contains("lastModified"));
    EXPECT_EQ(read("quorvy://documents/personal/" + std::string(200, 'a')).status, 200);

    const std::string not_found = R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Resource not found"}})";
    // Malformed addresses, an unknown area or scheme, cut-off escapes, a blank, lengths one past
    // the limit and a document the tool reports as missing get the same body, so the answer does
    // not tell a caller which of these it was. An id may have 200 characters, a team name 64.
    for (std::string uri : std::vector<std::string>{"quorvy://documents/personal/ws1/doc", "quorvy://documents/personal/", "quorvy://notes/personal/x",
                            "quorvy://documents/Personal/x", "quorvy://documents/personal/a%2", "quorvy://documents/personal",
                            "quorvy://documents/personal/a%C3", "file://documents/personal/x", "quorvy://documents/personal/gone",
                            "quorvy://documents/personal/a b", "quorvy://documents/team:" + std::string(65, 't') + "/x",
                            "quorvy://documents/personal/" + std::string(201, 'a')}) {
        auto r = read(uri);
        EXPECT_EQ(r.status, 400) << uri;
        EXPECT_EQ(r.body->dump(), not_found) << uri;
    }
    ctx.grants.surfaces[0] = {};
    EXPECT_EQ(read("quorvy://documents/personal/doc-1").status, 400);
    EXPECT_EQ(dispatch("resources/read", Json::object()).status, 400);
}

// Encoding works on bytes, so "é" becomes two escapes. Decoding takes hex digits of either case
// and leaves "+" alone, since this is not form encoding. "%C3" is a proper escape but only half a
// UTF-8 character, so it is refused like the broken ones.
TEST(Resources, CodecScopesAndTimes) {
    EXPECT_EQ(mcp::resources::percent_encode("a b/é"), "a%20b%2F%C3%A9");
    EXPECT_EQ(mcp::resources::percent_encode("A-z_.~9"), "A-z_.~9");
    EXPECT_EQ(mcp::resources::percent_decode("%41%62"), "Ab");
    EXPECT_EQ(mcp::resources::percent_decode("a+b%2f"), "a+b/");
    for (std::string bad : {"%C3", "%", "%4", "%4G", "x%zz"}) EXPECT_EQ(mcp::resources::percent_decode(bad), std::nullopt) << bad;

    // A scope is "personal", "personal/" with a name, or "team:" with a name. Names take letters,
    // digits, "_" and "-", must not be empty, and are limited to 64 characters for a team.
    struct Scope {
        std::string text;
        bool ok;
    } scopes[] = {
        {"personal", true}, {"personal/ws_1-A", true}, {"team:t", true}, {"team:" + std::string(64, 'a'), true},
        {"team:" + std::string(65, 'a'), false}, {"team:", false}, {"personal/", false}, {"Personal", false},
        {"team:a.b", false}, {"workspace", false}, {"personalx", false}, {"team:é", false}, {"", false},
    };
    for (const auto& s : scopes) EXPECT_EQ(mcp::resources::valid_scope(s.text), s.ok) << s.text;

    // A time before 1970 must round down: -1 ms is 999 ms into the second before the epoch, where
    // plain division would give second 0. After the year 9999 the year simply grows to five
    // digits.
    struct Time {
        std::int64_t ms;
        std::string text;
    } times[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {1700000000123, "2023-11-14T22:13:20.123Z"},
        {253402300800000, "10000-01-01T00:00:00.000Z"},
    };
    for (const auto& t : times) EXPECT_EQ(mcp::resources::iso8601_from_ms(t.ms), t.text);
}

// ---- client identity and the tally ----

transport::HttpRequest with_headers(transport::Headers headers) {
    transport::HttpRequest r;
    r.headers = std::move(headers);
    return r;
}

Json call_body(std::string tool, std::optional<std::string> meta_name = std::nullopt) {
    Json params = {{"name", tool}};
    if (meta_name) params["_meta"] = {{"io.modelcontextprotocol/clientInfo", {{"name", *meta_name}}}};
    return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}};
}

// The tally is reached through free functions and so is shared by the whole process. It is drained
// before the first case and again after each one, so that every expectation sees the keys of its
// own request alone.
TEST(ClientIdentity, AgentKindsAndTallyKeys) {
    mcp::client_agent::ClientNames names;
    names.remember("s-code", "Claude Code");
    names.remember("s-codex", "Codex CLI");
    (void)mcp::usage_tally::drain();

    // The agent kind is sought in the _meta name, then the session's remembered name, then the
    // user agent, going on when one is absent or unknown. In "Cursor with Claude" the later word
    // wins. Agent kind and tally key are chosen separately: Antigravity counts as gemini for the
    // first but as other for the second. scopes_list and an unknown tool leave no keys, even with
    // a known client.
    struct Case {
        std::string tool;
        std::optional<std::string> meta_name;
        transport::Headers headers;
        std::optional<std::string> agent;
        std::vector<std::string> keys;
    } cases[] = {
        {"document_read", std::nullopt, {{"mcp-session-id", "s-code"}}, "claude",
         {"mcp.client.claude-code", "mcp.surface.documents"}},
        {"boards_list", "Claude Desktop", {}, "claude", {"mcp.client.claude-desktop", "mcp.surface.boards"}},
        {"boards_list", "Antigravity", {}, "gemini", {"mcp.client.other", "mcp.surface.boards"}},
        {"boards_list", "GitHub Copilot", {}, "copilot", {"mcp.client.other", "mcp.surface.boards"}},
        {"boards_list", "Cursor with Claude", {}, "claude", {"mcp.client.claude-desktop", "mcp.surface.boards"}},
        // The agent kind falls through an unknown _meta name; the tally keeps it.
        {"boards_list", "Zed", {{"mcp-session-id", "s-codex"}}, "codex", {"mcp.client.other", "mcp.surface.boards"}},
        {"boards_list", std::nullopt, {}, std::nullopt, {"mcp.client.other", "mcp.surface.boards"}},
        {"boards_list", std::nullopt, {{"user-agent", "Cursor/1.2 (via quorvy-mcp-bridge)"}}, "cursor",
         {"mcp.client.cursor", "mcp.surface.boards"}},
        {"boards_list", std::nullopt, {{"user-agent", "quorvy-mcp-bridge"}}, std::nullopt,
         {"mcp.client.other", "mcp.surface.boards"}},
        {"boards_list", std::nullopt, {{"mcp-session-id", "unknown"}, {"user-agent", "gemini-cli"}}, "gemini",
         {"mcp.client.gemini", "mcp.surface.boards"}},
        {"scopes_list", "Claude Code", {}, "claude", {}},
        {"no_such_tool", "Claude Code", {}, "claude", {}},
        {"drive_trash", "Grok", {}, "grok", {"mcp.client.grok", "mcp.surface.drive"}},
    };
    for (const auto& c : cases) {
        const auto request = with_headers(c.headers);
        const Json body = call_body(c.tool, c.meta_name);
        EXPECT_EQ(mcp::client_agent::caller_agent(request, body, &names), c.agent) << c.tool << " " << body.dump();
        mcp::usage_tally::note_request(request, body, &names);
        EXPECT_EQ(mcp::usage_tally::drain(), c.keys) << c.tool << " " << body.dump();
    }

    // Other methods tally nothing; keys come sorted, each once.
    const auto none = with_headers({});
    mcp::usage_tally::note_request(none, Json{{"method", "tools/list"}}, nullptr);
    for (std::string tool : {"drive_list", "drive_trash", "drive_share_link", "memory_read"})
        mcp::usage_tally::note_request(none, call_body(tool, "Codex"), nullptr);
    EXPECT_EQ(mcp::usage_tally::drain(),
              (std::vector<std::string>{"mcp.client.codex", "mcp.surface.drive", "mcp.surface.memory"}));
    EXPECT_TRUE(mcp::usage_tally::drain().empty());

    // A name of the wrong type counts as no name, so a careless client does not make the handshake
    // fail.
    EXPECT_EQ(mcp::client_agent::initialize_client_name(Json{{"clientInfo", {{"name", 5}}}}), std::nullopt);
}

TEST(ClientIdentity, TheNameTableIsBounded) {
    mcp::client_agent::ClientNames names;
    for (int i = 0; i < 256; ++i) names.remember("s" + std::to_string(i), "n");
    EXPECT_EQ(names.size(), 256u);
    // The table is full at 256, and one more session empties it before the new name goes in, which
    // leaves a size of 1 and makes "s1" unknown. The 300 characters of the new name are cut to
    // 128.
    names.remember("last", std::string(300, 'c'));
    EXPECT_EQ(names.size(), 1u);
    EXPECT_EQ(names.name_of("last"), std::string(128, 'c'));
    EXPECT_EQ(names.name_of("s1"), std::nullopt);
}

}  // namespace
