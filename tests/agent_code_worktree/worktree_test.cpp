// Creation, the trust check and link-safe removal on real repositories made
// with the git program.
#include <sys/stat.h>

#include <future>
#include <thread>

#include "agent_code/worktree/git.hpp"
#include "fixture.hpp"

namespace wt = quorvy::agent_code::worktree;
namespace wr = quorvy::agent_code::worktree_remove;
using wt::test::git;
using wt::test::shq;
using wt::test::read_file;
using wt::test::sh;
using wt::test::write_file;
namespace fs = std::filesystem;

namespace {

// Takes everything from the Repos fixture and adds nothing. The derived class gives these tests a
// suite name of their own, so a test filter can pick them out.
class Create : public wt::test::Repos {};

// Asks git itself by the full refs/heads/ name, so a tag or a remote branch of the same name does
// not count. The branch goes into the command unquoted, so pass plain names without spaces or
// shell characters.
bool has_branch(const fs::path& repo, const std::string& branch) {
    return sh("git -C " + shq(repo) + " rev-parse --verify -q refs/heads/" + branch).status == 0;
}

TEST_F(Create, MakesTheWorktreeItsBranchAndTheNodeModulesLink) {
    // The folder has to be there before the worktree is made, because the link is made to an
    // existing node_modules.
    fs::create_directories(repo / "node_modules" / "left-pad");
    write_file(repo / "node_modules" / "left-pad" / "index.js", "module.exports = 1;\n");
    // Read beforehand because git may already have put text in this file. The check further down
    // then expects the old text kept and one block added.
    const std::string exclude_before = read_file(repo / ".git/info/exclude");

    // The title becomes the branch name in lower case with plain letters: ö gives o, ß gives ss, ä
    // gives a and the space gives a hyphen. The folder argument lies inside the repository, and
    // the same relative place, src, comes back as w.folder.
    auto w = made("chat-1234", "Größe ändern", repo / "src");
    EXPECT_EQ(w.chat_id, "chat-1234");
    EXPECT_EQ(w.branch, "agent/grosse-andern");
    // The name is the repository's folder name and the first eight characters of the chat id, so
    // chat-1234 is cut to chat-123.
    EXPECT_EQ(w.name, "proj-chat-123");
    EXPECT_EQ(w.path, (root / "proj-chat-123").string());
    EXPECT_EQ(w.folder, (root / "proj-chat-123" / "src").string());
    EXPECT_EQ(w.repo, repo.string());
    EXPECT_EQ(w.base, git(repo, "rev-parse HEAD"));
    EXPECT_EQ(w.base_branch, "main");

    // The line feed closes the match, so a worktree whose path merely starts with this one would
    // not pass.
    EXPECT_NE(git(repo, "worktree list --porcelain").find("worktree " + w.path + "\n"), std::string::npos);
    EXPECT_EQ(git(w.path, "rev-parse --abbrev-ref HEAD"), "agent/grosse-andern");
    // An empty status also proves that the node_modules link is ignored. The excluded pattern has
    // no slash at its end because git treats a link as a file, and a pattern ending in a slash
    // matches folders alone.
    EXPECT_EQ(git(w.path, "status --porcelain"), "");
    EXPECT_EQ(fs::read_symlink(fs::path(w.path) / "node_modules"), repo / "node_modules");
    const std::string block = "# Quorvy agent worktrees link node_modules\n/node_modules\n";
    std::string expected = exclude_before;
    // The block has to start on a line of its own, so a line feed is expected in between if the
    // old text did not end with one.
    if (!expected.empty() && expected.back() != '\n') expected += '\n';
    EXPECT_EQ(read_file(repo / ".git/info/exclude"), expected + block);

    // A second worktree of the repository finds the line and leaves the file.
    auto second = made("chat-5678", "Größe ändern");
    // The same title meets the branch of the first worktree, which is still there, and so gets the
    // number 2. No folder was passed this time, so folder and path are equal.
    EXPECT_EQ(second.branch, "agent/grosse-andern-2");
    EXPECT_EQ(second.folder, second.path);
    EXPECT_EQ(read_file(repo / ".git/info/exclude"), expected + block);
}

TEST_F(Create, RefusesBadInputAndLeavesNothing) {
    // Too short, too long (65 characters), an underscore and a dot. The repository path does not
    // exist either, yet the answer is bad_chat_id, so the id is checked before the repository is
    // looked at.
    for (const std::string id : std::vector<std::string>{"abc", std::string(65, 'x'), "a_bc", "ab.cd"})
        EXPECT_EQ(wt::create(home / "nowhere", root, id, "t").error(), "bad_chat_id") << id;
    fs::create_directories(home / "plain");
    EXPECT_EQ(wt::create(home / "plain", root, "chat-1", "t").error(), "not_a_git_repo");
    // A bare repository has no working tree and is refused with the same error as a plain folder.
    git(home, "init -q --bare bare.git");
    EXPECT_EQ(wt::create(home / "bare.git", root, "chat-1", "t").error(), "not_a_git_repo");
    fs::create_directories(home / "empty");
    // After init alone HEAD names a branch that has no commit, so there is nothing a worktree
    // could start from.
    git(home / "empty", "init -q");
    EXPECT_EQ(wt::create(home / "empty", root, "chat-1", "t").error(), "no_commits");
    // The refusals above must come before any folder or branch is made.
    EXPECT_FALSE(fs::exists(home / ".quorvy"));
    EXPECT_EQ(git(home / "empty", "branch --list"), "");

    // Takes the folder name that chat-9999 shortens to. The refusal must leave no branch agent/t
    // behind, or the next try with this title would be numbered.
    fs::create_directories(root / "proj-chat-999");
    EXPECT_EQ(wt::create(repo, root, "chat-9999", "t").error(), "worktree_exists");
    EXPECT_FALSE(has_branch(repo, "agent/t"));
}

TEST_F(Create, NumbersTakenBranchesFromTheFirstName) {
    // Leaves a gap in the numbers: x is free, x-2 is taken. The second worktree therefore tries x,
    // then x-2, and ends at x-3.
    git(repo, "branch agent/x-2");
    EXPECT_EQ(made("aaaa1111", "x").branch, "agent/x");
    EXPECT_EQ(made("bbbb2222", "x").branch, "agent/x-3");
    // With no title passed, the branch is named after the chat id.
    EXPECT_EQ(made("cccc3333").branch, "agent/cccc3333");
}

TEST_F(Create, AFailedAddOrLinkIsRolledBackSoARetrySucceeds) {
    // libgit2 cannot make its worktree records while .git/worktrees is a file.
    write_file(repo / ".git/worktrees", "in the way\n");
    auto failed = wt::create(repo, root, "chat-1234", "retry me");
    ASSERT_FALSE(failed);
    // Just the prefix is compared, since the rest of the text comes from whichever step failed.
    EXPECT_TRUE(failed.error().starts_with("worktree_create_failed: ")) << failed.error();
    // A branch left here would make the retry at the end come out as agent/retry-me-2.
    EXPECT_FALSE(has_branch(repo, "agent/retry-me"));
    EXPECT_FALSE(fs::exists(root / "proj-chat-123"));
    fs::remove(repo / ".git/worktrees");

    // The exclude file cannot be written while info is a file: the link, the
    // folder, git's record and the branch all go again.
    fs::create_directories(repo / "node_modules");
    // info is normally a folder that holds exclude. With node_modules present the creation gets as
    // far as the link and the exclude file, so there is much more to undo than in the first
    // failure.
    fs::remove_all(repo / ".git/info");
    write_file(repo / ".git/info", "in the way\n");
    failed = wt::create(repo, root, "chat-1234", "retry me");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("worktree_create_failed: ")) << failed.error();
    EXPECT_FALSE(fs::exists(root / "proj-chat-123"));
    EXPECT_FALSE(has_branch(repo, "agent/retry-me"));
    // git would list a leftover record even when the folder itself is gone, so the record is
    // checked apart from the folder.
    EXPECT_EQ(git(repo, "worktree list --porcelain").find("proj-chat-123"), std::string::npos);
    // The rollback has to remove the link and not the real folder it leads to.
    EXPECT_TRUE(fs::is_directory(repo / "node_modules"));
    fs::remove(repo / ".git/info");

