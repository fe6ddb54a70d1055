// The mock server through the real dispatcher, answered to curl on 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "mock_server/curl.hpp"
#include "support/headless_app.hpp"

namespace {

using quorvy::testing::curl;
using quorvy::testing::CurlAnswer;
using quorvy::testing::free_port;
using quorvy::testing::PortHolder;
using Json = quorvy::common::json::Json;

// Runs the mock commands against one application shared by the whole suite. The server is stopped
// after each test, but the dataset stays loaded, so a test that looks at routeCount has to load
// its own routes first.
class MockServer : public ::testing::Test {
protected:
    // Built once for the suite, so state in the application carries over from one test to the
    // next.
    static void SetUpTestSuite() { app_ = new quorvy::testing::HeadlessApp(); }
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }
    // Runs after a failed assertion too, so a broken test does not leave its server to the next
    // one. Stopping a server that is already stopped does no harm.
    void TearDown() override { invoke("mock_stop"); }

    // The value of the answer holds the result when ok is true and the error text when it is
    // false.
    static quorvy::testing::HeadlessApp::Answer invoke(const std::string& cmd, Json args = Json::object()) {
        return app_->invoke(cmd, std::move(args));
    }

    // Starts on a free port and gives the status.
    static Json start(const Json& dataset, std::optional<int> port = std::nullopt) {
        // The preferred port is a starting point, as the server moves on to later ports when it is
        // taken. Tests must therefore read the port or base URL from the returned status.
        Json args = {{"dataset", dataset}};
        args["preferredPort"] = port.value_or(free_port());
        auto answer = invoke("mock_start", args);
        // An EXPECT, because ASSERT cannot be used in a function that returns a value. After a
        // failure the caller gets the error text instead of a status object.
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        return answer.value;
    }

    // The base URL has no slash at its end, so the path must bring its own.
    static std::string url(const Json& status, const std::string& path) {
        return status["baseUrl"].get<std::string>() + path;
    }

    // Static because the suite's set-up and tear-down are static. A plain pointer lets the
    // application be destroyed at the end of the suite rather than during static destruction.
    static quorvy::testing::HeadlessApp* app_;
};
quorvy::testing::HeadlessApp* MockServer::app_ = nullptr;

// Keys in extra are written last and so replace the defaults. example("OFF", {{"enabled", false}})
// gives id "e-OFF", body "OFF" and enabled false; keys not given stay absent, which leaves their
// defaults to the server.
Json example(const std::string& body, Json extra = Json::object()) {
    Json e = {{"id", "e-" + body}, {"body", body}};
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    return e;
}

// The path is passed on as written, so tests can hand in forms that still need normalising.
Json route(const std::string& collection, const std::string& method, const std::string& path, Json examples) {
    return {{"collectionId", collection}, {"method", method}, {"path", path}, {"examples", std::move(examples)}};
}

// The order counts: the header tests compare this list as a sequence.
const std::vector<std::string> kFixed = {"Server", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                         "Access-Control-Allow-Headers", "Cache-Control"};

// A header that is missing yields an empty optional, which equals none of these strings, so
// absence fails as well as a wrong value.
void expect_fixed_headers(const CurlAnswer& a) {
    EXPECT_EQ(a.header("Server"), "Quorvy Mock Server/1.1.9");
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
}

TEST_F(MockServer, PortsAreTriedInOrderFromThePreferredOne) {
    // Three ports in a row, the last one free: another test may hold one.
    int base = 0;
    // Optional, because a holder cannot be copied and both must be given up before another
    // attempt.
    std::optional<PortHolder> first, second;
    for (int attempt = 0; attempt < 50; ++attempt) {
        // free_port vouches for one port at most, so the two after it have to be tried here.
        base = free_port();
        first.emplace(base);
        second.emplace(base + 1);
        // The third holder is a temporary and lets its port go at the end of the condition, while
        // the first two stay held. With base 40000, ports 40000 and 40001 are taken and 40002 is
        // free again for the server.
        if (first->ok() && second->ok() && PortHolder(base + 2).ok()) break;
        // Releasing both before the next round also lets the assertion after the loop tell success
        // from fifty failed attempts.
        first.reset();
        second.reset();
    }
    ASSERT_TRUE(first && second);
    const Json status = start({{"routes", Json::array({route("c", "GET", "/", Json::array())})}}, base);
    // Comparing the dumped text checks the order of the keys as well as their values, since this
    // Json type keeps them as inserted.
    EXPECT_EQ(status.dump(), Json({{"running", true},
                                   {"port", base + 2},
                                   {"baseUrl", "http://127.0.0.1:" + std::to_string(base + 2)},
                                   {"routeCount", 1}})
                                 .dump());
    // Asking for the status later gives the same object that the start returned.
    EXPECT_EQ(invoke("mock_status").value, status);
}

