// Clone, fetch and push against real servers: git http-backend behind basic
// auth, and sshd with git-shell, whose host key goes through the known-hosts
// question.
#include "git_sync/git_sync.hpp"
#include "peers.hpp"

namespace quorvy::git_sync::test {
namespace {

const std::string kAuthFailed = "authentication failed \u2014 check the credentials for this repository";

class OverHttp : public GitApp {
protected:
    // One server for the whole program, stopped when it exits.
    static GitHttp& server() {
        static GitHttp http("quorvy", "s3cret-token");
        return http;
    }
    // A served repository with one commit on branch, and its work folder.
    fs::path served(const std::string& name, const std::string& branch = "main") {
        const fs::path bare = bare_with(name, branch, {{"a.txt", "one\n"}});
        fs::rename(bare, server().root() / (name + ".git"));
        return fixtures() / (name + "-work");
    }
    Json creds(const fs::path& repo, Json extra = Json::object()) {
        extra["repoPath"] = repo.string();
        if (!extra.contains("token")) extra["token"] = server().password();
        if (!extra.contains("username")) extra["username"] = server().user();
        return extra;
    }
    std::string served_head(const std::string& name, const std::string& branch = "main") {
        return git(server().root() / (name + ".git"), "rev-parse " + branch);
    }
    void commit_file(const fs::path& repo, const std::string& file) {
        write_file(repo / file, file + "\n");
        ASSERT_TRUE(ok("git_commit_all", {{"repoPath", repo.string()}, {"message", file}}).is_string());
    }
};

TEST_F(OverHttp, CloneAndPushWithATokenBehindBasicAuth) {
    served("dev", "develop");
    const fs::path repo = mirror("dev");
    Json clone = creds(repo);
    clone["url"] = server().url("dev");
    EXPECT_EQ(ok("git_clone", clone), "develop");
    EXPECT_EQ(read_file(repo / "a.txt"), "one\n");

    commit_file(repo, "b.txt");
    EXPECT_EQ(ok("git_push", creds(repo, {{"branch", "develop"}})), Json::parse(R"({"status":"ok","message":null})"));
    EXPECT_EQ(served_head("dev", "develop"), git(repo, "rev-parse HEAD"));
    EXPECT_TRUE(ok("git_fetch", creds(repo, {{"branch", "develop"}})).is_null());
}

TEST_F(OverHttp, WrongOrMissingCredentialsAreWordedAsTheirStep) {
    served("locked");
    const std::string url = server().url("locked");
    EXPECT_EQ(refused("git_clone", creds(mirror("wrong"), {{"url", url}, {"token", "nope"}})),
              "clone failed: " + kAuthFailed);
    EXPECT_FALSE(fs::exists(mirror("wrong") / ".git"));
    EXPECT_EQ(refused("git_clone", {{"repoPath", mirror("none").string()}, {"url", url}}),
              "clone failed: this repository needs credentials");

    const fs::path repo = mirror("ok");
    Json clone = creds(repo);
    clone["url"] = url;
    ok("git_clone", clone);
    commit_file(repo, "b.txt");
    EXPECT_EQ(refused("git_push", creds(repo, {{"token", "nope"}})), "push failed: " + kAuthFailed);
    EXPECT_EQ(refused("git_fetch", {{"repoPath", repo.string()}}), "fetch failed: this repository needs credentials");
}

TEST_F(OverHttp, VaultItemsWinOverTokens) {
    served("vaulted");
    const std::string item = put_item("password", Json{{"username", server().user()}, {"password", server().password()}});
    const fs::path repo = mirror("vaulted");
    EXPECT_EQ(ok("git_clone", {{"repoPath", repo.string()},
                               {"url", server().url("vaulted")},
                               {"token", "wrong"},
                               {"vaultItemId", item}}),
              "main");
    const std::string note = put_item("note", Json{{"text", "t"}});
    EXPECT_EQ(refused("git_fetch", {{"repoPath", repo.string()}, {"vaultItemId", note}}),
              "a note Vault item cannot sign in to git \u2014 use a Password or an SFTP/SSH key item");
    EXPECT_EQ(refused("git_fetch", {{"repoPath", repo.string()}, {"vaultItemId", "team:acme:item"}}),
              git_credentials::kTeamItem);
    EXPECT_TRUE(ok("git_fetch", creds(repo, {{"vaultItemId", "   "}})).is_null()) << "a blank id is no id";
    ok("vault_lock");
    EXPECT_EQ(refused("git_fetch", {{"repoPath", repo.string()}, {"vaultItemId", item}}), "vault_locked");
}

TEST_F(OverHttp, ARefusedUpdateAnswersDiverged) {
    const fs::path work = served("hooked");
    const fs::path repo = mirror("hooked");
    Json clone = creds(repo);
    clone["url"] = server().url("hooked");
    ok("git_clone", clone);

    // The remote moved on: libgit2 finds the push is not a fast-forward.
    write_file(work / "theirs.txt", "t\n");
    git(work, "add -A");
    git(work, "commit -q -m theirs");
    git(work, "push -q " + quoted(server().root() / "hooked.git") + " main");
    commit_file(repo, "mine.txt");
    Json diverged = ok("git_push", creds(repo));
    EXPECT_EQ(diverged["status"], "diverged");
    EXPECT_TRUE(diverged["message"].is_string()) << diverged;

    // The server refuses the update itself.
    ok("git_fetch", creds(repo));
    git(repo, "reset -q --hard origin/main");
    commit_file(repo, "later.txt");
    const fs::path hook = server().root() / "hooked.git" / "hooks" / "pre-receive";
    write_file(hook, "#!/bin/sh\necho 'no pushes today' >&2\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(ok("git_push", creds(repo)), Json::parse(R"({"status":"diverged","message":"pre-receive hook declined"})"));
}

TEST_F(OverHttp, MergeFastForwardsAnUnbornHeadAndChecksOut) {
    served("ff");
    const fs::path repo = mirror("ff");
    ok("git_init_or_open", {{"repoPath", repo.string()}});
    ok("git_set_remote", {{"repoPath", repo.string()}, {"name", "origin"}, {"url", server().url("ff")}});
    EXPECT_EQ(refused("git_merge_remote", creds(repo, {{"token", "nope"}})), "fetch failed: " + kAuthFailed);
    const std::string tip = served_head("ff");
    EXPECT_EQ(ok("git_merge_remote", creds(repo)),
              (Json{{"status", "fast_forward"}, {"conflicts", Json::array()}, {"commit", tip}}));
    EXPECT_EQ(git(repo, "rev-parse HEAD"), tip);
    EXPECT_EQ(git(repo, "symbolic-ref HEAD"), "refs/heads/main");
    EXPECT_EQ(git(repo, "reflog -1 --format=%gs main"), "create");
    EXPECT_EQ(read_file(repo / "a.txt"), "one\n");
    EXPECT_EQ(ok("git_merge_remote", creds(repo))["status"], "up_to_date");
}

class OverSsh : public GitApp {
protected:
    static SshdGit& sshd() {
        static SshdGit peer;
        return peer;
    }
    fs::path served(const std::string& name) {
        const fs::path bare = bare_with(name, "main", {{"a.txt", "one\n"}});
        fs::rename(bare, sshd().repos() / (name + ".git"));
        sshd().give_repos();
        return fixtures() / (name + "-work");
    }
    // A saved key whose user name differs from the address's: the address's wins.
    std::string key_item() {
        return put_item("sftp", Json{{"username", "someone-else"}, {"privateKey", sshd().client_key()}});
    }
    std::string refusal() {
        return "HOST_KEY_REJECTED: the host key of 127.0.0.1:" + std::to_string(sshd().port()) +
               " was not accepted; the connection was cancelled before anything was sent.";
    }
};

TEST_F(OverSsh, TheHostKeyIsAskedOnceThenFetchAndPushRun) {
    served("tofu");
    const fs::path repo = mirror("tofu");
    ok("git_init_or_open", {{"repoPath", repo.string()}});
    ok("git_set_remote", {{"repoPath", repo.string()}, {"name", "origin"}, {"url", sshd().url("ssh://", "tofu")}});
    const std::string item = key_item();

    auto fetch = invoke_async("git_fetch", {{"repoPath", repo.string()}, {"vaultItemId", item}});
    ASSERT_TRUE(wait_events("ssh:host_key_prompt", 1));
    EXPECT_EQ(events_named("ssh:host_key_prompt")[0]["port"], sshd().port());
    // The folder stays locked while the user decides; other folders go on.
    auto status = invoke_async("git_status", {{"repoPath", repo.string()}});
    EXPECT_EQ(status.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(ok("git_status", {{"repoPath", mirror("other").string()}}).is_object());
    answer_host_key(true);
    auto fetched = fetch.get();
    ASSERT_TRUE(fetched.ok) << fetched.value.dump();
    EXPECT_TRUE(status.get().ok);

    EXPECT_TRUE(ok("git_fetch", {{"repoPath", repo.string()}, {"vaultItemId", item}}).is_null());
    EXPECT_EQ(events_named("ssh:host_key_prompt").size(), 1u);
    EXPECT_EQ(ok("git_status", {{"repoPath", repo.string()}})["remoteOid"], git(sshd().repos() / "tofu.git", "rev-parse main"));

    git(repo, "reset -q --hard origin/main");
    write_file(repo / "b.txt", "b\n");
    ok("git_commit_all", {{"repoPath", repo.string()}, {"message", "b"}});
    EXPECT_EQ(ok("git_push", {{"repoPath", repo.string()}, {"vaultItemId", item}}),
              Json::parse(R"({"status":"ok","message":null})"));
    EXPECT_EQ(git(sshd().repos() / "tofu.git", "rev-parse main"), git(repo, "rev-parse HEAD"));
}

TEST_F(OverSsh, ARefusedHostKeyFailsTheStepWithItsReason) {
    served("refuse");
    const std::string item = key_item();
    // libgit2 reads the scheme in any case; each spelling gets the question.
    const std::vector<std::string> schemes{"ssh://", "SSH://", "Ssh://"};
    for (std::size_t i = 0; i < schemes.size(); ++i) {
        const std::string& scheme = schemes[i];
        const fs::path repo = mirror("refuse-" + std::to_string(i));
        const auto before = events_named("ssh:host_key_prompt").size();
        auto clone = invoke_async("git_clone",
                                  {{"repoPath", repo.string()}, {"url", sshd().url(scheme, "refuse")}, {"vaultItemId", item}});
        ASSERT_TRUE(wait_events("ssh:host_key_prompt", before + 1)) << scheme;
        answer_host_key(false);
        auto answer = clone.get();
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, "clone failed: " + refusal()) << scheme;
    }

    const fs::path repo = mirror("refuse-fetch");
    ok("git_init_or_open", {{"repoPath", repo.string()}});
    ok("git_set_remote", {{"repoPath", repo.string()}, {"name", "origin"}, {"url", sshd().url("ssh://", "refuse")}});
    const auto before = events_named("ssh:host_key_prompt").size();
    auto fetch = invoke_async("git_fetch", {{"repoPath", repo.string()}, {"vaultItemId", item}});
    ASSERT_TRUE(wait_events("ssh:host_key_prompt", before + 1));
    answer_host_key(false);
    EXPECT_EQ(fetch.get().value, "fetch failed: " + refusal());
    EXPECT_TRUE(ok("git_status", {{"repoPath", repo.string()}})["remoteOid"].is_null());
}

}  // namespace
}  // namespace quorvy::git_sync::test