    // Neither failure may have left a folder, which would give worktree_exists, or a branch, which
    // would add a number. The info folder was not put back, so this creation also has to cope
    // without one.
    EXPECT_EQ(made("chat-1234", "retry me").branch, "agent/retry-me");
}

// Same fixture under a suite name of its own, for the check that a stored worktree record is
// genuine.
class Trust : public wt::test::Repos {};

// The code root's name swapped for a link into a repository in the
// application's own folders (~/.quorvy here) while the git work runs: what
// libgit2 then does by that name is refused, and the other repository is
// left as it was. A linked worktree as a code root reaches its common folder.
TEST_F(Create, GitWorkOnACodeRootReachesNothingOfTheApplications) {
    // The refusal rests on Landlock, so on a kernel without it there is nothing to test and the
    // test is skipped instead of failed.
    if (!quorvy::fs_guard::confinement_available()) GTEST_SKIP() << "no Landlock in this kernel";
    const fs::path other = make_repo(".quorvy/other");
    // Branches, tags and worktree records in one string, taken before the swap. The same string is
    // built again afterwards to show that nothing in the other repository changed.
    const std::string before = git(other, "for-each-ref") + git(other, "worktree list --porcelain");
    // Opened while the name still leads to the real repository. The swap comes later, in the
    // middle of run().
    auto found = wt::code_repo(repo / "src", wt::CodeRepo::Access::Write);
    ASSERT_TRUE(found) << found.error();
    // The swap comes from a thread outside the confinement, as another process's would.
    std::promise<void> asked, swapped;
    // Started before run(), because a thread created by confined code inherits the Landlock
    // limits. The two promises fix the order: the callback signals asked, this thread swaps the
    // name and signals swapped, and then the callback goes on.
    std::thread swapper([&] {
        asked.get_future().wait();
        // The real folder has to move away first, since the link needs its name. It stays
        // reachable as proj.real for the checks and for putting it back.
        fs::rename(repo, home / "proj.real");
        fs::create_directory_symlink(other, repo);
        swapped.set_value();
    });
    auto ran = found->run([&](git_repository* r) -> wt::Result<void> {
        asked.set_value();
        // Waits until the link is in place, so every libgit2 call below works with the swapped
        // name.
        swapped.get_future().wait();
        git_oid head{};
        git_commit* raw = nullptr;
        // The refusal may already show when HEAD is read or when the branch is written. Each step
        // hands back its error, so the test does not depend on which one it is.
        if (git_reference_name_to_id(&head, r, "HEAD") < 0 || git_commit_lookup(&raw, r, &head) < 0)
            return std::unexpected(wt::git_text(-1));
        wt::Commit base(raw);
        git_reference* ref = nullptr;
        if (int rc = git_branch_create(&ref, r, "agent/swapped", base.get(), 0); rc < 0)
            return std::unexpected(wt::git_text(rc));
        git_reference_free(ref);
        return {};
    });
    swapper.join();
    ASSERT_FALSE(ran);
    // The caller gets the fixed text kRepoChanged and not the libgit2 message that the callback
    // returned.
    EXPECT_EQ(ran.error(), wt::kRepoChanged);
    EXPECT_EQ(git(other, "for-each-ref") + git(other, "worktree list --porcelain"), before);
    // The branch must not have landed in the real repository under its new name either.
    EXPECT_FALSE(has_branch(home / "proj.real", "agent/swapped"));
    // fs::remove deletes the link itself and not the folder behind it. The real repository then
    // gets its name back for the second half.
    fs::remove(repo);
    fs::rename(home / "proj.real", repo);

    const auto made_wt = made("chat0001");
    // In a linked worktree .git is a file that points into the main repository, so git work there
    // has to reach a folder outside the worktree's own path.
    auto linked = wt::code_repo(made_wt.path, wt::CodeRepo::Access::Read);
    ASSERT_TRUE(linked) << linked.error();
    std::string branch;
    ASSERT_TRUE(linked->run([&](git_repository* r) -> wt::Result<void> {
        branch = wt::head_short_name(r);
        return {};
    }));
    EXPECT_EQ(branch, made_wt.branch);
}