TEST_F(MockServer, NoFreePortNearTheTopReportsTheSaturatedRange) {
    std::vector<std::unique_ptr<PortHolder>> held;
    // It does not matter whether a holder got its port: if it did not, something else has it, and
    // the port is taken either way.
    for (int p = 65530; p <= 65535; ++p) held.push_back(std::make_unique<PortHolder>(p));
    auto answer = invoke("mock_start", {{"dataset", Json::object()}, {"preferredPort", 65530}});
    ASSERT_FALSE(answer.ok);
    // The range ends at 65535, the highest port there is, instead of running past it. The message
    // closes with the system's reason for the failed bind.
    EXPECT_EQ(answer.value, "No free port in range 65530..65535: Address already in use");
    // A failed start must not leave a server that counts as running.
    EXPECT_EQ(invoke("mock_status").value["running"], false);
}

TEST_F(MockServer, RoutesAreFoundByCollectionMethodAndNormalisedPath) {
    // "get users/" and the last "GET /users" normalise to the same route of c1, and the earlier
    // one wins, so SHADOWED must not be served. The encoded and the plain space are two separate
    // routes, because escapes are not decoded for matching.
    const Json s = start({{"routes", Json::array({
                              route("c1", "get", "users/", Json::array({example("USERS")})),
                              route("c1", "GET", " / ", Json::array({example("ROOT")})),
                              route("c1", "GET", "a%20b", Json::array({example("ENCODED")})),
                              route("c1", "GET", "a b", Json::array({example("SPACE")})),
                              route("c1", "POST", "/items", Json::array()),
                              route("c1", "PUT", "/off", Json::array({example("OFF", {{"enabled", false}})})),
                              route("c2", "GET", "/users", Json::array({example("OTHER")})),
                              route("c1", "GET", "/users", Json::array({example("SHADOWED")})),
                          })}});
    // The answer for a URL that does not have the form /mock/{collectionId}/{path}. It also covers
    // an empty collection id and a prefix in another case.
    const std::string not_mock = R"({"error":"Not a mock URL. Expected /mock/{collectionId}/{path}"})";
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    };
    // Methods match in either case, collection ids do not: "get" finds the GET route while C1 is
    // unknown. A missing path means "/". The error for an unknown route names the normalised path,
    // so "/nothing//" is reported as "/nothing", and quotes and backslashes in it are escaped for
    // JSON.
    const std::vector<Case> table = {
        {"GET", "/mock/c1/users", 200, "USERS"},
        {"GET", "/mock/c1/users/?x=1", 200, "USERS"},
        {"get", "/mock/c1/users", 200, "USERS"},
        {"GET", "/mock/c1", 200, "ROOT"},
        {"GET", "/mock/c1/", 200, "ROOT"},
        {"GET", "/mock/c1/a%20b", 200, "ENCODED"},
        {"GET", "/mock/c2/users", 200, "OTHER"},
        {"GET", "/mock//users", 404, not_mock},
        {"GET", "/mock/", 404, not_mock},
        {"GET", "/MOCK/c1/users", 404, not_mock},
        {"GET", "/elsewhere", 404, not_mock},
        {"GET", "/mock/C1/users", 404, R"({"error":"No mock route for GET /users"})"},
        {"DELETE", "/mock/c1/users", 404, R"({"error":"No mock route for DELETE /users"})"},
        {"GET", "/mock/c1/nothing//", 404, R"({"error":"No mock route for GET /nothing"})"},
        {"GET", "/mock/c1/q\"\\", 404, R"({"error":"No mock route for GET /q\"\\"})"},
        {"POST", "/mock/c1/items", 200, R"({"mock":true,"message":"No example defined for this route"})"},
        {"PUT", "/mock/c1/off", 200, R"({"mock":true,"message":"No enabled example for this route"})"},
    };
    for (const auto& c : table) {
        // With -X curl sends the method as spelled, and run_curl's options keep it from rewriting
        // dots, brackets or braces in the path.
        const auto a = curl({"-X", c.method, url(s, c.path)});
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(a.body, c.body) << c.method << " " << c.path;
        // The examples here set no contentType, so JSON is the default even for a body such as
        // USERS.
        EXPECT_EQ(a.header("Content-Type"), "application/json") << c.path;
        // Error answers carry the fixed headers just like successful ones.
        expect_fixed_headers(a);
    }
}

