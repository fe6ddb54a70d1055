// Reading and normalising the served dataset, and the tie-breaking index.
#include <gtest/gtest.h>

#include <set>

#include "mock_server/dataset.hpp"
#include "mock_server/http_server.hpp"
#include "mock_server/routing.hpp"

namespace {

using namespace quorvy::mock_server;
using Json = quorvy::common::json::Json;

// Normalising trims outer white space, Unicode spaces such as U+3000 included, drops trailing
// slashes and puts one slash in front. Inner double slashes, inner spaces and percent escapes
// stay: "a//b//" becomes "/a//b".
TEST(MockDataset, PathsAreNormalised) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"users/1/", "/users/1"}, {" \t/users/1\n", "/users/1"}, {"", "/"},     {"/", "/"},
        {"///", "/"},             {"a//b//", "/a//b"},           {"a%20b", "/a%20b"}, {"\u3000/x\u00a0", "/x"},
        {" a b ", "/a b"},
    };
    for (const auto& [in, out] : table) {
        EXPECT_EQ(normalize_path(in), out) << in;
        // The route matcher's test agrees, and tells the others apart.
        EXPECT_TRUE(normalizes_to(in, out)) << in;
        // Rows are compared by expected path, not by position, because several inputs share one:
        // "", "/" and "///" all give "/".
        for (const auto& [_, other] : table) {
            if (other != out) {
                EXPECT_FALSE(normalizes_to(in, other)) << in << " as " << other;
            }
        }
    }
}

TEST(MockDataset, ReadsDefaultsAndNormalisesMethodsAndPaths) {
    auto read = quorvy::common::read_json<MockDataset>(Json::parse(R"({
        "routes": [
            {"collectionId": "c", "method": "get", "path": "users/", "extra": 1,
             "examples": [{"id": "e", "name": null, "contentType": null, "enabled": null, "matchQuery": null}]},
            {"collectionId": "c", "method": "stra\u00dfe", "path": ""},
            {"collectionId": "c", "method": "po\u017ft", "path": "/x"}
        ]})"));
    // The read must have succeeded before its value is moved out below.
    ASSERT_TRUE(read) << read.error();
    const MockDataset dataset = normalize_dataset(std::move(*read));
    ASSERT_EQ(dataset.routes.size(), 3u);
    const MockRoute& r = dataset.routes[0];
    // A missing requestId reads as an empty string, while an explicit null is refused, as the test
    // below shows.
    EXPECT_EQ(r.request_id, "");
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/users");
    ASSERT_EQ(r.examples.size(), 1u);
    const MockExample& e = r.examples[0];
    // The example gives neither status nor body, so these are the defaults.
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(*e.body, "");
    EXPECT_FALSE(e.content_type);
    EXPECT_FALSE(e.enabled);
    EXPECT_FALSE(e.match_query);
    // Upper-casing may change the length: the sharp s turns into two letters.
    EXPECT_EQ(dataset.routes[1].method, "STRASSE");
    EXPECT_EQ(dataset.routes[1].path, "/");
    EXPECT_EQ(dataset.routes[2].method, "POST");  // full upper-casing: the long s is an S
    EXPECT_TRUE(dataset.schemas.items.empty());
}

TEST(MockDataset, WrongTypesAndMissingKeysAreRefused) {
    // Each row breaks one thing and is compared with the whole message, so the wording is part of
    // what is tested. For instance -1 is an integer but lies outside u16, so it is an invalid
    // value, not an invalid type.
    const std::vector<std::pair<const char*, const char*>> table = {
        {R"({"routes":[{"collectionId":"c","method":"GET"}]})", "missing field `path`"},
        {R"({"routes":[{"collectionId":"c","method":"GET","path":"/","requestId":null}]})",
         "invalid type: null, expected a string"},
        {R"({"routes":[{"collectionId":"c","method":"GET","path":"/","examples":[{"id":"e","status":-1}]}]})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"routes":[{"collectionId":"c","method":"GET","path":"/","examples":[{"id":"e","enabled":"yes"}]}]})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"routes":[{"collectionId":"c","method":"GET","path":"/","examples":[{"body":""}]}]})", "missing field `id`"},
        {R"({"schemas":[]})", "invalid type: sequence, expected struct SchemasDataset"},
    };
    for (const auto& [text, error] : table) {
        auto read = quorvy::common::read_json<MockDataset>(Json::parse(text));
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), error) << text;
    }
}

TEST(MockRouting, PseudoRandomIndexCoversTheRange) {
    std::set<std::size_t> seen;
    // With evenly spread draws, the chance that 200 of them miss one of three indexes is about 3 *
    // (2/3)^200, so a failure here means a real gap in the range.
    for (int i = 0; i < 200; ++i) {
        const std::size_t k = pseudo_random_index(3);
        ASSERT_LT(k, 3u);
        seen.insert(k);
    }
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace

namespace {

// The server's request reader, which the fuzz target drives too.
TEST(MockRequestReader, HeaderReadBodyDropped) {
    // The four body bytes match Content-Length exactly. The target keeps its query string, since
    // splitting it off is not the reader's job.
    auto read = quorvy::mock_server::read_request(
        "POST /mock/c/up?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->method, "POST");
    EXPECT_EQ(read->target, "/mock/c/up?x=1");
    ASSERT_EQ(read->headers.size(), 2u);
    EXPECT_EQ(read->headers[0].name, "Host");
    // A chunked body is read to its end and dropped too; fields keep their order and case.
    auto chunked = quorvy::mock_server::read_request(
        "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-A:  1 \r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->method, "PUT");
    ASSERT_EQ(chunked->headers.size(), 2u);
    EXPECT_EQ(chunked->headers[1].name, "X-A");
    // White space around a value is not part of it: "  1 " is read as "1".
    EXPECT_EQ(chunked->headers[1].value, "1");
    // Refused in turn: no input, headers without the closing blank line, 5 of 9 announced body
    // bytes, 2 of 3 chunk bytes, and a broken request line. A body cut short is an error even
    // though bodies are dropped.
    for (const char* bad : {"", "GET /a HTTP/1.1\r\nHost: h\r\n", "POST /a HTTP/1.1\r\nContent-Length: 9\r\n\r\nshort",
                            "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "NOT HTTP\r\n\r\n"})
        EXPECT_FALSE(quorvy::mock_server::read_request(bad)) << bad;
}

}  // namespace
