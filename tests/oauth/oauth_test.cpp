/*
 * Checks the parts of the sign-in flow that work on plain text, without a socket: judging a
 * callback request, building pages and answers, reading query parameters and encoding forms.
 * Judging a request gives two independent results, an optional answer for the browser and an
 * optional end of the wait, which is itself a result or an error. The tests share no state, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include "oauth/oauth.hpp"

namespace oauth = quorvy::oauth;

namespace {

// Each extra header must bring its own line end, because the last one added here forms the blank
// line that closes the head. Text appended to the result is therefore body, which is why an Origin
// line placed there is ignored.
std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

TEST(OAuthCallback, RequestOutcomes) {
    // The last three fields are compared when the wait ends, and an empty error then means
    // success. The table fixes that the first of two codes wins, that a code without a value or
    // with invalid UTF-8 reads as empty, and that a missing code ends the wait without an answer.
    struct Case {
        std::string request, expected_state;
        std::string status;  // first line of the answer, empty: none
        bool ends;
        std::string code, state, error;
    } cases[] = {
        {get("/callback?code=a%2Fb+c&state=s1"), "s1", "HTTP/1.1 200 OK", true, "a/b+c", "s1", ""},
        {get("/cb?state=s1&code=x"), "s1", "HTTP/1.1 200 OK", true, "x", "s1", ""},
        {get("/callback?code=x"), "", "HTTP/1.1 200 OK", true, "x", "", ""},
        {get("/callback?code=x"), "s1", "HTTP/1.1 400 Bad Request", true, "", "", "OAuth state mismatch"},
        {get("/callback?code=x&code=y&state=s"), "s", "HTTP/1.1 200 OK", true, "x", "s", ""},
        {get("/callback?code&state=s"), "s", "HTTP/1.1 200 OK", true, "", "s", ""},
        {get("/callback?code=%FF&state=s"), "s", "HTTP/1.1 200 OK", true, "", "s", ""},
        {get("/callback?error=access_denied&error_description=User%20denied"), "s", "HTTP/1.1 400 Bad Request", true,
         "", "", "User denied"},
        {get("/callback?error=access_denied"), "s", "HTTP/1.1 400 Bad Request", true, "", "", "access_denied"},
        {get("/callback?state=s"), "s", "", true, "", "", "Missing code parameter"},
        {get("/callback?code=x&state=s", "Origin: null\r\n"), "s", "HTTP/1.1 200 OK", true, "x", "s", ""},
        {get("/callback?code=x&state=s", "ORIGIN:\r\n"), "s", "HTTP/1.1 200 OK", true, "x", "s", ""},
        {get("/callback?code=x&state=s", "Origin: https://evil.test\r\n"), "s", "HTTP/1.1 403 Forbidden", true, "", "",
         "OAuth callback rejected: unexpected Origin header"},
        {get("/callback?code=x&state=s") + "Origin: https://evil.test\r\n", "s", "HTTP/1.1 200 OK", true, "x", "s", ""},
        // Sound handling: these are answered and the wait goes on.
        {get("/favicon.ico"), "s", "HTTP/1.1 404 Not Found", false, "", "", ""},
        {"GARBAGE\r\n\r\n", "s", "HTTP/1.1 400 Bad Request", false, "", "", ""},
        {"", "s", "", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto o = oauth::handle_request(c.request, c.expected_state);
        SCOPED_TRACE(c.request);
        EXPECT_EQ(o.answer ? o.answer->substr(0, o.answer->find("\r\n")) : "", c.status);
        // A mismatch must stop the test here, because the lines below dereference the optional.
        ASSERT_EQ(o.end.has_value(), c.ends);
        if (!c.ends) continue;
        if (c.error.empty()) {
            ASSERT_TRUE(*o.end) << o.end->error();
            EXPECT_EQ((*o.end)->code, c.code);
            EXPECT_EQ((*o.end)->state, c.state);
        } else {
            ASSERT_FALSE(*o.end);
            EXPECT_EQ(o.end->error(), c.error);
        }
    }
}

TEST(OAuthCallback, PagesAndAnswers) {
    const std::string page = oauth::error_page("<a href=\"x\">Tom & Jerry's</a>");
    EXPECT_NE(page.find("&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"), std::string::npos);
    EXPECT_NE(page.find("Sign-in didn't complete"), std::string::npos);
    EXPECT_NE(oauth::success_page().find("Authorization complete \u2014 you can return to Quorvy."), std::string::npos);
    // The accented letter takes two bytes, so the length is 3: Content-Length counts bytes, not
    // characters.
    const std::string body = "h\xC3\xA9";
    EXPECT_EQ(oauth::http_html("200 OK", body),
              "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Connection: close\r\n\r\nh\xC3\xA9");
    // The empty pair is skipped and a pair splits at its first equals sign, so the value may hold
    // another.
    EXPECT_EQ(oauth::parse_query_param("a=1&&b=x=y", "b"), "x=y");
    // Malformed escapes stay as they are.
    EXPECT_EQ(oauth::parse_query_param("a=%zz%4", "a"), "%zz%4");
    // Names are compared undecoded, so a%20b does not match "a b".
    EXPECT_EQ(oauth::parse_query_param("a%20b=1", "a b"), std::nullopt);
}

TEST(OAuthToken, FormEncoding) {
    // Pairs keep their order. A space becomes a plus, the characters * - . _ pass through, and the
    // tilde is escaped as %7E.
    EXPECT_EQ(oauth::urlencode_form({{"scope", "read write"}, {"x", "a/b*c-d.e_f~+&="}, {"u", "\xC3\xA9"}}),
              "scope=read+write&x=a%2Fb*c-d.e_f%7E%2B%26%3D&u=%C3%A9");
}

}  // namespace
