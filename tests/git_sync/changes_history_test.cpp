// The read-only views of a mirror: changed files, texts before and after,
// history with each commit's files, and a file's text at a commit.
#include "git_app.hpp"
#include "git_sync/git_sync.hpp"

namespace quorvy::git_sync::test {
namespace {

// Builds small repositories, changes them on disk or through git, and checks what the view
// commands report about them. repo_with() makes the repository and its first commit through the
// app's own commands; a test then edits the working folder and queries it with changes(), read()
// or history(). Calls expected to succeed go through ok(), which hands back the value, and
// expected failures through refused(), which hands back the error text.
class Views : public GitApp {
protected:
    fs::path repo_with(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path repo = mirror(name);
        ok("git_init_or_open", {{"repoPath", repo.string()}});
        for (const auto& [path, text] : files) write_file(repo / path, text);
        // Without files no commit is made, which leaves a repository with no HEAD commit. Tests of
        // that state pass an empty list.
        if (!files.empty()) ok("git_commit_all", {{"repoPath", repo.string()}, {"message", "first"}});
        return repo;
    }
    Json changes(const fs::path& repo) { return ok("git_changes", {{"repoPath", repo.string()}}); }
    Json read(const fs::path& repo, std::uint64_t max_read, Json skip = nullptr) {
        Json args{{"repoPath", repo.string()}, {"maxRead", max_read}};
        // A missing prefix and an empty one are different requests: the first skips nothing, the
        // second skips all texts. Hence the key is left out for null.
        if (!skip.is_null()) args["skipPrefix"] = skip;
        return ok("git_changes_read", args);
    }
    Json history(const fs::path& repo, Json extra = Json::object()) {
        extra["repoPath"] = repo.string();
        return ok("git_history", extra);
    }
    static Json changed(const std::string& path, const std::string& kind) { return {{"path", path}, {"kind", kind}}; }
};

TEST_F(Views, ChangedFilesAreListedByPathBytes) {
    EXPECT_EQ(changes(mirror("none")), Json::array());
    EXPECT_EQ(history(mirror("none")), Json::array());
    // For a folder that does not exist the lists are empty, but asking for a file's text is an
    // error. The rfind at position 0 tests how the message begins.
    EXPECT_EQ(refused("git_file_at_head", {{"repoPath", mirror("none").string()}, {"path", "a"}}).rfind("Failed to open git repo: ", 0), 0u);

    const fs::path repo = repo_with("c", {{"old.txt", "o\n"}, {"a.txt", "a\n"}, {".gitignore", "*.log\n"}});
    // A rename is reported as two entries, old.txt deleted and new.txt added.
    fs::rename(repo / "old.txt", repo / "new.txt");
    // Byte order puts capitals first, so B.txt precedes a.txt. It also puts a.txt before a/b.txt,
    // since the dot is one below the slash in ASCII.
    write_file(repo / "B.txt", "b\n");
    write_file(repo / "a/b.txt", "nested\n");
    write_file(repo / "a/deep/c.txt", "deeper\n");
    write_file(repo / "a.txt", "changed\n");
    write_file(repo / "x.log", "ignored\n");
    write_file(repo / "staged.txt", "s\n");
    git(repo, "add staged.txt");
    // The file is gone from disk but still staged, and it is listed as added.
    fs::remove(repo / "staged.txt");
    // A name that is not valid UTF-8 is left out of the list, and the other entries are still
    // reported.
    write_file(repo / "bad-\xff.txt", "not utf-8 name\n");
    EXPECT_EQ(changes(repo), Json::array({changed("B.txt", "added"), changed("a.txt", "modified"),
                                          changed("a/b.txt", "added"), changed("a/deep/c.txt", "added"),
                                          changed("new.txt", "added"), changed("old.txt", "deleted"),
                                          changed("staged.txt", "added")}));
}

TEST_F(Views, ChangedTextsBeforeAndAfterWithinTheirLimits) {
    // Exactly the cap. The test writes it with one extra byte first, which makes the text after
    // the change null while the small text before it is still given.
    const std::string big(kMaxChangedText, 'x');
    const fs::path repo = repo_with("t", {{"del.txt", "gone\n"}, {"mod.txt", "before\n"}, {"link.txt", "was a file\n"},
                                          {"big.txt", "small\n"}, {"bad.txt", "ok\n"}});
    fs::remove(repo / "del.txt");
    write_file(repo / "mod.txt", "after\n");
    write_file(repo / "new.txt", "fresh\n");
    fs::remove(repo / "link.txt");
    // A file replaced by a symbolic link counts as modified, and its new text is null, so the
    // content of the link's target never appears.
    fs::create_symlink("/etc/hostname", repo / "link.txt");
    write_file(repo / "big.txt", big + "!");
    write_file(repo / "bad.txt", "caf\xe9\n");
    write_file(repo / "skip/inner.txt", "s\n");

    auto entry = [](std::string path, std::string kind, Json before, Json after) {
        return Json{{"path", path}, {"kind", kind}, {"before", before}, {"after", after}};
    };
    // The sorted order matters below, where entries are picked by position: 1 is big.txt, 2 is
    // del.txt, 5 is new.txt and 6 is the file under skip.
    EXPECT_EQ(read(repo, 100),
              Json::array({entry("bad.txt", "modified", "ok\n", "caf\uFFFD\n"), entry("big.txt", "modified", "small\n", nullptr),
                           entry("del.txt", "deleted", "gone\n", nullptr), entry("link.txt", "modified", "was a file\n", nullptr),
                           entry("mod.txt", "modified", "before\n", "after\n"), entry("new.txt", "added", nullptr, "fresh\n"),
                           entry("skip/inner.txt", "added", nullptr, "s\n")}));
    write_file(repo / "big.txt", big);
    EXPECT_EQ(read(repo, 100)[1]["after"], big) << "exactly the cap is still read";

    // Positions count skipped entries too; an empty prefix skips everything.
    Json limited = read(repo, 2);
    EXPECT_EQ(limited.size(), 7u);
    EXPECT_TRUE(limited[1]["after"].is_string());
    EXPECT_TRUE(limited[2]["before"].is_null());
    Json skipped = read(repo, 100, "skip/");
    EXPECT_TRUE(skipped[6]["after"].is_null());
    EXPECT_TRUE(skipped[5]["after"].is_string());
    for (const Json& e : read(repo, 100, "")) EXPECT_TRUE(e["before"].is_null() && e["after"].is_null()) << e;
    // Zero is taken literally as no texts, not as no limit.
    for (const Json& e : read(repo, 0)) EXPECT_TRUE(e["before"].is_null() && e["after"].is_null()) << e;

    // A held folder lock is not waited for.
    auto folder = repo_lock(repo.string());
    // The lock is held until the test ends, so a read that waited for it could not finish.
    std::lock_guard held(*folder);
    EXPECT_EQ(read(repo, 100).size(), 7u);
}

TEST_F(Views, ChangedTextsOfFoldersWithoutARepositoryOrWorkingFolder) {
    EXPECT_EQ(read(mirror("none"), 5), Json::array());
    const fs::path bare = mirror("bare");
    fs::create_directories(bare);
    git(bare, "init -q --bare");
    // A bare repository is refused, whereas a missing folder gives an empty list.
    EXPECT_EQ(refused("git_changes_read", {{"repoPath", bare.string()}, {"maxRead", 5}}), kNoWorkingFolder);
    const fs::path fresh = repo_with("fresh", {});
    write_file(fresh / "a.txt", "a\n");
    // With no commit to compare against, the file counts as added and has no earlier text.
    EXPECT_EQ(read(fresh, 5), Json::array({Json{{"path", "a.txt"}, {"kind", "added"}, {"before", nullptr}, {"after", "a\n"}}}));
}

TEST_F(Views, HistoryListsCommitsWithTheirFilesWithinLimits) {
    const fs::path repo = repo_with("h", {{"b.txt", "1\n"}, {"a.txt", "1\n"}});
    write_file(repo / "a.txt", "2\n");
    ok("git_commit_all", {{"repoPath", repo.string()}, {"message", "second\n\nbody text"}, {"authorName", "Ann"}});
    fs::remove(repo / "b.txt");
    write_file(repo / "dir/c.txt", "3\n");
    ok("git_commit_all", {{"repoPath", repo.string()}, {"message", "third"}});

    Json all = history(repo);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["message"], "third");
    // Files are ordered by path within each commit, and commits run from newest to oldest.
    EXPECT_EQ(all[0]["files"], Json::array({changed("b.txt", "deleted"), changed("dir/c.txt", "added")}));
    // Only the first line of the message is given; the body is dropped.
    EXPECT_EQ(all[1]["message"], "second");
    EXPECT_EQ(all[1]["author"], "Ann");
    EXPECT_EQ(all[1]["parent"], all[2]["oid"]);
    EXPECT_TRUE(all[2]["parent"].is_null());
    // The first commit has no parent, so all its files count as added.
    EXPECT_EQ(all[2]["files"], Json::array({changed("a.txt", "added"), changed("b.txt", "added")}));
    // The time is the committer's, in whole seconds, as %ct prints it.
    EXPECT_EQ(all[2]["time"].get<std::int64_t>(), std::stoll(git(repo, "log -1 --format=%ct " + all[2]["oid"].get<std::string>())));

