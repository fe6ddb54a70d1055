// The worktree and snapshot commands through the real dispatcher on the
// headless shell, with the account folder in a throwaway home.
#include "agent_code/agent_code.hpp"
#include "agent_code/processes/exec.hpp"
#include "agent_code/worktree/worktree.hpp"
#include "fixture.hpp"
#include "support/headless_app.hpp"

namespace ac = quorvy::agent_code;
namespace wt = quorvy::agent_code::worktree;
using quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;
using wt::test::git;
using wt::test::read_file;
using wt::test::write_file;
namespace fs = std::filesystem;

namespace {

// The code root is the repository's src subfolder, so a worktree's path and its folder differ in
// these tests. Members are initialised in order of declaration: repo needs home, and registry_file
// needs app.
class Commands : public ::testing::Test {
protected:
    HeadlessApp app;
    fs::path home = fs::canonical(std::getenv("HOME"));
    fs::path repo = home / "proj";
    fs::path registry_file = *ac::worktree_cmds::registry_path(app.app());
    // The id that adding repo/src returned. Tests pass it to get a worktree of proj, as
    // "plain-root" names a folder without a repository.
    std::string root_id;

    void SetUp() override {
        ::setenv("GIT_CONFIG_GLOBAL", (home / ".gitconfig").c_str(), 1);
        // Written before the first commit, which takes its author from here. Without an identity
        // git refuses to commit.
        write_file(home / ".gitconfig", "[user]\n\tname = Fixture\n\temail = fixture@example.test\n"
                                        "[safe]\n\tdirectory = *\n[init]\n\tdefaultBranch = main\n");
        fs::create_directories(repo);
        git(repo, "init -q");
        write_file(repo / "src" / "a.txt", "a\n");
        git(repo, "add -A");
        git(repo, "commit -q -m first");
        fs::create_directories(home / "plain");
        ac::CodeRoots roots;
        root_id = *roots.add(repo / "src");
        // Pushed directly so that its id is a fixed string the tests can name. It lies beside
        // proj, in no repository.
        roots.roots.push_back({"plain-root", "plain", (home / "plain").string()});
        ASSERT_TRUE(ac::save(app.app(), roots));
    }
    // Also covers a test that stops between starting a process and its own stop_all, so no
    // sleeping child outlives it.
    void TearDown() override { ac::exec::stop_all(); }

