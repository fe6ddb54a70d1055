// git_link_card through the real dispatcher on the headless backend, with an
// unlocked vault holding the forge tokens, the accounts file, project records
// pointing at clones made by the git program, and the forge stand-in behind
// the public API hosts and self-hosted servers on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/base64.hpp"
#include "git_app.hpp"
#include "git_link_card/accounts.hpp"
#include "standins/forge/standin.hpp"
#include "sync/records/ext_records.hpp"
#include "vault/secure_storage.hpp"

namespace quorvy::git_link_card {
namespace {

using git_sync::test::git;
using git_sync::test::quoted;
using git_sync::test::read_file;
using git_sync::test::write_file;
using testing::ForgeStandIn;
namespace fs = std::filesystem;

// Drives the card command from its arguments to the JSON answer and then reads the forge's request
// log to see which hosts and tokens were used. A test usually writes the accounts file, stores
// tokens under the same account ids, adds routes or clones, and then asks for a card. The forge is
// one static object shared by the suite and is reset before each test, while the app comes from
// the base fixture. Tests that check several phases reset the forge between them, so that counts
// and first entries belong to the latest card.
class LinkCardCommand : public git_sync::test::GitApp {
protected:
    static void SetUpTestSuite() {
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(v);
        // Owned by the suite: created once here and deleted in TearDownTestSuite, so no test may
        // delete or keep it.
        forge = new ForgeStandIn();
    }
    static void TearDownTestSuite() {
        delete forge;
        forge = nullptr;
    }
    void SetUp() override {
        // The base prepares the app first; the reset then empties the log, so that checks for no
        // requests at all speak for this test alone.
        GitApp::SetUp();
        forge->reset();
    }

    fs::path accounts_file() { return app().paths().app_local_data / "app-settings" / "accounts.json"; }
    // Replaces the whole file, so a second call in a test drops the accounts of the first.
    void write_accounts(const Json& settings) { write_file(accounts_file(), settings.dump()); }
    void store_token(const std::string& id, const std::string& token) {
        // The key is "token:" plus the account id, so the id must equal the one in the accounts
        // file or the token is not found. A failed ASSERT leaves only this helper, not the calling
        // test.
        auto ok = secure_storage::backend_set(app(), kTokenNamespace, "token:" + id, token);
        ASSERT_TRUE(ok) << ok.error();
    }
    static Json account(const std::string& id, const std::string& provider, const std::string& server) {
        // No space is given, and such an entry counts as belonging to the local account.
        return {{"id", id}, {"provider", provider}, {"server", server}};
    }

    static Json link(const std::string& provider, const std::string& host, const std::string& owner,
                     const std::string& repo, const std::string& kind, Json parts = Json::object()) {
        Json l = {{"provider", provider}, {"host", host}, {"owner", owner}, {"repo", repo}, {"kind", kind}};
        // Parts are copied over the common keys, so a part with the same name would replace the
        // common value.
        for (auto it = parts.begin(); it != parts.end(); ++it) l[it.key()] = it.value();
        return l;
    }
    // The card, or the error text.
    Json card(const Json& l) {
        // The ok flag is dropped. A card is an object and a failure is a string, so tests either
        // compare with the error text or check is_object first.
        auto r = shell->invoke("git_link_card", {{"link", l}});
        return r.value;
    }
    // The port is included because hosts are compared together with their port.
    std::string tea_host() const { return "127.0.0.1:" + std::to_string(forge->http_port()); }

    // Every request with a token went to the host that token belongs to.
    void expect_tokens_stayed_home(const std::map<std::string, std::string>& home_of_token) {
        for (const auto& e : forge->log()) {
            // Anonymous requests carry nothing that could go astray. A log without tokens
            // therefore passes, which is why callers also check the header of particular requests.
            if (e["authorization"].is_null()) continue;
            const std::string auth = e["authorization"];
            // A token missing from the map is itself a failure, which is how one from another
            // account would show up. The ASSERT also keeps the lookup below from throwing.
            ASSERT_TRUE(home_of_token.contains(auth)) << e.dump();
            EXPECT_EQ(e["host"], home_of_token.at(auth)) << e.dump();
        }
    }