    EXPECT_EQ(history(repo, {{"path", " a.txt "}}).size(), 2u);
    // The limit is applied after the path filter. The newest commit does not touch a.txt, so
    // limiting first would have left nothing.
    EXPECT_EQ(history(repo, {{"path", "a.txt"}, {"limit", 1}})[0]["oid"], all[1]["oid"]);
    // A folder name matches no commit, although dir/c.txt lies inside it.
    EXPECT_EQ(history(repo, {{"path", "dir"}}), Json::array());
    // Zero is raised to one.
    EXPECT_EQ(history(repo, {{"limit", 0}}).size(), 1u);
    EXPECT_EQ(refused("git_history", {{"repoPath", repo.string()}, {"path", "../a.txt"}}),
              "Not a file inside the repository: ../a.txt");

    // 620 more commits: the default limit and the upper bound.
    std::string script;
    // Only the first commit names its parent; the later ones continue the branch within the same
    // import. Each data line states the exact byte count of what follows, so 12 needs "data 2".
    // The changing number makes every commit alter n.txt.
    for (int i = 0; i < 620; ++i)
        script += "commit refs/heads/main\ncommitter F <f@x> " + std::to_string(1700000000 + i) +
                  " +0000\ndata 2\nc\n" + (i == 0 ? "from " + git(repo, "rev-parse HEAD") + "\n" : std::string()) +
                  "M 100644 inline n.txt\ndata " + std::to_string(std::to_string(i).size()) + "\n" + std::to_string(i) +
                  "\n\n";
    write_file(fixtures() / "import", script);
    git(repo, "fast-import --quiet < " + quoted(fixtures() / "import"));
    EXPECT_EQ(history(repo).size(), 100u);
    // With the three earlier commits there are 623, enough to show that 1000 is lowered to 500.
    EXPECT_EQ(history(repo, {{"limit", 1000}}).size(), 500u);
}

TEST_F(Views, FileTextsAtHeadAndAtACommit) {
    const fs::path repo = repo_with("f", {{"a.txt", "one\n"}, {"dir/b.txt", "caf\xe9\n"}});
    const std::string first = git(repo, "rev-parse HEAD");
    write_file(repo / "a.txt", "two\n");
    ok("git_commit_all", {{"repoPath", repo.string()}, {"message", "second"}});
    write_file(repo / "new.txt", "n\n");
    auto at_head = [&](const std::string& path) { return ok("git_file_at_head", {{"repoPath", repo.string()}, {"path", path}}); };
    auto at = [&](const std::string& oid, const std::string& path) {
        return ok("git_file_at", {{"repoPath", repo.string()}, {"oid", oid}, {"path", path}});
    };
    EXPECT_EQ(at_head("a.txt"), "two\n");
    // A backslash is read as a folder separator, and the byte that is not UTF-8 becomes a
    // replacement character.
    EXPECT_EQ(at_head("dir\\b.txt"), "caf\uFFFD\n");
    // The file exists on disk but not in HEAD. That gives null, while a folder, checked next, is
    // an error.
    EXPECT_TRUE(at_head("new.txt").is_null());
    EXPECT_NE(refused("git_file_at_head", {{"repoPath", repo.string()}, {"path", "dir"}}).find("; class="), std::string::npos);
    EXPECT_EQ(refused("git_file_at_head", {{"repoPath", repo.string()}, {"path", "/etc/passwd"}}),
              "Not a file inside the repository: /etc/passwd");
    EXPECT_TRUE(ok("git_file_at_head", {{"repoPath", repo_with("empty", {}).string()}, {"path", "a.txt"}}).is_null());

    // Blanks around the id are trimmed before it is checked.
    EXPECT_EQ(at("  " + first + " ", "a.txt"), "one\n");
    EXPECT_TRUE(at(first, "new.txt").is_null());
    for (const std::string& bad : std::vector<std::string>{"xyz", "", std::string(41, 'a')})
        EXPECT_EQ(refused("git_file_at", {{"repoPath", repo.string()}, {"oid", bad}, {"path", "a.txt"}}),
                  "Not a commit id: " + bad);
    // Eight digits pass as an id but are not expanded to the full one, so the lookup fails instead
    // of finding the commit.
    EXPECT_NE(refused("git_file_at", {{"repoPath", repo.string()}, {"oid", first.substr(0, 8)}, {"path", "a.txt"}})
                  .find("code=NotFound (-3)"),
              std::string::npos);
    // Any dot-dot segment is refused, even though this path would resolve to b inside the
    // repository.
    EXPECT_EQ(refused("git_file_at", {{"repoPath", repo.string()}, {"oid", first}, {"path", "a/../b"}}),
              "Not a file inside the repository: a/../b");
}

}  // namespace
}  // namespace quorvy::git_sync::test