TEST_F(MockServer, OptionsAnswersNoContentWithTheFixedHeadersEverywhere) {
    // The route defines an example for OPTIONS to show that it is not used: the fixed answer comes
    // before the route lookup.
    const Json s = start({{"routes", Json::array({route("c1", "OPTIONS", "/x", Json::array({example("X")}))})}});
    // Paths outside /mock get the same answer, not the 404 that other methods receive there.
    for (const std::string path : {"/mock/c1/x", "/anything/else", "/"}) {
        const auto a = curl({"-X", "OPTIONS", url(s, path)});
        EXPECT_EQ(a.status, 204) << path;
        EXPECT_EQ(a.body, "");
        EXPECT_FALSE(a.header("Content-Type"));
        expect_fixed_headers(a);
        // The fixed headers come last of the mock's own, in their order.
        std::vector<std::string> names;
        // Date and Content-Length are left out, so the comparison depends neither on their
        // presence nor on their place.
        for (const auto& n : a.names())
            if (n != "Date" && n != "Content-Length") names.push_back(n);
        EXPECT_EQ(names, kFixed);
    }
}

TEST_F(MockServer, ExampleAnswersCarryStatusContentTypeAndSafeHeaders) {
    // The first route mixes usable headers with ones that must not reach the client. The others
    // cover schema bodies, a status that cannot end an exchange, and a HEAD route.
    const Json s = start(
        {{"routes",
          Json::array({
              route("c", "GET", "/plain",
                    Json::array({example("hello", {{"status", 201},
                                                   {"contentType", "text/plain"},
                                                   {"headers", Json::array({{{"key", "content-type"}, {"value", "text/html"}},
                                                                            {{"key", "X-One"}, {"value", "1"}},
                                                                            {{"key", "Bad Name"}, {"value", "v"}},
                                                                            {{"key", "X-Split"}, {"value", "a\r\nInjected: 1"}},
                                                                            {{"key", "Content-Length"}, {"value", "99"}},
                                                                            {{"key", "X-Two"}, {"value", "2"}}})}})})),
              route("c", "GET", "/schema", Json::array({example("literal", {{"sourceType", "schema"}, {"schemaId", "user"}})})),
              route("c", "GET", "/noschema", Json::array({example("literal", {{"sourceType", "schema"}, {"status", 418}})})),
              route("c", "GET", "/capital", Json::array({example("literal", {{"sourceType", "Schema"}, {"schemaId", "user"}})})),
              route("c", "GET", "/missing", Json::array({example("literal", {{"sourceType", "schema"}, {"schemaId", "gone"}})})),
              route("c", "GET", "/interim", Json::array({example("literal", {{"status", 150}})})),
              route("c", "HEAD", "/canned", Json::array({example("a canned body", {{"contentType", "text/plain"}})})),
          })},
         {"schemas",
          {{"items", Json::array({{{"id", "user"},
                                   {"nodes", Json::array({{{"name", "id"}, {"type", "integer"}},
                                                          {{"name", "email"}},
                                                          {{"name", "tags"}, {"type", "array"}, {"minItems", 3},
                                                           {"children", Json::array({{{"type", "string"}, {"value", "t"}}})}}})}}})}}}});

    const auto plain = curl({url(s, "/mock/c/plain")});
    EXPECT_EQ(plain.status, 201);
    EXPECT_EQ(plain.body, "hello");
    // The example's contentType wins over the content-type entry in its header list, which would
    // have said text/html.
    EXPECT_EQ(plain.header("Content-Type"), "text/plain");
    // The length of "hello", not the 99 from the header list. A wrong length would make the client
    // wait for bytes that never come or cut the body short.
    EXPECT_EQ(plain.header("Content-Length"), "5");
    // A header name may not contain a space, and a line break in a value would begin a new header
    // line. Such entries are dropped whole, not repaired, so neither X-Split nor Injected appears.
    EXPECT_FALSE(plain.header("Bad Name"));
    EXPECT_FALSE(plain.header("X-Split"));
    EXPECT_FALSE(plain.header("Injected"));
    std::vector<std::string> names;
    for (const auto& n : plain.names())
        if (n != "Date" && n != "Content-Length") names.push_back(n);
    // The example's own headers keep their dataset order, between Content-Type and the fixed ones.
    std::vector<std::string> expected = {"Content-Type", "X-One", "X-Two"};
    expected.insert(expected.end(), kFixed.begin(), kFixed.end());
    EXPECT_EQ(names, expected);

    // HEAD matches only HEAD routes; its answer has the length of the body it leaves out.
    const auto head = curl({"-I", url(s, "/mock/c/plain")});
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.header("Content-Length"), 
              std::to_string(std::string_view(R"({"error":"No mock route for HEAD /plain"})").size()));
    EXPECT_EQ(head.body, "");
    const auto canned = curl({"-I", url(s, "/mock/c/canned")});
    EXPECT_EQ(canned.status, 200);
    // "a canned body" has 13 characters.
    EXPECT_EQ(canned.header("Content-Length"), "13");
    EXPECT_EQ(canned.body, "");

    // Generated values may differ from one request to the next, so the checks look at type and
    // shape, several times over.
    for (int i = 0; i < 3; ++i) {
        const auto generated = curl({url(s, "/mock/c/schema")});
        EXPECT_EQ(generated.status, 200);
        const Json doc = Json::parse(generated.body);
        EXPECT_TRUE(doc["id"].is_number_integer());
        // The email node gives no type, yet its value has to look like an address.
        EXPECT_NE(doc["email"].get<std::string>().find("@example.com"), std::string::npos);
        // The child has the fixed value "t", and minItems asks for three of them.
        EXPECT_EQ(doc["tags"], Json::parse(R"(["t","t","t"])"));
        EXPECT_NE(generated.body.find("\n  \"email\": "), std::string::npos);  // pretty-printed
    }
    // Without a schemaId there is nothing to generate. The example's status 418 is kept and only
    // the body is replaced, by an error.
    const auto none = curl({url(s, "/mock/c/noschema")});
    EXPECT_EQ(none.status, 418);
    EXPECT_EQ(none.body, R"({"error":"No schema selected for this mock example"})");
    // The source type is compared exactly: "Schema" is not "schema", so the literal body is served
    // although a valid schema is named.
    EXPECT_EQ(curl({url(s, "/mock/c/capital")}).body, "literal");
    // This error takes the place of the generated document and is pretty-printed like one, unlike
    // the compact error above.
    EXPECT_EQ(curl({url(s, "/mock/c/missing")}).body, "{\n  \"error\": \"Schema not found: gone\"\n}");
    const auto interim = curl({url(s, "/mock/c/interim")});
    // A 1xx status announces that another answer will follow, so sending 150 would leave the
    // client waiting. The server answers 500 and says why.
    EXPECT_EQ(interim.status, 500);
    EXPECT_EQ(interim.body, R"({"error":"Mock example status 150 is not a final HTTP status"})");
}

