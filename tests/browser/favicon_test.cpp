// Site icons against a loopback server that the tests name publicly
// (icons.example, through curl's connect-to): image types, the answer of the
// discovery script, the public-site rule, fetch limits, redirects checked hop
// by hop, the fallback request, the time-out and the cache of 300.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "browser/favicon.hpp"
#include "common/base64.hpp"
#include "raw_http_server.hpp"

namespace fav = quorvy::browser::favicon;
namespace url = quorvy::browser::url;
using quorvy::test::raw_answer;
using namespace std::chrono_literals;

namespace {

// Only the eight signature bytes are real PNG; the rest is plain text. A test that gets image/png
// for this body therefore shows that the leading bytes settle the type, without the picture being
// decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";

// Gives a body of exactly `size` bytes: kPng has 21 bytes, so a larger size is filled up with 'x'
// and a smaller one cuts it. Below 8 the signature itself would be lost and the body would no
// longer count as a PNG.
std::string png_of(std::size_t size) {
    std::string body = kPng;
    body.resize(size, 'x');
    return body;
}

std::string serve(const std::string& path) {
    if (path == "/a.png" || path == "/favicon.ico") return raw_answer("200 OK", {"Content-Type: image/png"}, kPng);
    if (path == "/as-html.png") return raw_answer("200 OK", {"Content-Type: text/html"}, kPng);
    if (path == "/page.html") return raw_answer("200 OK", {"Content-Type: text/html"}, "<!doctype html><p>hi</p>");
    // Label and body disagree on purpose: the body has no svg tag, so an SVG result can come from
    // the Content-Type alone.
    if (path == "/svg-label") return raw_answer("200 OK", {"Content-Type: image/svg+xml"}, "not svg at all");
    if (path == "/empty") return raw_answer("200 OK", {"Content-Type: image/png"}, "");
    // 102400 bytes (100 * 1024) is the largest body that is kept; the next path sends one byte
    // more. Change the two together if the limit moves.
    if (path == "/full") return raw_answer("200 OK", {}, png_of(102400));
    if (path == "/over") return raw_answer("200 OK", {}, png_of(102401));
    // The header announces one byte over the limit while the body has just 21 bytes, so the
    // refusal cannot come from counting the bytes received.
    if (path == "/declared") return raw_answer("200 OK", {"Content-Length: 102401"}, kPng);
    if (path == "/missing/x.png") return raw_answer("404 Not Found", {}, "no");
    if (path == "/broken.png") return raw_answer("500 Oops", {}, "no");
    // Three seconds lies between the 6000 ms set in SetUp and the 500 ms of the time-out test, so
    // this path fails only under the shorter setting.
    if (path == "/slow") {
        std::this_thread::sleep_for(3s);
        return raw_answer("200 OK", {}, kPng);
    }
    // /hop/N redirects N more times, then answers the icon.
    if (path.rfind("/hop/", 0) == 0) {
        // "/hop/" is five characters, so "/hop/3" gives 3. std::stoi throws when no number
        // follows.
        const int left = std::stoi(path.substr(5));
        if (left == 0) return raw_answer("200 OK", {}, kPng);
        // The Location is relative, so the client has to resolve it against the address it just
        // asked. /hop/3 leads through /hop/2 and /hop/1 to /hop/0: three redirects, four requests.
        return raw_answer("302 Found", {"Location: /hop/" + std::to_string(left - 1)}, "");
    }
    // icons.example also ends up at the loopback address, but under a public name. This target
    // names the loopback address itself, so it has to be refused although the first hop was
    // allowed.
    if (path == "/to-private") return raw_answer("302 Found", {"Location: http://127.0.0.1:9/a.png"}, "");
    if (path == "/to-file") return raw_answer("302 Found", {"Location: file:///etc/hostname"}, "");
    return raw_answer("404 Not Found", {}, "");
}

// The icon cache and the fetch settings belong to the whole process, not to the fixture, so they
// are reset around each test. The server is a member and therefore new for each test, with a port
// that must be read again each time.
class Icons : public ::testing::Test {
protected:
    void SetUp() override {
        fav::clear_cache();
        // An entry reads host:port:target host:target port. The URL keeps icons.example and port
        // 80, which the public-site rule sees, while curl opens the connection to the loopback
        // server.
        fav::set_fetch_settings({std::chrono::milliseconds(6000),
                                 {"icons.example:80:127.0.0.1:" + std::to_string(server.port()),
                                  "other.example:80:127.0.0.1:" + std::to_string(server.port())}});
        // take_paths returns the recorded paths and empties the record, so a later count covers
        // just the requests made since the previous call.
        server.take_paths();
    }
    void TearDown() override { fav::set_fetch_settings({}); }

