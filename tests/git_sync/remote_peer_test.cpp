// Clone, fetch and push against real servers: git http-backend behind basic
// auth, and sshd with git-shell, whose host key goes through the known-hosts
// question.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent_skills/agent_skills.hpp"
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

// git http-backend over TLS with a throwaway CA (tests/agent_skills/git_https.py),
// serving owner/skill.git with one SKILL.md, as the skills preview's forge.
class SkillForge {
public:
    explicit SkillForge(const fs::path& dir) : dir_(dir) {
        sh("bash " + quoted(fs::path(QUORVY_SOURCE_DIR) / "tests/peers/make_test_ca.sh") + " " + quoted(dir / "ca"));
        const fs::path work = dir / "skill-work";
        write_file(work / "SKILL.md", "---\nname: tidy\ndescription: tidies\n---\nDo it.\n");
        sh("cd " + quoted(work) + " && git -c init.defaultBranch=main init -q && git add -A && "
           "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false commit -qm one && git clone -q --bare . " +
           quoted(dir / "srv/owner/skill.git"));
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        const std::string script = (fs::path(QUORVY_SOURCE_DIR) / "tests/agent_skills/git_https.py").string();
        const std::string srv = (dir / "srv").string(), pem = (dir / "ca/server.pem").string(),
                          key = (dir / "ca/server.key").string(), log = (dir / "forge.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execlp("python3", "python3", script.c_str(), srv.c_str(), pem.c_str(), key.c_str(), log.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.empty()) throw std::runtime_error("the https git peer did not start");
        agent_skills::Settings s;
        s.forge_host = "localhost:" + line;
        s.ca_file = (dir / "ca/ca.pem").string();
        agent_skills::set_settings(s);
    }
    ~SkillForge() {
        agent_skills::set_settings(agent_skills::Settings{});
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    SkillForge(const SkillForge&) = delete;
    SkillForge& operator=(const SkillForge&) = delete;

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

// A connection of the process's own, open across both: neither side of it
// may get a byte the other did not send.
TEST_F(OverSsh, AnSshCloneAfterASkillPreviewWorksAndTouchesNoOtherConnection) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int ours = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(ours, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int theirs = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(theirs, 0);
    const std::string hello = "a message of the other connection\n";
    ASSERT_EQ(::send(theirs, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));

    {
        SkillForge forge(fixtures() / "forge");
        auto preview = agent_skills::preview_in(fixtures() / "skills", "owner/skill");
        ASSERT_TRUE(preview) << preview.error();
        EXPECT_EQ((*preview)["skills"][0]["name"], "tidy");
    }

    served("after-preview");
    const fs::path repo = mirror("after-preview");
    auto clone = invoke_async("git_clone",
                              {{"repoPath", repo.string()}, {"url", sshd().url("ssh://", "after-preview")}, {"vaultItemId", key_item()}});
    ASSERT_TRUE(wait_events("ssh:host_key_prompt", events_named("ssh:host_key_prompt").size() + 1));
    answer_host_key(true);
    auto cloned = clone.get();
    ASSERT_TRUE(cloned.ok) << cloned.value.dump();
    EXPECT_EQ(read_file(repo / "a.txt"), "one\n");

    char buf[256];
    const ssize_t got = ::recv(theirs, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(got, -1) << "the other connection's peer received " << std::string(buf, got > 0 ? got : 0);
    const ssize_t kept = ::recv(ours, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, kept > 0 ? kept : 0), hello);
    ::close(ours);
    ::close(theirs);
    ::close(listener);
}

}  // namespace
}  // namespace quorvy::git_sync::test
