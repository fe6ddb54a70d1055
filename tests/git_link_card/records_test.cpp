// The card's JSON form, titles, link validation, API bases, the JSON field
// reads, remote addresses, host classification and avatar addresses.
#include <gtest/gtest.h>

#include "git_link_card/git_link_card.hpp"
#include "git_link_card/jv.hpp"
#include "git_link_card/local.hpp"

namespace quorvy::git_link_card {
namespace {

// These tests feed fixed values to the card helpers and compare results exactly, most of them as
// tables of input and expected output. Raw links start from raw(), and refusal() turns the verdict
// of request::validate into one string. The host and avatar tests skip validation and build the
// finished link with link(), so classification is judged by host, owner and accounts alone. Each
// test builds its own values, so the tests can run in any order.
TEST(Card, EveryKeyIsWrittenInOrderAndAbsentOnesAreNull) {
    LinkCard c;
    c.kind = "commit";
    c.provider = "github";
    c.source = "local";
    c.repo = "o/r";
    // The dump is compared as text, so a moved key fails as surely as a wrong value. Note that
    // title is an empty string when unset, while the other unset parts are null.
    EXPECT_EQ(to_json(c).dump(),
              R"({"kind":"commit","provider":"github","source":"local","repo":"o/r","number":null,"sha":null,)"
              R"("title":"","state":null,"ci":null,"author":null,"createdAt":null,"createdAtMs":null,)"
              R"("additions":null,"deletions":null,"filesChanged":null,"branch":null})");
    c.author = Author{"", "Ann", std::nullopt, std::string("https://x/a.png")};
    // A negative value is a moment before 1970 and has to stay signed; an unsigned conversion
    // would turn -5000 into a huge number.
    c.created_at_ms = -5000;
    c.branch = BranchInfo{"f", std::nullopt, 2, std::nullopt, PrRef{4, "T", "open"}};
    Json j = to_json(c);
    EXPECT_EQ(j["author"].dump(), R"({"login":"","name":"Ann","avatar":null})");  // the address is never written
    EXPECT_EQ(j["createdAtMs"], -5000);
    EXPECT_EQ(j["branch"].dump(),
              R"({"name":"f","base":null,"ahead":2,"behind":null,"pr":{"number":4,"title":"T","state":"open"}})");
}

TEST(Card, FirstLineTrimsCutsAndCapsAt300Characters) {
    const std::string e300(300, 'e');
    // The cap counts characters, not bytes: this string is 300 characters but 600 bytes in UTF-8
    // and must come back whole. One more character gives the first 300 followed by an ellipsis.
    std::string u300;
    for (int i = 0; i < 300; ++i) u300 += "\u00e9";
    // The line is cut before it is trimmed. Trimming first would remove the leading break of the
    // second row and return its text instead of an empty title. The first row also shows that the
    // carriage return left by the cut is trimmed away.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  Fix it \t\r\nmore", "Fix it"},
        {"\nstarts with a break", ""},
        {"", ""},
        {"one line", "one line"},
        {"\u3000wide space\u3000", "wide space"},
        {e300, e300},
        {e300 + "f", e300 + "\u2026"},
        {u300, u300},
        {u300 + "\u00e9", u300 + "\u2026"},
    };
    // The label is limited to 40 bytes of the input so that a failing 300-character row stays
    // readable.
    for (const auto& c : cases) EXPECT_EQ(card::first_line(c.in), c.out) << c.in.substr(0, 40);
}

// Gives a link that passes as a pull request. The number stays set for other kinds too, which lets
// the tests check that validation drops it where it does not belong.
RawRequest raw(std::string kind = "pr") {
    RawRequest r;
    r.provider = "github";
    r.host = "github.com";
    r.owner = "octo";
    r.repo = "hello";
    r.kind = std::move(kind);
    r.number = 7;
    return r;
}

// Accepted and refused links both become plain text here, so one table can hold both outcomes.
std::string refusal(const RawRequest& r) {
    auto v = request::validate(r);
    return v ? "accepted" : v.error();
}

TEST(Request, RefusalsNameThePartInOrder) {
    // Each row starts from a fresh raw() value, so a change made for one row can't reach the next.
    auto with = [](auto change) {
        RawRequest r = raw();
        change(r);
        return refusal(r);
    };
    // The provider is trimmed but its case counts, while the kind is not even trimmed. A port
    // needs at least one digit, and six are too many. The host may have 253 characters but not
    // 254. The row with both a bad host and an empty owner is refused for its host, which fixes
    // the order of the checks.
    struct Case {
        std::string got, want;
    } cases[] = {
        {with([](RawRequest& r) { r.provider = " gitlab "; }), "accepted"},
        {with([](RawRequest& r) { r.provider = "GitHub"; }), "link_refused: unknown provider"},
        {with([](RawRequest& r) { r.kind = " pr"; }), "link_refused: kind"},
        {with([](RawRequest& r) { r.kind = "tag"; }), "link_refused: kind"},
        {with([](RawRequest& r) { r.host = "GitHub.COM:8443"; }), "accepted"},
        {with([](RawRequest& r) { r.host = "h.example:123456"; }), "link_refused: host"},
        {with([](RawRequest& r) { r.host = "h.example:"; }), "link_refused: host"},
        {with([](RawRequest& r) { r.host = "h_x.example"; }), "link_refused: host"},
        {with([](RawRequest& r) { r.host = ".h.example"; }), "link_refused: host"},
        {with([](RawRequest& r) { r.host = "a..b"; }), "link_refused: host"},
        {with([](RawRequest& r) { r.host = std::string(253, 'a'); }), "accepted"},
        {with([](RawRequest& r) { r.host = std::string(254, 'a'); }), "link_refused: host"},
        {with([](RawRequest& r) { r.host = "bad host"; r.owner = ""; }), "link_refused: host"},
        {with([](RawRequest& r) { r.owner = ""; }), "link_refused: repository"},
        {with([](RawRequest& r) { r.owner = "a//b"; }), "link_refused: repository"},
        {with([](RawRequest& r) { r.owner = "/a"; }), "link_refused: repository"},
        {with([](RawRequest& r) { r.owner = "a/"; }), "link_refused: repository"},
        {with([](RawRequest& r) { r.owner = "a/../b"; }), "link_refused: repository"},
        {with([](RawRequest& r) { r.owner = "1/2/3/4/5/6/7/8/9/10"; }), "accepted"},
        {with([](RawRequest& r) { r.owner = "1/2/3/4/5/6/7/8/9/10/11"; }), "link_refused: repository"},
        {with([](RawRequest& r) { r.owner = std::string(101, 'o'); }), "link_refused: repository"},
        {with([](RawRequest& r) { r.repo = "hello.git.git"; }), "accepted"},
        {with([](RawRequest& r) { r.repo = ".git"; }), "link_refused: repository"},
        {with([](RawRequest& r) { r.repo = "a/b"; }), "link_refused: repository"},
        {with([](RawRequest& r) { r.number = 0; }), "link_refused: number"},
        {with([](RawRequest& r) { r.number = 1'000'000'001; }), "link_refused: number"},
        {with([](RawRequest& r) { r.number = 1'000'000'000; }), "accepted"},
        {with([](RawRequest& r) { r.number.reset(); }), "link_refused: number"},
    };
    // The owner rows allow ten path segments and refuse eleven, as well as empty segments and
    // dot-dot. A repository named just ".git" is refused because nothing remains once the suffix
    // is removed. Numbers run from 1 to 1,000,000,000 inclusive, and a pull request without one is
    // refused.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    RawRequest r = raw();
    // Blanks have to go before the suffix, since a trailing space would hide it. The suffix is
    // then removed repeatedly: "hello.git.git" becomes "hello", not "hello.git".
    r.repo = " hello.git.git ";
    EXPECT_EQ(request::validate(r)->repo, "hello");
    r.host = " GitHub.COM ";
    EXPECT_EQ(request::validate(r)->host, "github.com");
}

TEST(Request, KindsKeepOnlyTheirOwnParts) {
    RawRequest c = raw("commit");
    c.branch = "ignored";
    // Six hex digits are too few and seven are enough; "abcdefg" has the length but g is not a hex
    // digit. The first element is spelled as a pair because the braced ones that follow can't give
    // the list its type.
    for (auto [sha, want] : {std::pair{"abcdef", "link_refused: sha"}, {"abcdef1", "accepted"},
                             {" ABCDEF1 ", "accepted"}, {"abcdefg", "link_refused: sha"},
                             {"", "link_refused: sha"}}) {
        c.sha = sha;
        EXPECT_EQ(refusal(c), want) << sha;
    }
    c.sha = " ABCDEF1 ";
    auto v = request::validate(c);
    // The id comes back trimmed and in lower case. The number from raw() and the branch set above
    // are dropped without causing a refusal.
    EXPECT_EQ(v->sha, "abcdef1");
    EXPECT_FALSE(v->number);
    EXPECT_FALSE(v->branch);

    RawRequest b = raw("branch");
    b.branch = "feature/one";
    EXPECT_EQ(refusal(b), "accepted");
    // The last two names hold control characters: DEL, and U+0080 as its two UTF-8 bytes. That
    // literal is split because a b directly after \x80 would be read as another hex digit.
    for (std::string bad : std::vector<std::string>{"/a", "-a", "a/", "a..b", "a b", "a~1", std::string(256, 'b'), std::string("a\x7f"),
                            std::string("a\xc2\x80" "b")}) {
        b.branch = bad;
        EXPECT_EQ(refusal(b), "link_refused: branch") << bad;
    }
    RawRequest cmp = raw("compare");
    cmp.base = "main";
    cmp.head = "dev:x";
    EXPECT_EQ(refusal(cmp), "link_refused: head");
    // The head is still the bad "dev:x" here, yet the base is the part named, so the base is
    // checked first.
    cmp.base = "a^";
    EXPECT_EQ(refusal(cmp), "link_refused: base");
    cmp.base = "v1.0";
    cmp.head = "feat/x";
    EXPECT_EQ(request::validate(cmp)->head, "feat/x");
    // 255 bytes is the longest accepted name, one less than the refused one above. The accented
    // name shows that bytes above ASCII are not refused as such.
    EXPECT_TRUE(request::valid_ref(std::string(255, 'r')));
    EXPECT_TRUE(request::valid_ref("caf\u00e9"));
}

TEST(Request, ApiBasesAndPathEncoding) {
    EXPECT_EQ(request::api_base(Provider::Github, "https://github.com", true), "https://api.github.com");
    EXPECT_EQ(request::api_base(Provider::Github, "https://ghe.example", false), "https://ghe.example/api/v3");
    EXPECT_EQ(request::api_base(Provider::Gitlab, "https://gl.example", false), "https://gl.example/api/v4");
    EXPECT_EQ(request::api_base(Provider::Gitea, "http://localhost:3000", false), "http://localhost:3000/api/v1");
    // Bitbucket gets its fixed public API whatever origin is passed in, unlike the self-hosted
    // servers above, whose API path is appended to their own origin.
    EXPECT_EQ(request::api_base(Provider::Bitbucket, "https://x.example", false), "https://api.bitbucket.org/2.0");
    // The slash is encoded as well, so a nested project path can travel as one URL segment. Other
    // characters are encoded byte by byte, so the two bytes of é give %C3%A9.
    EXPECT_EQ(request::enc("a-._~Z9/ :\"\xc3\xa9"), "a-._~Z9%2F%20%3A%22%C3%A9");
}

TEST(Jv, LenientReads) {
    Json v = Json::parse(R"({"a":{"b":{"c":"x"}},"e":"","n":5,"neg":-5,"f":3.5,"p":"1000+","q":"+7","lone":"+",
        "two":"++","m":"-5","z":"","big":"18446744073709551616","t":"true","bool":true,"arr":[{"k":"v"}],"nul":null})");
    // A dotted path steps through objects only: "arr.0.k" does not index into the array. An empty
    // string and a value of another type both read as absent, so callers need no separate check
    // for them.
    EXPECT_EQ(jv::s(v, "a.b.c"), "x");
    EXPECT_EQ(jv::s(v, "e"), std::nullopt);
    EXPECT_EQ(jv::s(v, "n"), std::nullopt);
    EXPECT_EQ(jv::s(v, "arr.0.k"), std::nullopt);
    EXPECT_EQ(jv::s(v, "a.b.c.d"), std::nullopt);
    // Counts may be numbers or digit strings with a single plus at either end, so "1000+" reads as
    // 1000.
    EXPECT_EQ(jv::n(v, "n"), 5u);
    EXPECT_EQ(jv::n(v, "p"), 1000u);
    EXPECT_EQ(jv::n(v, "q"), 7u);
    // Absent covers negatives, fractions, a plus without digits and "big", which is 2^64 and so
    // one more than 64 unsigned bits can hold.
    for (const char* absent : {"neg", "f", "lone", "two", "m", "z", "big", "nul", "missing"})
        EXPECT_EQ(jv::n(v, absent), std::nullopt) << absent;
    EXPECT_TRUE(jv::b(v, "bool"));
    EXPECT_FALSE(jv::b(v, "t"));
    EXPECT_EQ(jv::arr(v, "arr").size(), 1u);
    EXPECT_TRUE(jv::arr(v, "a").empty());
}

TEST(Local, RemoteAddressesSplitIntoHostAndPath) {
    // Both the URL form and the host:path form are split. User part, port, outer slashes and
    // repeated .git endings go, but letter case stays in host and path, so anyone comparing the
    // results has to ignore case themselves.
    struct Case {
        std::string url, host, path;
    } cases[] = {
        {"git@github.com:Octo/Hello.git", "github.com", "Octo/Hello"},
        {"ssh://git@gl.example:2222/grp/sub/proj.git/", "gl.example", "grp/sub/proj"},
        {"https://user:pw@GitHub.com/octo/hello", "GitHub.com", "octo/hello"},
        {"gh.example:/o/r.git.git", "gh.example", "o/r"},
    };
    for (const auto& c : cases) {
        auto a = local::split_remote(c.url);
        ASSERT_TRUE(a) << c.url;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->path, c.path);
    }
    for (const char* bad : {"https://github.com", "no-colon-here", "host:single", "https://h/only.git"})
        EXPECT_FALSE(local::split_remote(bad)) << bad;
}

LinkRequest link(std::string host, std::string owner = "o") {
    LinkRequest r;
    r.host = std::move(host);
    r.owner = std::move(owner);
    r.repo = "r";
    r.kind = "pr";
    return r;
}

TEST(Resolve, HostsAreClassifiedByPublicNamesAndConnectedAccounts) {
    Accounts a;
    // The list holds traps: t2 is the server of t1 in other letter case, and x1 claims github.com
    // for the wrong provider, so it must not be offered for GitHub links.
    a.hosts = {{"g1", "https://GitLab.example:8443", Provider::Gitlab},
               {"t1", "http://localhost:3000", Provider::Gitea},
               {"t2", "http://LOCALHOST:3000", Provider::Gitea},
               {"h1", "https://github.com", Provider::Github},
               {"b1", "https://bb.example", Provider::Bitbucket},
               {"x1", "https://github.com", Provider::Gitlab}};
    auto gh = classify(link("github.com"), a);
    ASSERT_TRUE(gh);
    EXPECT_EQ(gh->provider, Provider::Github);
    EXPECT_EQ(gh->api_base, "https://api.github.com");
    ASSERT_EQ(gh->accounts.size(), 1u);
    EXPECT_EQ(gh->accounts[0].id, "h1");
    // The port is part of the host comparison, so even the default HTTPS port makes this a
    // different, unknown host.
    EXPECT_EQ(classify(link("github.com:443"), a).error(), "host_not_allowed");
    // A nested owner is refused for GitHub but accepted on the next line for GitLab, which has
    // subgroups. That line also shows that a public host needs no connected account.
    EXPECT_EQ(classify(link("github.com", "a/b"), a).error(), "link_refused: repository");
    EXPECT_TRUE(classify(link("gitlab.com", "a/b"), a));
    auto gl = classify(link("gitlab.example:8443", "grp/sub"), a);
    ASSERT_TRUE(gl);
    // Matching ignores case, but the API base keeps the server's spelling from the account.
    EXPECT_EQ(gl->api_base, "https://GitLab.example:8443/api/v4");
    auto gt = classify(link("localhost:3000"), a);
    ASSERT_TRUE(gt);
    EXPECT_EQ(gt->provider, Provider::Gitea);
    // Both accounts match, in list order, and each keeps the API base of its own server address.
    ASSERT_EQ(gt->accounts.size(), 2u);
    EXPECT_EQ(gt->accounts[1].api_base, "http://LOCALHOST:3000/api/v1");
    // A connected account does not open a self-hosted host for Bitbucket; only its public name is
    // accepted.
    EXPECT_EQ(classify(link("bb.example"), a).error(), "host_not_allowed");
    EXPECT_EQ(classify(link("codeberg.org"), a).error(), "host_not_allowed");
    auto bb = classify(link("bitbucket.org"), a);
    EXPECT_EQ(bb->api_base, "https://api.bitbucket.org/2.0");
}

TEST(Resolve, AvatarAddressesOnlyFromKnownHostsOverHttps) {
    LinkRequest r = link("git.example:8443");
    // The size is added for the GitHub avatar host alone, with & when a query exists and ? when
    // none does. The link's own host must match with its port, ignoring case, so git.example
    // without 8443 is refused. The scheme has to be lower-case https, and a user part is refused
    // even before a known host.
    struct Case {
        std::string src;
        std::optional<std::string> want;
    } cases[] = {
        {"https://avatars.githubusercontent.com/u/1?v=4", "https://avatars.githubusercontent.com/u/1?v=4&s=64"},
        {"https://avatars.githubusercontent.com/u/1", "https://avatars.githubusercontent.com/u/1?s=64"},
        {"https://secure.gravatar.com/avatar/x", "https://secure.gravatar.com/avatar/x"},
        {"https://GIT.example:8443/a.png", "https://GIT.example:8443/a.png"},
        {"https://git.example/a.png", std::nullopt},
        {"http://avatars.githubusercontent.com/u/1", std::nullopt},
        {"HTTPS://secure.gravatar.com/a", std::nullopt},
        {"https://user@secure.gravatar.com/a", std::nullopt},
        {"https://evil.example/avatars.githubusercontent.com", std::nullopt},
        {"https://secure.gravatar.com.evil.example/a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(avatar_address(c.src, r), c.want) << c.src;
}

TEST(Accounts, PlainHttpServersOnlyOnThisMachine) {
    for (const char* ok : {"https://anything.example", "http://localhost:3000", "http://127.0.0.1/x", "http://[::1]:80",
                           "http://localhost"})
        EXPECT_TRUE(accounts::server_allowed(ok)) << ok;
    // After a loopback name only the end, a port or a path may follow. A longer name, a user part
    // or stray text after the bracket would otherwise pass as this machine.
    for (const char* no : {"http://localhost.evil.example", "http://example.com", "ftp://localhost", "http://[::1]x",
                           "http://localhost@evil.example", "HTTPS://x"})
        EXPECT_FALSE(accounts::server_allowed(no)) << no;
}

}  // namespace
}  // namespace quorvy::git_link_card