    // Calls fetch directly, so the fallback to /favicon.ico of icon_for plays no part and request
    // counts stay exact. EXPECT_TRUE does not end the function, hence the second check of `u`
    // before it is dereferenced.
    std::optional<std::string> get(const std::string& address, std::optional<std::string> page_host = {}) {
        auto u = url::parse(address);
        EXPECT_TRUE(u) << address;
        return u ? fav::fetch(*u, page_host) : std::nullopt;
    }

    quorvy::test::RawHttpServer server{serve};
};

std::string png_data_url(const std::string& body) {
    return "data:image/png;base64," + quorvy::common::base64::encode(std::string_view(body));
}

}  // namespace

// The RIFF rows have 13 and 12 bytes, one on each side of the limit. The icon signature is built
// with an explicit length of 4, since the literal would otherwise end at its first zero byte. In
// the SVG rows the tag is found in capitals and behind other text, but not at offset 300.
TEST(IconType, ContentTypeDecidesOnlySvgTheBytesDecideTheRest) {
    struct Case {
        std::optional<std::string> type;
        std::string body;
        std::optional<std::string> want;
    } cases[] = {
        {"IMAGE/SVG+XML", "anything", "image/svg+xml"},
        {"text/html", kPng, "image/png"},
        {std::nullopt, std::string("\0\0\1\0", 4), "image/x-icon"},
        {"image/png", "GIF89a", "image/gif"},
        {std::nullopt, "\xFF\xD8", "image/jpeg"},
        {std::nullopt, "RIFF1234WEBPx", "image/webp"},
        {std::nullopt, "RIFF1234WEBP", std::nullopt},  // webp needs more than 12 bytes
        {std::nullopt, "  <?xml?><SVG xmlns='x'>", "image/svg+xml"},
        {std::nullopt, std::string(300, ' ') + "<svg>", std::nullopt},  // past the first 256 bytes
        {"image/png", "<html>not an image</html>", std::nullopt},
        {std::nullopt, "\x89P", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = fav::mime_of(c.type ? std::optional<std::string_view>(*c.type) : std::nullopt, c.body);
        EXPECT_EQ(got, c.want) << c.body;
    }
}

// The answer is a JSON string holding "light dark". In "i.png a b" the split leaves "a b" as the
// dark part, which is no address and is dropped alone. A bad light part voids the whole answer,
// even beside a good dark one. The javascript row needs the raw string delimiter `j`, because its
// text contains the characters that would end a plain raw string.
TEST(IconAnswer, SplitsAtTheFirstSpaceAndKeepsOnlyWebOrDataAddresses) {
    struct Case {
        std::string json;
        std::optional<std::string> light, dark;
    } cases[] = {
        {R"("https://a.example/i.png https://a.example/d.svg")", "https://a.example/i.png", "https://a.example/d.svg"},
        {R"("https://a.example/i.png ")", "https://a.example/i.png", std::nullopt},
        {R"("  http://a.example/i.png")", std::nullopt, std::nullopt},  // the first part is empty
        {R"j("data:image/png;base64,AA== javascript:alert(1)")j", "data:image/png;base64,AA==", std::nullopt},
        {R"("file:///x.png https://a.example/d.png")", std::nullopt, std::nullopt},
        {R"("null/favicon.ico ")", std::nullopt, std::nullopt},
        {R"("https://a.example/i.png a b")", "https://a.example/i.png", std::nullopt},
        {R"(["https://a.example/i.png"])", std::nullopt, std::nullopt},
        {R"(not json)", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = fav::parse_answer(c.json);
        EXPECT_EQ(got.has_value(), c.light.has_value()) << c.json;
        // The expectation above does not stop the loop, so this keeps the lines below from
        // dereferencing an empty optional.
        if (!got || !c.light) continue;
        EXPECT_EQ(got->light.href(), *c.light) << c.json;
        EXPECT_EQ(got->dark ? std::optional<std::string>(got->dark->href()) : std::nullopt, c.dark) << c.json;
    }
    // Surrounding white space is tolerated here, and a relative path fails because there is no
    // base address to resolve it against.
    EXPECT_TRUE(fav::web_or_data("  https://a.example/x \n"));
    EXPECT_FALSE(fav::web_or_data("ftp://a.example/x"));
    EXPECT_FALSE(fav::web_or_data("/relative.png"));
}

TEST(SiteIcon, PublicSitesOnlyAndOnlyTheirFaviconIco) {
    struct Case {
        std::string input;
        std::optional<std::string> want;
    } cases[] = {
        {"https://docs.example.com:8443/a/b?q=1#frag", "https://docs.example.com:8443/favicon.ico"},
        {"http://user:pw@site.example/x", "http://site.example/favicon.ico"},
        {"http://8.8.8.8/", "http://8.8.8.8/favicon.ico"},
        {"http://[2001:db8::1]/", "http://[2001:db8::1]/favicon.ico"},
        {"http://localhost:3000/", std::nullopt},
        {"http://localhost./", std::nullopt},
        {"http://app.localhost/", std::nullopt},
        {"http://printer.local/", std::nullopt},
        {"http://intranet/", std::nullopt},
        {"http://192.168.1.10/", std::nullopt},
        {"http://10.0.0.1/", std::nullopt},
        {"http://172.16.5.4/", std::nullopt},
        {"http://172.32.0.1/", "http://172.32.0.1/favicon.ico"},
        {"http://169.254.1.1/", std::nullopt},
        {"http://127.0.0.1/", std::nullopt},
        {"http://0.0.0.0/", std::nullopt},
        {"http://[::1]/", std::nullopt},
        {"http://[::]/", std::nullopt},
        {"http://[fd00::5]/", std::nullopt},
        {"http://[fc00::1]/", std::nullopt},
        {"http://[fe80::1]/", std::nullopt},
        {"http://[febf:ffff::1]/", std::nullopt},
        {"http://[fec0::1]/", "http://[fec0::1]/favicon.ico"},
        {"http://[::ffff:127.0.0.1]:8080/", std::nullopt},
        {"http://[::ffff:10.1.2.3]/", std::nullopt},
        {"http://[::ffff:192.168.0.1]/", std::nullopt},
        {"http://[::ffff:0.0.0.0]/", std::nullopt},
        {"http://[::ffff:8.8.8.8]/", "http://[::ffff:808:808]/favicon.ico"},
        {"ftp://site.example/", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = fav::site_icon_url(c.input);
        EXPECT_EQ(got ? std::optional<std::string>(got->href()) : std::nullopt, c.want) << c.input;
    }
}

TEST_F(Icons, FetchKeepsImagesUpToTheLimitAndRefusesTheRest) {
    EXPECT_EQ(get("http://icons.example/as-html.png"), png_data_url(kPng));
    EXPECT_EQ(get("http://icons.example/svg-label"),
              "data:image/svg+xml;base64," + quorvy::common::base64::encode(std::string_view("not svg at all")));
    EXPECT_EQ(get("http://icons.example/full"), png_data_url(png_of(102400)));
    EXPECT_FALSE(get("http://icons.example/over"));
    EXPECT_FALSE(get("http://icons.example/declared"));
    EXPECT_FALSE(get("http://icons.example/page.html"));
    EXPECT_FALSE(get("http://icons.example/empty"));
    EXPECT_FALSE(get("http://icons.example/broken.png"));
    // The request carries the icon headers.
    EXPECT_TRUE(get("http://icons.example/a.png"));
    // The server keeps the head of its latest request, so the fetch of /a.png has to come directly
    // before this line.
    const auto head = server.last_head();
    EXPECT_NE(head.find("Accept: image/avif,image/webp,image/svg+xml,image/*,*/*;q=0.8\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: " + std::string(fav::kUserAgent) + "\r\n"), std::string::npos) << head;
}

TEST_F(Icons, RedirectsAreFollowedThreeTimesAndEachHopIsChecked) {
    EXPECT_EQ(get("http://icons.example/hop/3"), png_data_url(kPng));
    // Drops the four paths of /hop/3. The count below then covers /hop/4, /hop/3, /hop/2 and
    // /hop/1; /hop/0 is never asked for.
    server.take_paths();
    EXPECT_FALSE(get("http://icons.example/hop/4"));
    EXPECT_EQ(server.take_paths().size(), 4u);  // the fourth redirect is not followed
    EXPECT_FALSE(get("http://icons.example/to-private"));
    EXPECT_FALSE(get("http://icons.example/to-file"));
}

// A private icon host is allowed when it equals the host of the page. Another private page host,
// or none, is not enough.
TEST_F(Icons, PrivateHostsAreAskedOnlyForThePageOwnIcons) {
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port()) + "/a.png";
    EXPECT_EQ(get(own, "127.0.0.1"), png_data_url(kPng));
    EXPECT_EQ(server.take_paths().size(), 1u);
    EXPECT_FALSE(get(own, "192.168.7.7"));
    EXPECT_FALSE(get(own));
    EXPECT_FALSE(get("http://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/a.png"));
    auto u = url::parse(own);
    // Neither the icon nor its fallback on the same private host may be requested. The empty
    // record below covers this call and the three refusals before it.
    EXPECT_FALSE(fav::icon_for(*u, std::string("other.example")));
    EXPECT_TRUE(server.take_paths().empty());
}

TEST_F(Icons, ASlowServerIsCutByTheTimeOut) {
    // This replaces the settings as a whole, so the mapping for icons.example has to be given
    // again along with the shorter time-out.
    fav::set_fetch_settings({std::chrono::milliseconds(500), {"icons.example:80:127.0.0.1:" + std::to_string(server.port())}});
    EXPECT_FALSE(get("http://icons.example/slow"));
}

TEST_F(Icons, AFailedIconFallsBackOnceToFaviconIcoAndOutcomesAreCached) {
    auto missing = url::parse("http://icons.example/missing/x.png?v=2#f");
    EXPECT_EQ(fav::icon_for(*missing), png_data_url(kPng));
    // The query is sent and the fragment is not. The fallback keeps the site but drops the query.
    EXPECT_EQ(server.take_paths(), (std::vector<std::string>{"/missing/x.png?v=2", "/favicon.ico"}));
    EXPECT_EQ(fav::icon_for(*missing), png_data_url(kPng));
    EXPECT_TRUE(server.take_paths().empty());

    // The same text as the fallback: no second request, and the failure is kept.
    quorvy::test::RawHttpServer nothing([](const std::string&) { return raw_answer("404 Not Found", {}, ""); });
    // The mapping for icons.example is gone from here on; the remaining calls use empty.example or
    // data URLs.
    fav::set_fetch_settings({std::chrono::milliseconds(6000), {"empty.example:80:127.0.0.1:" + std::to_string(nothing.port())}});
    auto ico = url::parse("http://empty.example/favicon.ico");
    EXPECT_FALSE(fav::icon_for(*ico));
    EXPECT_EQ(nothing.take_paths(), std::vector<std::string>{"/favicon.ico"});
    EXPECT_FALSE(fav::icon_for(*ico));
    EXPECT_TRUE(nothing.take_paths().empty());

    // Data URLs are passed on unchanged, never fetched or retried.
    auto image = url::parse("data:image/png;base64,iVBORw0KGgo=");
    EXPECT_EQ(fav::icon_for(*image), "data:image/png;base64,iVBORw0KGgo=");
    // A data URL has to hold an image: text/plain gives no icon.
    auto text = url::parse("data:text/plain,hello");
    EXPECT_FALSE(fav::icon_for(*text));
    EXPECT_TRUE(server.take_paths().empty());
}

// Data URLs count as cache entries too, so 300 different texts fill the cache without a request.
// The next one clears everything before it is stored, which leaves 1 entry rather than 300 with
// the oldest replaced. The exact counts rely on SetUp having cleared the cache.
TEST_F(Icons, TheCacheIsEmptiedWhenItHolds300) {
    for (int i = 0; i < 300; ++i) {
        auto u = url::parse("data:image/png;base64,A" + std::to_string(i));
        fav::icon_for(*u);
    }
    EXPECT_EQ(fav::cache_size(), 300u);
    auto next = url::parse("data:image/png;base64,Anext");
    fav::icon_for(*next);
    EXPECT_EQ(fav::cache_size(), 1u);
}
