// The git rows of the hostile-peer table that an honest remote plays: a
// forge's many references and a slow steady link, over git http-backend
// (tests/peers/git_http.py, sending at a set rate). Each clone finishes, as
// plain git's does, within its time and memory (support/hostile_row.hpp);
// the bounds stop only a remote that is silent, drips or sends without end
// (net_hostile_test.cpp).
#include "git_sync/git_sync.hpp"
#include "peers.hpp"
#include "support/hostile_row.hpp"

namespace quorvy::git_sync::test {
namespace {

namespace qt = quorvy::testing;

class GitNetProgress : public GitApp {
protected:
    void TearDown() override {
        set_net_limits(NetLimits{});
        GitApp::TearDown();
    }
    // A served bare repository of one commit, with `refs` more references
    // to it as a forge keeps its pull requests.
    void serve(GitHttp& server, const std::string& name, const std::string& content, std::size_t refs) {
        const fs::path bare = bare_with(name, "main", {{"a.bin", content}});
        const std::string head = git(bare, "rev-parse main");
        std::string packed;
        packed.reserve(refs * 64);
        for (std::size_t i = 1; i <= refs; ++i) packed += head + " refs/pull/" + std::to_string(i) + "/head\n";
        write_file(bare / "packed-refs", packed);
        fs::rename(bare, server.root() / (name + ".git"));
    }
    void clone_row(const char* what, GitHttp& server, const std::string& name, std::chrono::seconds within) {
        Json args = {{"repoPath", mirror(name).string()}, {"url", server.url(name)},
                     {"token", server.password()}, {"username", server.user()}};
        auto got = qt::run_row(what, 2 * within, [&] {
            auto r = shell->invoke("git_clone", args);
            return r.ok ? std::string() : r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
        });
        qt::expect_row(what, got, "", within);
        EXPECT_TRUE(fs::exists(mirror(name) / "a.bin")) << what;
    }
};

TEST_F(GitNetProgress, ManyReferencesAndASlowSteadyLinkClone) {
    // Beyond the old count of 250,000; at once, and over a steady 80 KB/s
    // link for longer than the old 60 s for the reference list.
    GitHttp fast("coder", "t0ken-value");
    serve(fast, "refs260k", "a\n", 260'001);
    clone_row("git clone: 260,001 references", fast, "refs260k", 60s);
    GitHttp link("coder", "t0ken-value", 80'000);
    serve(link, "refs100k", "a\n", 100'001);
    clone_row("git clone: 100,001 references at 80 KB/s", link, "refs100k", 150s);

    // A pack at a steady 20 KB/s for about 10 s, past the whole call's first
    // span of 6 s (at which a cap on the whole call would have cut it).
    NetLimits small;
    small.whole = 6s;
    small.answer = 4s;
    small.quiet = 2s;
    set_net_limits(small);
    std::string noise(200'000, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    GitHttp slow("coder", "t0ken-value", 20'000);
    serve(slow, "slow", noise, 0);
    clone_row("git clone: a pack at a steady 20 KB/s past the first span", slow, "slow", 40s);
}

}  // namespace
}  // namespace quorvy::git_sync::test
