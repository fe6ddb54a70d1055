// Workspace scope registration and reveal, and every binding through the
// real dispatcher.
#include <cstdlib>
#include <thread>

#include "fixture.hpp"

using namespace quorvy::testing;
namespace files = quorvy::app_files;
namespace scope = quorvy::fs_scope;

namespace {
// Puts a recording stand-in for the desktop's open command first on PATH.
class FakeOpener {
public:
    // An unset PATH is remembered as an empty string, because a std::string cannot be built from
    // the null pointer getenv then returns. The value has to be saved here, before the body
    // replaces PATH.
    FakeOpener(const fs::path& dir, int status) : dir_(dir), old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        fs::create_directories(dir_);
        // The script appends each argument on a line of its own, since printf repeats its format
        // for each one, and then exits with the chosen status. It names /bin/sh by full path, so
        // it still starts once PATH holds nothing but this folder.
        write_file(dir_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (dir_ / "calls").string() +
                                          "'\nexit " + std::to_string(status) + "\n");
        // A file made by an ordinary write carries no execute bit, and the search along PATH would
        // then not run it.
        fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
        // Without the system folders the other open commands are not found.
        setenv("PATH", dir_.c_str(), 1);
    }
    // PATH belongs to the whole process, so each fake must be gone before the next is made.
    // Otherwise the second would save the first one's folder as the old value.
    ~FakeOpener() { setenv("PATH", old_.c_str(), 1); }
    std::string calls() const { return read_file(dir_ / "calls"); }

private:
    fs::path dir_;
    std::string old_;
};
}  // namespace