TEST_F(MockServer, ExamplesAreChosenByScoreThenAtRandom) {
    // The condition "a is 1", shared by the query examples below.
    const Json kv_a1 = Json::array({{{"key", "a"}, {"value", "1"}}});
    // Example bodies name their role: Q has a query condition, H a header condition, E an empty
    // one. The disabled example of /tie must not take part in the draw.
    const Json s = start(
        {{"routes",
          Json::array({
              route("c", "GET", "/tie", Json::array({example("A"), example("B"), example("off", {{"enabled", false}})})),
              route("c", "GET", "/score",
                    Json::array({example("H", {{"matchHeaders", Json::array({{{"key", "x-k"}, {"value", "v"}}})}}),
                                 example("Q", {{"matchQuery", kv_a1}})})),
              route("c", "GET", "/query", Json::array({example("first", {{"matchQuery", Json::array({{{"key", "z"}, {"value", "9"}}})}}),
                                                      example("Q", {{"matchQuery", kv_a1}})})),
              route("c", "GET", "/empty", Json::array({example("Q", {{"matchQuery", kv_a1}}),
                                                      example("E", {{"matchQuery", Json::array()}, {"matchHeaders", nullptr}})})),
          })}});
    std::set<std::string> seen;
    // Stops as soon as two bodies have been seen. With even odds, 40 requests miss one of them
    // with a chance of 2 in 2^40. If "off" were ever served, the set would differ from the
    // expected one.
    for (int i = 0; i < 40 && seen.size() < 2; ++i) seen.insert(curl({url(s, "/mock/c/tie")}).body);
    EXPECT_EQ(seen, (std::set<std::string>{"A", "B"}));

    struct Case {
        std::string path;
        std::vector<std::string> headers;
        std::string body;
    };
    // A query match scores 2 and a header match 1. Header names match in either case but values do
    // not, so "X-K: V" fails. One matching pair among repeated keys is enough, as in a=2&a=1. When
    // no example qualifies, the first one answers.
    const std::vector<Case> table = {
        {"/mock/c/score?a=1", {"X-K: v"}, "Q"},       // 2 beats 1
        {"/mock/c/score", {"X-K: v"}, "H"},           // the query example drops out
        {"/mock/c/score?b=2", {"X-K: V"}, "H"},       // nothing matches: the first
        {"/mock/c/query?a=2&a=1", {}, "Q"},
        {"/mock/c/query?a=%31", {}, "Q"},             // query pairs are percent-decoded
        {"/mock/c/query?A=1", {}, "first"},
        {"/mock/c/query?a=1+", {}, "first"},          // "+" stays a plus
        {"/mock/c/query", {}, "first"},
        {"/mock/c/empty?a=1", {}, "Q"},
        {"/mock/c/empty", {}, "E"},                    // an empty matchQuery is no condition
    };
    for (const auto& c : table) {
        std::vector<std::string> args = {url(s, c.path)};
        // Each header becomes two arguments, the option and its text; no shell is involved, so
        // nothing needs quoting.
        for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
        EXPECT_EQ(curl(args).body, c.body) << c.path;
    }
}

