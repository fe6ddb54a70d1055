// The forge fetch and the four readers against the forge stand-in, which
// answers in each forge's REST shapes over plain HTTP and TLS; the public API
// hosts reach it through the engine's connect-to hook.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/base64.hpp"

#include "git_link_card/readers.hpp"
#include "standins/forge/standin.hpp"

namespace quorvy::git_link_card {
namespace {

using testing::ForgeStandIn;

class Forge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(v);
        forge = new ForgeStandIn();
    }
    static void TearDownTestSuite() {
        delete forge;
        forge = nullptr;
    }
    void SetUp() override { forge->reset(); }

    static HttpFetch& fetcher() { return **fetch::shared(); }
    // Folds success into the text "ok", so that one string comparison in a table covers both
    // outcomes.
    std::string json_error(const std::string& url) {
        auto r = fetcher().json(url, Auth::none());
        return r ? "ok" : r.error().code();
    }
    // Runs the reader of one provider and folds the result into JSON: an object for a card, a bare
    // string for an error. That is why a test can compare a whole result with "not_found".
    Json card(Provider p, const std::string& api_base, LinkRequest r, const Auth& auth = Auth::none()) {
        Target t{r.host, api_base, {}, p};
        // A default std::expected holds a value, so this starts as an empty card, not as an error.
        // Each case of the switch overwrites it.
        std::expected<LinkCard, FetchErr> c;
        switch (p) {
            case Provider::Github: c = github::fetch(fetcher(), t, r, auth); break;
            case Provider::Gitlab: c = gitlab::fetch(fetcher(), t, r, auth); break;
            case Provider::Gitea: c = gitea::fetch(fetcher(), t, r, auth); break;
            case Provider::Bitbucket: c = bitbucket::fetch(fetcher(), t, r, auth); break;
        }
        if (!c) return Json(c.error().code());
        Json j = to_json(*c);
        // Adds the picture's source address under its own key so that tests can see it. An author
        // without one gets no avatar_src key, which the exact author dumps below rely on.
        if (c->author && c->author->avatar_src) j["author"]["avatar_src"] = *c->author->avatar_src;
        return j;
    }
    // Sets only what every kind shares. The caller adds number, sha, branch, or base and head, as
    // the kind requires.
    static LinkRequest req(std::string owner, std::string repo, std::string kind) {
        LinkRequest r;
        r.owner = std::move(owner);
        r.repo = std::move(repo);
        r.kind = std::move(kind);
        return r;
    }
    // Returns the logged paths under a prefix in log order, query strings included, so a test can
    // compare the exact sequence of calls.
    std::vector<std::string> paths(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& e : forge->requests(prefix)) out.push_back(e["path"]);
        return out;
    }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. SetUp resets
    // it, so each test begins with an empty log.
    static inline ForgeStandIn* forge = nullptr;
};

TEST_F(Forge, StatusesMapToShortCodes) {
    // A 403 means rate limited only when the remaining count is exactly "0"; "1", "00" and a
    // missing header all give unauthorized. A 429 needs no header. Statuses without a code of
    // their own keep their number in the text, and an empty or cut-off body is "not json", while a
    // top-level array is accepted.
    struct Case {
        Json answer;
        std::string code;
    } cases[] = {
        {{{"status", 403}, {"headers", {{"X-RateLimit-Remaining", "0"}}}}, "rate_limited"},
        {{{"status", 403}, {"headers", {{"X-RateLimit-Remaining", "1"}}}}, "unauthorized"},
        {{{"status", 403}, {"headers", {{"X-RateLimit-Remaining", "00"}}}}, "unauthorized"},
        {{{"status", 403}}, "unauthorized"},
        {{{"status", 401}}, "unauthorized"},
        {{{"status", 404}}, "not_found"},
        {{{"status", 410}}, "not_found"},
        {{{"status", 429}}, "rate_limited"},
        {{{"status", 400}}, "failed: status 400"},
        {{{"status", 409}}, "failed: status 409"},
        {{{"status", 500}}, "failed: status 500"},
        {{{"raw", ""}}, "failed: not json"},
        {{{"raw", "{\"open\": "}}, "failed: not json"},
        {{{"raw", "[1, 2]"}}, "ok"},
    };
    for (const auto& c : cases) {
        forge->route("/s", c.answer);
        EXPECT_EQ(json_error(forge->http_base() + "/s"), c.code) << c.answer.dump();
    }
    // Nothing is expected to listen on port 1, so the connection itself fails and there is no
    // status to report.
    EXPECT_EQ(json_error("http://127.0.0.1:1/x"), "failed: network");
}

