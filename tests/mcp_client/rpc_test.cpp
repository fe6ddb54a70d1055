// Messages, configuration reading, the address rule and the stdio transport's
// pure parts, as tables of inputs beside their answers.
#include <gtest/gtest.h>

#include "common/json_read.hpp"
#include "mcp_client/http/http.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_client/rpc/rpc.hpp"
#include "mcp_client/stdio/stdio.hpp"

namespace quorvy::mcp_client {
namespace {

// The parse result is unwrapped unchecked, so the tables may only pass valid JSON through here;
// broken text is tested through the readers instead.
Json j(std::string_view text) { return common::parse_json(text).value(); }

// The dumps are compared as text, so a reordered member fails here even though the JSON would mean
// the same.
TEST(Rpc, BuiltMessagesKeepTheirMemberOrder) {
    EXPECT_EQ(rpc::request(7, "tools/list", j(R"({"cursor":"c"})")).dump(),
              R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"cursor":"c"}})");
    EXPECT_EQ(rpc::notification("notifications/initialized").dump(),
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(rpc::initialize_params().dump(),
              R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Quorvy","version":"1.1.9"}})");
    // The server's id goes back with the type it came in, "a" as a string and 3 as a number.
    // Method names are matched by case: "ping" gets an empty result, "Ping" the -32601 error.
    EXPECT_EQ(rpc::reply_to_server(j(R"("a")"), "ping").dump(), R"({"jsonrpc":"2.0","id":"a","result":{}})");
    EXPECT_EQ(rpc::reply_to_server(j("3"), "Ping").dump(),
              R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Ping is not supported by Quorvy"}})");
}

// The presence of "error" decides, even when it is null and a result stands beside it. Without
// one, a missing result reads as null, and so does an answer that is not an object. The error text
// is "message (code)", where a message that is no string becomes "error" and a code that is no
// signed 64-bit integer becomes 0: 9223372036854775807 is kept, one more gives 0.
TEST(Rpc, ResultOf) {
    struct Case {
        const char* answer;
        const char* result;  // null: an error
        const char* error;
    } cases[] = {
        {R"({"result":{"a":1}})", R"({"a":1})", nullptr},
        {R"({"id":1})", "null", nullptr},
        {R"([1])", "null", nullptr},
        {R"({"result":1,"error":null})", nullptr, "error (0)"},
        {R"({"error":{"message":"Method not found","code":-32601}})", nullptr, "Method not found (-32601)"},
        {R"({"error":{"message":5,"code":"7"}})", nullptr, "error (0)"},
        {R"({"error":{"message":"big","code":9223372036854775808}})", nullptr, "big (0)"},
        {R"({"error":{"message":"max","code":9223372036854775807}})", nullptr, "max (9223372036854775807)"},
        {R"({"error":{"message":"frac","code":1.5}})", nullptr, "frac (0)"},
    };
    for (const auto& c : cases) {
        auto r = rpc::result_of(j(c.answer));
        if (c.result) {
            ASSERT_TRUE(r.has_value()) << c.answer;
            EXPECT_EQ(r->dump(), c.result) << c.answer;
        } else {
            ASSERT_FALSE(r.has_value()) << c.answer;
            EXPECT_EQ(r.error(), c.error) << c.answer;
        }
    }
}

// An answer needs an id that is an unsigned integer, up to 18446744073709551615, the largest
// 64-bit value; "7", -1, 1.5 and null do not count. A request needs a string method and may have a
// string id, so a method of 5 leaves {"id":3,"method":5} an answer. Notifications and batches fall
// to the rest.
TEST(Rpc, Classify) {
    struct Case {
        const char* message;
        const char* kind;  // answer N, request M, other
    } cases[] = {
        {R"({"id":7,"result":{}})", "answer 7"},
        {R"({"id":"7","result":{}})", "other"},
        {R"({"id":-1,"result":{}})", "other"},
        {R"({"id":1.5,"result":{}})", "other"},
        {R"({"id":null,"result":{}})", "other"},
        {R"({"id":18446744073709551615})", "answer 18446744073709551615"},
        {R"({"id":3,"method":5})", "answer 3"},
        {R"({"id":"x","method":"ping"})", "request ping"},
        {R"({"method":"notifications/progress"})", "other"},
        {R"([{"id":1}])", "other"},
    };
    for (const auto& c : cases) {
        auto in = rpc::classify(j(c.message));
        // Stays as it is when the variant holds neither of the two alternatives asked for below.
        std::string kind = "other";
        if (auto* a = std::get_if<rpc::Answer>(&in)) kind = "answer " + std::to_string(a->id);
        if (auto* r = std::get_if<rpc::ServerRequest>(&in)) kind = "request " + r->method;
        EXPECT_EQ(kind, c.kind) << c.message;
    }
}

// Several data lines of one event are joined before parsing, and one space after the colon is
// dropped. An array is spread into its elements, so [1,2] gives two messages. Data that is not
// JSON gives none, and an event cut off by the end of the body still counts if its data parses.
TEST(Rpc, SseMessages) {
    struct Case {
        const char* body;
        const char* messages;  // the list as JSON
    } cases[] = {
        {"event: message\r\ndata: {\"a\":1}\r\n\r\n", R"([{"a":1}])"},
        {"data: {\"a\":1}", R"([{"a":1}])"},
        {"data: [1,2]\n\n", "[1,2]"},
        {"data: word\n\n", "[]"},
        {"data: {\"a\":\ndata: 1}\n\n", R"([{"a":1}])"},
        {": comment\nid: 4\nretry: 9\n\n", "[]"},
        {"data:1\n\ndata:  \"two spaces\"\n\ndata: 3", R"([1,"two spaces",3])"},
        {"data: {\"a\":", "[]"},
        {"data: \"caf\xC3\xA9 \xF0\x9F\x98\x80\"\n\n", "[\"caf\xC3\xA9 \xF0\x9F\x98\x80\"]"},
    };
    for (const auto& c : cases) {
        Json got = Json::array();
        for (auto& m : rpc::sse_messages(c.body)) got.push_back(std::move(m));
        EXPECT_EQ(got.dump(), c.messages) << c.body;

        // Fed a byte at a time, the reader finds the same messages.
        rpc::SseReader reader;
        Json fed = Json::array();
        const std::string_view body(c.body);
        // Single bytes split the CRLF pairs, the field names and the multi-byte characters, so the
        // reader has to carry partial input from one feed to the next.
        for (std::size_t i = 0; i < body.size(); ++i)
            for (auto& m : reader.feed(body.substr(i, 1))) fed.push_back(std::move(m));
        // An event with no blank line after it, such as the last "data: 3", comes out only when
        // the stream is finished.
        for (auto& m : reader.finish()) fed.push_back(std::move(m));
        EXPECT_EQ(fed.dump(), c.messages) << c.body;
    }
}

// Read for answers only, an event whose message is an object without a
// top-level "id" is passed over; anything that may carry one is kept.
TEST(Rpc, SseAnswersOnlyPassOverNotifications) {
    struct Case {
        const char* data;
        bool kept;
    } cases[] = {
        {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"id":1}})", false},
        {R"({"a":"}\"id\"","b":[{"id":1}]} )", false},
        {"{}", false},
        {R"({"jsonrpc":"2.0","id":1,"result":{}})", true},
        {R"({"method":"x","id":2})", true},
        {R"({"\u0069d":3,"result":{}})", true},
        {R"([{"id":4,"result":{}}])", true},
        {R"({"a":1)", true},
        {"7", true},
    };
    for (const auto& c : cases) {
        const std::string event = std::string("data: ") + c.data + "\n\n";
        // The second argument turns on reading for answers only; the first reader runs without it
        // as the yardstick.
        rpc::SseReader all, answers(rpc::kMessageBudget, true);
        const auto every = all.feed(event);
        const auto kept = answers.feed(event);
        // The expected count comes from the unfiltered reader, not a fixed 1, because kept input
        // may still hold no message: {"a":1 does not parse, so both readers give 0.
        EXPECT_EQ(kept.size(), c.kept ? every.size() : 0u) << c.data;
    }
}