// Registers through a symlink and expects both spellings of the folder to be granted, the resolved
// one first. Each gives two entries, the recursive folder and its .gitignore, which makes four.
TEST_F(FilesTest, RegisteringAWorkspaceGrantsTheRealFolderAndTheLink) {
    auto* runtime_scope = shell.app().try_state<scope::RuntimeScope>();
    ASSERT_NE(runtime_scope, nullptr);
    fs::path real = home() / "code/project";
    fs::create_directories(real / "src");
    fs::create_symlink(real, home() / "proj-link");
    EXPECT_EQ(show(files::register_workspace_scope(app(), {*runtime_scope}, (home() / "proj-link").string())), "= null");
    // The entries are flattened to text so that one comparison checks kind, path, order and count
    // together. The .gitignore files are granted although this test never creates them.
    std::vector<std::string> grants;
    for (const auto& e : runtime_scope->entries())
        grants.push_back((e.kind == scope::ScopeEntry::Kind::DirectoryRecursive ? "dir** " : "file ") + e.path.string());
    EXPECT_EQ(grants, (std::vector<std::string>{"dir** " + real.string(), "file " + (real / ".gitignore").string(),
                                                "dir** " + (home() / "proj-link").string(),
                                                "file " + (home() / "proj-link/.gitignore").string()}));
    // The file main.cpp does not exist, so the answer comes from the granted path alone. The
    // neighbour code/other shares the parent folder and must stay outside.
    EXPECT_TRUE(runtime_scope->is_allowed(real / "src/main.cpp"));
    EXPECT_FALSE(runtime_scope->is_allowed(home() / "code/other"));

    // The helper show marks a refusal with "! " and a success with "= ", as the expected strings
    // in this file show.
    const std::string pre = "! workspace_scope_refused: ";
    // The folder really exists, so its refusal below cannot be put down to a missing path.
    fs::create_directories(home() / ".ssh/keys");
    struct Row {
        std::string root, answer;
    } rows[] = {
        {home().string(), pre + "the home folder (or a folder containing it) cannot be a workspace folder"},
        {"/", pre + "a drive or filesystem root cannot be a workspace folder"},
        {(home() / ".ssh/keys").string(),
         pre + "a hidden or application folder in your home (.ssh, AppData, Library, ...) cannot be a workspace folder"},
        {"code/project", pre + "the folder path must be absolute, without \"..\""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(show(files::register_workspace_scope(app(), {*runtime_scope}, r.root)), r.answer) << r.root;
    // The four entries are those of the successful registration above. A refusal that granted
    // something before failing would raise the count.
    EXPECT_EQ(runtime_scope->entries().size(), 4u) << "refusals grant nothing";
}

TEST_F(FilesTest, RevealOpensOnlyAnExistingFolder) {
    fs::path folder = home() / "code/w";
    fs::create_directories(folder);
    write_file(home() / "code/file.txt");
    // A path of blanks is treated like no path at all, so both calls must give the same text.
    EXPECT_EQ(show(files::reveal_in_explorer("ws-1", std::string("   "))),
              "! No folder path was given for workspace ws-1 \xE2\x80\x94 the caller must resolve it");
    EXPECT_EQ(show(files::reveal_in_explorer("ws-1", std::nullopt)),
              "! No folder path was given for workspace ws-1 \xE2\x80\x94 the caller must resolve it");
    // The path exists but is a regular file, and it gets the same answer as a missing folder.
    EXPECT_EQ(show(files::reveal_in_explorer("ws-1", (home() / "code/file.txt").string())),
              "! Workspace folder not found: " + (home() / "code/file.txt").string());
    {
        // The block bounds the fake's life: PATH is back to its old value before the failing
        // opener below is built, and each fake records in its own folder.
        FakeOpener opener(home() / "bin-ok", 0);
        EXPECT_EQ(show(files::reveal_in_explorer("ws-1", " " + folder.string() + " ")), "= null");
        // One line holding the trimmed path shows that the opener ran once with a single argument,
        // without the blanks passed in.
        EXPECT_EQ(opener.calls(), folder.string() + "\n");
    }
    {
        FakeOpener opener(home() / "bin-fail", 3);
        auto answer = files::reveal_in_explorer("ws-1", folder.string());
        // This must stop the test on success, because error() may not be read from a result that
        // holds a value.
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().starts_with("Failed to open folder: xdg-open exited with status 3")) << answer.error();
    }
}

TEST_F(FilesTest, EveryCommandAnswersThroughTheDispatcher) {
    fs::path root = home() / "code/w";
    fs::create_directories(root);
    write_file(home() / "client.pem");
    write_file(account() / "temp/responses/r1");
    // The steps run in order and build on each other: a board or script is written, read and then
    // deleted. Refusals fit in the same table, as with reveal_in_explorer, because for a given
    // answer the loop compares the value and not the ok flag.
    struct Step {
        const char* cmd;
        Json args;
        std::string answer;  // "" when only success matters
    } steps[] = {
        {"task_board_write", {{"slug", "tm"}, {"boardId", "b1"}, {"data", "[]"}}, "null"},
        {"task_board_read", {{"slug", "tm"}, {"boardId", "b1"}}, "\"[]\""},
        {"task_board_list", {{"slug", "tm"}}, ""},
        {"task_board_delete", {{"slug", "tm"}, {"boardId", "b1"}}, "null"},
        {"db_script_write", {{"name", "q"}, {"content", "select 1"}, {"meta", {{"k", 1}}}, {"scope", "c"}}, "null"},
        {"db_scripts_list", {{"scope", "c"}}, ""},
        {"db_script_read", {{"name", "q"}, {"scope", "c"}}, "\"select 1\""},
        {"db_script_delete", {{"name", "q"}, {"scope", nullptr}}, "null"},
        {"extension_storage_write", {{"slug", "tm"}, {"data", "{}"}}, "null"},
        {"extension_storage_read", {{"slug", "tm"}}, "\"{}\""},
        {"save_certificate_file", {{"sourcePath", (home() / "client.pem").string()}, {"certId", "c1"}, {"fileType", "ca"}},
         Json((account() / "certs/c1_ca.pem").string()).dump()},
        {"delete_certificate_file", {{"certId", "c1"}}, "null"},
        {"delete_temp_file", {{"path", (account() / "temp/responses/r1").string()}}, "null"},
        {"save_notification_icon", {{"key", "k"}, {"base64Png", "AA=="}}, ""},
        {"register_workspace_scope", {{"rootPath", root.string()}}, "null"},
        {"reveal_in_explorer", {{"localId", "w"}, {"rootPath", nullptr}},
         Json("No folder path was given for workspace w \xE2\x80\x94 the caller must resolve it").dump()},
        {"start_workspace_watcher", {{"rootPath", root.string()}}, "null"},
        {"stop_workspace_watcher", Json::object(), "null"},
    };
    for (const auto& s : steps) {
        auto answer = shell.invoke(s.cmd, s.args);
        if (s.answer.empty())
            EXPECT_TRUE(answer.ok) << s.cmd << " " << answer.value.dump();
        else
            EXPECT_EQ(answer.value.dump(), s.answer) << s.cmd;
    }
    // Leaving out boardId must fail while the arguments are read, and the message has to name both
    // the key and the command.
    auto missing = shell.invoke("task_board_read", {{"slug", "tm"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value.dump(),
              Json("invalid args `boardId` for command `task_board_read`: command task_board_read missing required key boardId").dump());
}
