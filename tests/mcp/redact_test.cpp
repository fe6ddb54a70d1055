#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "mcp/server/redact.hpp"

namespace {

using quorvy::common::json::Json;
namespace redact = quorvy::mcp::redact;

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

std::string aiza_key() { return "AIza" + std::string(35, 'B'); }

const std::vector<Case>& corpus() {
    static const std::vector<Case> cases = {
        {"empty", "", ""},
        {"key block with footer",
         "before\n\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq83vEi\n-----END RSA PRIVATE KEY-----\n\nafter",
         "before\n\n<REDACTED PRIVATE KEY>\n\nafter"},
        {"key block without footer", "key:\n-----BEGIN PRIVATE KEY-----\nMIIEvQ\nmore text\n", "key:\n<REDACTED PRIVATE KEY>"},
        {"two key blocks",
         "-----BEGIN EC PRIVATE KEY-----\na\n-----END EC PRIVATE KEY-----\nmid\n"
         "-----BEGIN OPENSSH PRIVATE KEY-----\nb\n-----END OPENSSH PRIVATE KEY-----",
         "<REDACTED PRIVATE KEY>\nmid\n<REDACTED PRIVATE KEY>"},
        {"public key block kept", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----",
         "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----"},
        {"database url with path", "dsn postgres://admin:s3cret@db.internal:5432/app?sslmode=require",
         "dsn postgres://admin:<REDACTED>@db.internal:5432/app?sslmode=require"},
        {"database url at the end", "DATABASE_URL postgres://admin:s3cret@db.internal:5432",
         "DATABASE_URL postgres://admin:<REDACTED>@db.internal:5432"},
        {"database url followed by a space", "postgres://admin:s3cret@db.internal:5432 is down",
         "postgres://admin:s3cret@db.internal:5432 is down"},
        {"password holding an at sign", "mysql://root:p@ss@host/x", "mysql://root:<REDACTED>@host/x"},
        {"url query after the host", "REDIS://u:pw@cache?db=1", "REDIS://u:<REDACTED>@cache?db=1"},
        {"plain word value", "password=hunter2", "password=<REDACTED>"},
        {"double-quoted value", "password=\"hunter 2\" next", "password=<REDACTED> next"},
        {"single-quoted value", "password = 'x y';", "password = <REDACTED>;"},
        {"colon and upper case", "API-KEY: abc123,other", "API-KEY: <REDACTED>,other"},
        {"query string", "a=1&token=abc&b=2", "a=1&token=<REDACTED>&b=2"},
        {"in parentheses", "(client_secret=xyz)", "(client_secret=<REDACTED>)"},
        {"two-word keys", "refresh-token=r1 access_token:a1 privatekey=p1 auth_token=t1",
         "refresh-token=<REDACTED> access_token:<REDACTED> privatekey=<REDACTED> auth_token=<REDACTED>"},
        {"key glued on its left", "my_token=abc", "my_token=abc"},
        {"marker value kept", "password=<REDACTED>", "password=<REDACTED>"},
        {"a replacement that completes a url", "pos://admin:s3cret@db.&api_key=\"a b\"",
         "pos://admin:<REDACTED>@db.&api_key=<REDACTED>"},
        {"bearer long", "Authorization: Bearer abcdefgh12345678", "Authorization: Bearer <REDACTED>"},
        {"bearer of 8 characters", "Authorization: Bearer abcd1234", "Authorization: Bearer <REDACTED>"},
        {"bearer of 7 characters", "Authorization: Bearer abc1234", "Authorization: Bearer abc1234"},
        {"bearer as written", "bearer \t abcdefgh.ij~k", "bearer <REDACTED>"},
        {"basic", "Basic dXNlcjpwYXNzd29yZA== end", "Basic <REDACTED> end"},
        {"ai vendor key", "key sk-ant-api03-abcdefghijklmnop_Q", "key <REDACTED>"},
        {"generic secret key", "OPENAI sk-abcdefghijklmnopqrst", "OPENAI <REDACTED>"},
        {"code host tokens", "ghp_abcdefghijklmnopqrstuvwxyz01 gho_ABCDEFGHIJKLMNOP", "<REDACTED> <REDACTED>"},
        {"chat token", "xoxb-1234567890-abcdefgh", "<REDACTED>"},
        {"cloud access key id", "id=AKIAIOSFODNN7EXAMPLE.", "id=<REDACTED>."},
        {"cloud access key id too long", "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
        {"cloud api key", "k " + aiza_key() + " k", "k <REDACTED> k"},
        {"jwt",
         "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U done",
         "jwt <REDACTED> done"},
        {"token shapes without a boundary", "task-abcdefghijklmnopqrst xghp_abcdefghijklmnopqrst",
         "task-abcdefghijklmnopqrst xghp_abcdefghijklmnopqrst"},
        {"short token shapes", "ghp_short xoxb-123 eyJabc.def.ghi", "ghp_short xoxb-123 eyJabc.def.ghi"},
    };
    return cases;
}

TEST(Scrub, Corpus) {
    for (const auto& c : corpus()) {
        SCOPED_TRACE(c.name);
        const std::string once = redact::scrub(c.input);
        EXPECT_EQ(once, c.expected);
        EXPECT_EQ(redact::scrub(once), once) << "a second scrub changed the text";
        EXPECT_EQ(redact::scrub_all(once), redact::scrub_all(redact::scrub_all(once)));
    }
}

TEST(Scrub, TextWithoutMatchComesBackByteForByte) {
    const std::vector<std::string> texts = {
        "plain log line: GET /api/users 200 12ms",
        std::string("caf\xC3\xA9 \xFF\xFE\x00 bytes", 16),
        "Bearer", "http://example.com/path?q=1", "token", "-----BEGIN PRIVATE",
    };
    for (const auto& text : texts) EXPECT_EQ(redact::scrub(text), text);
}

TEST(ScrubAll, RemovesMediaKeyAttributes) {
    const std::vector<Case> cases = {
        {"key attribute", R"(<img src="blob:1" data-enc-key="k1==" alt="pic">)", R"(<img src="blob:1" alt="pic">)"},
        {"bare attribute and unquoted value", "<video data-enc data-x=\"1\"><img DATA-ENC-KEY = abc>",
         "<video data-x=\"1\"><img>"},
        {"single quotes", "<img data-enc='k' src=x>", "<img src=x>"},
        {"longer name kept", R"(<img data-encrypted="1" data-enc-keys="2">)", R"(<img data-encrypted="1" data-enc-keys="2">)"},
        {"attribute splitting a url", "postgres://admin:s3c data-enc\"x@db.internal:5432/app",
         "postgres://admin:<REDACTED>@db.internal:5432/app"},
        {"scrub first", "<p>note password=abc; x</p><img data-enc-key=\"k\">", "<p>note password=<REDACTED>; x</p><img>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact::scrub_all(c.input), c.expected);
        EXPECT_EQ(redact::scrub_all(c.expected), c.expected);
    }
    // scrub alone leaves attributes alone.
    EXPECT_EQ(redact::scrub(R"(<img data-enc-key="k">)"), R"(<img data-enc-key="k">)");
}

TEST(ScrubValue, KeepsShapeAndScrubsKeys) {
    Json value = Json::parse(R"({
        "password=abc": 1,
        "plain": ["Bearer abcdefghijkl", 2, 2.0, true, null, {"token: xyz": "ok"}],
        "password=def": "sk-abcdefghijklmnopqrst",
        "last": "nothing here"
    })");
    redact::scrub_value(value);
    const Json expected = Json::parse(R"({
        "password=<REDACTED>": "<REDACTED>",
        "plain": ["Bearer <REDACTED>", 2, 2.0, true, null, {"token: <REDACTED>": "ok"}],
        "last": "nothing here"
    })");
    EXPECT_EQ(value.dump(), expected.dump());
    EXPECT_TRUE(value["plain"][2].is_number_float());

    Json again = value;
    redact::scrub_value(again);
    EXPECT_EQ(again.dump(), value.dump());
}

// A value built elsewhere may be far deeper than any parse allows: the scrub
// reaches its innermost text without recursing.
TEST(ScrubValue, ReachesTheBottomOfADeepValue) {
    Json value = "password=abc";
    for (int i = 0; i < 200000; ++i) {
        Json outer = i % 2 ? Json::array() : Json::object();
        if (i % 2) outer.push_back(std::move(value));
        else outer["token: xyz"] = std::move(value);
        value = std::move(outer);
    }
    redact::scrub_value(value);
    const Json* v = &value;
    while (v->is_structured()) {
        if (v->is_object()) EXPECT_TRUE(v->contains("token: <REDACTED>"));
        v = &*v->begin();
    }
    EXPECT_EQ(*v, "password=<REDACTED>");
}

TEST(ScrubValue, UnchangedObjectKeepsOrder) {
    Json value = Json::parse(R"({"z": "a long enough text to live on the heap", "a": "password=1", "m": [1, "x"]})");
    const char* kept = value["z"].get_ref<const std::string&>().data();
    redact::scrub_value(value);
    EXPECT_EQ(value["z"].get_ref<const std::string&>().data(), kept) << "an unchanged string was copied";
    EXPECT_EQ(value.dump(), R"({"z":"a long enough text to live on the heap","a":"password=<REDACTED>","m":[1,"x"]})");
}

}  // namespace
