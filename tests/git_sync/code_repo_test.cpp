// The user's own code repositories: the checked clone against git
// http-backend with basic auth, the origin without its token, the commit log,
// and the WSL clone script run by the local sh in place of a distribution's.
#include <spawn.h>

#include "git_sync/code_repo.hpp"
#include "git_sync/git_sync.hpp"
#include "peers.hpp"

extern char** environ;

namespace quorvy::git_sync::test {
namespace {

using namespace code_repo;

// sh -c <script> quorvy-wsl <args...> on this machine, with the extra environment.
std::expected<terminal::wsl_path::ShOutput, std::string> local_sh(std::string_view, std::string_view script,
                                                                   const std::vector<std::string>& args,
                                                                   const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::string> argv{"sh", "-c", std::string(script), "quorvy-wsl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return std::unexpected("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "sh", &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) return std::unexpected("spawn");
    terminal::wsl_path::ShOutput result;
    auto drain = [](int fd, std::string& into) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) into.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
    };
    std::thread errs(drain, err[0], std::ref(result.stderr_text));
    drain(out[0], result.stdout_text);
    errs.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class CodeRepo : public GitApp {
protected:
    static GitHttp& server() {
        static GitHttp http("coder", "t0ken-value");
        return http;
    }
    // A served repository with main and develop, and the URL to clone it.
    std::string served(const std::string& name) {
        const fs::path bare = bare_with(name, "main", {{"a.txt", "one\n"}});
        const fs::path work = fixtures() / (name + "-work");
        git(work, "checkout -q -b develop");
        write_file(work / "dev.txt", "dev\n");
        git(work, "add -A");
        git(work, "commit -q -m dev");
        git(work, "push -q " + quoted(bare) + " develop");
        fs::rename(bare, server().root() / (name + ".git"));
        return server().url(name);
    }
    Json clone_args(const fs::path& dest, const std::string& url, Json extra = Json::object()) {
        extra["dest"] = dest.string();
        extra["url"] = url;
        if (!extra.contains("token")) extra["token"] = server().password();
        if (!extra.contains("username")) extra["username"] = server().user();
        return extra;
    }
};

TEST_F(CodeRepo, ClonesWithTheWantedBranchAndRestoresAFailedClonesFolder) {
    const std::string url = served("code");
    const fs::path plain = fixtures() / "plain";
    EXPECT_EQ(ok("code_repo_clone", clone_args(plain, "  " + url + "  ")),
              (Json{{"path", plain.string()}, {"branch", "main"}, {"branchMissing", false}}));
    EXPECT_EQ(read_file(plain / "a.txt"), "one\n");

    const fs::path dev = fixtures() / "dev";
    fs::create_directory(dev);
    EXPECT_EQ(ok("code_repo_clone", clone_args(dev, url, {{"branch", " develop "}})),
              (Json{{"path", dev.string()}, {"branch", "develop"}, {"branchMissing", false}}));
    EXPECT_EQ(git(dev, "rev-parse --abbrev-ref develop@{upstream}"), "origin/develop");
    EXPECT_EQ(read_file(dev / "dev.txt"), "dev\n");

    const fs::path missing = fixtures() / "missing";
    EXPECT_EQ(ok("code_repo_clone", clone_args(missing, url, {{"branch", "nope"}})),
              (Json{{"path", missing.string()}, {"branch", "main"}, {"branchMissing", true}}));

    // A failed clone leaves the user's empty folder as it was, and removes one it made.
    const fs::path empty = fixtures() / "empty";
    fs::create_directory(empty);
    const std::string failed = refused("code_repo_clone", clone_args(empty, url, {{"token", "wrong"}}));
    EXPECT_EQ(failed, "code_repo_clone_failed: clone failed: authentication failed \u2014 check the credentials for "
                      "this repository");
    EXPECT_TRUE(fs::is_directory(empty) && fs::is_empty(empty));
    refused("code_repo_clone", clone_args(fixtures() / "fresh", url, {{"token", "wrong"}}));
    EXPECT_FALSE(fs::exists(fixtures() / "fresh"));

    fs::create_directories(server().root() / "void.git");
    git(server().root() / "void.git", "init -q --bare");
    EXPECT_EQ(ok("code_repo_clone", clone_args(fixtures() / "void", server().url("void")))["branch"], "");
}

TEST_F(CodeRepo, BadAddressesAndDestinationsAreRefusedBeforeAnyNetwork) {
    const std::string url = "http://127.0.0.1:9/none.git";
    const fs::path data = app().paths().app_data;
    fs::create_directories(data);
    fs::create_directory_symlink(data, fixtures() / "to-data");
    write_file(fixtures() / "file", "x");
    write_file(fixtures() / "full/one", "x");
    fs::create_directory(fixtures() / "empty-target");
    fs::create_directory_symlink(fixtures() / "empty-target", fixtures() / "link");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"relative/dir", std::string(kDestRefused)},
        {"/", std::string(kDestRefused)},
        {(fixtures() / "a" / ".." / "b").string(), std::string(kDestRefused)},
        {(fixtures() / "no-such" / "dir").string(), std::string(kDestNoParent)},
        {(data / "clone").string(), std::string(code_repo::kRefused)},
        {(fixtures() / "to-data" / "clone").string(), std::string(code_repo::kRefused)},
        {(fixtures() / "file").string(), std::string(code_repo::kDestNotEmpty)},
        {(fixtures() / "full").string(), std::string(code_repo::kDestNotEmpty)},
        {(fixtures() / "link").string(), std::string(code_repo::kDestNotEmpty)},
    };
    for (const auto& [dest, want] : cases)
        EXPECT_EQ(refused("code_repo_clone", {{"dest", dest}, {"url", url}}), want) << dest;
    EXPECT_EQ(refused("code_repo_clone", {{"dest", (fixtures() / "ok").string()}, {"url", "ftp://example.com/r"}}),
              kBadUrlForm);
    EXPECT_EQ(refused("code_repo_clone", {{"dest", (fixtures() / "ok").string()}, {"url", "http://u:p@127.0.0.1/r"}}),
              kBadUrlPassword);
    EXPECT_FALSE(fs::exists(fixtures() / "ok"));
}

