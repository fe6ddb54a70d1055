// The outside editors through the real dispatcher, with the store in a
// throwaway configuration folder and small scripts standing in for editors.
#include "external_editors/external_editors.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/headless_app.hpp"

namespace fs = std::filesystem;
namespace ed = quorvy::external_editors;
using quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;

namespace {

void write_file(const fs::path& p, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Editors : public ::testing::Test {
protected:
    HeadlessApp app;
    fs::path home = std::getenv("HOME");
    fs::path store = home / ".config/com.quorvy.app/external_editors.json";

    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto answer = app.invoke(cmd, std::move(args));
        EXPECT_TRUE(answer.ok) << cmd << ": " << answer.value.dump();
        return answer.value;
    }
    std::string refused(const std::string& cmd, Json args) {
        auto answer = app.invoke(cmd, std::move(args));
        EXPECT_FALSE(answer.ok) << cmd;
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }
};

TEST_F(Editors, AFreshInstallationHasNoEditors) {
    EXPECT_EQ(ok("editors_list").dump(), R"({"editors":[],"defaults":{}})");
    EXPECT_TRUE(ok("editors_detect").is_array());
    EXPECT_EQ(refused("editors_add_detected", Json{{"key", "notepadpp"}}), "not_installed");
    EXPECT_EQ(refused("editors_add_detected", Json{{"key", "nope"}}), "not_installed");
    // The headless backend's dialog answers as a cancel.
    EXPECT_TRUE(ok("editors_pick_add").is_null());
}

TEST_F(Editors, AddingNamesEditorsByTheirProgram) {
    ed::Store store;
    const auto code = ed::add(store, "/usr/bin/code");
    EXPECT_EQ(code.name, "VS Code");
    EXPECT_EQ(code.args, (std::vector<std::string>{"--reuse-window", "{file}"}));
    EXPECT_EQ(code.id.size(), 12u);
    EXPECT_EQ(code.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ed::add(store, "/mnt/c/Code.EXE").name, "VS Code");
    const auto mine = ed::add(store, "/opt/tools/myedit.sh");
    EXPECT_EQ(mine.name, "myedit");
    EXPECT_EQ(mine.args, (std::vector<std::string>{"{file}"}));
    EXPECT_EQ(ed::add(store, "/usr/bin/zed").name, "zed");
    // The same path again: the stored editor, nothing added.
    EXPECT_EQ(ed::add(store, "/usr/bin/code").id, code.id);
    EXPECT_EQ(store.editors.size(), 4u);
}

TEST_F(Editors, DefaultsAreCheckedNormalisedAndRemovedWithTheirEditor) {
    EXPECT_TRUE(ok("editors_set_default", Json{{"ext", "*"}, {"editorId", "system"}}).is_null());
    ok("editors_set_default", Json{{"ext", " .MD\u3000"}, {"editorId", "quorvy"}});
    ok("editors_set_default", Json{{"ext", "." + std::string(15, 'a')}, {"editorId", "quorvy"}});
    for (const std::string& bad : std::vector<std::string>{".tar.gz", ".x-y", "md", "", "." + std::string(16, 'a')})
        EXPECT_EQ(refused("editors_set_default", Json{{"ext", bad}, {"editorId", "system"}}), "invalid extension")
            << bad;
    const std::string before = read_file(store);
    EXPECT_EQ(refused("editors_set_default", Json{{"ext", ".txt"}, {"editorId", "abc"}}), "editor_not_found");
    EXPECT_EQ(read_file(store), before);

    ed::Store s = ed::load_from(store);
    const auto editor = ed::add(s, "/opt/tools/myedit.sh");
    ASSERT_TRUE(ed::save_to(store, s));
    ok("editors_set_default", Json{{"ext", ".md"}, {"editorId", editor.id}});
    ok("editors_set_default", Json{{"ext", ".txt"}, {"editorId", editor.id}});
    ok("editors_set_default", Json{{"ext", "."}});  // nothing to remove is fine
    auto list = ok("editors_list");
    EXPECT_EQ(list["defaults"].dump(),
              R"({"*":"system",".aaaaaaaaaaaaaaa":"quorvy",".md":")" + editor.id + R"(",".txt":")" + editor.id + R"("})");
    EXPECT_FALSE(list["editors"][0]["exists"].get<bool>());
    ok("editors_remove", Json{{"id", editor.id}});
    EXPECT_EQ(ok("editors_list").dump(), R"({"editors":[],"defaults":{"*":"system",".aaaaaaaaaaaaaaa":"quorvy"}})");
    // The file is the pretty layout with sorted defaults.
    EXPECT_EQ(read_file(store),
              "{\n  \"editors\": [],\n  \"defaults\": {\n    \"*\": \"system\",\n    \".aaaaaaaaaaaaaaa\": \"quorvy\"\n  }\n}");
}

TEST_F(Editors, AnUnreadableStoreReadsEmptyAndIsKeptAsideOnTheNextChange) {
    write_file(store, R"({"editors":[],"editors":[]})");
    EXPECT_EQ(ok("editors_list").dump(), R"({"editors":[],"defaults":{}})");
    ok("editors_set_default", Json{{"ext", "*"}, {"editorId", "system"}});
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(store.parent_path()))
        if (entry.path().filename().string().ends_with(".unreadable")) {
            ++aside;
            EXPECT_EQ(read_file(entry.path()), R"({"editors":[],"editors":[]})");
        }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(ok("editors_list")["defaults"].dump(), R"({"*":"system"})");
    // An editor missing a member makes the whole file invalid.
    write_file(store, R"({"editors":[{"id":"a","name":"n","path":"/p"}]})");
    EXPECT_EQ(ok("editors_list")["editors"].size(), 0u);
}

