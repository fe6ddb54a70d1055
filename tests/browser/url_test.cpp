// The URL parser against Node's URL over a committed corpus (url_corpus.json,
// written by make_url_corpus.mjs), and the form-urlencoded serializer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "browser_url/whatwg_url.hpp"
#include "common/json.hpp"

namespace url = quorvy::browser::url;

namespace {
// Falls back to the working directory when the variable is unset. A file that can't be opened
// leaves the text empty, and parsing that throws, so the test fails instead of passing with no
// cases.
nlohmann::json corpus() {
    const char* src = std::getenv("QUORVY_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/tests/browser/url_corpus.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}
}  // namespace

TEST(WhatwgUrl, MatchesNodeOverTheCorpus) {
    const auto cases = corpus();
    // Catches a cut-down corpus, which the loop would otherwise accept without complaint.
    ASSERT_GT(cases.size(), 200u);
    int mismatches = 0;
    for (const auto& c : cases) {
        const std::string input = c["input"];
        std::optional<url::Url> base;
        if (c.contains("base")) {
            base = url::parse(c["base"].get<std::string>());
            ASSERT_TRUE(base) << c.dump();
        }
        // A null pointer stands for no base, so a relative input then has nothing to resolve
        // against.
        auto got = url::parse(input, base ? &*base : nullptr);
        // A null href in the corpus marks an input that Node refuses; the parser has to refuse it
        // too.
        const std::string want = c["href"].is_null() ? "failure" : c["href"].get<std::string>();
        const std::string have = got ? got->href() : "failure";
        if (have != want) ++mismatches;
        EXPECT_EQ(have, want) << "input " << nlohmann::json(input).dump()
                              << (base ? " base " + base->href() : std::string());
        // What the parser serialises reads back as itself.
        if (got) {
            auto again = url::parse(have);
            ASSERT_TRUE(again) << have;
            EXPECT_EQ(again->href(), have);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(WhatwgUrl, ComponentsOfAParsedUrl) {
    // One address for several rules: scheme in lower case, escapes in the user info left as
    // written, 0:0::1 shortened to ::1, and /a/../b reduced to /b.
    auto u = url::parse("HTTPS://Us%65r:p%40ss@[0:0::1]:8443/a/../b?x=1#f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->username, "Us%65r");
    EXPECT_EQ(u->password, "p%40ss");
    EXPECT_EQ(u->host, "[::1]");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->pathname(), "/b");
    EXPECT_EQ(u->query, "x=1");
    EXPECT_EQ(u->fragment, "f");

    auto opaque = url::parse("mailto:a@b.example?subject=x");
    ASSERT_TRUE(opaque);
    // A mailto address has no host, and its path stays one plain string.
    EXPECT_TRUE(opaque->has_opaque_path);
    EXPECT_FALSE(opaque->host);
    EXPECT_EQ(opaque->pathname(), "a@b.example");
}

TEST(WhatwgUrl, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
    // Each stray byte becomes U+FFFD, which is EF BF BD in UTF-8. The final \xc3 opens a two-byte
    // sequence that never ends, so it is replaced as well. In a host the same character makes
    // parsing fail.
    auto u = url::parse(std::string("http://example.com/\xff?\xfe#\xc3"));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->href(), "http://example.com/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
    EXPECT_FALSE(url::parse(std::string("http://ex\xffmple.com/")));
}

TEST(FormUrlencoded, SerializesBytes) {
    // The strings carry their length, so the case with a zero byte isn't cut short at it.
    const std::pair<std::string, std::string> cases[] = {
        {"hello world", "hello+world"},
        {"a*b-c.d_e", "a*b-c.d_e"},
        {"~!'()", "%7E%21%27%28%29"},
        {"a+b&c=d/e?f#g", "a%2Bb%26c%3Dd%2Fe%3Ff%23g"},
        {"\u00e9\u4e2d", "%C3%A9%E4%B8%AD"},
        {std::string("\0\n", 2), "%00%0A"},
        {"", ""},
    };
    // Besides letters and digits, the characters * - . _ stay as they are and a space becomes a
    // plus. Everything else is written byte by byte, so é gives two escapes.
    for (const auto& [in, out] : cases) EXPECT_EQ(url::form_urlencode(in), out) << in;
}