TEST_F(CodeRepo, OriginWithoutItsTokenAndTheCurrentBranch) {
    const fs::path repo = fixtures() / "own";
    git(fixtures(), "init -q -b trunk " + quoted(repo));
    auto origin = [&](const fs::path& p) { return ok("code_repo_origin", {{"repoPath", p.string()}}); };
    EXPECT_TRUE(origin(repo)["headBranch"].is_null()) << "an unborn HEAD does not resolve";
    write_file(repo / "sub/f.txt", "x");
    git(repo, "add -A");
    git(repo, "commit -q -m one");
    EXPECT_EQ(origin(repo), (Json{{"root", fs::canonical(repo).string()}, {"remoteUrl", nullptr}, {"headBranch", "trunk"}}));
    git(repo, "remote add origin https://me:ghp_secret@example.com/team/r.git");
    EXPECT_EQ(origin(repo)["remoteUrl"], "https://example.com/team/r.git");
    git(repo, "remote set-url origin ssh://git@example.com/team/r.git");
    EXPECT_EQ(origin(repo)["remoteUrl"], "ssh://git@example.com/team/r.git");
    git(repo, "checkout -q --detach");
    EXPECT_TRUE(origin(repo)["headBranch"].is_null());

    EXPECT_EQ(refused("code_repo_origin", {{"repoPath", (repo / "sub").string()}}), kNotGit);
    git(fixtures(), "init -q --bare " + quoted(fixtures() / "bare.git"));
    EXPECT_EQ(refused("code_repo_origin", {{"repoPath", (fixtures() / "bare.git").string()}}), kNotGit);
    EXPECT_EQ(refused("code_repo_origin", {{"repoPath", (fixtures() / "nowhere").string()}}), kMissing);
    EXPECT_EQ(refused("code_repo_origin", {{"repoPath", app().paths().app_local_data.string()}}), kRefused);
}

