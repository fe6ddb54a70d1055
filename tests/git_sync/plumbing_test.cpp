// The pure parts of git's plumbing: SSH endpoints, credentials from tokens and
// vault payloads, defaults, lock keys, address checks and error texts.
#include <gtest/gtest.h>

#include "git_credentials/git_credentials.hpp"
#include "git_sync/remote.hpp"

namespace quorvy::git_sync {
namespace {

using git_credentials::SshEndpoint;
using git_credentials::ssh_endpoint;

TEST(SshEndpoint, NamesTheHostAndPortOfEverySshForm) {
    const std::vector<std::pair<std::string, std::optional<SshEndpoint>>> cases{
        {"ssh://git@example.com:2222/team/repo.git", SshEndpoint{"example.com", 2222}},
        {"ssh://example.com/repo", SshEndpoint{"example.com", 22}},
        {"ssh://example.com:/repo", SshEndpoint{"example.com", 22}},
        {"ssh://example.com:65536/repo", SshEndpoint{"example.com", 22}},
        {"ssh://example.com:-1/repo", SshEndpoint{"example.com", 22}},
        {"ssh://example.com:abc/repo", SshEndpoint{"example.com", 22}},
        {"ssh://example.com:+2022/repo", SshEndpoint{"example.com", 2022}},
        {"ssh://example.com:++2022/repo", SshEndpoint{"example.com", 22}},
        {"ssh://a@b@example.com:7/r", SshEndpoint{"example.com", 7}},
        {"ssh://[::1]:2200/repo", SshEndpoint{"::1", 2200}},
        {"ssh://[fe80::1]/repo", SshEndpoint{"fe80::1", 22}},
        {"ssh://[::1]x:99/repo", SshEndpoint{"::1", 22}},
        {"ssh:///repo", SshEndpoint{"", 22}},
        {"ssh+git://git@example.com:2201/r", SshEndpoint{"example.com", 2201}},
        {"git+ssh://example.com/r", SshEndpoint{"example.com", 22}},
        {"  git@example.com:team/repo.git \n", SshEndpoint{"example.com", 22}},
        {"a@b@example.com:repo", SshEndpoint{"example.com", 22}},
        {":repo", std::nullopt},
        {"git@:repo", std::nullopt},
        {"/srv/git/repo.git", std::nullopt},
        {"https://example.com/repo.git", std::nullopt},
        {"git://example.com/repo.git", std::nullopt},
        {"file:///srv/repo.git", std::nullopt},
        {"SSH://Example.com:2/repo", SshEndpoint{"Example.com", 2}},
        {"Git+Ssh://example.com/repo", SshEndpoint{"example.com", 22}},
        {"HTTPS://example.com/repo", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(ssh_endpoint(url), want) << url;
}

TEST(Credentials, TokensAndVaultPayloadsBecomeOneCredential) {
    EXPECT_TRUE(std::holds_alternative<git_credentials::None>(git_credentials::auth_from_token(std::nullopt, "me")));
    EXPECT_TRUE(std::holds_alternative<git_credentials::None>(git_credentials::auth_from_token("", "me")));
    auto spaces = std::get<git_credentials::UserPass>(git_credentials::auth_from_token("  ", " "));
    EXPECT_EQ(spaces.username, "x-access-token");
    EXPECT_EQ(spaces.password.text(), "  ");
    EXPECT_EQ(std::get<git_credentials::UserPass>(git_credentials::auth_from_token("t", " me ")).username, " me ");

    auto pw = git_credentials::auth_from_item("password", Json{{"password", "p"}});
    ASSERT_TRUE(pw.has_value());
    EXPECT_EQ(std::get<git_credentials::UserPass>(*pw).username, "git");
    auto key = git_credentials::auth_from_item(
        "sftp", Json{{"username", "deploy"}, {"privateKey", "KEY"}, {"password", "ignored"}, {"passphrase", " "}});
    ASSERT_TRUE(key.has_value());
    const auto& k = std::get<git_credentials::SshKey>(*key);
    EXPECT_EQ(k.username, "deploy");
    EXPECT_EQ(k.private_key.text(), "KEY");
    EXPECT_FALSE(k.passphrase.has_value());
    auto sftp_pw = git_credentials::auth_from_item("sftp", Json{{"privateKey", "   "}, {"password", "p"}});
    ASSERT_TRUE(sftp_pw.has_value());
    EXPECT_EQ(std::get<git_credentials::UserPass>(*sftp_pw).password.text(), "p");

    const std::vector<std::tuple<std::string, Json, std::string>> refused{
        {"password", Json{{"password", 42}}, "this Vault item has no password or token"},
        {"password", Json{{"password", Json{{"a", "b"}}}}, "this Vault item has no password or token"},
        {"sftp", Json{{"username", "u"}}, "this Vault item has no SSH key or password"},
        {"note", Json::object(),
         "a note Vault item cannot sign in to git \u2014 use a Password or an SFTP/SSH key item"},
        {"Password", Json{{"password", "p"}},
         "a Password Vault item cannot sign in to git \u2014 use a Password or an SFTP/SSH key item"},
    };
    for (const auto& [kind, payload, text] : refused) {
        auto r = git_credentials::auth_from_item(kind, payload);
        ASSERT_FALSE(r.has_value()) << kind << payload.dump();
        EXPECT_EQ(r.error(), text);
    }
}

TEST(Plumbing, DefaultsAndLockKeys) {
    EXPECT_EQ(or_default(std::nullopt, "main"), "main");
    EXPECT_EQ(or_default("", "main"), "main");
    EXPECT_EQ(or_default(" \t", "main"), "main");
    EXPECT_EQ(or_default(" trunk ", "main"), " trunk ");

    EXPECT_EQ(lock_key("C:\\Work\\Repo\\"), lock_key("c:/work/repo"));
    EXPECT_EQ(lock_key("/Data/ÄRepo//"), "/data/ärepo");
    EXPECT_NE(lock_key("/data/repo"), lock_key("/data/repo2"));
    EXPECT_EQ(lock_key("///"), "");
    EXPECT_EQ(repo_lock("C:\\Work\\Repo\\"), repo_lock("c:/work/repo"));
    EXPECT_NE(repo_lock("/data/repo"), repo_lock("/data/repo2"));
}

TEST(Plumbing, AddressesThatMustNotCarryCredentials) {
    EXPECT_TRUE(url_has_password("https://me:secret@example.com/r.git"));
    EXPECT_TRUE(url_has_password("http://:secret@example.com/r.git"));
    EXPECT_FALSE(url_has_password("https://me@example.com/r.git"));
    EXPECT_FALSE(url_has_password("https://example.com/a:b@c"));
    EXPECT_FALSE(url_has_password("git@example.com:r.git"));

    const std::vector<std::pair<std::string, bool>> clear{
        {"http://example.com/r.git", true},        {"HTTP://Example.com:8080/r.git", true},
        {"http://127.0.0.1.example.com/r", true},  {"http://10.0.0.1/r", true},
        {"http://127.0.0.1:9/r.git", false},       {"http://127.8.9.10/r", false},
        {"http://localhost/r", false},             {"http://user@[::1]:80/r", false},
        {"https://example.com/r.git", false},      {"ssh://example.com/r", false},
    };
    for (const auto& [url, refused] : clear) EXPECT_EQ(clear_text_refusal(url).has_value(), refused) << url;
    EXPECT_EQ(*clear_text_refusal("http://u@example.com:8080/r"),
              "credentials are not sent over plain http to example.com: use an https address");
}

TEST(Plumbing, GitErrorTextsNameClassAndCode) {
    EXPECT_EQ((GitError{"remote 'origin' does not exist", 7, -3}.text()),
              "remote 'origin' does not exist; class=Config (7); code=NotFound (-3)");
    EXPECT_EQ((GitError{"m", 34, -37}.text()), "m; class=Http (34); code=Timeout (-37)");
    EXPECT_EQ((GitError{"m", 0, -1}.text()), "m");
    EXPECT_EQ((GitError{"m", 35, -23}.text()), "m");
    EXPECT_EQ(explain("push", "network down"), "push failed: network down");
}

TEST(Plumbing, SignatureFallsBackToTheProduct) {
    auto plain = signature("", " ");
    ASSERT_TRUE(plain.has_value());
    EXPECT_STREQ((*plain)->name, "Quorvy");
    EXPECT_EQ(std::string((*plain)->email), kNoReplyEmail);
}

}  // namespace
}  // namespace quorvy::git_sync