TEST_F(MockServer, StartWhileRunningReloadAndStop) {
    const int base = free_port();
    const Json first = start({{"routes", Json::array({route("c", "GET", "/a", Json::array({example("one")}))})}}, base);
    // The rest of the test compares with this port, so it stops here if the server had to take
    // another.
    ASSERT_EQ(first["port"], base);

    // A second start keeps the port and swaps the dataset.
    const Json again = start({{"routes", Json::array({route("c", "GET", "/a", Json::array({example("two")})),
                                                      route("c", "GET", "/b", Json::array())})}},
                             free_port());
    // The second start named another port; a running server ignores it, so URLs already handed out
    // stay valid.
    EXPECT_EQ(again["port"], base);
    EXPECT_EQ(again["routeCount"], 2);
    // Asked through the URL of the first start, which shows that the same address now serves the
    // new data.
    EXPECT_EQ(curl({url(first, "/mock/c/a")}).body, "two");

    auto reloaded = invoke("mock_reload", {{"dataset", {{"routes", Json::array({route("c", "GET", "/a", Json::array({example("three")}))})}}}});
    ASSERT_TRUE(reloaded.ok) << reloaded.value.dump();
    // A reload replaces the dataset instead of adding to it: two routes before, one now.
    EXPECT_EQ(reloaded.value["routeCount"], 1);
    EXPECT_EQ(curl({url(first, "/mock/c/a")}).body, "three");

    // Stop frees the port at once; the dataset stays.
    EXPECT_EQ(invoke("mock_stop").value, nullptr);
    // The bind can succeed only when the listening socket is gone. The temporary holder closes at
    // once, so the port is free for the restart below.
    EXPECT_TRUE(PortHolder(base).ok());
    // A second stop is not an error and gives null again.
    EXPECT_EQ(invoke("mock_stop").value, nullptr);
    // The count 1 comes from the reload, so stopping dropped the port and the URL but not the
    // routes.
    EXPECT_EQ(invoke("mock_status").value.dump(), R"({"running":false,"port":null,"baseUrl":null,"routeCount":1})");

    // Reload while stopped keeps the dataset for status; the next start brings its own.
    invoke("mock_reload", {{"dataset", Json::object()}});
    // An empty dataset is valid and takes the place of the old one, so the count falls from 1 to
    // 0.
    EXPECT_EQ(invoke("mock_status").value["routeCount"], 0);
    const Json restarted = start({{"routes", Json::array({route("c", "GET", "/a", Json::array({example("four")}))})}}, base);
    EXPECT_EQ(restarted["port"], base);
    EXPECT_EQ(curl({url(restarted, "/mock/c/a")}).body, "four");
}