TEST_F(CodeRepo, TheLogGroupsCommitsByBranchAndMarksWhatIsPushed) {
    const fs::path repo = fixtures() / "log";
    git(fixtures(), "init -q -b main " + quoted(repo));
    auto commit = [&](const std::string& msg) { git(repo, "commit -q --allow-empty -m " + quoted(fs::path(msg))); };
    commit("one");
    commit("two");
    git(repo, "update-ref refs/remotes/origin/main HEAD");
    commit("three (local only)");
    git(repo, "checkout -q -b feature HEAD~1");
    commit("feature work");
    git(repo, "checkout -q main");
    git(repo, "remote add origin https://u:tok@example.com/r.git");

    Json log = ok("code_repo_commits", {{"repoPath", repo.string()}});
    EXPECT_EQ(log["defaultBranch"], "main");
    EXPECT_EQ(log["headBranch"], "main");
    EXPECT_EQ(log["remoteUrl"], "https://example.com/r.git");
    EXPECT_FALSE(log["truncated"]);
    std::vector<std::tuple<std::string, std::string, bool, bool>> seen;
    for (const Json& c : log["commits"])
        seen.emplace_back(c["summary"], c["branch"], c["onDefault"], c["pushed"]);
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, std::string, bool, bool>>{
                        {"three (local only)", "main", true, false},
                        {"two", "main", true, true},
                        {"one", "main", true, true},
                        {"feature work", "feature", false, false}}));
    EXPECT_EQ(ok("code_repo_commits", {{"repoPath", repo.string()}, {"limit", 0}})["truncated"], true);
    EXPECT_EQ(refused("code_repo_commits", {{"repoPath", "rel"}}),
              "code_repo_refused: the repository folder must be an absolute path");
    EXPECT_EQ(refused("code_repo_commits", {{"repoPath", "//server/share"}}),
              "code_repo_refused: the repository folder must be on this computer");
    EXPECT_EQ(refused("code_repo_commits", {{"repoPath", (fixtures() / "none").string()}}),
              "code_repo_missing: the repository folder was not found on this device");
}

TEST_F(CodeRepo, TheWslScriptClonesWithCredentialsFromTheEnvironment) {
    const std::string url = served("wsl");
    const WslTarget target{"Debian", fixtures().string()};
    auto r = clone_in_wsl(target, "inside", "\\\\wsl$\\Debian\\inside", url, "develop",
                          git_credentials::UserPass{server().user(), git_credentials::SecretText(server().password())},
                          local_sh);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->path, "\\\\wsl$\\Debian\\inside");
    EXPECT_EQ(r->branch, "develop");
    EXPECT_FALSE(r->branch_missing);
    EXPECT_EQ(read_file(fixtures() / "inside" / "dev.txt"), "dev\n");
    EXPECT_EQ(git(fixtures() / "inside", "config --get remote.origin.url"), url) << "no credentials in the clone";

    auto missing = clone_in_wsl(target, "other", "d", url, "nope",
                                git_credentials::UserPass{server().user(), git_credentials::SecretText(server().password())},
                                local_sh);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->branch, "main");
    EXPECT_TRUE(missing->branch_missing);

    auto denied = clone_in_wsl(target, "denied", "d", url, std::nullopt, git_credentials::None{}, local_sh);
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().starts_with("code_repo_clone_failed: ")) << denied.error();
    EXPECT_EQ(clone_in_wsl({"Debian", (fixtures() / "no-such").string()}, "x", "d", url, std::nullopt,
                           git_credentials::None{}, local_sh)
                  .error()
                  .rfind("code_repo_clone_failed: ", 0),
              0u);
}

}  // namespace
}  // namespace quorvy::git_sync::test
