// The bridge's pure parts: arguments and URL check, header encoding, input
// lines, the event-stream splitter and relay, body decoding.
#include <gtest/gtest.h>

#include <sstream>

#include <deque>

#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/http_client.hpp"
#include "bin/quorvy_mcp_bridge/text.hpp"
#include "quorvy_mcp_bridge/lines_output.hpp"

namespace b = quorvy_mcp_bridge;

TEST(BridgeArguments, UrlCheck) {
    struct Case {
        std::string url;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8762/mcp", true},
        {"http://LOCALHOST:9/some/path?x#y", true},
        {"http://localhost", true},
        {"http://127.0.0.1:99999999/mcp", true},  // no range check
        {"https://127.0.0.1:8762/mcp", false},
        {"HTTP://127.0.0.1/mcp", false},
        {"http://localhost.:8762/mcp", false},
        {"http://[::1]:8762/mcp", false},
        {"http://user@127.0.0.1:8762/mcp", false},
        {"http://127.0.0.1:/mcp", false},
        {"http://127.0.0.1:87a2/mcp", false},
        {"http://", false},
        {"http:/", false},
        {"http:///mcp", false},
        {"http://127.0.0.2/mcp", false},
        {"http://example.com/?h=127.0.0.1", false},
        {"-h", false},
    };
    for (const auto& c : cases) EXPECT_EQ(b::url_allowed(c.url), c.allowed) << c.url;
    // Only the host is put in lower case; the path and the query keep theirs, since they can be
    // case-sensitive.
    EXPECT_EQ(b::canonical_url("http://LocalHost:9/MCP?Q"), "http://localhost:9/MCP?Q");
    EXPECT_EQ(b::refusal_text("https://x"),
              "quorvy-mcp-bridge: refusing --url https://x: only http://127.0.0.1 and http://localhost are allowed. "
              "The access token is never sent anywhere else.\n");
}

TEST(BridgeArguments, ScanLeftToRight) {
    using V = std::vector<std::string>;
    EXPECT_EQ(b::scan_arguments({}).url, b::DEFAULT_URL);
    // --url takes the next argument whatever it looks like, so this "-h" is a value and does not
    // ask for help.
    EXPECT_EQ(b::scan_arguments(V{"--url", "-h"}).url, "-h");
    EXPECT_FALSE(b::scan_arguments(V{"--url", "-h"}).help);
    EXPECT_TRUE(b::scan_arguments(V{"-h", "--url", "https://x"}).help);
    // Unknown arguments are skipped and do not stop the scan.
    EXPECT_TRUE(b::scan_arguments(V{"x", "--help"}).help);
    // The last --url wins.
    EXPECT_EQ(b::scan_arguments(V{"--url", "a", "--url", "b"}).url, "b");
    // A --url at the very end has no value and leaves the earlier one in place.
    EXPECT_EQ(b::scan_arguments(V{"--url", "a", "--url"}).url, "a");
    // The joined form with = is not recognised; it is skipped like any unknown argument, and the
    // default stays.
    EXPECT_EQ(b::scan_arguments(V{"--url=http://x"}).url, b::DEFAULT_URL);
    EXPECT_EQ(b::help_text(),
              "quorvy-mcp-bridge [--url http://127.0.0.1:8762/mcp]\n"
              "Reads one JSON-RPC message per line on stdin and forwards it to Quorvy's local MCP endpoint.\n"
              "The access token is read from QUORVY_MCP_TOKEN and is only ever sent to 127.0.0.1 / localhost.\n");
}