TEST_F(MockServer, MalformedArgumentsAreRefusedAndChangeNothing) {
    // Each row has one fault, and the message has to name the argument, the command and the cause.
    // 70000 is refused for a status and for a port alike, because u16 ends at 65535.
    const std::vector<std::pair<Json, std::string>> table = {
        {{{"dataset", {{"routes", Json::array({{{"method", "GET"}, {"path", "/"}}})}}}},
         "invalid args `dataset` for command `mock_start`: missing field `collectionId`"},
        {{{"dataset", {{"routes", Json::array({route("c", "GET", "/", Json::array({{{"id", "e"}, {"status", 70000}}}))})}}}},
         "invalid args `dataset` for command `mock_start`: invalid value: integer `70000`, expected u16"},
        {{{"dataset", {{"routes", Json::array({route("c", "GET", "/", Json::array({{{"id", "e"}, {"headers", Json::array({{{"key", "k"}}})}}}))})}}}},
         "invalid args `dataset` for command `mock_start`: missing field `value`"},
        {{{"dataset", {{"schemas", {{"items", Json::array({{{"id", "s"}, {"nodes", Json::array({{{"minItems", "3"}}})}}})}}}}}},
         "invalid args `dataset` for command `mock_start`: invalid type: string \"3\", expected u32"},
        {{{"dataset", Json::array()}}, "invalid args `dataset` for command `mock_start`: invalid type: sequence, expected struct MockDataset"},
        {{{"dataset", Json::object()}, {"preferredPort", 70000}},
         "invalid args `preferredPort` for command `mock_start`: invalid value: integer `70000`, expected u16"},
        {{{"dataset", Json::object()}, {"preferredPort", "8780"}},
         "invalid args `preferredPort` for command `mock_start`: invalid type: string \"8780\", expected u16"},
        {Json::object(), "invalid args `dataset` for command `mock_start`: command mock_start missing required key dataset"},
    };
    for (const auto& [args, error] : table) {
        auto answer = invoke("mock_start", args);
        EXPECT_FALSE(answer.ok) << args.dump();
        EXPECT_EQ(answer.value, error) << args.dump();
    }
    // None of the refused starts may have brought up a server. The fixture stopped the one from
    // the test before.
    EXPECT_EQ(invoke("mock_status").value["running"], false);

    // Loads one route first, so that the failed reload has something it could have damaged.
    invoke("mock_reload", {{"dataset", {{"routes", Json::array({route("c", "GET", "/", Json::array())})}}}});
    auto bad = invoke("mock_reload", {{"dataset", {{"routes", 5}}}});
    EXPECT_EQ(bad.value, "invalid args `dataset` for command `mock_reload`: invalid type: integer `5`, expected a sequence");
    // Still the one route: arguments are checked in full before the dataset in use is replaced.
    EXPECT_EQ(invoke("mock_status").value["routeCount"], 1);
}