TEST_F(Trust, RefusesRecordsThatAreNoGenuineChatWorktree) {
    auto good = made("chat-1234", "t", repo / "src");
    // The unchanged record has to pass first, otherwise the refusals below would prove nothing.
    ASSERT_TRUE(wr::verify(good, root));

    fs::create_directories(home / "elsewhere");
    // A sibling whose name begins with the whole name of the genuine worktree. A check by plain
    // text prefix would take it for a folder inside that worktree.
    fs::create_directories(root / "proj-chat-123-x" / "src");
    fs::create_symlink(home / "elsewhere", root / "linked");
    // Works on a copy of the good record, so a refusal comes from what the case changed and no
    // case affects the next.
    const auto with = [&](auto change) {
        wt::Worktree w = good;
        change(w);
        return wr::verify(w, root);
    };
    struct Case {
        std::string what;
        std::function<void(wt::Worktree&)> change;
    } cases[] = {
        {"path is a link", [&](auto& w) { w.path = (root / "linked").string(); }},
        {"path two levels down", [&](auto& w) { w.path = (root / "proj-chat-123-x" / "src").string(); }},
        {"path outside the root", [&](auto& w) { w.path = (home / "elsewhere").string(); }},
        {"folder outside path", [&](auto& w) { w.folder = (home / "elsewhere").string(); }},
        {"folder in a longer-named sibling", [&](auto& w) { w.folder = (root / "proj-chat-123-x" / "src").string(); }},
        {"name unknown while the folder exists", [&](auto& w) { w.name = "other"; }},
        {"name of another folder", [&](auto& w) { w.path = (root / "proj-chat-123-x").string(); w.folder = w.path; }},
        {"repo no repository", [&](auto& w) { w.repo = (home / "elsewhere").string(); }},
    };
    // All the cases give the same error, so the description is printed to tell which one failed.
    for (const auto& c : cases) EXPECT_EQ(with(c.change).error(), "worktree_untrusted") << c.what;

    // Gone on disk and in git: trusted, so a removal can finish.
    EXPECT_TRUE(with([&](auto& w) {
        // Compare the case with an unknown name above, which is refused because its folder still
        // exists. Here git has no record and the disk has no folder, as after a removal that was
        // cut short.
        w.name = "gone";
        w.path = (root / "gone").string();
        w.folder = w.path;
    }));
}