TEST(Rpc, ModelToolName) {
    EXPECT_EQ(rpc::model_tool_name("My Server", "read.file"), "mcp__My_Server__read_file");
    EXPECT_EQ(rpc::model_tool_name("a-b_c", "x-y"), "mcp__a-b_c__x-y");
    EXPECT_EQ(rpc::model_tool_name("s", ""), "mcp__s__");
    // Three characters are replaced here, the accented letter, the space and the emoji, though
    // they take seven bytes. With the two underscores of the separator that makes five in a row.
    EXPECT_EQ(rpc::model_tool_name("caf\xC3\xA9 \xF0\x9F\x98\x80", "t"), "mcp__caf_____t") << "one underscore a character";
    // The whole name is cut at 64 characters: the 5 of "mcp__" leave room for 59 of the 70, and
    // the tool's part is lost altogether.
    const auto long_name = rpc::model_tool_name(std::string(70, 's'), "tool");
    EXPECT_EQ(long_name, "mcp__" + std::string(59, 's'));
}

// Folds both outcomes into one string, so a config that is wrongly accepted shows up as "ok" in
// the comparison.
std::string read_error(const char* text) {
    auto r = common::FromJson<ServerConfig>::read(j(text));
    return r ? std::string("ok") : r.error();
}

// Only id, name and transport are given in the minimal config; the remaining members fall back to
// empty. Null is accepted for cwd and connector but refused for env and command, and unknown
// members are ignored at both levels.
TEST(Config, ReadsShapesAndNamesTheOffendingMember) {
    auto minimal = common::FromJson<ServerConfig>::read(j(R"({"id":"a","name":"A","transport":"stdio"})")).value();
    EXPECT_EQ(minimal.command, "");
    EXPECT_TRUE(minimal.args.empty() && minimal.env.empty() && minimal.headers.empty());
    EXPECT_FALSE(minimal.cwd || minimal.connector);

    auto full = common::FromJson<ServerConfig>::read(j(R"({"id":"a","name":"A","transport":"http","url":" https://h ",
        "cwd":null,"connector":null,"extra":1,"args":["x","y"],
        "headers":[{"key":"K","vaultId":"v1","other":true},{"key":"L"}]})"))
                    .value();
    EXPECT_EQ(full.args, (std::vector<std::string>{"x", "y"}));
    ASSERT_EQ(full.headers.size(), 2u);
    EXPECT_EQ(full.headers[0].vault_id, "v1");
    // A pair may have neither a value nor a vault id; only its key is required, as the table below
    // shows.
    EXPECT_FALSE(full.headers[1].value || full.headers[1].vault_id);

    // An error inside a list is reported under the name of the list, without the element's index.
    struct Case {
        const char* config;
        const char* error;
    } cases[] = {
        {R"({"id":"a","name":"A"})", "missing field `transport`"},
        {R"({"id":"a","name":"A","transport":"stdio","env":null})",
         "`env`: invalid type: null, expected a sequence"},
        {R"({"id":"a","name":"A","transport":"stdio","command":null})",
         "`command`: invalid type: null, expected a string"},
        {R"({"id":"a","name":"A","transport":"stdio","args":[1]})",
         "`args`: invalid type: integer `1`, expected a string"},
        {R"({"id":"a","name":"A","transport":"http","headers":[{"value":"v"}]})", "`headers`: missing field `key`"},
        {R"({"id":1,"name":"A","transport":"http"})", "`id`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.config), c.error) << c.config;
}

TEST(Http, AddressRule) {
    struct Case {
        const char* address;
        bool allowed;
    } cases[] = {
        {"https://h.example/mcp", true},      {"http://127.0.0.1:8080/mcp", true}, {"http://localhost", true},
        {"http://localhost?x", true},         {"http://127.0.0.1#f", true},        {"http://10.0.0.5/mcp", false},
        {"http://localhost.example/", false}, {"HTTPS://h", false},                {"http://127.0.0.10/", false},
        {"ftp://h", false},
        // The host as the connection reads it, not a prefix of the text.
        {"http://[::1]:9/mcp", true},                    {"http://LocalHost:9/", true},
        {"http://127.0.0.1:x@remote-host/mcp", false},   {"http://127.0.0.1@remote-host/", false},
        {"http://localhost:9@remote-host/", false},      {"http://user:pw@127.0.0.1/", false},
        {"http://127.0.0.1.evil.example/", false},       {"http://localhost.evil.example:9/", false},
        {"http://127.0.0.1%2eevil.example/", false},     {"http://%6cocalhost.evil.example/", false},
        {"http://localhost%00.evil/", false},            {"http://[::1%25eth0]/", false},
        {"http://[::2]/", false},                        {"http://[::ffff:10.0.0.5]/", false},
        {"http://localhost./", false},                   {"http://127.0.0.1:99999/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(http::allowed_address(c.address), c.allowed) << c.address;
    // Blanks ahead of the address are tolerated when a connection is made, and the next line shows
    // the same address rule applied there.
    EXPECT_TRUE(http::HttpConn::make("  https://h.example/mcp", {}).has_value());
    EXPECT_EQ(http::HttpConn::make("http://10.0.0.5/mcp", {}).error(), http::kAddressError);
}

TEST(Stdio, LinesAndMessages) {
    stdio::LineBuffer lines;
    std::vector<std::string> got;
    auto keep = [&](std::string_view l) { got.emplace_back(l); };
    auto long_line = [&](const stdio::LineBuffer::LongLine&) { got.emplace_back("long"); };
    // "b" has no line end yet and is held back; the next feed completes it to "bc", and the second
    // newline there gives an empty line.
    EXPECT_EQ(lines.feed("a\r\nb", keep, long_line), stdio::LineBuffer::Status::Ok);
    EXPECT_EQ(lines.feed("c\n\n", keep, long_line), stdio::LineBuffer::Status::Ok);
    // This fills the line to exactly the limit, and the "x" of the next feed takes it over.
    EXPECT_EQ(lines.feed(std::string(stdio::kLineLimit, 'x'), keep, long_line), stdio::LineBuffer::Status::Ok);
    EXPECT_EQ(lines.feed("x\nafter\ntail", keep, long_line), stdio::LineBuffer::Status::Ok);
    EXPECT_EQ(lines.finish(keep, long_line), stdio::LineBuffer::Status::Ok);
    // The one line over the limit is reported twice through the long-line callback and never
    // through keep. Normal lines resume right after it, and finish hands over "tail", which had no
    // newline.
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bc", "", "long", "long", "after", "tail"}));
    // The byte 0xFF cannot occur in UTF-8. The buffer is used again here after finish.
    EXPECT_EQ(lines.feed("ok\n\xFF\n", keep, long_line), stdio::LineBuffer::Status::BadUtf8);

    // read_line has two layers: the outer one fails for a refused message, the inner one is empty
    // for a line to skip. Here value() opens the outer layer and the check is on the inner.
    EXPECT_FALSE(stdio::read_line("banner text").value());
    EXPECT_FALSE(stdio::read_line("   ").value());
    auto batch = stdio::read_line(R"([{"id":1,"result":{}}])").value();
    ASSERT_TRUE(batch);
    EXPECT_TRUE(std::holds_alternative<rpc::Other>(*batch)) << "a batch line is ignored";
    auto answer = stdio::read_line(R"(  {"id":2,"result":{}}  )").value();
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<rpc::Answer>(*answer).id, 2u);
}

// A message past the budget is refused by every reader, not skipped as a line
// that is not JSON: the answer it carried would never arrive.
TEST(Rpc, MessagesPastTheBudgetAreRefusedOnEveryTransport) {
    // Each value counts, containers included, but member names do not: the object, the id, the
    // array and its three numbers make 6.
    const quorvy::common::JsonBudget small{.values = 8};
    const std::string fits = R"({"id":1,"result":[1,2,3]})";          // 6 values
    const std::string over = R"({"id":1,"result":[1,2,3,4,5,6,7]})";  // 10 values
    ASSERT_TRUE(stdio::read_line(fits, small).value());
    auto refused = stdio::read_line(over, small);
    // The outer layer fails this time, unlike the skipped line below, where only the inner one is
    // empty.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "JSON holds more than 8 values");
    EXPECT_FALSE(stdio::read_line("[[[[not json", small).value()) << "not JSON is still only skipped";

    rpc::SseReader events(small);
    EXPECT_EQ(events.feed("data: " + fits + "\n\n").size(), 1u);
    EXPECT_FALSE(events.refused());
    // The reader goes on after a refused event: the first of these two is dropped, the second
    // still arrives, and the refusal stays readable afterwards.
    EXPECT_TRUE(events.feed("data: " + over + "\n\ndata: " + fits + "\n\n").size() == 1u);
    ASSERT_TRUE(events.refused());
    EXPECT_EQ(*events.refused(), "JSON holds more than 8 values");
    // The default budget holds an ordinary answer.
    EXPECT_TRUE(stdio::read_line(over).value());
}

// The id of a line over the limit: the top-level one in its head, or the
// member that closes it; anything else names no call.
TEST(Stdio, LongLineIds) {
    // head is the start of the line, tail its last part, and ended tells whether the line is
    // complete.
    struct Case {
        std::string head, tail;
        bool ended;
        std::optional<std::uint64_t> id;
    };
    // The tail counts only once the line has ended: the same closing "id":12 gives 12 with ended
    // true and nothing with false. It must be a member of the outermost object, so the one inside
    // "sub" is passed over, and "xid" does not match. Strings, negative numbers and
    // 99999999999999999999, which exceeds 64 bits, give no id. Blanks and a carriage return around
    // the end do no harm.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"result":{"pad":"xx)", "", false, 7},
        {R"({"result":{"id":3,"pad":"xx)", "", false, std::nullopt},
        {R"({"result":{"id":3,"pad":"xx)", R"(xx"},"jsonrpc":"2.0","id":12})", true, 12},
        {R"({"result":"xx)", "xx\"} , \"id\" : 12 } \r", true, 12},
        {R"({"result":"xx)", R"(xx"},"jsonrpc":"2.0","id":12})", false, std::nullopt},
        {R"({"result":"xx)", R"(xx"},"sub":{"id":12}})", true, std::nullopt},
        {R"({"result":"xx)", R"(xx","id":12})", true, 12},
        {R"({"result":"xx)", R"(xx","id":"12"})", true, std::nullopt},
        {R"({"result":"xx)", R"(xx","id":-12})", true, std::nullopt},
        {R"({"result":"xx)", R"(xx","id":99999999999999999999})", true, std::nullopt},
        {R"({"result":"xx)", R"(xx","xid":12})", true, std::nullopt},
        {"", "", true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stdio::long_answer_id({c.head, c.tail, c.ended}), c.id) << c.head << " ... " << c.tail;
}

TEST(Stdio, ErrorTextWindowAndHint) {
    std::string text;
    // Each line is 102 or 103 bytes, 10290 in all, so the window of 4000 has to drop the oldest
    // text and keep the end.
    for (int i = 0; i < 100; ++i) stdio::append_error_text(text, "line " + std::to_string(i) + std::string(95, 'x') + "\n");
    EXPECT_EQ(text.size(), 4000u);
    EXPECT_TRUE(text.ends_with("line 99" + std::string(95, 'x') + "\n"));

    std::string cut;
    // 4002 bytes go in, so the last 4000 would begin with the second byte of the accented letter.
    // That stray byte is dropped as well, which leaves 3999.
    stdio::append_error_text(cut, "x\xC3\xA9" + std::string(3999, 'a'));  // the cut falls inside the character
    EXPECT_EQ(cut, std::string(3999, 'a'));

    EXPECT_EQ(stdio::hint_of("\n \n\r\n"), "");
    EXPECT_EQ(stdio::hint_of("boom\n"), " It said: boom");
    // Only the last four lines are quoted. The hint brings its own leading space, and text made of
    // blank lines gives no hint at all.
    EXPECT_EQ(stdio::hint_of("1\r\n2\n3\n4\n5\n"), " It said: 2\n3\n4\n5");
}

}  // namespace
}  // namespace quorvy::mcp_client