TEST_F(Forge, JsonBodiesAreCappedAt3MiB) {
    const std::size_t cap = fetch::kJsonCap;
    // The cap is inclusive: kJsonCap bytes pass and one more fails. Each size is sent with and
    // without a declared length, because the limit must also hold when no header announces the
    // size.
    struct Case {
        std::size_t size;
        bool length;
        std::string code;
    } cases[] = {{cap, true, "ok"}, {cap, false, "ok"}, {cap + 1, true, "too_large"}, {cap + 1, false, "too_large"}};
    for (const auto& c : cases) {
        forge->route("/big", {{"size", c.size}, {"no_length", !c.length}});
        EXPECT_EQ(json_error(forge->http_base() + "/big"), c.code) << c.size << " " << c.length;
    }
}

TEST_F(Forge, RedirectsAreFollowedOnTheSameHostOnlyAndTwiceAtMost) {
    const std::string https = "https://api.github.com";
    // r0 leads to r1 and r1 to r2, which is exactly the two redirects allowed. One target is
    // absolute and the other relative, and both stay on the same host.
    forge->route("/r0", {{"redirect", https + "/r1"}});
    forge->route("/r1", {{"redirect", "/r2"}, {"status", 301}});
    forge->route("/r2", {{"body", {{"arrived", true}}}});
    auto got = fetcher().json(https + "/r0", Auth::bearer("t0k"));
    ASSERT_TRUE(got) << got.error().code();
    EXPECT_EQ((*got)["arrived"], true);
    // The host never changes along the chain, so the token must be present on each hop.
    for (const auto& e : forge->requests("/r")) EXPECT_EQ(e["authorization"], "Bearer t0k");

    // Starting one step earlier makes the chain r3, r0, r1, r2. The first two redirects are
    // followed, and the third is reported with its own status, the 301 of r1.
    forge->route("/r3", {{"redirect", "/r0"}, {"status", 307}});
    EXPECT_EQ(json_error(https + "/r3"), "failed: status 301");  // the third redirect, r1 to r2
    // A redirect that is refused comes back as its own status: here for another host, and next for
    // a step down from https to http on the same host.
    forge->route("/other", {{"redirect", "https://gitlab.com/r2"}, {"status", 308}});
    EXPECT_EQ(json_error(https + "/other"), "failed: status 308");
    forge->route("/plain", {{"redirect", "http://api.github.com/r2"}});
    EXPECT_EQ(json_error(https + "/plain"), "failed: status 302");
    // Plain http stays allowed on this machine.
    forge->route("/local", {{"redirect", forge->http_base() + "/r2"}});
    EXPECT_TRUE(fetcher().json(forge->http_base() + "/local", Auth::none()));
    // The port and the machine are the same, but the host name differs from the one in http_base,
    // and that is enough to refuse.
    forge->route("/tohost", {{"redirect", "http://localhost:" + std::to_string(forge->http_port()) + "/r2"}});
    EXPECT_EQ(json_error(forge->http_base() + "/tohost"), "failed: status 302");
    // The two visits are the first chain and the /local redirect. A third would mean that one of
    // the refused redirects had been followed.
    EXPECT_TRUE(forge->requests("/r2").size() == 2) << forge->log().dump();
}

