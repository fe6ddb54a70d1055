/*
 * Checks the parts of the streams that need no network: cutting bytes into whole characters and
 * lines, recognising an event stream, tracking streams by id, and the redirect and proxy rules for
 * requests with keys. The two drain functions work alike: they take what is complete out of the
 * caller's buffer and leave the rest for the next bytes. The registry hands out entries whose
 * aborted flag marks a replaced or cancelled stream.
 */
#include <gtest/gtest.h>

#include "http_stream/http_stream.hpp"
#include "sse_stream/sse_stream.hpp"

namespace hs = quorvy::http_stream;
namespace sse = quorvy::sse_stream;

TEST(DrainUtf8, CarriesCutCharactersAndReplacesBadBytes) {
    struct Case {
        std::string chunk, text, left;
    } cases[] = {
        {"", "", ""},
        {"plain", "plain", ""},
        {"h\xC3", "h", "\xC3"},                             // two-byte character cut after its first byte
        {"\xC3", "", "\xC3"},                               // nothing ready yet
        {"ab\xE2\x82", "ab", "\xE2\x82"},                   // three-byte character cut
        {"x\xF0\x9F\x98", "x", "\xF0\x9F\x98"},             // four-byte character cut
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", ""},             // bad byte in the middle
        {"\xE2\x82" "a", "\xEF\xBF\xBD" "a", ""},           // truncated sequence, maximal subpart as one
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},  // surrogate: three replacements
        {"\xF0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},      // F0 80 cannot start a character
        {"ok\xFF\xC3", "ok\xEF\xBF\xBD", "\xC3"},           // bad byte, then a cut character
    };
    for (const auto& c : cases) {
        std::string carry = c.chunk;
        // The argument is both input and output: "ab" followed by E2 82 returns "ab" and keeps the
        // two bytes.
        EXPECT_EQ(hs::drain_utf8(carry), c.text) << c.chunk;
        EXPECT_EQ(carry, c.left) << c.chunk;
    }
    // The kept byte C3 and the new A9 join into one character.
    std::string carry = "\xC3";
    carry += "\xA9!";
    EXPECT_EQ(hs::drain_utf8(carry), "\xC3\xA9!");
    // For text with nothing more to come: the cut tail is replaced where drain_utf8 would keep it.
    EXPECT_EQ(hs::lossy_utf8("ok\xE2\x82"), "ok\xEF\xBF\xBD");
}

TEST(EventStreamTest, ContentTypes) {
    struct Case {
        std::string value;
        bool streams;
    } cases[] = {
        {"text/event-stream", true},       {"Text/Event-Stream; charset=utf-8", true},
        {"  text/event-stream  ", true},   {"TEXT/EVENT-STREAM;charset=utf-8", true},
        {"text/event-stream2", false},     {"text/event-stream-x", false},
        {"text/plain", false},             {"", false},
    };
    // Case, outer spaces and parameters after the semicolon do not count, but the type must match
    // in full; a matching prefix is not enough.
    for (const auto& c : cases) EXPECT_EQ(hs::is_event_stream(c.value), c.streams) << c.value;
}

TEST(DrainLines, SplitsAtLineFeeds) {
    // A carriage return is dropped only right before the line feed; the one inside "b\rc" stays.
    std::string buffer = "data: a\r\n\nb\rc\nrest";
    EXPECT_EQ(sse::drain_lines(buffer), (std::vector<std::string>{"data: a", "", "b\rc"}));
    EXPECT_EQ(buffer, "rest");
    // Bad bytes are replaced once their line is complete.
    buffer += "\xFF\n";
    EXPECT_EQ(sse::drain_lines(buffer), (std::vector<std::string>{"rest\xEF\xBF\xBD"}));
    EXPECT_EQ(buffer, "");
}

TEST(StreamRegistryTest, ReplaceCancelForget) {
    hs::StreamRegistry r;
    auto first = r.insert("s");
    auto second = r.insert("s");
    EXPECT_TRUE(first->aborted);
    EXPECT_FALSE(second->aborted);
    // The entry's pointer is compared as well as the id, so a late end of the first task cannot
    // remove the second.
    r.forget("s", first.get());  // a replaced task leaves the newer entry alone
    EXPECT_TRUE(r.contains("s"));
    EXPECT_TRUE(r.cancel("s"));
    EXPECT_TRUE(second->aborted);
    EXPECT_FALSE(r.cancel("s"));
    EXPECT_FALSE(r.cancel("never"));
    // Where insert replaces a running stream, claim refuses a taken id until it is forgotten.
    auto claimed = r.claim("c");
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(r.claim("c")) << "a claimed id is not handed out twice";
    EXPECT_FALSE(claimed->aborted);
    r.forget("c", claimed.get());
    EXPECT_TRUE(r.claim("c"));
}

TEST(KeyStreamClient, RedirectsAndProxies) {
    using K = quorvy::http_request::RedirectDecision::Kind;
    sse::KeyTargets targets;
    targets.targets.emplace_back("openai", std::nullopt);
    auto s = sse::key_stream_client(targets, "https://api.openai.com/v1", false);
    EXPECT_FALSE(s.total_timeout);
    // The same host is followed over https only; plain http, another host and localhost all stop.
    EXPECT_EQ(s.redirect_rule(1, "https://api.openai.com/v2").kind, K::Follow);
    EXPECT_EQ(s.redirect_rule(1, "http://api.openai.com/v2").kind, K::Stop);
    EXPECT_EQ(s.redirect_rule(1, "https://elsewhere.test/").kind, K::Stop);
    EXPECT_EQ(s.redirect_rule(1, "http://LOCALHOST:8080/").kind, K::Stop);
    // The count is checked even for a target that was followed at count 1.
    auto fail = s.redirect_rule(10, "https://api.openai.com/v2");
    EXPECT_EQ(fail.kind, K::Fail);
    EXPECT_EQ(fail.error, "too many redirects");
    EXPECT_EQ(s.proxy_mode, quorvy::http_request::ClientSettings::ProxyMode::Environment);

    // A loopback address turns the proxy off.
    auto local = sse::key_stream_client(targets, "http://[::1]:9000/v1", false);
    EXPECT_EQ(local.proxy_mode, quorvy::http_request::ClientSettings::ProxyMode::Off);

    // With the last argument true, even a redirect to the same host stops; with it false and no
    // key targets, another host is followed.
    auto credential = sse::key_stream_client({}, "https://a.test/", true);
    EXPECT_EQ(credential.redirect_rule(1, "https://a.test/b").kind, K::Stop);
    auto plain = sse::key_stream_client({}, "https://a.test/", false);
    EXPECT_EQ(plain.redirect_rule(1, "https://b.test/").kind, K::Follow);
}
