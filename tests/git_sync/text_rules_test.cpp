// The text rules of the git views and the code repositories: relative paths,
// clone addresses, user information in addresses, the WSL script's output and
// the log's commit entries.
#include <gtest/gtest.h>

#include "git_sync/code_repo.hpp"
#include "git_sync/git_sync.hpp"

namespace quorvy::git_sync {
namespace {

using namespace code_repo;

TEST(SafeRel, RefusesPathsThatLeaveTheWorkingFolder) {
    for (std::string bad : {"", "   ", "/etc/passwd", "\\x", "C:/x", "a:b", "../x", "a/../b", "a\\..\\b", "a/.."})
        EXPECT_EQ(safe_rel(bad).error(), "Not a file inside the repository: " + bad) << bad;
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"a/./b", "a/./b"}, {"a//b", "a//b"}, {"..a/b..", "..a/b.."}, {"  a/b.txt \t", "a/b.txt"}})
        EXPECT_EQ(safe_rel(in).value(), out) << in;
}

TEST(CloneUrl, AcceptsTheSafeFormsOnly) {
    const std::string spaces(kBadUrlSpaces), password(kBadUrlPassword), http(kBadUrlHttp), form(kBadUrlForm);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://example.com/team/repo.git", ""},
        {"https://user@example.com/repo.git", ""},
        {"https://", ""},
        {"https://user:secret@example.com/repo.git", password},
        {"https://user@example.com:8443/repo.git", password},
        {"http://localhost/r.git", ""},
        {"http://127.0.0.1:8080/r.git", ""},
        {"http://[::1]:80/r.git", ""},
        {"http://example.com/r.git", http},
        {"http://localhost.example.com/r.git", http},
        {"http://user:pw@127.0.0.1/r.git", password},
        {"ssh://git@example.com:2222/r.git", ""},
        {"ssh://git:pw@example.com/r.git", password},
        {"git@example.com:team/r.git", ""},
        {"example.com:team/r.git", form},
        {"git@example.com:", form},
        {"a/b@example.com:r", form},
        {"ftp://example.com/r.git", form},
        {"/srv/git/r.git", form},
        {"HTTPS://example.com/r.git", form},
        {"", spaces},
        {"https://example.com/a b", spaces},
        {"https://example.com/a\tb", spaces},
        {"https://example.com/a\nb", spaces},
        {"https://example.com/a\u00a0b", spaces},
        {"https://example.com/a\x7f", spaces},
    };
    for (const auto& [url, want] : cases) {
        auto r = check_clone_url(url);
        EXPECT_EQ(r ? std::string() : r.error(), want) << url;
    }
}

TEST(UserInfo, IsRemovedFromHttpAddressesOnly) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        // address, origin form, log form
        {"https://user:tok@example.com/r.git", "https://example.com/r.git", "https://example.com/r.git"},
        {"http://a@b@127.0.0.1:9/r", "http://127.0.0.1:9/r", "http://127.0.0.1:9/r"},
        {"https://example.com/p@x", "https://example.com/p@x", "https://example.com/p@x"},
        {"ssh://git@example.com/r", "ssh://git@example.com/r", "ssh://git@example.com/r"},
        {"git@example.com:r.git", "git@example.com:r.git", "git@example.com:r.git"},
        {"  https://u:t@example.com/r ", "  https://u:t@example.com/r ", "https://example.com/r"},
    };
    for (const auto& [url, origin, log] : cases) {
        EXPECT_EQ(strip_userinfo(url), origin) << url;
        EXPECT_EQ(log_strip_userinfo(url), log) << url;
    }
}

TEST(WslClone, ScriptOutputAndFailureLines) {
    EXPECT_EQ(kWslCloneScript.size(), 708u);
    EXPECT_TRUE(kWslCloneScript.ends_with("exit 0"));
    EXPECT_EQ(wsl_clone_answer("\x1e" "main\n"), std::make_pair(std::string("main"), false));
    EXPECT_EQ(wsl_clone_answer(" missing \n\x1e" "main\n"), std::make_pair(std::string("main"), true));
    EXPECT_EQ(wsl_clone_answer("develop\n"), std::make_pair(std::string("develop"), false));
    EXPECT_EQ(wsl_clone_answer("\x1e"), std::make_pair(std::string(), false));

    EXPECT_EQ(wsl_failure_line(""), "git failed");
    EXPECT_EQ(wsl_failure_line("\n  \r\n"), "git failed");
    EXPECT_EQ(wsl_failure_line("Cloning...\r\nfatal: could not read 'https://me:s3cret@host.example/r.git/'\r\n\n"),
              "fatal: could not read 'https://host.example/r.git/'");
    EXPECT_EQ(wsl_failure_line("x http://a@b@h:1/p and https://h2 \"ssh://u@h3\""),
              "x http://h:1/p and https://h2 \"ssh://h3\"");
    EXPECT_EQ(wsl_failure_line(std::string(400, 'e')), std::string(300, 'e'));
    EXPECT_EQ(wsl_failure_line("bad \xff byte"), "bad \uFFFD byte");
}

TEST(WslClone, RefusesBeforeStartingAnything) {
    bool ran = false;
    const ShRunner runner = [&](auto, auto, auto&, auto&) -> std::expected<terminal::wsl_path::ShOutput, std::string> {
        ran = true;
        return std::unexpected("no wsl");
    };
    const WslTarget target{"Debian", "/home/u"};
    EXPECT_EQ(clone_in_wsl(target, "r", "d", "u", std::nullopt, git_credentials::SshKey{"git", git_credentials::SecretText("KEY"), std::nullopt}, runner)
                  .error(),
              kWslSshKey);
    for (std::string branch : {"-x", "a\tb", "a b"})
        EXPECT_EQ(clone_in_wsl(target, "r", "d", "u", branch, git_credentials::None{}, runner).error(), kWslBadBranch)
            << branch;
    EXPECT_FALSE(ran);
    EXPECT_EQ(clone_in_wsl(target, "r", "d", "u", "  ", git_credentials::None{}, runner).error(), kWslNotStarted);
    EXPECT_TRUE(ran);
}

TEST(CodeRepoLog, CommitEntriesSplitAndCapTheMessage) {
    CodeCommit c = commit_entry("id", 7, "Ann", "First line\r\n\r\nSecond text\n", "origin/main", true);
    EXPECT_EQ(c.summary, "First line");
    EXPECT_EQ(c.body, "Second text");
    EXPECT_EQ(c.branch, "main");
    EXPECT_TRUE(c.on_default);
    EXPECT_EQ(commit_entry("id", 7, "", "one line", "origin/feature", false).branch, "origin/feature");
    EXPECT_EQ(commit_entry("id", 7, "", "one line", "x", false).body, "");
    EXPECT_EQ(commit_entry("id", 7, "", std::string(600, 'a'), "x", false).summary, std::string(500, 'a'));
    EXPECT_EQ(capped("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
}

}  // namespace
}  // namespace quorvy::git_sync