TEST(BridgeHeaders, EncodeHeader) {
    // Visible ASCII passes unchanged. A control character, DEL or a byte outside ASCII puts the
    // whole value into the encoded form: the bytes 61 09 62 of "a\tb" become YQli. A value that
    // already looks encoded is encoded again, so that decoding once gives back exactly the
    // original text.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"tools/list", "tools/list"},
        {"2025-06-18", "2025-06-18"},
        {"caf\xC3\xA9", "=?base64?Y2Fmw6k=?="},
        {"a\tb", "=?base64?YQli?="},
        {"a\x7F", "=?base64?YX8=?="},
        {"=?base64?x?=", "=?base64?PT9iYXNlNjQ/eD89?="},  // already in the encoded form: encoded again
        {"=?base64?", "=?base64?"},                     // too short to be the encoded form
        {"ab", "ab"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(b::encode_header(in), out) << in;
}

TEST(BridgeHeaders, RequestHeadersInOrder) {
    auto m = b::read_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"\u00fcber",)"
                          R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})")
                 .message;
    auto h = b::request_headers(m, "tok", std::string("Claude"));
    // Six fixed headers and Mcp-Name, which is there because the call names a tool.
    ASSERT_EQ(h.size(), 7u);
    const std::vector<std::pair<std::string, std::string>> want{
        {"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"},
        {"MCP-Protocol-Version", "2026-07-28"},
        {"Mcp-Method", "tools/call"},
        {"Authorization", "Bearer tok"},
        {"User-Agent", "Claude (via quorvy-mcp-bridge)"},
        {"Mcp-Name", "=?base64?w7xiZXI=?="},
    };
    EXPECT_EQ(h, want);
    auto ping = b::read_line(R"({"id":2,"method":"ping"})").message;
    // An empty token and no client name: the headers stay in their places with "Bearer " and the
    // bare program name. Only Mcp-Name is left out, as ping names nothing, so the count drops to
    // six.
    h = b::request_headers(ping, "", std::nullopt);
    ASSERT_EQ(h.size(), 6u);
    EXPECT_EQ(h[2].second, "");
    EXPECT_EQ(h[4].second, "Bearer ");
    EXPECT_EQ(h[5].second, "quorvy-mcp-bridge");
}

TEST(BridgeInput, LinesAreBoundedAndReadAwayToTheirEnd) {
    // With a limit of 8, "short" fits and the 20 characters do not. The long line is still read up
    // to its line end; otherwise its rest would come back as further lines before "after".
    std::istringstream in("short\n" + std::string(20, 'x') + "\nafter\n\nlast");
    std::vector<std::string> seen;
    std::string line;
    bool too_long = false;
    while (b::next_input_line(in, line, too_long, 8)) seen.push_back(too_long ? "<too long>" : line);
    // An empty line is returned as a line, and the last one counts although no line end follows
    // it.
    EXPECT_EQ(seen, (std::vector<std::string>{"short", "<too long>", "after", "", "last"}));
    std::istringstream empty("");
    // No input at all gives false and not one empty line.
    EXPECT_FALSE(b::next_input_line(empty, line, too_long, 8));
}