TEST_F(MockServer, ConnectionsKeepAliveTakeBodiesAndRefuseGarbage) {
    const Json s = start({{"routes", Json::array({route("c", "POST", "/up", Json::array({example("got")})),
                                                  route("c", "GET", "/a", Json::array({example("A")}))})}});
    // Two requests on one connection, the first with a body large enough for "Expect: 100-continue".
    const std::string big(2 * 1024 * 1024, 'x');
    // A writable array, because mkstemp puts the real name over the X characters. The body goes
    // through a file since two megabytes are too long for a single command-line argument on Linux.
    char tmpl[] = "/tmp/quorvy-mock-body-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    // A short write would send a smaller body, and curl might then leave out the Expect header
    // this test relies on.
    ASSERT_EQ(::write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    ::close(fd);
    // One curl process sends both requests, so it can reuse the connection. After --next the
    // options start afresh, which is why -i is given twice.
    const std::string text = quorvy::testing::run_curl(
        {"-i", "--data-binary", std::string("@") + tmpl, url(s, "/mock/c/up"), "--next", "-i", url(s, "/mock/c/a")});
    ::unlink(tmpl);
    EXPECT_TRUE(text.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << text.substr(0, 200);  // curl need not wait
    // The interim 100 answer is skipped by the parser and does not count towards the two.
    const auto answers = quorvy::testing::parse_answers(text, 2);
    ASSERT_EQ(answers.size(), 2u);
    // Reaching the second answer shows that the whole upload was read: leftover body bytes would
    // have been taken for the start of the next request.
    EXPECT_EQ(answers[0].body, "got") << text;
    EXPECT_EQ(answers[1].body, "A");

    // The remaining cases use a plain socket, because curl would not send such broken requests.
    const int port = s["port"].get<int>();
    EXPECT_TRUE(quorvy::testing::raw_exchange(port, "NOT HTTP AT ALL\r\n\r\n").starts_with("HTTP/1.1 400"));
    // Well-formed apart from its size, so the refusal is 431 for oversized headers and not the
    // general 400.
    const std::string huge_header = "GET /mock/c/a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n";
    EXPECT_TRUE(quorvy::testing::raw_exchange(port, huge_header).starts_with("HTTP/1.1 431"));
    // HTTP/1.0 without keep-alive: one answer, then the connection closes.
    const std::string old = quorvy::testing::raw_exchange(port, "GET /mock/c/a HTTP/1.0\r\n\r\n");
    // HTTP/1.0 requires no Host header, and the answer repeats the client's version.
    EXPECT_TRUE(old.starts_with("HTTP/1.0 200")) << old;
    // The body is the last thing received before the connection ends, so no second answer follows
    // it.
    EXPECT_TRUE(old.ends_with("\r\n\r\nA")) << old;
}

// The listening socket of this process bound to 127.0.0.1:port.
int listening_fd(int port) {
    // The server runs inside this process, so its socket is among the descriptors that Linux lists
    // here.
    DIR* dir = ::opendir("/proc/self/fd");
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        // The entries "." and ".." turn into 0, which only means that descriptor 0 is looked at
        // again.
        const int fd = std::atoi(entry->d_name);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // Accepted connections have the same local port as the listener, so the port alone does
        // not identify it; this flag does.
        int listening = 0;
        socklen_t optlen = sizeof listening;
        // getsockname fails for descriptors that are not sockets and so filters them out. The
        // address family is checked before the port is read, as other families lay out the address
        // differently.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 &&
            listening)
            found = fd;
    }
    ::closedir(dir);
    // Gives -1 when no listener has that port.
    return found;
}

TEST_F(MockServer, AServingThreadThatEndedIsNoticedByStatusAndStart) {
    const Json s = start({{"routes", Json::array({route("c", "GET", "/a", Json::array({example("A")}))})}});
    const int port = s["port"].get<int>();
    const int fd = listening_fd(port);
    // Without a real descriptor the shutdown below would hit nothing and the loop would wait in
    // vain.
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RDWR);  // the next accept fails: the serving thread ends
    Json status;
    // The thread ends in its own time, after repeated failed accepts, so the status is polled for
    // up to 100 * 20 ms, about two seconds.
    for (int i = 0; i < 100; ++i) {
        status = invoke("mock_status").value;
        if (status["running"] == false) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Not running, and why.
    EXPECT_EQ(status.dump(), R"({"running":false,"port":null,"baseUrl":null,"routeCount":1,)"
                             R"("lastError":"accept failed 20 times in a row: Invalid argument"})");
    // This start must build a new server. If the ended one still counted as running, only the
    // dataset would be swapped and no thread would be there to answer.
    const Json again = start({{"routes", Json::array({route("c", "GET", "/a", Json::array({example("B")}))})}}, port);
    EXPECT_EQ(again["running"], true);
    EXPECT_FALSE(again.contains("lastError")) << "a new start forgets the old end";
    // The flag alone would not prove that a thread is serving; an answer with the new body does.
    EXPECT_EQ(curl({url(again, "/mock/c/a")}).body, "B");
}