    // A refusal is recorded as a failure but does not end the test; the caller goes on with
    // whatever value came back.
    Json ok(const std::string& cmd, Json args) {
        auto answer = app.invoke(cmd, std::move(args));
        EXPECT_TRUE(answer.ok) << cmd << ": " << answer.value.dump();
        return answer.value;
    }
    // An answer that is no string is dumped as JSON, so a wrong answer shows up in the comparison
    // instead of throwing from get.
    std::string refused(const std::string& cmd, Json args) {
        auto answer = app.invoke(cmd, std::move(args));
        EXPECT_FALSE(answer.ok) << cmd << ": " << answer.value.dump();
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }
};

TEST_F(Commands, CreateUseAndRemoveAChatWorktree) {
    // The title becomes the branch name in lower-case ASCII: ß turns into ss, ö and ä lose their
    // dots and the space becomes a hyphen. The folder joins the repository's name and the first
    // eight characters of the chat id, so chat-1234 gives proj-chat-123.
    const Json made = ok("agent_worktree_create", {{"rootId", root_id}, {"chatId", "chat-1234"}, {"title", "Größe ändern"}});
    const std::string path = (home / ".quorvy/worktrees/proj-chat-123").string();
    // Comparing the dumps rather than the values pins the order of the keys too.
    EXPECT_EQ(made.dump(), Json({{"chatId", "chat-1234"},
                                 {"path", path},
                                 {"folder", path + "/src"},
                                 {"branch", "agent/grosse-andern"},
                                 {"base", git(repo, "rev-parse HEAD")},
                                 {"baseBranch", "main"},
                                 {"repo", repo.string()},
                                 {"name", "proj-chat-123"},
                                 {"rootId", "wt:chat-1234"}})
                               .dump());
    // The file holds the answer without rootId, which can be rebuilt from the chat id as "wt:"
    // plus chat-1234.
    Json file_record = made;
    file_record.erase("rootId");
    EXPECT_EQ(read_file(registry_file), Json({{"worktrees", Json::array({file_record})}}).dump(2));
    // A second call answers the first record, whatever the title.
    EXPECT_EQ(ok("agent_worktree_create", {{"rootId", "plain-root"}, {"chatId", "chat-1234"}, {"title", "other"}}), made);
    // chat-9999 has no record yet, so these calls get as far as the checks on the root. The call
    // above never did: plain-root was no obstacle for a chat that already had a worktree, but is
    // refused here.
    EXPECT_EQ(refused("agent_worktree_create", {{"rootId", "wt:chat-1234"}, {"chatId", "chat-9999"}}), "already_worktree");
    EXPECT_EQ(refused("agent_worktree_create", {{"rootId", "nope"}, {"chatId", "chat-9999"}}), "unknown_project_folder");
    EXPECT_EQ(refused("agent_worktree_create", {{"rootId", "plain-root"}, {"chatId", "chat-9999"}}), "not_a_git_repo");

    // A "wt:" id resolves to the record's folder, not its path, so commands that take a rootId
    // work in the copy of src the chat was started from.
    EXPECT_EQ(*ac::root(app.app(), "wt:chat-1234"), path + "/src");
    EXPECT_EQ(ok("agent_git_probe", {{"rootId", "wt:chat-1234"}}).dump(),
              R"({"isRepo":true,"branch":"agent/grosse-andern","hasCommits":true})");
    EXPECT_EQ(ok("agent_git_probe", {{"rootId", "plain-root"}}).dump(), R"({"isRepo":false})");

    // Nothing is staged or committed between the two snapshots, so the diff has to find b.txt as
    // an untracked file.
    const Json before = ok("agent_turn_snapshot", {{"rootId", "wt:chat-1234"}});
    write_file(fs::path(path) / "src" / "b.txt", "b\n");
    const Json after = ok("agent_turn_snapshot", {{"rootId", "wt:chat-1234"}});
    EXPECT_EQ(ok("agent_turn_diff", {{"rootId", "wt:chat-1234"}, {"before", before}, {"after", after}}).dump(),
              R"([{"path":"src/b.txt","kind":"added","before":null,"after":"b\n","binary":false}])");
    EXPECT_EQ(ok("agent_turn_diff_count", {{"rootId", "wt:chat-1234"}, {"before", before}, {"after", after}}), 1);
    // A folder outside any repository is no error for a snapshot: the command succeeds with null.
    EXPECT_EQ(ok("agent_turn_snapshot", {{"rootId", "plain-root"}}), nullptr);

    // b.txt is still uncommitted, hence dirty with zero commits. The repository has no remote,
    // which gives an empty string.
    EXPECT_EQ(ok("agent_worktree_status", {{"chatId", "chat-1234"}}).dump(),
              R"({"branch":"agent/grosse-andern","baseBranch":"main","dirty":true,"commits":0,"unmerged":0,"remote":"","busy":false})");
    // A message of blanks alone counts as missing.
    EXPECT_EQ(refused("agent_worktree_commit", {{"chatId", "chat-1234"}, {"message", "  "}}), "commit_message_required");
    const Json committed = ok("agent_worktree_commit", {{"chatId", "chat-1234"}, {"message", "add b"}});
    EXPECT_EQ(committed.at("commit"), git(path, "rev-parse HEAD"));
    // The first commit took all changes, so the same call again succeeds with a null id and makes
    // no empty commit.
    EXPECT_EQ(ok("agent_worktree_commit", {{"chatId", "chat-1234"}, {"message", "add b"}}).dump(), R"({"commit":null})");

    // Busy beats force; dirty needs force; unmerged work needs allowUnmerged.
    auto proc = ac::exec::start(&app.app(), fs::path(path) / "src", "", "sleep 60");
    ASSERT_TRUE(proc) << proc.error();
    // The process runs in src, below the worktree's path, and that is enough to make the worktree
    // busy.
    EXPECT_EQ(ok("agent_worktree_status", {{"chatId", "chat-1234"}}).at("busy"), true);
    EXPECT_EQ(refused("agent_worktree_remove", {{"chatId", "chat-1234"}, {"force", true}}), "worktree_busy");
    // Busy is reported even with force, so the process has to be gone before the other refusals
    // can be seen.
    ac::exec::stop_all();
    write_file(fs::path(path) / "untracked.txt", "u\n");
    // The branch also holds the unmerged commit "add b", but without deleteBranch that commit is
    // not at risk and only the untracked file counts.
    EXPECT_EQ(refused("agent_worktree_remove", {{"chatId", "chat-1234"}}), "worktree_dirty");
    // Force lifts the dirty check. Deleting the branch would then lose "add b", which main does
    // not have, so a second consent is needed.
    EXPECT_EQ(refused("agent_worktree_remove", {{"chatId", "chat-1234"}, {"force", true}, {"deleteBranch", true}}),
              "branch_unmerged");
    // Refusals come before anything is deleted: the file is still there after both.
    EXPECT_TRUE(fs::exists(fs::path(path) / "untracked.txt"));
    EXPECT_EQ(ok("agent_worktree_remove",
                 {{"chatId", "chat-1234"}, {"force", true}, {"deleteBranch", true}, {"allowUnmerged", true}})
                  .dump(),
              Json({{"removed", true}, {"repo", repo.string()}, {"branch", "agent/grosse-andern"}}).dump());
    // The removal takes the folder, the branch and the registry entry together. The registry file
    // itself stays, with an empty list.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(git(repo, "branch --list agent/*"), "");
    EXPECT_EQ(read_file(registry_file), "{\n  \"worktrees\": []\n}");
    EXPECT_EQ(refused("agent_worktree_remove", {{"chatId", "chat-1234"}}), "no_worktree");
    EXPECT_EQ(refused("agent_worktree_status", {{"chatId", "chat-1234"}}), "no_worktree");
    EXPECT_EQ(ac::root(app.app(), "wt:chat-1234").error(), "unknown_project_folder");
}

// The record names a folder outside the worktrees root. If a command believed it, a forced removal
// would delete files that have nothing to do with the chat.
TEST_F(Commands, ATamperedRecordIsRefusedEverywhere) {
    ok("agent_worktree_create", {{"rootId", root_id}, {"chatId", "chat-1234"}});
    // Starts from a valid record and changes just path and folder, so the refusal can come from
    // nothing else.
    auto record = wt::parse(read_file(registry_file))->worktrees.at(0);
    fs::create_directories(home / "victim");
    write_file(home / "victim" / "keep.txt", "keep\n");
    record.path = (home / "victim").string();
    record.folder = record.path;
    wt::Registry reg;
    reg.put(record);
    ASSERT_TRUE(ac::worktree_cmds::save(app.app(), reg));
    // Force is passed along to show that it does not lift this check.
    for (const char* cmd : {"agent_worktree_status", "agent_worktree_push", "agent_worktree_remove"})
        EXPECT_EQ(refused(cmd, {{"chatId", "chat-1234"}, {"force", true}}), "worktree_untrusted") << cmd;
    // The same check holds on the way through a rootId, where no chat id is given.
    EXPECT_EQ(refused("agent_turn_snapshot", {{"rootId", "wt:chat-1234"}}), "worktree_untrusted");
    EXPECT_EQ(read_file(home / "victim" / "keep.txt"), "keep\n");
}

TEST_F(Commands, ARemovalThatFailsMidwayKeepsTheEntryAndARetryFinishes) {
    const Json made = ok("agent_worktree_create", {{"rootId", root_id}, {"chatId", "chat-1234"}, {"title", "t"}});
    const std::string path = made.at("path");
    // Git does not prune a locked worktree, so the removal gets past deleting the folder and then
    // fails.
    git(repo, "worktree lock '" + path + "'");
    const std::string error = refused("agent_worktree_remove", {{"chatId", "chat-1234"}, {"deleteBranch", true}});
    EXPECT_TRUE(error.starts_with("could not prune the worktree: ")) << error;
    EXPECT_FALSE(fs::exists(path));
    // The entry has to outlive the failure. Without it the retry below would answer no_worktree,
    // and git's record and the branch would stay behind.
    EXPECT_EQ(wt::parse(read_file(registry_file))->worktrees.size(), 1u);

    git(repo, "worktree unlock '" + path + "'");
    // The folder is already gone by now, so the retry must accept a missing one and finish the
    // rest: git's record, the branch and the entry.
    ok("agent_worktree_remove", {{"chatId", "chat-1234"}, {"deleteBranch", true}});
    EXPECT_EQ(git(repo, "branch --list agent/*"), "");
    EXPECT_EQ(git(repo, "worktree list --porcelain").find("proj-chat-123"), std::string::npos);
    EXPECT_EQ(read_file(registry_file), "{\n  \"worktrees\": []\n}");
}

TEST_F(Commands, AFailedRegistrySaveTakesTheNewWorktreeAwayAgain) {
    // A folder where the file should be: the rename over it fails.
    fs::create_directories(registry_file / "blocker");
    const std::string error =
        refused("agent_worktree_create", {{"rootId", root_id}, {"chatId", "chat-1234"}, {"title", "t"}});
    EXPECT_TRUE(error.starts_with("mcp settings swap failed: ")) << error;
    // A worktree that no record names could not be reached by any chat, so the failed save has to
    // undo the folder, the branch and git's own record of it.
    EXPECT_FALSE(fs::exists(home / ".quorvy/worktrees/proj-chat-123"));
    EXPECT_EQ(git(repo, "branch --list agent/*"), "");
    EXPECT_EQ(git(repo, "worktree list --porcelain").find("proj-chat-123"), std::string::npos);
}

}  // namespace