    void add_project(const std::string& id, const Json& data) {
        // The data holds what the search for local clones relies on: a path, and a remote for
        // projects that do not live on this machine.
        sync::records::RecordInput r{id, "repo", std::nullopt, id, data};
        auto ok = db().with_conn([&](sync::Connection& c) {
            return sync::records::upsert_record(c, "personal:local", "projects", r);
        });
        ASSERT_TRUE(ok) << ok.error();
    }
    // A clone of octo/hello with one commit per file list; their ids.
    std::vector<std::string> clone(const fs::path& dir, const std::string& origin,
                                   const std::vector<std::vector<std::string>>& commits) {
        // The branch is named explicitly so that the user's git configuration can't change it.
        git(fixtures(), "init -q -b main " + quoted(dir));
        // The origin is never contacted; its address alone ties the clone to a forge repository.
        git(dir, "remote add origin " + quoted(fs::path(origin)));
        std::vector<std::string> ids;
        for (const auto& files : commits) {
            // Each file gets exactly two lines, so a commit that adds n files adds 2n lines. The
            // expected additions below are counted this way.
            for (const auto& f : files) write_file(dir / f, f + "\nline two\n");
            git(dir, "add -A");
            // The padded subject and the separate body make the card prove that it trims the title
            // and leaves the body out.
            git(dir, "commit -q -m ' First line here  ' -m 'the body'");
            // Ids are collected oldest first, so ids[0] is the root commit.
            ids.push_back(git(dir, "rev-parse HEAD"));
        }
        return ids;
    }