// A plain TEST with a folder of its own, since these helpers need no repository.
TEST(Paths, LinksAndForms) {
    // mkdtemp writes the final name over the X characters, so this has to be an array that can be
    // changed.
    char tmpl[] = "/tmp/quorvy-wt-paths-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    fs::create_symlink(dir / "missing", dir / "dangling");
    // The link itself is examined and not its target, so a link that leads nowhere is still a
    // link, while a missing name is not.
    EXPECT_TRUE(wr::is_link(dir / "dangling"));
    EXPECT_FALSE(wr::is_link(dir / "missing"));
    EXPECT_FALSE(wr::is_link(dir));
    // Backslashes become slashes and the slashes at the end go.
    EXPECT_EQ(wr::norm("/a/b\\c//"), "/a/b/c");
    // A path that cannot be resolved comes back unchanged instead of as an error.
    EXPECT_EQ(wr::real_or_same(dir / "missing"), dir / "missing");
    fs::remove_all(dir);
}

// Same fixture again, for removal and for the questions asked before it: unmerged, untouched and
// is_dirty.
class Remove : public wt::test::Repos {};

TEST_F(Remove, DeletesLinksAsLinksAndNeverTheirTargets) {
    fs::create_directories(repo / "node_modules" / "pkg");
    write_file(repo / "node_modules" / "pkg" / "index.js", "x\n");
    // Stands for the user's files outside the worktree. Every link planted below leads here, so
    // following a single one would show.
    write_file(home / "outside" / "keep.txt", "keep\n");
    auto w = made("chat-1234", "links");
    const fs::path p = w.path;
    fs::create_directory_symlink(home / "outside", p / "src" / "out-dir");
    fs::create_symlink(home / "outside" / "keep.txt", p / "out-file");
    // A read-only folder: its file goes once the owner may write the folder.
    write_file(p / "locked" / "inner.txt", "x\n");
    // A file can be deleted only if its folder is writable, so the removal has to change these
    // permissions first.
    fs::permissions(p / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // A wide tree, which the removal spreads over threads, with links and a
    // read-only folder deep inside.
    for (int d = 0; d < 24; ++d) {
        // Each of the 24 folders gets five files and two links, 168 entries in all.
        const fs::path sub = p / "wide" / ("d" + std::to_string(d)) / "sub";
        for (int f = 0; f < 5; ++f) write_file(sub / ("f" + std::to_string(f)), "x\n");
        fs::create_directory_symlink(home / "outside", sub / "out-dir");
        fs::create_symlink(home / "outside" / "keep.txt", sub / "out-file");
    }
    // Done after the loop, because nothing could be created in the folder once it is read-only.
    fs::permissions(p / "wide" / "d7" / "sub", fs::perms::owner_read | fs::perms::owner_exec);

    ASSERT_TRUE(wr::remove(w, true, true));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(read_file(home / "outside" / "keep.txt"), "keep\n");
    // Exactly one entry, so nothing was deleted from the outside folder and nothing was added.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "outside"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(repo / "node_modules" / "pkg" / "index.js"));
    EXPECT_EQ(git(repo, "worktree list --porcelain").find(w.name), std::string::npos);
    EXPECT_FALSE(has_branch(repo, "agent/links"));
    EXPECT_EQ(wr::remove_tree(home / "no-such-folder").error(), "No such file or directory");
    fs::create_directory_symlink(home / "outside", home / "link-to-outside");
    // A link given as the starting point is refused too, not just links met on the way down.
    EXPECT_FALSE(wr::remove_tree(home / "link-to-outside"));
    EXPECT_TRUE(fs::exists(home / "outside" / "keep.txt"));
}

TEST_F(Remove, UnmergedWorkAndBranchRules) {
    auto w = made("chat-1234", "work");
    write_file(fs::path(w.path) / "new.txt", "n\n");
    git(w.path, "add -A");
    git(w.path, "commit -q -m work");
    EXPECT_FALSE(wr::untouched(w));
    // The one commit on agent/work that is not merged.
    EXPECT_EQ(*wr::unmerged(w), 1u);

    // The second argument asks for the branch to be deleted, the third allows that although
    // commits are unmerged. Without the third the call is refused before anything is deleted, so
    // new.txt is still there.
    EXPECT_EQ(wr::remove(w, true, false).error(), "branch_unmerged");
    EXPECT_TRUE(fs::exists(fs::path(w.path) / "new.txt"));

    // A record naming another branch may not delete it.
    auto other = w;
    // git's record says this worktree is on agent/work, so a record that claims main does not
    // match it. Even with both flags set, the folder must survive.
    other.branch = "main";
    EXPECT_EQ(wr::remove(other, true, true).error(), "worktree_untrusted");
    EXPECT_TRUE(fs::exists(w.path));

    // Kept branch: the folder goes, the commits stay.
    ASSERT_TRUE(wr::remove(w, false, false));
    EXPECT_FALSE(fs::exists(w.path));
    EXPECT_TRUE(has_branch(repo, "agent/work"));
    // With git's record gone only agent/ branches may be deleted.
    EXPECT_EQ(wr::remove(other, true, true).error(), "worktree_untrusted");
    // Folder and git record are already gone, and the call still succeeds and deletes the branch.
    // The third argument is needed because the commit is still unmerged.
    ASSERT_TRUE(wr::remove(w, true, true));
    EXPECT_FALSE(has_branch(repo, "agent/work"));
    EXPECT_TRUE(has_branch(repo, "main"));
}

TEST_F(Remove, UntouchedAndDirtiness) {
    auto w = made("chat-1234", "idle");
    // A fresh worktree has no commits beyond its base and no changed files.
    EXPECT_TRUE(wr::untouched(w));
    EXPECT_FALSE(wr::is_dirty(w));
    write_file(fs::path(w.path) / ".gitignore", "*.log\n");
    git(w.path, "add .gitignore");
    // Committed so that .gitignore itself does not count as a change in the checks that follow.
    git(w.path, "commit -q -m ignore");
    // Ignored files do not make a worktree dirty, but an untracked file does, even inside a new
    // folder.
    write_file(fs::path(w.path) / "a.log", "ignored\n");
    EXPECT_FALSE(wr::is_dirty(w));
    write_file(fs::path(w.path) / "new" / "x.txt", "untracked\n");
    EXPECT_TRUE(wr::is_dirty(w));
    // The base branch moving on does not touch the chat branch.
    auto fresh = made("chat-5678", "idle");
    write_file(repo / "more.txt", "m\n");
    git(repo, "add -A");
    git(repo, "commit -q -m more");
    // main is now one commit ahead of the chat branch. A test for equality with the present tip of
    // main would fail here.
    EXPECT_TRUE(wr::untouched(fresh));
}

TEST_F(Remove, ALockedWorktreeIsDeletedOnDiskButNotPruned) {
    auto w = made("chat-1234", "locked");
    // git does not prune the record of a locked worktree, so the removal fails at its last step.
    git(repo, "worktree lock " + shq(w.path));
    auto removed = wr::remove(w, false, false);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with("could not prune the worktree: ")) << removed.error();
    // The folder is gone although the call reported an error, so an error from remove() does not
    // mean that nothing was changed.
    EXPECT_FALSE(fs::exists(w.path));
    auto opened = wt::open_at(repo.string());
    ASSERT_TRUE(opened);
    // Pruning a name git has no record of counts as done, which lets a repeated removal get
    // through.
    EXPECT_TRUE(wr::prune(opened->get(), "never-made"));
}

}  // namespace