TEST_F(Forge, ImagesNeedAnImageTypeAndStayUnder256KiB) {
    const std::string png = "iVBORw0KGgo=";
    // The type is compared without regard to case, spaces or parameters: "Image/PNG ; q=1" must
    // come out as "image/png".
    forge->route("/i", {{"image", png}, {"type", "Image/PNG ; q=1"}});
    auto img = fetcher().image(forge->https_base() + "/i");
    ASSERT_TRUE(img) << img.error().code();
    EXPECT_EQ(img->content_type, "image/png");
    EXPECT_EQ(img->bytes, std::string("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(forge->requests("/i").back()["accept"], "image/*");
    // An image request carries no authorization header.
    EXPECT_EQ(forge->requests("/i").back()["authorization"], nullptr);
    // SVG is refused although its type begins with "image/", and so is an answer whose type is
    // null.
    for (Json type : {Json("image/svg+xml"), Json(nullptr)}) {
        forge->route("/i", {{"image", png}, {"type", type}});
        auto r = fetcher().image(forge->https_base() + "/i");
        EXPECT_EQ(r ? "ok" : r.error().code(), "failed: not an image");
    }
    // One byte over the cap fails. Below, pop_back brings the body to exactly kImageCap, which
    // passes even without a declared length.
    std::string big(fetch::kImageCap + 1, 'x');
    forge->route("/i", {{"image", common::base64::encode(big)}, {"type", "image/gif"}});
    EXPECT_EQ(fetcher().image(forge->http_base() + "/i").error().code(), "too_large");
    big.pop_back();
    forge->route("/i", {{"image", common::base64::encode(big)}, {"type", "image/gif"}, {"no_length", true}});
    EXPECT_EQ(fetcher().image(forge->http_base() + "/i")->bytes.size(), fetch::kImageCap);
}

TEST_F(Forge, AnAnswerThatNeverComesTimesOut) {
    // The delay must stay longer than the fetch's own timeout. Otherwise the answer would arrive
    // and the test would no longer see a timeout.
    forge->route("/slow", {{"delay", 12}, {"body", {}}});
    EXPECT_EQ(json_error(forge->http_base() + "/slow"), "failed: timeout");
}

TEST_F(Forge, RequestsCarryTheHeadersOfTheFetch) {
    // The same path is fetched twice, first directly without a token, then through the public host
    // name with one. The log entries below are told apart by that order.
    ASSERT_EQ(json_error(forge->https_base() + "/repos/octo/hello"), "ok");
    ASSERT_TRUE(fetcher().json("https://api.github.com/repos/octo/hello", Auth::bearer("secret-1")));
    auto log = forge->requests("/repos/octo/hello");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["authorization"], nullptr);
    EXPECT_EQ(log[0]["accept"], "application/json");
    EXPECT_EQ(log[0]["agent"], "Quorvy/1.1.9");
    EXPECT_EQ(log[1]["host"], "api.github.com");
    EXPECT_EQ(log[1]["authorization"], "Bearer secret-1");
}

const std::string kGh = "https://api.github.com";

TEST_F(Forge, GithubPullRequestsIssuesAndCommits) {
    LinkRequest pr = req("octo", "hello", "pr");
    pr.number = 7;
    Json c = card(Provider::Github, kGh, pr, Auth::bearer("tk"));
    // Comparing the dumped text also fixes the order of the keys and the fields that stay null, so
    // adding or moving a key breaks this check.
    EXPECT_EQ(c.dump(), R"({"kind":"pr","provider":"github","source":"api","repo":"octo/hello","number":7,"sha":null,)"
                        R"("title":"Add the greeting","state":"open","ci":"pending","author":{"login":"mona","name":"mona",)"
                        R"("avatar":null,"avatar_src":"https://avatars.githubusercontent.com/u/1?v=4"},)"
                        R"("createdAt":"2024-03-01T10:00:00Z","createdAtMs":null,"additions":12,"deletions":3,)"
                        R"("filesChanged":2,"branch":null})");
    // Covers the follow-up requests for checks as well as the pull request itself.
    for (const auto& e : forge->log()) EXPECT_EQ(e["authorization"], "Bearer tk");

    LinkRequest issue = req("octo", "hello", "issue");
    issue.number = 7;
    EXPECT_EQ(card(Provider::Github, kGh, issue)["kind"], "pr");  // an issue that is a pull request
    issue.number = 8;
    c = card(Provider::Github, kGh, issue);
    EXPECT_EQ(c["kind"], "issue");
    EXPECT_EQ(c["state"], "closed");
    EXPECT_EQ(c["author"]["login"], "hubot");

    LinkRequest commit = req("octo", "hello", "commit");
    // The link holds a short id. The card must show the full one of 40 characters, seven from the
    // link and 33 zeros, and the status request at the end must use the full id too.
    commit.sha = "abc1234";
    c = card(Provider::Github, kGh, commit);
    EXPECT_EQ(c["sha"], "abc1234" + std::string(33, '0'));
    EXPECT_EQ(c["title"], "Fix the parser");
    // A commit author without an account has an empty login, not null, and keeps the name from the
    // commit.
    EXPECT_EQ(c["author"].dump(), R"({"login":"","name":"Fixture Person","avatar":null})");
    EXPECT_EQ(c["filesChanged"], 2);
    EXPECT_EQ(c["additions"], 5);
    EXPECT_EQ(c["ci"], nullptr);  // no check runs, a combined status without statuses
    EXPECT_EQ(forge->requests("/repos/octo/hello/commits/abc1234" + std::string(33, '0') + "/status").size(), 1u);
}

TEST_F(Forge, GithubStatesAndChecks) {
    LinkRequest pr = req("octo", "hello", "pr");
    pr.number = 7;
    const std::string runs = "/repos/octo/hello/commits/" + std::string(40, '1') + "/check-runs?per_page=100";
    // Routes the answers behind one pull request card and returns state and checks as one text,
    // such as "draft/failure", with "-" for null checks. The head id is set on every pull so that
    // the card asks for exactly the two routes below. The default status has no statuses, which
    // leaves the check runs to decide.
    auto with = [&](Json pull, Json checks, Json status = {{"statuses", Json::array()}}) {
        pull["head"] = {{"sha", std::string(40, '1')}};
        forge->route("/repos/octo/hello/pulls/7", {{"body", pull}});
        forge->route(runs, {{"body", checks}});
        forge->route("/repos/octo/hello/commits/" + std::string(40, '1') + "/status", {{"body", status}});
        Json c = card(Provider::Github, kGh, pr);
        return c["state"].get<std::string>() + "/" + (c["ci"].is_null() ? "-" : c["ci"].get<std::string>());
    };
    // A skipped run does not spoil a success, whereas a cancelled one turns the result into a
    // failure.
    Json ok_runs = {{"check_runs", {{{"status", "completed"}, {"conclusion", "success"}},
                                    {{"status", "completed"}, {"conclusion", "skipped"}}}}};
    Json cancelled = {{"check_runs", {{{"status", "completed"}, {"conclusion", "success"}},
                                      {{"status", "completed"}, {"conclusion", "cancelled"}}}}};
    Json none = {{"check_runs", Json::array()}};
    EXPECT_EQ(with({{"merged", false}, {"merged_at", nullptr}, {"state", "closed"}}, ok_runs), "closed/success");
    EXPECT_EQ(with({{"draft", true}, {"state", "open"}}, cancelled), "draft/failure");
    // merged_at alone makes the state merged, even though state says closed. With no check runs
    // the combined status decides, and its "error" becomes "failure".
    EXPECT_EQ(with({{"merged_at", "2024-01-01T00:00:00Z"}, {"state", "closed"}}, none,
                   {{"state", "error"}, {"statuses", {{{"state", "error"}}}}}),
              "merged/failure");
    // A combined "pending" with an empty list of statuses means that nothing reported, so the
    // checks are null and not pending.
    EXPECT_EQ(with({{"state", "open"}}, none, {{"state", "pending"}, {"statuses", Json::array()}}), "open/-");

    // A head that is not a commit id never reaches a path.
    forge->reset();
    forge->route("/repos/octo/hello/pulls/7", {{"body", {{"head", {{"sha", "../../x"}}}}}});
    EXPECT_EQ(card(Provider::Github, kGh, pr)["ci"], nullptr);
    // The single request is the pull request itself.
    EXPECT_EQ(forge->log().size(), 1u);
}

TEST_F(Forge, GithubBranchesAndComparisons) {
    LinkRequest b = req("octo", "hello", "branch");
    b.branch = "feature/x";
    Json c = card(Provider::Github, kGh, b);
    EXPECT_EQ(c["title"], "feature/x");
    EXPECT_EQ(c["branch"].dump(),
              R"({"name":"feature/x","base":"main","ahead":3,"behind":1,"pr":{"number":7,"title":"Add the greeting","state":"draft"}})");
    // The branch is now the base itself, so there is nothing to compare: ahead and behind stay
    // null, and the log below must hold just the repository and the pull request search. The
    // search names the head as owner:branch, with the colon encoded as %3A.
    b.branch = "main";
    forge->reset();
    c = card(Provider::Github, kGh, b);
    EXPECT_EQ(c["branch"].dump(), R"({"name":"main","base":"main","ahead":null,"behind":null,"pr":null})");
    EXPECT_EQ(paths("/repos/octo/hello"),
              (std::vector<std::string>{"/repos/octo/hello", "/repos/octo/hello/pulls?state=open&per_page=1&head=octo%3Amain"}));

    LinkRequest cmp = req("octo", "hello", "compare");
    cmp.base = "v1.0";
    cmp.head = "main";
    c = card(Provider::Github, kGh, cmp);
    EXPECT_EQ(c["title"], "v1.0...main");
    EXPECT_EQ(c["filesChanged"], 2);
    EXPECT_EQ(c["additions"], 10);
    EXPECT_EQ(c["deletions"], 7);
    EXPECT_EQ(c["branch"].dump(), R"({"name":"main","base":"v1.0","ahead":4,"behind":0,"pr":null})");
    cmp.head = "v1.0";
    c = card(Provider::Github, kGh, cmp);
    // Zero files and unknown line counts are kept apart: additions is null here, not 0.
    EXPECT_EQ(c["filesChanged"], 0);
    EXPECT_EQ(c["additions"], nullptr);

    LinkRequest missing = req("octo", "gone", "branch");
    missing.branch = "x";
    EXPECT_EQ(card(Provider::Github, kGh, missing), "not_found");
}

TEST_F(Forge, GitlabCards) {
    const std::string base = forge->https_base() + "/api/v4";
    // The owner may be a nested group. Owner and repo together become one encoded path segment,
    // grp%2Fsub%2Fproj, which the path check further down enforces.
    LinkRequest mr = req("grp/sub", "proj", "pr");
    mr.number = 5;
    Json c = card(Provider::Gitlab, base, mr);
    EXPECT_EQ(c["number"], 5);
    EXPECT_EQ(c["state"], "draft");
    EXPECT_EQ(c["ci"], "failure");
    EXPECT_EQ(c["filesChanged"], 1000);
    EXPECT_EQ(c["author"]["name"], "Ada L");
    EXPECT_EQ(c["additions"], nullptr);

    // A sparse answer: "locked" counts as closed, a null pipeline gives null checks, and the
    // missing change count stays null. The number is still 5 because it can come from the request.
    forge->route("/api/v4/projects/grp%2Fsub%2Fproj/merge_requests/5",
                 {{"body", {{"state", "locked"}, {"head_pipeline", nullptr}}}});
    c = card(Provider::Gitlab, base, mr);
    EXPECT_EQ(c["state"], "closed");
    EXPECT_EQ(c["ci"], nullptr);
    EXPECT_EQ(c["filesChanged"], nullptr);
    EXPECT_EQ(c["number"], 5);

    LinkRequest issue = req("grp/sub", "proj", "issue");
    issue.number = 6;
    c = card(Provider::Gitlab, base, issue);
    EXPECT_EQ(c["state"], "open");
    EXPECT_EQ(c["author"].dump(), R"({"login":"bob","name":"bob","avatar":null})");

    LinkRequest commit = req("grp/sub", "proj", "commit");
    commit.sha = "def5678";
    c = card(Provider::Gitlab, base, commit);
    EXPECT_EQ(c["title"], "Tidy the build");
    EXPECT_EQ(c["createdAt"], "2024-04-03T00:00:00Z");
    EXPECT_EQ(c["ci"], nullptr);  // "manual"
    EXPECT_EQ(c["author"]["name"], "Carol");
    EXPECT_EQ(c["filesChanged"], nullptr);

    // Empties the log so that the path check below sees the branch card's requests alone.
    forge->reset();
    LinkRequest b = req("grp/sub", "proj", "branch");
    b.branch = "feat/one";
    c = card(Provider::Gitlab, base, b);
    EXPECT_EQ(c["branch"].dump(),
              R"({"name":"feat/one","base":"main","ahead":2,"behind":1,"pr":{"number":5,"title":"Draft the docs","state":"closed"}})");
    for (const auto& p : paths("/api/v4")) EXPECT_TRUE(p.starts_with("/api/v4/projects/grp%2Fsub%2Fproj")) << p;

    LinkRequest cmp = req("grp/sub", "proj", "compare");
    cmp.base = "v1";
    cmp.head = "v2";
    c = card(Provider::Gitlab, base, cmp);
    EXPECT_EQ(c["filesChanged"], 0);
    // A comparison leaves behind null, while the branch card above has both numbers.
    EXPECT_EQ(c["branch"].dump(), R"({"name":"v2","base":"v1","ahead":3,"behind":null,"pr":null})");
}

TEST_F(Forge, GiteaCards) {
    const std::string base = forge->http_base() + "/api/v1";
    LinkRequest pr = req("team", "app", "pr");
    pr.number = 3;
    Json c = card(Provider::Gitea, base, pr);
    EXPECT_EQ(c["state"], "draft");  // "[WIP]" title
    EXPECT_EQ(c["ci"], "failure");   // combined "error"
    EXPECT_EQ(c["author"]["name"], "Dev One");
    EXPECT_EQ(c["filesChanged"], 1);
    // Replaces the pull request's answer and returns only the resulting state, so each line below
    // tests one rule.
    auto state_of = [&](Json pull) {
        forge->route("/api/v1/repos/team/app/pulls/3", {{"body", pull}});
        return card(Provider::Gitea, base, pr)["state"].get<std::string>();
    };
    EXPECT_EQ(state_of({{"merged", true}, {"state", "closed"}}), "merged");
    // The draft flag counts only while the pull request is not closed.
    EXPECT_EQ(state_of({{"draft", true}, {"state", "closed"}}), "closed");
    EXPECT_EQ(state_of({{"title", "draft: later"}}), "draft");
    EXPECT_EQ(state_of({{"title", "WIP: later"}}), "draft");
    // Without brackets or a colon, "Wip" is an ordinary word of the title and does not mark a
    // draft.
    EXPECT_EQ(state_of({{"title", "Wip later"}}), "open");
    // "success" with no statuses behind it must give null checks, not a success.
    forge->route("/api/v1/repos/team/app/commits/" + std::string(40, '2') + "/status",
                 {{"body", {{"state", "success"}, {"statuses", Json::array()}}}});
    forge->route("/api/v1/repos/team/app/pulls/3", {{"body", {{"head", {{"sha", std::string(40, '2')}}}}}});
    EXPECT_EQ(card(Provider::Gitea, base, pr)["ci"], nullptr);
    // A failed status lookup costs the card its checks only; the card itself is still returned.
    forge->route("/api/v1/repos/team/app/commits/" + std::string(40, '2') + "/status", {{"status", 404}});
    EXPECT_EQ(card(Provider::Gitea, base, pr)["kind"], "pr");

    LinkRequest issue = req("team", "app", "issue");
    issue.number = 4;
    EXPECT_EQ(card(Provider::Gitea, base, issue)["state"], "open");

    LinkRequest commit = req("team", "app", "commit");
    commit.sha = "fedcba9";
    c = card(Provider::Gitea, base, commit);
    EXPECT_EQ(c["author"].dump(), R"({"login":"dev","name":"D. One","avatar":null})");
    EXPECT_EQ(c["deletions"], 9);
    EXPECT_EQ(c["title"], "Ship it");

    LinkRequest b = req("team", "app", "branch");
    b.branch = "dev/one";
    c = card(Provider::Gitea, base, b);
    EXPECT_EQ(c["branch"].dump(), R"({"name":"dev/one","base":"main","ahead":2,"behind":5,"pr":null})");
    b.branch = "main";
    // For the base branch one request is enough, with no comparison and no pull request search.
    forge->reset();
    c = card(Provider::Gitea, base, b);
    EXPECT_EQ(forge->log().size(), 1u);
    EXPECT_EQ(c["branch"]["ahead"], nullptr);

    LinkRequest cmp = req("team", "app", "compare");
    cmp.base = "v1";
    cmp.head = "dev/one";
    c = card(Provider::Gitea, base, cmp);
    EXPECT_EQ(c["filesChanged"], 0);
    EXPECT_EQ(c["branch"]["ahead"], 6);
    pr.number = 99;
    EXPECT_EQ(card(Provider::Gitea, base, pr), "not_found");
}

TEST_F(Forge, BitbucketCards) {
    const std::string base = "https://api.bitbucket.org/2.0";
    LinkRequest pr = req("team", "site", "pr");
    pr.number = 9;
    Json c = card(Provider::Bitbucket, base, pr);
    EXPECT_EQ(c["state"], "closed");
    EXPECT_EQ(c["author"]["login"], "eve");
    EXPECT_EQ(c["createdAt"], "2024-06-01T00:00:00+00:00");
    // The state is matched in capitals: "MERGED" is merged, but a lowercase "merged" is not
    // recognised and falls back to open.
    for (auto [answer, want] : {std::pair{Json{{"state", "OPEN"}, {"draft", true}}, "draft"},
                                {Json{{"state", "merged"}}, "open"},
                                {Json{{"state", "MERGED"}}, "merged"}}) {
        forge->route("/2.0/repositories/team/site/pullrequests/9", {{"body", answer}});
        EXPECT_EQ(card(Provider::Bitbucket, base, pr)["state"], want);
    }

    LinkRequest issue = req("team", "site", "issue");
    issue.number = 10;
    EXPECT_EQ(card(Provider::Bitbucket, base, issue)["state"], "open");
    forge->route("/2.0/repositories/team/site/issues/10", {{"body", {{"state", "resolved"}}}});
    EXPECT_EQ(card(Provider::Bitbucket, base, issue)["state"], "closed");

    LinkRequest commit = req("team", "site", "commit");
    commit.sha = "0123abc";
    const std::string full = "0123abc" + std::string(33, '0');
    // One page of 100 entries out of a reported 250. The file count comes from size, while the
    // line counts add up the page alone: 100 times 2 is 200 added, and the 50 odd indexes give 50
    // removed.
    Json values = Json::array();
    for (int i = 0; i < 100; ++i) values.push_back({{"lines_added", 2}, {"lines_removed", i % 2}});
    forge->route("/2.0/repositories/team/site/diffstat/" + full + "?pagelen=100",
                 {{"body", {{"size", 250}, {"values", values}}}});
    c = card(Provider::Bitbucket, base, commit);
    EXPECT_EQ(c["author"].dump(), R"({"login":"","name":"Jane Doe","avatar":null})");
    EXPECT_EQ(c["title"], "Speed up");
    EXPECT_EQ(c["filesChanged"], 250);
    EXPECT_EQ(c["additions"], 200);
    EXPECT_EQ(c["deletions"], 50);
    // A failing diffstat blanks the counts but does not fail the card.
    forge->route("/2.0/repositories/team/site/diffstat/" + full + "?pagelen=100", {{"status", 500}});
    c = card(Provider::Bitbucket, base, commit);
    EXPECT_EQ(c["filesChanged"], nullptr);
    EXPECT_EQ(c["sha"], full);

    LinkRequest b = req("team", "site", "branch");
    // The quote in the name must survive the pull request search as well as the JSON output.
    b.branch = "fix\"quote";
    c = card(Provider::Bitbucket, base, b);
    EXPECT_EQ(c["title"], "fix\"quote");
    EXPECT_EQ(c["branch"].dump(),
              R"({"name":"fix\"quote","base":null,"ahead":null,"behind":null,"pr":{"number":11,"title":"Fix quoting","state":"draft"}})");
    // Resets the log so that the count below covers this one card.
    forge->reset();
    b.branch = "gone";
    EXPECT_EQ(card(Provider::Bitbucket, base, b), "not_found");
    EXPECT_EQ(forge->log().size(), 1u);  // no search after a missing branch

    LinkRequest cmp = req("team", "site", "compare");
    cmp.base = "main";
    cmp.head = "dev";
    c = card(Provider::Bitbucket, base, cmp);
    EXPECT_EQ(c["branch"].dump(), R"({"name":"dev","base":"main","ahead":null,"behind":null,"pr":null})");
    // The file count is null for a Bitbucket comparison, meaning unknown, where the other
    // providers' comparisons above give a number.
    EXPECT_EQ(c["filesChanged"], nullptr);
}

}  // namespace
}  // namespace quorvy::git_link_card