namespace {

// The home, a folder holding it and the application's own (and the folders
// holding those) are refused as code roots as workspace folders are, when
// picked and when kept from before, while a hidden folder of the user's own
// is one; a code root in the home's own repository reaches none of it.
TEST_F(Commands, TheHomeAndTheFoldersAroundTheAccountFolderAreNoCodeRoots) {
    const std::string home_text =
        "workspace_scope_refused: the home folder (or a folder containing it) cannot be a workspace folder";
    const std::string own_text = "workspace_scope_refused: Quorvy's own data folder cannot be a workspace folder";
    const auto owned = app.app().paths().owned_folders();
    for (const auto& folder : owned) fs::create_directories(folder);
    // This setting is not tied to the app object, so it would carry over into later tests in the
    // same process. Reset clears it at the end of the scope, also when an ASSERT returns early.
    quorvy::fs_guard::set_app_folders(owned);
    struct Reset {
        ~Reset() { quorvy::fs_guard::set_app_folders({}); }
    } reset;
    const fs::path data = app.app().paths().app_data;
    fs::create_directories(home / ".dotfiles");
    fs::create_directories(home / ".config/nvim");
    // The refused folders either are the home or an owned folder or contain one. The last two rows
    // only lie next to owned folders: .config is refused while .config/nvim is accepted.
    const struct {
        fs::path folder;
        std::string error;  // none: added
    } rows[] = {
        {home, home_text},
        {home.parent_path(), home_text},
        {home / ".config", own_text},
        {data, own_text},
        {data.parent_path().parent_path(), own_text},
        {home / ".dotfiles", ""},
        {home / ".config/nvim", ""},
    };
    for (const auto& r : rows) {
        auto added = ac::add_picked(&app.app(), r.folder);
        EXPECT_EQ(added ? std::string() : added.error(), r.error) << r.folder;
    }
    // Two roots from SetUp plus the two accepted rows; the five refused folders left nothing in
    // the list.
    EXPECT_EQ(ac::load(app.app()).roots.size(), 4u);

    // Kept from before: every use is refused, and nothing is written.
    ac::CodeRoots roots = ac::load(app.app());
    roots.roots.push_back({"home-root", "home", home.string()});
    roots.roots.push_back({"config-root", "config", (home / ".config").string()});
    // Saving the list directly goes round the check in add_picked, so the commands below have to
    // check the root again on use.
    ASSERT_TRUE(ac::save(app.app(), roots));
    for (const auto& [id, error] : {std::pair{"home-root", home_text}, std::pair{"config-root", own_text}}) {
        EXPECT_EQ(refused("agent_code_read", {{"rootId", id}, {"path", "x"}}), error) << id;
        EXPECT_EQ(refused("agent_file_write", {{"rootId", id}, {"path", "x.txt"}, {"content", "x"}}), error) << id;
        EXPECT_EQ(refused("agent_turn_snapshot", {{"rootId", id}}), error) << id;
    }
    EXPECT_FALSE(fs::exists(home / "x.txt"));

    // A folder of the home's own repository: its work would reach the whole home.
    git(home, "init -q");
    fs::create_directories(home / "notes");
    roots.roots.push_back({"notes-root", "notes", (home / "notes").string()});
    ASSERT_TRUE(ac::save(app.app(), roots));
    // Counts the files in git's object store. A snapshot stores objects there, so a count that
    // stays at zero shows the refusal came before any file of the home was read into the
    // repository.
    const auto objects = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(home / ".git/objects")) n += e.is_regular_file();
        return n;
    };
    EXPECT_EQ(objects(), 0u);
    // The root is notes, yet the error is the one for the home, because the repository around
    // notes starts at the home.
    EXPECT_EQ(refused("agent_turn_snapshot", {{"rootId", "notes-root"}}), home_text);
    // The read still fails, since notes holds no x, so the test only asks that the reason is not
    // the scope.
    EXPECT_EQ(refused("agent_code_read", {{"rootId", "notes-root"}, {"path", "x"}}).find("workspace_scope"),
              std::string::npos) << "the folder itself is no repository's and may be read";
    EXPECT_EQ(objects(), 0u);
}

}  // namespace