TEST_F(Editors, OpeningStartsTheEditorWithTheFileInItsPlace) {
    const fs::path out = home / "args.txt";
    const fs::path script = home / "tools/fake-editor";
    write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > " + out.string() + ".part; mv " + out.string() + ".part " +
                           out.string() + "\n",
               0755);
    const fs::path file = home / "notes.txt";
    write_file(file, "hello");
    ed::Store s;
    s.editors = {{"e1", "Plain", script.string(), {"-n"}},
                 {"e2", "Goto", script.string(), {"--goto", "{file}"}},
                 {"e3", "Inline", script.string(), {"--file={file}"}},
                 {"e4", "Gone", (home / "deleted").string(), {"{file}"}}};
    fs::create_directories(store.parent_path());
    ASSERT_TRUE(ed::save_to(store, s));
    struct Case {
        std::string id, before;  // the arguments before the file's
    };
    // The editor gets a name of the file that was checked and opened (of the
    // same file name), which leads to it even once the path holds another.
    std::string handed;
    for (const auto& c : std::vector<Case>{{"e1", "-n|"}, {"e2", "--goto|"}, {"e3", "--file={file}|"}}) {
        fs::remove(out);
        EXPECT_TRUE(ok("editors_open_local", Json{{"editorId", c.id}, {"path", file.string()}}).is_null());
        for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string got = read_file(out);
        ASSERT_TRUE(got.starts_with(c.before) && got.ends_with("|")) << got;
        const std::string name = got.substr(c.before.size(), got.size() - c.before.size() - 1);
        EXPECT_TRUE(name.ends_with("/notes.txt")) << name;
        EXPECT_NE(name, file.string());
        if (!handed.empty()) EXPECT_EQ(name, handed) << "one name per file";
        handed = name;
    }
    fs::rename(file, home / "notes.old");
    write_file(file, "another file now");
    EXPECT_EQ(read_file(handed), "hello");
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "e4"}, {"path", file.string()}}),
              "editor_missing: Gone is no longer at " + (home / "deleted").string());
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "zz"}, {"path", file.string()}}),
              "editor_not_found: add it again in Open with ▸ Add editor…");
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "e1"}, {"path", home.string()}}),
              home.string() + " is not a file");
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "e1"}, {"path", store.string()}}),
              "app_owned: Quorvy's own data files cannot be opened or edited from here");
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "e1"}, {"path", (home / "nope").string()}}),
              "cannot resolve " + (home / "nope").string() + ": No such file or directory");
    EXPECT_FALSE(ok("editors_list")["editors"][3]["exists"].get<bool>());
}

TEST_F(Editors, TheDefaultApplicationNeverOpensPrograms) {
    const fs::path text = home / "my notes.txt";
    write_file(text, "x");
    write_file(home / "build.sh", "echo", 0644);
    write_file(home / "tool", "x", 0744);
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "system"}, {"path", (home / "build.sh").string()}}),
              "an executable is never opened this way");
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "system"}, {"path", (home / "tool").string()}}),
              "an executable is never opened this way");
    ok("editors_open_local", Json{{"editorId", "system"}, {"path", text.string()}});
    auto opened = app.backend().opened_externally();
    ASSERT_EQ(opened.size(), 1u);
    // A name of the opened file with its own file name, so the desktop picks
    // the application by it.
    EXPECT_TRUE(opened[0].starts_with("file://" + app.app().paths().app_cache.string())) << opened[0];
    EXPECT_TRUE(opened[0].ends_with("/my%20notes.txt")) << opened[0];
}

}  // namespace