    static inline ForgeStandIn* forge = nullptr;
};

TEST_F(LinkCardCommand, RefusedLinksAndHostsAreAnsweredBeforeAnyRequest) {
    // The rows stop at two stages. Malformed links are refused by validation, while well-formed
    // ones fail on the host or, for "octo/sub" on GitHub, on an owner that this provider can't
    // have.
    struct Case {
        Json link;
        std::string error;
    } cases[] = {
        {link("GitHub", "github.com", "octo", "hello", "pr", {{"number", 7}}), "link_refused: unknown provider"},
        {link("github", "github.com", "octo", "hello", "pr", {{"number", 0}}), "link_refused: number"},
        {link("github", "github.com", "octo", "hello", "commit", {{"sha", "abc12"}}), "link_refused: sha"},
        {link("github", "github.com:443", "octo", "hello", "pr", {{"number", 7}}), "host_not_allowed"},
        {link("gitea", "git.example", "octo", "hello", "pr", {{"number", 7}}), "host_not_allowed"},
        {link("github", "github.com", "octo/sub", "hello", "pr", {{"number", 7}}), "link_refused: repository"},
        {link("gitlab", "gitlab.com", "grp", "proj", "compare", {{"base", "a"}, {"head", "b:c"}}), "link_refused: head"},
    };
    for (const auto& c : cases) EXPECT_EQ(card(c.link), c.error) << c.link.dump();
    EXPECT_TRUE(forge->log().empty()) << forge->log().dump();

    // A negative number fails earlier than zero does: it can't be decoded into the argument at
    // all, so the message speaks of invalid args instead of a refused link.
    auto negative = shell->invoke("git_link_card", {{"link", link("github", "github.com", "o", "r", "pr", {{"number", -1}})}});
    EXPECT_FALSE(negative.ok);
    EXPECT_NE(negative.value.get<std::string>().find("invalid args `link` for command `git_link_card`"), std::string::npos)
        << negative.value.dump();
    auto missing = shell->invoke("git_link_card", {{"link", {{"provider", "github"}}}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("missing field `host`"), std::string::npos) << missing.value.dump();
}

TEST_F(LinkCardCommand, AccountsOfTheOpenAccountWithUsableServers) {
    // Nine entries go in and two remain. The others fall out for a provider in the wrong case, an
    // ftp server, plain http to another machine (twice), a space of another account, an id that is
    // not a string, and an entry that is not an object. Both slashes at the end of the first
    // server are removed.
    write_accounts({{"github", {{"space", "_local"}, {"token", ""}}},
                    {"gitAccounts",
                     {account("a", "gitea", "http://localhost:3000//"), account("b", "GitLab", "https://gl.example"),
                      account("c", "gitea", "ftp://files.example"), account("d", "gitea", "http://localhost.evil.example"),
                      account("e", "gitea", "http://gitea.example"), account("f", "bitbucket", "https://bb.example/"),
                      {{"id", "g"}, {"provider", "gitlab"}, {"server", "https://gl.example"}, {"space", "u1"}},
                      {{"id", 7}, {"provider", "gitlab"}, {"server", "https://gl.example"}}, "not an object"}}});
    Accounts loaded = accounts::load(app());
    EXPECT_EQ(loaded.owner, "_local");
    std::vector<std::string> got;
    for (const auto& h : loaded.hosts) got.push_back(h.id + " " + h.server);
    EXPECT_EQ(got, (std::vector<std::string>{"a http://localhost:3000", "f https://bb.example"}));
    // Tokens are stored after the accounts were loaded and are still found, so they are read when
    // asked for. An empty stored token counts as none.
    store_token("a", "");
    EXPECT_FALSE(loaded.token(app(), "a"));
    store_token("f", "bb-token");
    EXPECT_EQ(loaded.token(app(), "f")->view(), "bb-token");

    // A file that can't be parsed yields no accounts rather than an error, so public links keep
    // working.
    write_file(accounts_file(), "{ not json");
    EXPECT_TRUE(accounts::load(app()).hosts.empty());
}

TEST_F(LinkCardCommand, PublicGithubCardWithItsAvatarInline) {
    Json c = card(link("github", "GitHub.com", "octo", "hello", "pr", {{"number", 7}}));
    ASSERT_TRUE(c.is_object()) << c.dump();
    EXPECT_EQ(c["title"], "Add the greeting");
    // The image itself is embedded as a data address, so whoever shows the card has nothing left
    // to fetch. The address it came from must not appear in the answer.
    EXPECT_EQ(c["author"]["avatar"], "data:image/png;base64,iVBORw0KGgo=");
    EXPECT_FALSE(c["author"].contains("avatar_src"));
    auto avatar = forge->requests("/u/1");
    ASSERT_EQ(avatar.size(), 1u);
    EXPECT_EQ(avatar[0]["host"], "avatars.githubusercontent.com");
    // The stored address already has a query, so the size is joined with an ampersand.
    EXPECT_EQ(avatar[0]["path"], "/u/1?v=4&s=64");
    // No account is connected in this test, so any authorization header would be a token from
    // nowhere.
    for (const auto& e : forge->log()) EXPECT_TRUE(e["authorization"].is_null()) << e.dump();

    // An http avatar address is never fetched.
    c = card(link("github", "github.com", "octo", "hello", "issue", {{"number", 8}}));
    // The refused address costs only the picture; the card itself is still answered.
    EXPECT_EQ(c["author"]["avatar"], nullptr);
    EXPECT_EQ(forge->requests("/u/2").size(), 0u);
}

TEST_F(LinkCardCommand, TokensGoOnlyToTheirOwnHostsAndFallBackToAnonymous) {
    // Two GitHub entries share a server, but the last belongs to another space. Its token is
    // stored all the same, so a request carrying it would fail the check below as an unknown
    // token.
    write_accounts({{"gitAccounts",
                     {account("tea1", "gitea", forge->http_base() + "/"), account("gh1", "github", "https://github.com"),
                      account("other", "gitea", "https://elsewhere.example"),
                      {{"id", "signed-in-only"}, {"provider", "github"}, {"server", "https://github.com"}, {"space", "u9"}}}}});
    store_token("tea1", "tea-token");
    store_token("gh1", "gh-token");
    store_token("signed-in-only", "not-mine");

    Json tea = card(link("gitea", tea_host(), "team", "app", "pr", {{"number", 3}}));
    ASSERT_TRUE(tea.is_object()) << tea.dump();
    EXPECT_EQ(tea["provider"], "gitea");
    EXPECT_EQ(tea["author"]["avatar"], nullptr);  // a gravatar address that the stand-in does not serve
    Json gh = card(link("github", "github.com", "octo", "hello", "pr", {{"number", 7}}));
    EXPECT_EQ(gh["ci"], "pending");
    // The home of the GitHub token is the API host, not the github.com that the account names.
    expect_tokens_stayed_home({{"Bearer tea-token", tea_host()}, {"Bearer gh-token", "api.github.com"}});
    EXPECT_EQ(forge->requests("/api/v1/repos/team/app/pulls/3")[0]["authorization"], "Bearer tea-token");
    EXPECT_EQ(forge->requests("/repos/octo/hello/pulls/7")[0]["authorization"], "Bearer gh-token");

    // A rejected token: the anonymous attempt follows and its answer is the one given.
    forge->reset();
    // The route answers by authorization header, with the empty key standing for a request without
    // one. The token gets 401 and the anonymous attempt 404, so the card's error is "not_found"
    // and not "unauthorized".
    forge->route("/repos/octo/private", {{"by_auth", {{"Bearer gh-token", {{"status", 401}}}, {"", {{"status", 404}}}}}});
    EXPECT_EQ(card(link("github", "github.com", "octo", "private", "branch", {{"branch", "main"}})), "not_found");
    auto tries = forge->requests("/repos/octo/private");
    // The count is asserted because the lines below index both entries.
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(tries[0]["authorization"], "Bearer gh-token");
    EXPECT_EQ(tries[1]["authorization"], nullptr);

    // The token opens what the anonymous attempt cannot.
    forge->route("/repos/octo/private", {{"by_auth", {{"Bearer gh-token", {{"body", {{"default_branch", "main"}}}}},
                                                      {"", {{"status", 404}}}}}});
    EXPECT_EQ(card(link("github", "github.com", "octo", "private", "branch", {{"branch", "main"}}))["branch"]["base"],
              "main");

    // Rate limiting ends the card at once.
    forge->reset();
    forge->route("/repos/octo/hello/pulls/7", {{"status", 429}});
    EXPECT_EQ(card(link("github", "github.com", "octo", "hello", "pr", {{"number", 7}})), "rate_limited");
    // One entry means that neither the anonymous attempt nor any other request to this address
    // followed the 429.
    EXPECT_EQ(forge->requests("/repos/octo/hello/pulls/7").size(), 1u);
}

TEST_F(LinkCardCommand, TwoTokensAreTriedWithoutAnAnonymousAttempt) {
    const std::string gl = "localhost:" + std::to_string(forge->https_port());
    // Three accounts share one server, each with a token, so the limit on attempts can be seen.
    write_accounts({{"gitAccounts", {account("a", "gitlab", "https://" + gl), account("b", "gitlab", "https://" + gl),
                                     account("c", "gitlab", "https://" + gl)}}});
    store_token("a", "tok-a");
    store_token("b", "tok-b");
    store_token("c", "tok-c");
    // The group path and project travel as a single encoded segment, so the route has to be
    // written with %2F.
    forge->route("/api/v4/projects/grp%2Fsub%2Fproj/merge_requests/5", {{"status", 403}});
    EXPECT_EQ(card(link("gitlab", gl, "grp/sub", "proj", "pr", {{"number", 5}})), "unauthorized");
    auto tries = forge->requests("/api/v4/projects/grp%2Fsub%2Fproj/merge_requests/5");
    // The third token is never tried and no anonymous request follows: two attempts are the limit.
    // With one token the second attempt is the anonymous one. The order is that of the accounts
    // file.
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_EQ(tries[0]["authorization"], "Bearer tok-a");
    EXPECT_EQ(tries[1]["authorization"], "Bearer tok-b");

    // The avatar of a self-hosted server's own host is fetched, without a token.
    forge->reset();
    // The avatar address includes the port, since it must match the link's host exactly to be
    // fetched.
    forge->route("/api/v4/projects/grp%2Fsub%2Fproj/merge_requests/5",
                 {{"body", {{"iid", 5}, {"author", {{"username", "ada"}, {"avatar_url", "https://" + gl + "/av.gif"}}}}}});
    forge->route("/av.gif", {{"image", "R0lGODlhAQABAAAAACw="}, {"type", "image/gif"}});
    Json c = card(link("gitlab", gl, "grp/sub", "proj", "pr", {{"number", 5}}));
    EXPECT_EQ(c["author"]["avatar"], "data:image/gif;base64,R0lGODlhAQABAAAAACw=");
    // Even on the server that the token belongs to, the picture is requested without it.
    EXPECT_EQ(forge->requests("/av.gif")[0]["authorization"], nullptr);
}

TEST_F(LinkCardCommand, TheBuiltInTokenMovesFromTheFileIntoSecureStorage) {
    write_accounts({{"theme", "dark"}, {"github", {{"space", "_local"}, {"token", "builtin-secret"}}}});
    Json c = card(link("github", "github.com", "octo", "hello", "issue", {{"number", 8}}));
    ASSERT_TRUE(c.is_object()) << c.dump();
    // The token already serves the very request that moves it, so the first card after the move is
    // not anonymous.
    EXPECT_EQ(forge->requests("/repos/octo/hello/issues/8")[0]["authorization"], "Bearer builtin-secret");
    Json file = Json::parse(read_file(accounts_file()));
    // The key stays with an empty value and unrelated settings survive the rewrite. The raw search
    // below would also find a copy left anywhere else in the file.
    EXPECT_EQ(file["github"]["token"], "");
    EXPECT_EQ(file["theme"], "dark");
    EXPECT_EQ(read_file(accounts_file()).find("builtin-secret"), std::string::npos);
    auto kept = secure_storage::backend_get(app(), kTokenNamespace, "token:builtin:github");
    // The outer check is for a successful read and the inner one for a stored value; both are
    // needed before the double dereference.
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, "builtin-secret");

    forge->reset();
    // The file's token is empty by now, so this request can only have taken it from secure
    // storage.
    card(link("github", "github.com", "octo", "hello", "issue", {{"number", 8}}));
    EXPECT_EQ(forge->requests("/repos/octo/hello/issues/8")[0]["authorization"], "Bearer builtin-secret");

    // Another account's connection is not this one's.
    write_accounts({{"github", {{"space", "someone"}, {"token", "theirs"}}}});
    forge->reset();
    card(link("github", "github.com", "octo", "hello", "issue", {{"number", 8}}));
    EXPECT_EQ(forge->requests("/repos/octo/hello/issues/8")[0]["authorization"], nullptr);
    EXPECT_EQ(Json::parse(read_file(accounts_file()))["github"]["token"], "theirs");
}

TEST_F(LinkCardCommand, CommitsHeldInALocalCloneNeedNoRequest) {
    const fs::path first = fixtures() / "first", second = fixtures() / "second", other = fixtures() / "other";
    // The two origins differ in letter case, address form, port and trailing slash, yet both
    // belong to the linked repository. The first commits hold different files, so their ids differ
    // and the first clone can't answer for the second.
    clone(first, "git@github.com:Octo/Hello.git", {{"a.txt"}});
    auto ids = clone(second, "ssh://git@GitHub.com:2222/octo/hello.git/", {{"a.txt", "b.txt"}, {"c.txt"}});
    clone(other, "https://github.com/octo/hello", {{"z.txt"}});
    fs::create_directories(second / "sub");
    add_project("p0", {{"path", (second / "sub").string()}});                        // inside a repository
    add_project("p1", {{"path", "  " + first.string() + "  "}});                     // lacks the commit
    add_project("p2", {{"path", other.string()}, {"remote", "https://x.example"}});  // a remote project
    add_project("p3", {{"path", second.string()}});

    // Eight digits are enough to find the commit, and the card returns the full id.
    Json c = card(link("github", "github.com", "octo", "hello", "commit", {{"sha", ids[1].substr(0, 8)}}));
    ASSERT_TRUE(c.is_object()) << c.dump();
    EXPECT_EQ(c["source"], "local");
    EXPECT_EQ(c["sha"], ids[1]);
    EXPECT_EQ(c["title"], "First line here");
    // Git records a name but no forge login, so login is empty and there is no picture.
    EXPECT_EQ(c["author"].dump(), R"({"login":"","name":"Fixture","avatar":null})");
    // The second commit adds c.txt with its two lines: one file, two additions, no deletions.
    EXPECT_EQ(c["filesChanged"], 1);
    EXPECT_EQ(c["additions"], 2);
    EXPECT_EQ(c["deletions"], 0);
    EXPECT_TRUE(c["createdAtMs"].is_number_integer());
    // Git keeps whole seconds, so the milliseconds are a multiple of 1000. The text form of the
    // time stays null on local cards.
    EXPECT_EQ(c["createdAtMs"].get<std::int64_t>() % 1000, 0);
    EXPECT_EQ(c["createdAt"], nullptr);
    EXPECT_TRUE(forge->log().empty()) << forge->log().dump();

    // A root commit counts every file of its tree as added.
    c = card(link("github", "github.com", "octo", "hello", "commit", {{"sha", ids[0]}}));
    // The root holds a.txt and b.txt with two lines each, hence two files and four additions.
    EXPECT_EQ(c["filesChanged"], 2);
    EXPECT_EQ(c["additions"], 4);

    // Not held locally: the forge is asked.
    c = card(link("github", "github.com", "octo", "hello", "commit", {{"sha", "abc1234"}}));
    EXPECT_EQ(c["source"], "api");
    // The same clone under a self-hosted host without an account: refused first.
    EXPECT_EQ(card(link("github", "ghe.example", "octo", "hello", "commit", {{"sha", ids[1]}})), "host_not_allowed");
}

TEST_F(LinkCardCommand, LargeCommitsKeepTheirFileCountOnly) {
    const fs::path dir = fixtures() / "big";
    // The sizes sit on both sides of the limit: 300 files are still counted line by line, 301 are
    // not.
    std::vector<std::string> files300, files301;
    for (int i = 0; i < 300; ++i) files300.push_back("f" + std::to_string(i));
    for (int i = 0; i < 301; ++i) files301.push_back("g" + std::to_string(i));
    // The seed commit gives both large commits a parent. The f and g names keep them apart, so the
    // last commit changes its own 301 files and none of the earlier ones.
    auto ids = clone(dir, "git@gitlab.com:grp/sub/proj.git", {{"seed"}, files300, files301});
    add_project("big", {{"path", dir.string()}});
    Json c = card(link("gitlab", "gitlab.com", "grp/sub", "proj", "commit", {{"sha", ids[1]}}));
    EXPECT_EQ(c["filesChanged"], 300);
    // 300 files of two lines each give 600.
    EXPECT_EQ(c["additions"], 600);
    c = card(link("gitlab", "gitlab.com", "grp/sub", "proj", "commit", {{"sha", ids[2]}}));
    EXPECT_EQ(c["filesChanged"], 301);
    // Above the limit the line counts are null, not zero, so a reader can tell uncounted from
    // unchanged.
    EXPECT_EQ(c["additions"], nullptr);
    EXPECT_EQ(c["deletions"], nullptr);
    EXPECT_EQ(c["provider"], "gitlab");
}

}  // namespace
}  // namespace quorvy::git_link_card