TEST(BridgeInput, Lines) {
    using K = b::LineOutcome::Kind;
    EXPECT_EQ(b::read_line("").kind, K::blank);
    // White space here includes the no-break space (C2 A0) and the ideographic space (E3 80 80),
    // not just the ASCII kinds.
    EXPECT_EQ(b::read_line(" \t\xC2\xA0\xE3\x80\x80 ").kind, K::blank);
    EXPECT_EQ(b::read_line(R"({"a":1}{"b":2})").kind, K::parse_error);
    EXPECT_EQ(b::read_line("{").kind, K::parse_error);
    EXPECT_EQ(b::read_line("1 2").kind, K::parse_error);
    // Nesting is limited: 300 levels are refused although the brackets match, while 200 in the
    // next check pass.
    EXPECT_EQ(b::read_line(std::string(300, '[') + std::string(300, ']')).kind, K::parse_error);
    EXPECT_EQ(b::read_line(std::string(200, '[') + std::string(200, ']')).kind, K::message);
    // A kind of its own, apart from parse_error: the loop answers a parse error and goes on, but
    // stops at this one.
    EXPECT_EQ(b::read_line("{\"a\":\"\xFF\"}").kind, K::unreadable) << "not UTF-8: the input ends";

    // An em space in front and a CR behind are trimmed away. An array is accepted as a message;
    // having no id and no method, it counts as a notification with an empty method.
    auto o = b::read_line("\xE2\x80\x83 [1,2]\r ");
    ASSERT_EQ(o.kind, K::message);
    EXPECT_EQ(o.message.body, "[1,2]");
    EXPECT_TRUE(o.message.is_notification());
    EXPECT_EQ(o.message.method, "");

    auto m = b::read_line(R"( {"id":"7","method":"resources/read","params":{"uri":"quorvy://documents/a"}} )").message;
    EXPECT_EQ(m.id, "7");
    // For resources/read the name is taken from the uri parameter.
    EXPECT_EQ(m.name, "quorvy://documents/a");
    // The body is the trimmed input text itself, which is what gets forwarded.
    EXPECT_EQ(m.body, R"({"id":"7","method":"resources/read","params":{"uri":"quorvy://documents/a"}})");

    // Members of the wrong type count as missing; a null id is a notification.
    m = b::read_line(R"({"id":null,"method":5,"params":{"name":3,"_meta":[]}})").message;
    EXPECT_TRUE(m.is_notification());
    EXPECT_EQ(m.method, "");
    EXPECT_EQ(m.protocol_version, "");
    EXPECT_FALSE(m.name);
    m = b::read_line(R"({"id":3,"method":"tools/call","params":{"name":3}})").message;
    EXPECT_FALSE(m.name);
    // An id can be any JSON value other than null. An object is kept whole, so that it can be
    // compared and sent back later.
    m = b::read_line(R"({"id":{"a":[1]},"method":"initialize","params":{"clientInfo":{"name":"x"}}})").message;
    EXPECT_EQ(m.client_name, "x");
    EXPECT_EQ(m.id, b::Json::parse(R"({"a":[1]})"));
}

TEST(BridgeInput, ClientNameCutTo128Characters) {
    std::string name;
    // Each é takes two bytes, so a cut at 128 characters leaves 256 bytes. A cut counted in bytes
    // would keep only half of that.
    for (int i = 0; i < 200; ++i) name += "\xC3\xA9";
    b::remember_client_name(name);
    EXPECT_EQ(*b::client_name(), name.substr(0, 256));
    // The name is state shared by the whole process, and a later one replaces it.
    b::remember_client_name("other");
    EXPECT_EQ(*b::client_name(), "other");
}

TEST(BridgeOutput, ErrorLineIsCompactAndOrdered) {
    // The text is compared exactly, so the members must keep this order: jsonrpc, id, error, and
    // inside it code before message.
    EXPECT_EQ(b::error_line(nullptr, -32700, "Parse error"),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    EXPECT_EQ(b::error_line("x", 1001, b::TOKEN_REJECTED),
              "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"code\":1001,\"message\":\"HTTP 401: the MCP token was "
              "rejected (regenerate it in Quorvy \xE2\x86\x92 Settings \xE2\x86\x92 MCP)\"}}");
    EXPECT_EQ(b::refused_text(403), "HTTP 403: Quorvy refused the request");
    EXPECT_EQ(b::head_timeout_text(std::chrono::seconds(130)), "Quorvy did not answer within 130 s");
}

TEST(BridgeText, TrimAndUtf8) {
    // C2 85 is the next-line character and E2 80 A8 the line separator; both count as white space.
    // The space inside the text stays.
    EXPECT_EQ(b::text::trim("\xC2\x85 a b\xE2\x80\xA8"), "a b");
    EXPECT_EQ(b::text::trim("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is no white space
    EXPECT_TRUE(b::text::valid_utf8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(b::text::valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(b::text::valid_utf8("\xC0\xAF"));
    // The stray FF and the cut-off pair E2 82 each give one replacement character, so an
    // incomplete sequence is replaced as a whole and not byte by byte.
    EXPECT_EQ(b::text::lossy_utf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

namespace {

// Hands out fixed pieces.
class Pieces final : public b::EventStream {
public:
    explicit Pieces(std::vector<std::string> p) : pieces_(p.begin(), p.end()) {}
    // Appends to what the caller already holds and does not replace it. False means the stream has
    // ended, and then nothing is added.
    bool read_piece(std::string& into) override {
        if (pieces_.empty()) return false;
        into += pieces_.front();
        pieces_.pop_front();
        return true;
    }

private:
    std::deque<std::string> pieces_;
};

// Runs the relay to the end in the calling thread, so the lines are complete on return and no
// waiting is needed. They include the closing notice if there was one.
std::vector<std::string> relay(std::vector<std::string> pieces, const b::Json& id) {
    Pieces stream(std::move(pieces));
    b::testing::LinesOutput out;
    b::pump_sse(stream, out, id);
    return out.lines();
}

} // namespace

TEST(BridgeRelay, SplitsLinesAcrossPieces) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    // A blank line sends the event; one still pending at the end is dropped. CR, LF and CR LF each
    // end a line, and a CR LF split between two pieces counts once. Several data lines are joined,
    // so a bare "data" before "data: z" gives " z". Other fields and comments are ignored. JSON is
    // written again in compact form, where -0 becomes 0 and 1e2 becomes 100.0, but 1.0 stays 1.0.
    const Case cases[] = {
        {"LF", {"data: {\"a\" :  1}\n\n"}, {R"({"a":1})"}},
        {"CR only", {"data: x\rdata: y\r\r"}, {"x y"}},
        {"CR LF split", {"data: {\"b\":2}\r", "\n\r", "\n"}, {R"({"b":2})"}},
        {"data split", {"da", "ta: {\"c\":", "3}", "\n", "\n"}, {R"({"c":3})"}},
        {"fields", {"event: message\nid: 4\nretry: 10\n: note\ndata:{\"d\":4}\n\n"}, {R"({"d":4})"}},
        {"bare data", {"data\ndata: z\n\n"}, {" z"}},
        {"multi-line JSON", {"data: {\ndata:   \"e\": [1,\ndata: 2]}\n\n"}, {R"({"e":[1,2]})"}},
        {"not JSON", {"data: one\ndata: two\n\n"}, {"one two"}},
        {"empty lines alone", {"\n\n\r\n"}, {}},
        {"pending at end", {"data: x\n"}, {}},
        {"invalid UTF-8", {"data: \xFF\n\n"}, {"\xEF\xBF\xBD"}},
        {"order", {"data: 1\n\ndata: 2\n", "\n"}, {"1", "2"}},
        {"numbers kept", {"data: [1.0,1,-0,1e2]\n\n"}, {"[1.0,1,0,100.0]"}},
    };
    for (const auto& c : cases) {
        auto want = c.lines;
        // No event above carries the id 1, so the notice follows in each case, even where nothing
        // was relayed.
        want.push_back(b::error_line(1, 1001, b::STREAM_CLOSED));
        EXPECT_EQ(relay(c.pieces, 1), want) << c.what;
    }
    // Nesting too deep to re-write safely goes out as the text it came as.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // With a null id there is no request to answer, so no notice follows and the text is the only
    // line.
    EXPECT_EQ(relay({"data: " + deep + "\n\n"}, nullptr), std::vector<std::string>{deep});
}

TEST(BridgeRelay, AnsweredIdEndsWithoutNotice) {
    struct Case {
        b::Json id;
        std::string event;
        bool notice;
    };
    // Past the message budget in values, and in depth: relayed as their text,
    // and still the one answer to their id.
    std::string values = "0";
    // The leading 0 and one more for each value in the budget make a list just one value over it.
    for (std::size_t i = 0; i < quorvy::common::kMcpMessageBudget.values; ++i) values += ",0";
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // An answer needs the same id in type and value and must have no method: neither "7" nor 7.0
    // answers 7. The id is found even behind a deeply nested result, and only at the top level, so
    // a "k" inside an object id does not answer "k". An error counts as an answer as much as a
    // result does.
    const Case cases[] = {
        {7, R"({"jsonrpc":"2.0","id":7,"result":{"pad":[)" + values + "]}}", false},
        {7, R"({"jsonrpc":"2.0","result":{"pad":)" + deep + R"(},"id":7})", false},
        {"k", R"({"id":{"a":["k"]},"result":)" + deep + "}", true},
        {b::Json::parse(R"({"a":["k"]})"), R"({"id":{"a":["k"]},"result":)" + deep + "}", false},
        {7, R"({"jsonrpc":"2.0","id":7,"method":"x","params":{"pad":[)" + values + "]}}", true},
        {7, R"({"jsonrpc":"2.0","id":7,"result":{"pad":[)" + values + "]}", true},  // not JSON: no answer
        {7, R"({"jsonrpc":"2.0","id":7,"result":{}})", false},
        {7, R"({"jsonrpc":"2.0","id":"7","result":{}})", true},
        {7, R"({"jsonrpc":"2.0","id":7.0,"result":{}})", true},
        {7, R"({"jsonrpc":"2.0","id":7,"method":"x","result":{}})", true},
        {7, R"({"jsonrpc":"2.0","result":{}})", true},
        {"L", R"({"jsonrpc":"2.0","id":"L","result":{"resultType":"complete"}})", false},
        {b::Json::parse("[1,{\"a\":2}]"), R"({"id":[1,{"a":2}],"error":{}})", false},
        {nullptr, R"({"jsonrpc":"2.0","method":"n"})", false},  // a notification needs no answer
    };
    for (const auto& c : cases) {
        auto lines = relay({"data: " + c.event + "\n\n"}, c.id);
        ASSERT_FALSE(lines.empty());
        // The event itself is relayed in each case, so one line means no notice. The message shows
        // only the first 80 characters because some events are huge.
        EXPECT_EQ(lines.size(), c.notice ? 2u : 1u) << c.event.substr(0, 80);
        if (c.notice) {
            EXPECT_EQ(lines.back(), b::error_line(c.id, 1001, b::STREAM_CLOSED));
        }
    }
    // The answer also counts when notifications come after it.
    EXPECT_EQ(relay({"data: {\"id\":1}\n\ndata: {\"method\":\"m\"}\n\n"}, 1).size(), 2u);
}

TEST(BridgeRelay, StopsWhenOutputFails) {
    Pieces stream({"data: 1\n\ndata: 2\n\n"});
    b::testing::LinesOutput out;
    // The first line is accepted and the next write fails. The relay then stops, so neither the
    // second event nor the closing notice appears.
    out.fail_after(1);
    b::pump_sse(stream, out, 1);
    EXPECT_EQ(out.lines(), std::vector<std::string>{"1"});
}

TEST(BridgeBody, DecodesByCharset) {
    using O = std::optional<std::string>;
    // E9 is é in Latin-1 and becomes the two bytes C3 A9. The charset name is matched in either
    // case, and the next check has it in quotes.
    EXPECT_EQ(b::decode_body("caf\xE9", O("application/json; charset=ISO-8859-1")), "caf\xC3\xA9");
    EXPECT_EQ(b::decode_body("caf\xE9", O("application/json; charset=\"latin1\"")), "caf\xC3\xA9");
    // Without a charset the body is read as UTF-8, where a lone E9 is invalid and gives a
    // replacement character.
    EXPECT_EQ(b::decode_body("caf\xE9", O("application/json")), "caf\xEF\xBF\xBD");
    EXPECT_EQ(b::decode_body("caf\xE9", std::nullopt), "caf\xEF\xBF\xBD");
    // An unknown charset is no error; the text still comes through.
    EXPECT_EQ(b::decode_body("ok", O("text/plain; charset=no-such-set")), "ok");
    EXPECT_EQ(b::decode_body("a\xFF" "b", O("text/plain; charset=us-ascii")), "a\xEF\xBF\xBD" "b");
    // The length is given because the text starts with a zero byte, which would otherwise end the
    // literal at once.
    EXPECT_EQ(b::decode_body(std::string("\x00h\x00i", 4), O("text/plain;charset=utf-16be")), "hi");
}
