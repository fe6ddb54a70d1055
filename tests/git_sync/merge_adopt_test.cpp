// Merging a remote branch into a mirror, settling its conflicts, adopting the
// remote's history and undoing that, with local remotes made by the git
// program, through the real dispatcher.
#include <sys/stat.h>

#include "git_app.hpp"
#include "git_sync/git_sync.hpp"

namespace quorvy::git_sync::test {
namespace {

const std::string kCafe = "caf\xe9.txt";  // not UTF-8

class MergeAdopt : public GitApp {
protected:
    // A mirror cloned from a remote with the given files on main.
    fs::path cloned(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        bare_with(name, "main", files);
        const fs::path repo = mirror(name);
        ok("git_clone", {{"repoPath", repo.string()}, {"url", (fixtures() / (name + ".git")).string()}});
        return repo;
    }
    // One commit on the remote's main: files written (an empty text deletes).
    void remote_commit(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path work = fixtures() / (name + "-work");
        for (const auto& [path, text] : files)
            if (text.empty())
                fs::remove(work / path);
            else
                write_file(work / path, text);
        git(work, "add -A");
        git(work, "commit -q -m remote");
        git(work, "push -q " + quoted(fixtures() / (name + ".git")) + " main");
    }
    void local_commit(const fs::path& repo, const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [path, text] : files)
            if (text.empty())
                fs::remove(repo / path);
            else
                write_file(repo / path, text);
        ASSERT_TRUE(ok("git_commit_all", {{"repoPath", repo.string()}, {"message", "local"}}).is_string());
    }
    Json merge(const fs::path& repo, Json extra = Json::object()) {
        extra["repoPath"] = repo.string();
        return ok("git_merge_remote", extra);
    }
    std::string head(const fs::path& repo) { return git(repo, "rev-parse HEAD"); }
    Json adopt(const fs::path& repo, Json extra = Json::object()) {
        extra["repoPath"] = repo.string();
        return ok("git_adopt_remote", extra);
    }
    std::string adopt_refused(const fs::path& repo, Json extra = Json::object()) {
        extra["repoPath"] = repo.string();
        return refused("git_adopt_remote", extra);
    }
    // A mirror left in a conflicted merge on the given files.
    fs::path conflicted(const std::string& name) {
        const fs::path repo =
            cloned(name, {{"z.txt", "base\n"}, {"dir/a.txt", "base\n"}, {kCafe, "base\n"}, {"gone.txt", "base\n"},
                          {"same.txt", "base\n"}});
        remote_commit(name, {{"z.txt", "remote\n"}, {"dir/a.txt", "remote\n"}, {kCafe, "remote\n"}, {"gone.txt", ""},
                             {"theirs-only.txt", "t\n"}});
        local_commit(repo, {{"z.txt", "local\n"}, {"dir/a.txt", "local\n"}, {kCafe, "local\n"}, {"gone.txt", "local\n"}});
        return repo;
    }
};

TEST_F(MergeAdopt, UpToDateOrAMergeCommitWithBothParents) {
    const fs::path repo = cloned("m", {{"a.txt", "one\n"}});
    const std::string before = head(repo);
    EXPECT_EQ(merge(repo, {{"branch", "nope"}}), Json::parse(R"({"status":"up_to_date","conflicts":[],"commit":null})"));
    EXPECT_EQ(merge(repo), Json::parse(R"({"status":"up_to_date","conflicts":[],"commit":null})"));
    EXPECT_EQ(head(repo), before);

    remote_commit("m", {{"b.txt", "theirs\n"}});
    local_commit(repo, {{"c.txt", "mine\n"}});
    const std::string mine = head(repo);
    Json merged = merge(repo, {{"authorName", "Ann"}, {"authorEmail", "ann@example.test"}});
    EXPECT_EQ(merged["status"], "merged");
    EXPECT_EQ(merged["conflicts"], Json::array());
    EXPECT_EQ(merged["commit"], head(repo));
    EXPECT_EQ(git(repo, "log -1 --format=%P%n%s%n%an"),
              mine + " " + git(repo, "rev-parse origin/main") + "\nMerge remote-tracking branch 'origin/main'\nAnn");
    EXPECT_EQ(read_file(repo / "b.txt"), "theirs\n");
    EXPECT_EQ(git(repo, "status --porcelain"), "");
}

TEST_F(MergeAdopt, ConflictsAreSortedUniqueAndResolvedPerPath) {
    const fs::path repo = conflicted("c");
    const std::string mine = head(repo);
    Json result = merge(repo);
    EXPECT_EQ(result, (Json{{"status", "conflicts"},
                            {"conflicts", {"caf\uFFFD.txt", "dir/a.txt", "gone.txt", "z.txt"}},
                            {"commit", nullptr}}));
    EXPECT_EQ(refused("git_commit_all", {{"repoPath", repo.string()}, {"message", "m"}}), kMergeInProgress);

    // The later entry for a path decides; an unknown side and a missing entry take the remote's version.
    const std::string commit =
        ok("git_resolve", {{"repoPath", repo.string()},
                           {"resolutions", Json::array({Json{{"path", "dir\\a.txt"}, {"side", "remote"}},
                                                        Json{{"path", "dir/a.txt"}, {"side", "LOCAL"}},
                                                        Json{{"path", "z.txt"}, {"side", "sideways"}},
                                                        Json{{"path", "gone.txt"}, {"side", "remote"}, {"x", 1}}})}});
    EXPECT_EQ(commit, head(repo));
    EXPECT_EQ(git(repo, "log -1 --format=%P%n%s"),
              mine + " " + git(repo, "rev-parse origin/main") + "\nResolve workspace sync conflicts");
    EXPECT_EQ(read_file(repo / "dir/a.txt"), "local\n");
    EXPECT_EQ(read_file(repo / "z.txt"), "remote\n");
    EXPECT_EQ(read_file(repo / kCafe), "remote\n");
    EXPECT_FALSE(fs::exists(repo / "gone.txt"));
    EXPECT_EQ(git(repo, "status --porcelain"), "");
    EXPECT_FALSE(fs::exists(repo / ".git" / "MERGE_HEAD"));
    EXPECT_TRUE(ok("git_commit_all", {{"repoPath", repo.string()}, {"message", "after"}}).is_null());

    auto bad = shell->invoke("git_resolve", {{"repoPath", repo.string()}, {"resolutions", Json::array({Json{{"path", "a"}}})}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.get<std::string>().find("side"), std::string::npos) << bad.value;
}

TEST_F(MergeAdopt, ResolveNeverWritesThroughASymlinkedFolder) {
    const fs::path repo = conflicted("s");
    merge(repo);
    const fs::path outside = fixtures() / "outside";
    fs::create_directories(outside);
    fs::remove_all(repo / "dir");
    fs::create_directory_symlink(outside, repo / "dir");
    EXPECT_EQ(refused("git_resolve", {{"repoPath", repo.string()}, {"resolutions", Json::array()}}),
              "Not a file inside the repository: dir/a.txt");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(read_file(repo / "z.txt").substr(0, 7), "<<<<<<<") << "nothing was written";
    EXPECT_TRUE(fs::exists(repo / ".git" / "MERGE_HEAD"));

    // A symbolic link in the file's own place is replaced, not written through.
    const fs::path linked = conflicted("f");
    merge(linked);
    write_file(outside / "target.txt", "keep\n");
    fs::remove(linked / "z.txt");
    fs::create_symlink(outside / "target.txt", linked / "z.txt");
    ok("git_resolve", {{"repoPath", linked.string()}, {"resolutions", Json::array()}});
    EXPECT_EQ(read_file(outside / "target.txt"), "keep\n");
    EXPECT_FALSE(fs::is_symlink(linked / "z.txt"));
    EXPECT_EQ(read_file(linked / "z.txt"), "remote\n");

    // A FIFO in the file's place is refused at once, not waited on.
    const fs::path piped = conflicted("p");
    merge(piped);
    fs::remove(piped / "z.txt");
    ASSERT_EQ(::mkfifo((piped / "z.txt").c_str(), 0600), 0);
    EXPECT_EQ(refused("git_resolve", {{"repoPath", piped.string()}, {"resolutions", Json::array()}}),
              "not a regular file: " + (piped / "z.txt").string());
    EXPECT_TRUE(fs::exists(piped / ".git" / "MERGE_HEAD"));

    // A path the relative-path check refuses is never written either.
    const fs::path odd = cloned("o", {{"x:y.txt", "base\n"}});
    remote_commit("o", {{"x:y.txt", "remote\n"}});
    local_commit(odd, {{"x:y.txt", "local\n"}});
    EXPECT_EQ(merge(odd)["conflicts"], Json::array({"x:y.txt"}));
    EXPECT_EQ(refused("git_resolve", {{"repoPath", odd.string()}, {"resolutions", Json::array()}}),
              "Not a file inside the repository: x:y.txt");
}

TEST_F(MergeAdopt, AdoptRefusalsAndAdoptingIntoAFreshFolderWithItsUndo) {
    bare_with("a", "main", {{"a.txt", "one\n"}, {"b/c.txt", "two\n"}});
    const fs::path repo = mirror("a");
    ok("git_init_or_open", {{"repoPath", repo.string()}});
    ok("git_set_remote", {{"repoPath", repo.string()}, {"name", "origin"}, {"url", (fixtures() / "a.git").string()}});
    const std::string never = "adopt_refused: origin/main has not been fetched (or the remote is empty)";
    EXPECT_EQ(adopt_refused(repo), never);
    EXPECT_EQ(refused("git_undo_adopt", {{"repoPath", repo.string()}}), never);

    ok("git_fetch", {{"repoPath", repo.string()}});
    const std::string tip = git(repo, "rev-parse origin/main");
    write_file(repo / "draft.md", "mine\n");
    EXPECT_EQ(adopt_refused(repo), kChangesNotCommitted);
    EXPECT_EQ(adopt_refused(repo, {{"discardLocal", true}, {"resolutions", Json::array()}}), kNoMergeToResolve);
    EXPECT_EQ(adopt(repo, {{"discardLocal", true}}), (Json{{"status", "adopted"}, {"commit", tip}, {"discarded", 0}}));
    EXPECT_EQ(head(repo), tip);
    EXPECT_EQ(read_file(repo / "b/c.txt"), "two\n");
    EXPECT_EQ(read_file(repo / "draft.md"), "mine\n") << "untracked files stay";
    EXPECT_EQ(git(repo, "reflog -1 --format=%gs main"), "adopt remote");

    EXPECT_TRUE(ok("git_undo_adopt", {{"repoPath", repo.string()}}).is_null());
    EXPECT_EQ(sh("cd " + quoted(repo) + " && git rev-parse -q --verify refs/heads/main").status != 0, true);
    EXPECT_EQ(git(repo, "symbolic-ref HEAD"), "refs/heads/main");
    EXPECT_EQ(git(repo, "ls-files"), "");
    EXPECT_EQ(read_file(repo / "a.txt"), "one\n");
    EXPECT_EQ(git(repo, "status --porcelain -uall"), "?? a.txt\n?? b/c.txt\n?? draft.md");
}

TEST_F(MergeAdopt, LocalCommitsAreCountedAndOnlyDroppedWhenAsked) {
    const fs::path repo = cloned("l", {{"a.txt", "one\n"}});
    local_commit(repo, {{"b.txt", "1\n"}});
    local_commit(repo, {{"a.txt", "changed\n"}});
    EXPECT_EQ(adopt_refused(repo), "adopt_refused: 2 local commit(s) are not on origin/main");
    EXPECT_EQ(refused("git_undo_adopt", {{"repoPath", repo.string()}}), kUndoRefused);
    write_file(repo / "a.txt", "uncommitted\n");
    Json adopted = adopt(repo, {{"discardLocal", true}});
    EXPECT_EQ(adopted["status"], "adopted");
    EXPECT_EQ(adopted["discarded"], 2);
    EXPECT_EQ(head(repo), git(repo, "rev-parse origin/main"));
    EXPECT_EQ(read_file(repo / "a.txt"), "one\n");
    EXPECT_FALSE(fs::exists(repo / "b.txt"));
    fs::create_directories(repo / ".git" / "info");
    write_file(repo / ".git" / "info" / "exclude", "*.log\n");
    write_file(repo / "x.log", "ignored\n");
    EXPECT_EQ(adopt(repo)["discarded"], 0) << "an ignored file alone is no change";
}

TEST_F(MergeAdopt, AdoptKeepsThisDevicesSideOfAConflictedMerge) {
    const fs::path repo = conflicted("k");
    merge(repo);
    const std::string tip = git(repo, "rev-parse origin/main");
    EXPECT_EQ(adopt_refused(repo, {{"resolutions", Json::array()}}),
              "adopt_refused: 1 local commit(s) are not on origin/main");
    git(repo, "update-ref refs/remotes/origin/main HEAD");
    EXPECT_EQ(adopt_refused(repo, {{"resolutions", Json::array()}}), kChangesNotCommitted) << "the state test comes first";
    git(repo, "update-ref refs/remotes/origin/main " + git(repo, "rev-parse MERGE_HEAD"));

    // The first entry for a path decides; paths without one take the remote's version.
    Json kept = adopt(repo, {{"discardLocal", true},
                             {"message", "   "},
                             {"resolutions", Json::array({Json{{"path", "dir\\a.txt"}, {"side", "Local"}},
                                                          Json{{"path", "dir/a.txt"}, {"side", "remote"}},
                                                          Json{{"path", "gone.txt"}, {"side", "local"}}})}});
    EXPECT_EQ(kept["status"], "committed");
    EXPECT_EQ(kept["discarded"], 1);
    EXPECT_EQ(kept["commit"], head(repo));
    EXPECT_EQ(git(repo, "log -1 --format=%P%n%s"), tip + "\nKeep this device's changes");
    EXPECT_EQ(git(repo, "reflog -2 --format=%gs main"), "keep this device's changes\nadopt remote");
    EXPECT_EQ(read_file(repo / "dir/a.txt"), "local\n");
    EXPECT_EQ(read_file(repo / "gone.txt"), "local\n");
    EXPECT_EQ(read_file(repo / "z.txt"), "remote\n");
    EXPECT_EQ(read_file(repo / "theirs-only.txt"), "t\n");
    EXPECT_FALSE(fs::exists(repo / ".git" / "MERGE_HEAD"));
    EXPECT_EQ(refused("git_undo_adopt", {{"repoPath", repo.string()}}), kUndoRefused);

    // Every conflict taking the remote's side leaves nothing to keep.
    const fs::path other = conflicted("r");
    merge(other);
    EXPECT_EQ(adopt(other, {{"discardLocal", true}, {"resolutions", Json::array()}}),
              (Json{{"status", "adopted"}, {"commit", git(other, "rev-parse origin/main")}, {"discarded", 1}}));
}

}  // namespace
}  // namespace quorvy::git_sync::test
