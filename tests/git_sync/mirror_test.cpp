// The git commands on mirror folders with local remotes: the folder guard and
// lock, init, clone, remotes, status, commit, fetch, push, reset and merge
// abort, through the real dispatcher. The git program makes the fixtures.
#include "git_app.hpp"
#include "git_sync/git_sync.hpp"

namespace quorvy::git_sync::test {
namespace {

const std::string kRefused =
    "git_path_refused: git only works on Quorvy's own repository folders (workspace and scope mirrors)";
const std::string kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

class Mirror : public GitApp {
protected:
    Json status(const fs::path& repo, Json extra = Json::object()) {
        extra["repoPath"] = repo.string();
        return ok("git_status", extra);
    }
    Json commit(const fs::path& repo, const std::string& message = "save") {
        return ok("git_commit_all", {{"repoPath", repo.string()}, {"message", message}});
    }
    std::string head(const fs::path& repo) { return git(repo, "rev-parse HEAD"); }
    // A clone of a remote with one commit on main, plus the remote's work folder.
    fs::path cloned(const std::string& name) {
        bare_with(name, "main", {{"a.txt", "one\n"}});
        const fs::path repo = mirror(name);
        EXPECT_EQ(ok("git_clone", {{"repoPath", repo.string()}, {"url", (fixtures() / (name + ".git")).string()}}),
                  "main");
        return repo;
    }
};

TEST_F(Mirror, FoldersOutsideTheMirrorsAreRefusedByEveryCommand) {
    const fs::path local = app().paths().app_local_data;
    for (const fs::path& path : {fixtures() / "repo", local / "users" / "_local" / "workspace-mirror",
                                 local / "users" / "_local" / "other" / "r", mirror("a") / ".." / "b",
                                 fs::path("users/_local/workspace-mirror/r")}) {
        const std::string p = path.string();
        for (auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
                 {"git_init_or_open", {{"repoPath", p}}},
                 {"git_clone", {{"repoPath", p}, {"url", "/nowhere"}}},
                 {"git_set_remote", {{"repoPath", p}, {"name", "origin"}, {"url", "/x"}}},
                 {"git_remove_remote", {{"repoPath", p}, {"name", "origin"}}},
                 {"git_status", {{"repoPath", p}}},
                 {"git_commit_all", {{"repoPath", p}, {"message", "m"}}},
                 {"git_fetch", {{"repoPath", p}}},
                 {"git_push", {{"repoPath", p}}},
                 {"git_reset_to", {{"repoPath", p}, {"oid", "abc"}}},
                 {"git_merge_abort", {{"repoPath", p}}}})
            EXPECT_EQ(refused(cmd, args), kRefused) << cmd << " " << p;
    }
    EXPECT_FALSE(fs::exists(fixtures() / "repo"));
    auto missing = shell->invoke("git_commit_all", {{"repoPath", mirror("r").string()}});
    EXPECT_EQ(missing.value, "invalid args `message` for command `git_commit_all`: command git_commit_all missing "
                             "required key message");
}

TEST_F(Mirror, InitGivesAnUnbornHeadAndKeepsWhatIsThere) {
    for (const auto& [name, branch, want] : std::vector<std::tuple<std::string, Json, std::string>>{
             {"absent", nullptr, "main"}, {"empty", "", "main"}, {"blank", "  ", "main"}, {"trunk", "trunk", "trunk"}}) {
        const fs::path repo = mirror(name) / "";
        Json args{{"repoPath", mirror(name).string()}};
        if (!branch.is_null()) args["branch"] = branch;
        EXPECT_TRUE(ok("git_init_or_open", args).is_null());
        EXPECT_EQ(git(repo, "symbolic-ref HEAD"), "refs/heads/" + want) << name;
        EXPECT_EQ(git(repo, "config core.symlinks"), "false");
        EXPECT_EQ(status(repo),
                  Json::parse(R"({"initialized":true,"hasRemote":false,"hasLocalChanges":false,"ahead":0,"behind":0,)"
                              R"("headOid":null,"remoteOid":null})"));
    }

    const fs::path kept = mirror("kept");
    write_file(kept / "notes.md", "mine\n");
    ok("git_init_or_open", {{"repoPath", kept.string()}});
    EXPECT_EQ(read_file(kept / "notes.md"), "mine\n");
    Json s = status(kept);
    EXPECT_TRUE(s["hasLocalChanges"]);
    EXPECT_TRUE(s["headOid"].is_null());

    commit(kept);
    ok("git_init_or_open", {{"repoPath", kept.string()}, {"branch", "trunk"}});
    EXPECT_EQ(git(kept, "symbolic-ref HEAD"), "refs/heads/main");
}

TEST_F(Mirror, StatusOfAFolderWithoutRepositoryIsNotAnError) {
    const Json none = Json::parse(R"({"initialized":false,"hasRemote":false,"hasLocalChanges":false,"ahead":0,)"
                                  R"("behind":0,"headOid":null,"remoteOid":null})");
    EXPECT_EQ(status(mirror("never")), none);
    EXPECT_FALSE(fs::exists(mirror("never")));
    write_file(mirror("plain") / "f.txt", "x");
    EXPECT_EQ(status(mirror("plain")), none);
}

TEST_F(Mirror, CommitAllCommitsEverythingButIgnoredFiles) {
    const fs::path repo = mirror("c");
    ok("git_init_or_open", {{"repoPath", repo.string()}});
    const Json first = commit(repo, "first");
    ASSERT_TRUE(first.is_string());
    EXPECT_EQ(git(repo, "rev-parse HEAD^{tree}"), kEmptyTree);
    EXPECT_EQ(git(repo, "log -1 --format='%an|%ae|%cn|%ce|%s'"),
              "Quorvy|" + std::string(kNoReplyEmail) + "|Quorvy|" + std::string(kNoReplyEmail) + "|first");

    write_file(repo / ".gitignore", "*.log\n");
    write_file(repo / "src" / "a.txt", "a\n");
    write_file(repo / "debug.log", "noise\n");
    const Json second = ok("git_commit_all", {{"repoPath", repo.string()},
                                              {"message", "two\n\nbody"},
                                              {"authorName", "Ada"},
                                              {"authorEmail", "ada@example.test"}});
    EXPECT_EQ(second, head(repo));
    EXPECT_EQ(git(repo, "ls-tree -r --name-only HEAD"), ".gitignore\nsrc/a.txt");
    EXPECT_EQ(git(repo, "log -1 --format='%an|%ae|%B'"), "Ada|ada@example.test|two\n\nbody");
    EXPECT_FALSE(status(repo)["hasLocalChanges"]);

    EXPECT_TRUE(commit(repo).is_null());
    EXPECT_EQ(git(repo, "rev-list --count HEAD"), "2");
}

TEST_F(Mirror, StatusCountsAgainstTheFetchedBranch) {
    const fs::path repo = cloned("st");
    const fs::path work = fixtures() / "st-work";
    Json s = status(repo);
    EXPECT_TRUE(s["hasRemote"]);
    EXPECT_EQ(s["headOid"], s["remoteOid"]);
    EXPECT_EQ(s["headOid"], git(work, "rev-parse HEAD"));

    write_file(repo / "b.txt", "b\n");
    commit(repo);
    write_file(repo / "c.txt", "c\n");
    commit(repo);
    write_file(work / "r.txt", "r\n");
    git(work, "add -A");
    git(work, "commit -q -m remote");
    git(work, "push -q " + quoted(fixtures() / "st.git") + " main");
    s = status(repo);
    EXPECT_EQ(s["ahead"], 2);
    EXPECT_EQ(s["behind"], 0);

    EXPECT_TRUE(ok("git_fetch", {{"repoPath", repo.string()}}).is_null());
    s = status(repo);
    EXPECT_EQ(s["ahead"], 2);
    EXPECT_EQ(s["behind"], 1);
    EXPECT_EQ(s["remoteOid"], git(work, "rev-parse HEAD"));
    EXPECT_EQ(read_file(repo / "r.txt"), "") << "a fetch leaves the working folder alone";

    EXPECT_TRUE(ok("git_fetch", {{"repoPath", repo.string()}, {"branch", "nowhere"}}).is_null());
    EXPECT_EQ(status(repo, {{"branch", "nowhere"}})["remoteOid"], nullptr);
    EXPECT_EQ(refused("git_fetch", {{"repoPath", repo.string()}, {"remote", "upstream"}}),
              "remote 'upstream' does not exist; class=Config (7); code=NotFound (-3)");

    const fs::path fresh = mirror("fresh");
    ok("git_init_or_open", {{"repoPath", fresh.string()}});
    ok("git_set_remote", {{"repoPath", fresh.string()}, {"name", ""}, {"url", (fixtures() / "st.git").string()}});
    s = status(fresh);
    EXPECT_TRUE(s["hasRemote"]);
    EXPECT_TRUE(s["remoteOid"].is_null());
}

TEST_F(Mirror, CloneChecksOutTheDefaultBranchWithoutWritingSymlinks) {
    const fs::path bare = bare_with("dev", "develop", {{"readme.md", "hi\n"}});
    const fs::path work = fixtures() / "dev-work";
    sh("cd " + quoted(work) + " && ln -s /etc/passwd link");
    git(work, "add -A");
    git(work, "commit -q -m link");
    git(work, "push -q " + quoted(bare) + " develop");

    fs::create_directories(mirror("dev"));
    EXPECT_EQ(ok("git_clone", {{"repoPath", mirror("dev").string()}, {"url", bare.string()}}), "develop");
    EXPECT_EQ(read_file(mirror("dev") / "readme.md"), "hi\n");
    EXPECT_FALSE(fs::is_symlink(mirror("dev") / "link"));
    EXPECT_EQ(read_file(mirror("dev") / "link"), "/etc/passwd");
    EXPECT_EQ(git(mirror("dev"), "config core.symlinks"), "false");

    const fs::path empty = bare_with("empty", "develop", {});
    EXPECT_EQ(ok("git_clone", {{"repoPath", mirror("e").string()}, {"url", empty.string()}}), "main");

    write_file(mirror("busy") / ".hidden", "keep");
    EXPECT_EQ(refused("git_clone", {{"repoPath", mirror("busy").string()}, {"url", bare.string()}}),
              "Destination folder already exists and is not empty");
    EXPECT_EQ(read_file(mirror("busy") / ".hidden"), "keep");

    EXPECT_EQ(refused("git_clone", {{"repoPath", mirror("pw").string()}, {"url", "https://me:secret@example.com/r"}}),
              kUrlWithPassword);
    const std::string failed = refused("git_clone", {{"repoPath", mirror("gone").string()},
                                                     {"url", (fixtures() / "missing.git").string()}});
    EXPECT_TRUE(failed.starts_with("clone failed: ")) << failed;
}

TEST_F(Mirror, RemotesAreCreatedRepointedAndRemoved) {
    const fs::path repo = mirror("rem");
    ok("git_init_or_open", {{"repoPath", repo.string()}});
    ok("git_set_remote", {{"repoPath", repo.string()}, {"name", " "}, {"url", "https://example.com/a.git"}});
    EXPECT_EQ(git(repo, "remote get-url origin"), "https://example.com/a.git");
    ok("git_set_remote", {{"repoPath", repo.string()}, {"name", "origin"}, {"url", "https://example.com/b.git"}});
    EXPECT_EQ(git(repo, "remote"), "origin");
    EXPECT_EQ(git(repo, "remote get-url origin"), "https://example.com/b.git");
    EXPECT_EQ(refused("git_set_remote",
                      {{"repoPath", repo.string()}, {"name", "origin"}, {"url", "https://u:p@example.com/c.git"}}),
              kUrlWithPassword);
    EXPECT_EQ(git(repo, "remote get-url origin"), "https://example.com/b.git");

    ok("git_remove_remote", {{"repoPath", repo.string()}, {"name", "upstream"}});
    ok("git_remove_remote", {{"repoPath", repo.string()}, {"name", ""}});
    EXPECT_EQ(git(repo, "remote"), "");
    EXPECT_TRUE(refused("git_set_remote", {{"repoPath", mirror("none").string()}, {"name", "o"}, {"url", "/x"}})
                    .starts_with("Failed to open git repo: "));
}

TEST_F(Mirror, PushSendsTheBranchAndTellsADivergedRemote) {
    const fs::path repo = cloned("push");
    const fs::path bare = fixtures() / "push.git";
    write_file(repo / "mine.txt", "mine\n");
    commit(repo);
    EXPECT_EQ(ok("git_push", {{"repoPath", repo.string()}}), Json::parse(R"({"status":"ok","message":null})"));
    EXPECT_EQ(git(bare, "rev-parse main"), head(repo));

    const fs::path work = fixtures() / "push-work";
    git(work, "pull -q " + quoted(bare) + " main");
    write_file(work / "theirs.txt", "theirs\n");
    git(work, "add -A");
    git(work, "commit -q -m theirs");
    git(work, "push -q " + quoted(bare) + " main");
    write_file(repo / "again.txt", "again\n");
    commit(repo);
    Json diverged = ok("git_push", {{"repoPath", repo.string()}});
    EXPECT_EQ(diverged["status"], "diverged");
    EXPECT_TRUE(diverged["message"].is_string() && !diverged["message"].get<std::string>().empty()) << diverged;
    EXPECT_EQ(git(bare, "rev-parse main"), git(work, "rev-parse HEAD"));
}

TEST_F(Mirror, ResetMovesBackWithinTheFolderHistoryOnly) {
    const fs::path repo = mirror("reset");
    ok("git_init_or_open", {{"repoPath", repo.string()}});
    std::vector<std::string> ids;
    for (const char* text : {"1\n", "2\n", "3\n"}) {
        write_file(repo / "f.txt", text);
        ids.push_back(commit(repo).get<std::string>());
    }
    write_file(repo / "f.txt", "edited\n");
    write_file(repo / "untracked.txt", "u\n");
    ok("git_reset_to", {{"repoPath", repo.string()}, {"oid", ids[2]}});
    EXPECT_EQ(read_file(repo / "f.txt"), "3\n");
    EXPECT_TRUE(fs::exists(repo / "untracked.txt"));

    ok("git_reset_to", {{"repoPath", repo.string()}, {"oid", ids[0]}});
    EXPECT_EQ(head(repo), ids[0]);
    EXPECT_EQ(read_file(repo / "f.txt"), "1\n");

    git(repo, "checkout -q -b side");
    write_file(repo / "side.txt", "s\n");
    git(repo, "add -A");
    git(repo, "commit -q -m side");
    const std::string side = head(repo);
    git(repo, "checkout -q main");
    EXPECT_EQ(refused("git_reset_to", {{"repoPath", repo.string()}, {"oid", side}}), kResetRefused);
    EXPECT_EQ(refused("git_reset_to", {{"repoPath", repo.string()}, {"oid", ids[2]}}), kResetRefused)
        << "a commit after HEAD is not in its history";
    EXPECT_EQ(head(repo), ids[0]);

    for (const std::string& bad : {std::string(), std::string("not-an-id"), std::string(41, 'a')}) {
        const std::string text = refused("git_reset_to", {{"repoPath", repo.string()}, {"oid", bad}});
        EXPECT_TRUE(text.starts_with("bad commit id: ") && text.find("; class=") != std::string::npos) << text;
    }
    const fs::path unborn = mirror("unborn");
    ok("git_init_or_open", {{"repoPath", unborn.string()}});
    const std::string text = refused("git_reset_to", {{"repoPath", unborn.string()}, {"oid", ids[0]}});
    EXPECT_NE(text.find("code=UnbornBranch (-9)"), std::string::npos) << text;
}

TEST_F(Mirror, MergeAbortEndsAConflictedMergeAndKeepsUntrackedFiles) {
    const fs::path repo = mirror("merge");
    ok("git_init_or_open", {{"repoPath", repo.string()}});
    write_file(repo / "a.txt", "base\n");
    commit(repo);
    write_file(repo / "a.txt", "edited, not committed\n");
    EXPECT_TRUE(ok("git_merge_abort", {{"repoPath", repo.string()}}).is_null());
    EXPECT_EQ(read_file(repo / "a.txt"), "edited, not committed\n");

    write_file(repo / "a.txt", "base\n");
    git(repo, "checkout -q -b other");
    write_file(repo / "a.txt", "theirs\n");
    git(repo, "commit -q -am theirs");
    git(repo, "checkout -q main");
    write_file(repo / "a.txt", "ours\n");
    const std::string ours = commit(repo).get<std::string>();
    EXPECT_NE(sh("cd " + quoted(repo) + " && git -c user.name=F -c user.email=f@e merge other").status, 0);
    write_file(repo / "new.txt", "made during the merge\n");
    EXPECT_EQ(refused("git_commit_all", {{"repoPath", repo.string()}, {"message", "m"}}), kMergeInProgress);

    EXPECT_TRUE(ok("git_merge_abort", {{"repoPath", repo.string()}}).is_null());
    EXPECT_EQ(read_file(repo / "a.txt"), "ours\n");
    EXPECT_EQ(head(repo), ours);
    EXPECT_EQ(git(repo, "status --porcelain"), "?? new.txt");
    EXPECT_TRUE(commit(repo).is_string());
}

TEST_F(Mirror, OperationsOnOneFolderRunOneAtATime) {
    const fs::path repo = mirror("busy");
    ok("git_init_or_open", {{"repoPath", repo.string()}});
    auto folder = repo_lock(repo.string() + "/");
    std::unique_lock held(*folder);
    auto waiting = invoke_async("git_status", {{"repoPath", repo.string()}});
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(ok("git_status", {{"repoPath", mirror("elsewhere").string()}}).is_object());
    held.unlock();
    auto answer = waiting.get();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value["initialized"], true);
}

}  // namespace
}  // namespace quorvy::git_sync::test
