// Staging and serving HTML artifacts: ids, the 40-entry store, the size
// limit, the path rules and the headers of a found page.
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

#include "artifacts/artifacts.hpp"

namespace art = quorvy::artifacts;
using quorvy::framework::SchemeRequest;

namespace {
// Calls the responder directly, so these tests need no web view or running application.
quorvy::framework::SchemeResponse get(const std::string& url) {
    SchemeRequest r;
    r.url = url;
    return art::respond(r);
}
std::string upper(std::string s) {
    // The cast to unsigned char matters because toupper is undefined for negative values, which a
    // plain char can hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

TEST(Artifacts, FoundPageHeadersInOrder) {
    const std::string html = "<p>hi</p><script>1</script>";
    auto id = art::stage(html);
    ASSERT_TRUE(id);
    // An id is 32 lower-case hex digits. The path rules below depend on that exact form.
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    auto r = get("artifact://localhost/" + *id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, html);
    // The comparison covers order as well as content. The CDN test further down relies on it too,
    // since it takes the policy from index 2.
    const quorvy::framework::Headers expected{
        {"Content-Type", "text/html; charset=utf-8"},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' blob: https://cdn.jsdelivr.net "
         "https://unpkg.com https://cdnjs.cloudflare.com https://cdn.tailwindcss.com https://esm.sh; style-src "
         "'unsafe-inline' https://fonts.googleapis.com https://cdn.jsdelivr.net https://unpkg.com "
         "https://cdnjs.cloudflare.com; font-src data: https://fonts.gstatic.com https://cdn.jsdelivr.net "
         "https://unpkg.com; img-src data: blob: https:; media-src data: blob: https:; connect-src 'none'; "
         "frame-src 'none'; worker-src blob:; form-action 'none'; base-uri 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
    EXPECT_EQ(r.headers, expected);
}

TEST(Artifacts, PathRules) {
    auto id = *art::stage("<b>paths</b>");
    // A doubled slash, a query and a fragment are tolerated, while a trailing slash, a suffix,
    // upper case or a missing digit is not. The row of zeros has the right form but was never
    // staged, whereas "g" is no hex digit, and both give the same 404.
    struct Case {
        std::string url;
        int status;
    } cases[] = {
        {"artifact://localhost/" + id, 200},
        {"artifact://localhost//" + id, 200},
        {"artifact://localhost/" + id + "?x=1#f", 200},
        {"artifact:/" + id, 200},
        {"artifact://localhost/" + id + "/", 404},
        {"artifact://localhost/" + id + ".html", 404},
        {"artifact://localhost/" + upper(id), 404},
        {"artifact://localhost/" + id.substr(1), 404},
        {"artifact://localhost/" + std::string(32, '0'), 404},
        {"artifact://localhost/" + std::string(32, 'g'), 404},
        {"artifact://localhost", 404},
        {"artifact://" + id, 404},  // an id in the host part is no path
        {"", 404},
    };
    for (const auto& c : cases) {
        auto r = get(c.url);
        EXPECT_EQ(r.status, c.status) << c.url;
        // A refused page carries no policy or content type, just the no-store header and an empty
        // body, whatever the reason for the 404.
        if (r.status == 404) {
            EXPECT_EQ(r.headers, (quorvy::framework::Headers{{"Cache-Control", "no-store"}})) << c.url;
            EXPECT_EQ(r.body, "");
        }
    }
}

// The limit is inclusive: exactly kMaxHtmlBytes is accepted and one byte more is refused. An empty
// page is valid, gets an id and is served with 200, so an empty body alone does not mean "not
// found".
TEST(Artifacts, SizeLimit) {
    std::string html(art::kMaxHtmlBytes, 'a');
    EXPECT_TRUE(art::stage(html));
    html.push_back('a');
    auto r = art::stage(html);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "artifact_too_large: at most 2048 KB");
    auto empty = art::stage("");
    ASSERT_TRUE(empty);
    auto served = get("artifact://localhost/" + *empty);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "");
}

TEST(Artifacts, FortyNewestStayAndRestagingRefreshes) {
    std::vector<std::string> ids;
    // Forty new pages fill the store, pushing out whatever earlier tests in this process had
    // staged.
    for (int i = 0; i < 40; ++i) ids.push_back(*art::stage("page " + std::to_string(i)));
    // Staged again: the same id, one entry, now the newest; page 1 becomes the oldest.
    EXPECT_EQ(*art::stage("page 0"), ids[0]);
    EXPECT_EQ(art::staged::S.lock_ignoring_poison()->size(), 40u);
    // The store is full, so this page drops the oldest one. That is page 1, because page 0 has
    // just been renewed; pages 0 and 2 to 40 remain, again forty.
    ids.push_back(*art::stage("page 40"));
    EXPECT_EQ(get("artifact://localhost/" + ids[1]).status, 404);
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (i != 1) EXPECT_EQ(get("artifact://localhost/" + ids[i]).status, 200) << i;
    EXPECT_EQ(art::staged::S.lock_ignoring_poison()->size(), 40u);
}

TEST(Artifacts, CdnListIsASetting) {
    EXPECT_EQ(art::cdns(), art::default_cdns());
    auto list = art::default_cdns();
    list.es_modules = "esm.example.org";
    ASSERT_TRUE(art::set_cdns(list));
    auto id = *art::stage("<i>cdn</i>");
    const std::string csp = get("artifact://localhost/" + id).headers[2].second;
    // The module host is the last source of script-src, so the semicolon that ends the directive
    // follows it directly.
    EXPECT_NE(csp.find("https://esm.example.org;"), std::string::npos) << csp;
    // Each bad value goes into a fresh copy of the defaults, so a refusal can come from that one
    // field alone.
    for (std::string bad : {"", "https://x.org", "x.org/path", "x.org;", "a b", "X.ORG", ".x"}) {
        auto b = art::default_cdns();
        b.css_runtime = bad;
        EXPECT_FALSE(art::set_cdns(b)) << bad;
    }
    auto two = art::default_cdns();
    two.packages.pop_back();
    EXPECT_FALSE(art::set_cdns(two));
    // The refused lists must leave the last accepted one in force, with esm.example.org still in
    // it.
    EXPECT_EQ(art::cdns(), list);
    // The setting is shared by the whole process, so the defaults are put back for tests that
    // compare the exact policy.
    ASSERT_TRUE(art::set_cdns(art::default_cdns()));
}

// Run by the next test in programs of their own.
TEST(Artifacts, PrintsTheIdOfAFixedPage) {
    if (!std::getenv("QUORVY_ARTIFACT_ID_RUN")) GTEST_SKIP() << "only inside IdsDifferBetweenRuns";
    std::printf("id=%s\n", art::stage("<h1>same page</h1>")->c_str());
}

TEST(Artifacts, IdsDifferBetweenRuns) {
    auto run = [] {
        // The path uses this process's number and not /proc/self, which in the command would mean
        // the shell that popen starts.
        const std::string cmd = "QUORVY_ARTIFACT_ID_RUN=1 /proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_filter=Artifacts.PrintsTheIdOfAFixedPage";
        std::string out;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            ::pclose(p);
        }
        // Without the marker the result is empty, and the length checks below then fail instead of
        // comparing two equal blanks.
        const auto at = out.find("id=");
        return at == std::string::npos ? std::string() : out.substr(at + 3, 32);
    };
    const std::string a = run(), b = run();
    ASSERT_EQ(a.size(), 32u);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_NE(a, b);
    // This process is a third run, so its id for the same page must differ as well. Within one run
    // the same page keeps its id.
    EXPECT_NE(a, *art::stage("<h1>same page</h1>"));
}
