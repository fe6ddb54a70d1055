// A fetch from a remote on this machine (a folder or a file:// address),
// which libgit2 packs in memory object by object: a file over the checkout
// bound that the fetch would bring is refused before the fetch holds it, as
// clone, merge and adopt refuse it, and nothing moves. Smaller news comes in.
#include "git_sync/git_sync.hpp"
#include "peers.hpp"
#include "support/hostile_row.hpp"

namespace quorvy::git_sync::test {
namespace {

namespace qt = quorvy::testing;

constexpr std::uint64_t kBig = kMaxCheckoutBlob + (std::uint64_t{44} << 20);

class PathRemote : public GitApp {};

TEST_F(PathRemote, AFileOverTheBoundIsRefusedBeforeTheFetchHoldsIt) {
    const fs::path bare = bare_with("near", "main", {{"a.txt", "one\n"}});
    const fs::path work = fixtures() / "near-work";
    const fs::path repo = mirror("near");
    ok("git_clone", {{"repoPath", repo.string()}, {"url", bare.string()}});
    const std::string before = git(repo, "rev-parse refs/remotes/origin/main");

    // Small news arrives as usual.
    write_file(work / "b.txt", "two\n");
    git(work, "add b.txt");
    git(work, "commit -q -m two");
    git(work, "push -q " + quoted(bare) + " main");
    ok("git_fetch", {{"repoPath", repo.string()}});
    const std::string small = git(repo, "rev-parse refs/remotes/origin/main");
    EXPECT_NE(small, before);

    sh("head -c " + std::to_string(kBig) + " /dev/zero > " + quoted(work / "big.bin"));
    git(work, "add big.bin");
    git(work, "commit -q -m big");
    git(work, "push -q " + quoted(bare) + " main");
    const std::string refused_text = "fetch failed: the file big.bin is " + std::to_string(kBig) +
                                     " bytes, more than the " + std::to_string(kMaxCheckoutBlob) +
                                     " bytes a checkout takes";
    for (const std::string& url : {bare.string(), "file://" + bare.string()}) {
        ok("git_set_remote", {{"repoPath", repo.string()}, {"name", "origin"}, {"url", url}});
        const std::string name = "git fetch from " + url.substr(0, 7) + "..., file over the bound";
        auto got = qt::run_row(name, 120s, [&] {
            auto r = shell->invoke("git_fetch", {{"repoPath", repo.string()}});
            return r.ok ? std::string() : r.value.get<std::string>();
        });
        qt::expect_row(name, got, refused_text, 30s);
        EXPECT_EQ(git(repo, "rev-parse refs/remotes/origin/main"), small) << url;
    }
}

}  // namespace
}  // namespace quorvy::git_sync::test