// Out of descriptors: accepts fail and are tried again, and requests read
// meanwhile are refused or left unfinished. The server's own code trips no
// sanitizer on that path, and it answers once descriptors are back.
TEST_F(MockServer, RunningOutOfDescriptorsIsSurvived) {
    const Json s = start({{"routes", Json::array({route("c", "GET", "/a", Json::array({example("A")}))})}});
    const int port = s["port"].get<int>();
    // The script opens 120 connections, far more than the limit set below leaves room for. It then
    // sends garbage on the odd ones and unfinished requests on the even ones, and finally resets
    // them all by closing with a zero linger time.
    const std::string script = ::testing::TempDir() + "mock_flood.py";
    // Connections first, until the server has no descriptor left; then bytes
    // on all of them, read and refused while descriptors are still out.
    std::ofstream(script) << "import resource, socket, sys, time\n"
                             "h = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
                             "resource.setrlimit(resource.RLIMIT_NOFILE, (h, h))\n"
                             "held = [socket.create_connection(('127.0.0.1', int(sys.argv[1]))) for i in range(120)]\n"
                             "time.sleep(0.5)\n"
                             "for i, c in enumerate(held):\n"
                             "    c.send(b'GARBAGE\\r\\n\\r\\n' if i % 2 else b'GET /mock/c/a HTTP/1.1\\r\\nHost: x\\r\\n')\n"
                             "time.sleep(1)\n"
                             "for c in held:\n"
                             "    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\\1\\0\\0\\0\\0\\0\\0\\0')\n"
                             "    c.close()\n";
    // Kept so that the old limit can be put back once the flood is over.
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    // The count includes the "." and ".." entries and the directory's own descriptor, so it is
    // slightly too high, which does no harm here.
    int open_now = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++open_now;
        ::closedir(d);
    }
    rlimit lowered = before;
    // Leaves room for roughly forty more descriptors. Only the soft limit is lowered, because a
    // process without privileges can raise it again up to the hard one.
    lowered.rlim_cur = static_cast<rlim_t>(open_now + 40);
    // The flood runs as its own process, started before the limit drops.
    FILE* flood = ::popen(("exec python3 " + script + " " + std::to_string(port)).c_str(), "r");
    // Checked before stderr and the limit are changed, so leaving here needs nothing put back.
    ASSERT_NE(flood, nullptr);
    // What the sanitizers report meanwhile goes to a file, read below.
    const std::string reports = ::testing::TempDir() + "mock_flood_reports.txt";
    // Flushed before the switch, so that earlier output does not end up in the report file.
    std::fflush(stderr);
    // Keeps the real stderr under another number, from which it is restored afterwards.
    const int saved_stderr = ::dup(2);
    const int report_fd = ::open(reports.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(report_fd, 0);
    ::dup2(report_fd, 2);
    ::close(report_fd);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    std::array<char, 256> sink{};
    // The script prints nothing, so this read blocks until it exits and closes its end of the
    // pipe. The server thread meets the flood in the meantime.
    while (std::fread(sink.data(), 1, sink.size(), flood) > 0) {
    }
    // Waits for the script and collects its exit status. The limit is raised only after this, so
    // the shortage lasts for the whole flood.
    const int flood_status = ::pclose(flood);
    ::setrlimit(RLIMIT_NOFILE, &before);
    // Flushed while stderr still points to the report file, so that the last lines land there.
    std::fflush(stderr);
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    // Python exits with a non-zero status on an uncaught exception, so a refused connection or a
    // failed send would show here.
    EXPECT_EQ(flood_status, 0);
    std::ifstream report_file(reports);
    // A line counts only if it reports a runtime error and also names the mock server's sources;
    // reports about other code are let through.
    for (std::string line; std::getline(report_file, line);)
        EXPECT_FALSE(line.find("runtime error") != std::string::npos && line.find("src/mock_server/") != std::string::npos)
            << line;
    CurlAnswer answer;
    // The server may still be clearing the flood's connections, so other statuses are retried with
    // pauses that add up to about five seconds. When curl itself fails, curl() throws and the test
    // ends.
    for (int i = 0; i < 100; ++i) {
        answer = curl({url(s, "/mock/c/a")});
        if (answer.status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "A");
}

}  // namespace

namespace {

// Uses an application of its own, because the suite's shared one lives on between tests and could
// not show what its destruction does.
TEST(MockServerExit, TheServingThreadEndsWithTheApplication) {
    // Declared outside the block, since the port is needed after the application is gone.
    int port = 0;
    {
        quorvy::testing::HeadlessApp app;
        auto answer = app.invoke("mock_start", {{"dataset", Json::object()}, {"preferredPort", free_port()}});
        ASSERT_TRUE(answer.ok) << answer.value.dump();
        port = answer.value["port"].get<int>();
        // Any answer will do: the 404 shows that the server was really serving before the
        // application ends.
        EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(port) + "/x"}).status, 404);
    }
    // No stop command was sent, so the port can be free only if destroying the application closed
    // the listener.
    EXPECT_TRUE(PortHolder(port).ok());
}

}  // namespace
