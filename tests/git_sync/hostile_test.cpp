// The git rows of the hostile-peer table: a repository of a few megabytes
// whose one file inflates past the checkout bound. Clone (mirror and code
// repository, over smart HTTP), merge and adopt refuse it before a byte of it
// is held, with the same text, and leave nothing half written.
#include "git_sync/git_sync.hpp"
#include "peers.hpp"
#include "support/hostile_row.hpp"

namespace quorvy::git_sync::test {
namespace {

namespace qt = quorvy::testing;

// Just over the bound: enough to show the memory, quick to make.
constexpr std::uint64_t kBig = kMaxCheckoutBlob + (std::uint64_t{44} << 20);

class GitHostile : public GitApp {
protected:
    static GitHttp& server() {
        static GitHttp http("coder", "t0ken-value");
        return http;
    }
    // Adds big.bin, kBig zero bytes, as one commit on the work tree and pushes it.
    void commit_big(const fs::path& work, const fs::path& bare) {
        sh("head -c " + std::to_string(kBig) + " /dev/zero > " + quoted(work / "big.bin"));
        git(work, "add big.bin");
        git(work, "commit -q -m big");
        git(work, "push -q " + quoted(bare) + " main");
    }
    std::string row(const std::string& name, const std::string& cmd, Json args) {
        auto got = qt::run_row(name, 120s, [&] {
            auto r = shell->invoke(cmd, args);
            return r.ok ? std::string() : r.value.get<std::string>();
        });
        qt::expect_row(name, got, expected_, 30s);
        return got.error;
    }
    const std::string refused_ = "the file big.bin is " + std::to_string(kBig) + " bytes, more than the " +
                                 std::to_string(kMaxCheckoutBlob) + " bytes a checkout takes";
    std::string expected_;
};

TEST_F(GitHostile, AFileOverTheBoundIsRefusedByCloneMergeAndAdopt) {
    // A mirror of the small history, all over smart HTTP; then the big file on the remote.
    bare_with("grow", "main", {{"a.txt", "one\n"}});
    fs::rename(fixtures() / "grow.git", server().root() / "grow.git");
    const std::string url = server().url("grow");
    const Json login = {{"token", server().password()}, {"username", server().user()}};
    const fs::path repo = mirror("grow");
    Json args = login;
    args["repoPath"] = repo.string();
    args["url"] = url;
    ok("git_clone", args);
    const std::string before = git(repo, "rev-parse HEAD");
    commit_big(fixtures() / "grow-work", server().root() / "grow.git");
    const auto packed = sh("du -sb " + quoted(server().root() / "grow.git") + " | cut -f1").output;
    EXPECT_LT(std::stoull(packed), 8u << 20) << "the served repository stays small";

    expected_ = refused_;
    args = login;
    args["repoPath"] = repo.string();
    row("git merge, file over the bound", "git_merge_remote", args);
    EXPECT_EQ(git(repo, "rev-parse HEAD"), before);
    EXPECT_FALSE(fs::exists(repo / "big.bin"));
    row("git adopt, file over the bound", "git_adopt_remote", {{"repoPath", repo.string()}});
    EXPECT_EQ(git(repo, "rev-parse HEAD"), before);
    EXPECT_FALSE(fs::exists(repo / "big.bin"));

    // Clone, both kinds.
    const fs::path mirrored = mirror("big");
    expected_ = "clone failed: " + refused_;
    args = login;
    args["repoPath"] = mirrored.string();
    args["url"] = url;
    row("git clone over http, file over the bound", "git_clone", args);
    EXPECT_FALSE(fs::exists(mirrored));
    const fs::path code = fixtures() / "code";
    expected_ = "code_repo_clone_failed: clone failed: " + refused_;
    args = login;
    args["dest"] = code.string();
    args["url"] = url;
    row("code repo clone over http, file over the bound", "code_repo_clone", args);
    EXPECT_FALSE(fs::exists(code));
}

}  // namespace
}  // namespace quorvy::git_sync::test
