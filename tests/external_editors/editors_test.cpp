// The outside editors through the real dispatcher, with the store in a
// throwaway configuration folder and small scripts standing in for editors.
#include "external_editors/external_editors.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "fs_guard/run_as_nobody.hpp"
#include "support/headless_app.hpp"
#include "support/time_scale.hpp"

namespace fs = std::filesystem;
namespace ed = quorvy::external_editors;
using quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;

namespace {

// The mode is set after the text is written, so even mode 0 can be asked for, and the umask has no
// say in the result. Missing parent folders are created.
void write_file(const fs::path& p, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike to the caller.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// True once the file is there (bounded by a scaled deadline).
bool wait_for(const fs::path& p) {
    const auto until = std::chrono::steady_clock::now() + quorvy::testing::scaled(std::chrono::seconds(10));
    // Only existence is checked, not content. Whoever writes the awaited file must therefore make
    // it appear complete, which the scripts below do by renaming it into place or by creating it
    // last.
    while (!fs::exists(p) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fs::exists(p);
}

// Members are initialised in the order they are declared: the application is up before HOME is
// read, and the store path is built from home. Changing the order would change which folder the
// tests use.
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
        // Errors are normally plain strings; anything else is returned as JSON text, so the
        // comparison fails readably instead of throwing.
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }
};

TEST_F(Editors, AFreshInstallationHasNoEditors) {
    EXPECT_EQ(ok("editors_list").dump(), R"({"editors":[],"defaults":{}})");
    // Which editors are found depends on the machine that runs the test, so only the shape of the
    // answer is checked.
    EXPECT_TRUE(ok("editors_detect").is_array());
    EXPECT_EQ(refused("editors_add_detected", Json{{"key", "notepadpp"}}), "not_installed");
    // A key that does not name an installed editor and a key that is made up get the same refusal.
    EXPECT_EQ(refused("editors_add_detected", Json{{"key", "nope"}}), "not_installed");
    // The headless backend's dialog answers as a cancel.
    EXPECT_TRUE(ok("editors_pick_add").is_null());
}

TEST_F(Editors, AddingNamesEditorsByTheirProgram) {
    ed::Store store;
    // The name and the arguments come from the program's file name: "code" is recognised and gets
    // its own argument list, with {file} marking where the path goes.
    const auto code = ed::add(store, "/usr/bin/code");
    EXPECT_EQ(code.name, "VS Code");
    EXPECT_EQ(code.args, (std::vector<std::string>{"--reuse-window", "{file}"}));
    // Ids are twelve lowercase hexadecimal digits.
    EXPECT_EQ(code.id.size(), 12u);
    EXPECT_EQ(code.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The recognition ignores letter case and the .EXE ending. The path differs from the first
    // one, so this is still a separate entry.
    EXPECT_EQ(ed::add(store, "/mnt/c/Code.EXE").name, "VS Code");
    const auto mine = ed::add(store, "/opt/tools/myedit.sh");
    // An unknown program is named after its file without the extension and gets the file as its
    // single argument.
    EXPECT_EQ(mine.name, "myedit");
    EXPECT_EQ(mine.args, (std::vector<std::string>{"{file}"}));
    EXPECT_EQ(ed::add(store, "/usr/bin/zed").name, "zed");
    // The same path again: the stored editor, nothing added.
    EXPECT_EQ(ed::add(store, "/usr/bin/code").id, code.id);
    // Four entries from five calls: code, Code.EXE, myedit.sh and zed. The repeated /usr/bin/code
    // added none.
    EXPECT_EQ(store.editors.size(), 4u);
}

TEST_F(Editors, DefaultsAreCheckedNormalisedAndRemovedWithTheirEditor) {
    // "*" is accepted in place of an extension, and "system" and "quorvy" are accepted although no
    // stored editor has these ids.
    EXPECT_TRUE(ok("editors_set_default", Json{{"ext", "*"}, {"editorId", "system"}}).is_null());
    // Spaces around the extension are trimmed, the wide U+3000 included, and letters are lowered,
    // so this is stored as ".md".
    ok("editors_set_default", Json{{"ext", " .MD\u3000"}, {"editorId", "quorvy"}});
    ok("editors_set_default", Json{{"ext", "." + std::string(15, 'a')}, {"editorId", "quorvy"}});
    // In turn: a second dot, a character that is neither letter nor digit, no leading dot, nothing
    // at all, and sixteen characters after the dot where the fifteen above were accepted.
    for (const std::string& bad : std::vector<std::string>{".tar.gz", ".x-y", "md", "", "." + std::string(16, 'a')})
        EXPECT_EQ(refused("editors_set_default", Json{{"ext", bad}, {"editorId", "system"}}), "invalid extension")
            << bad;
    const std::string before = read_file(store);
    // An id that no stored editor has is refused before anything is written, so the file stays
    // byte for byte the same.
    EXPECT_EQ(refused("editors_set_default", Json{{"ext", ".txt"}, {"editorId", "abc"}}), "editor_not_found");
    EXPECT_EQ(read_file(store), before);

    // The editor is put into the file directly, behind the application's back. The next command
    // accepts its id, so commands read the store afresh and do not rely on a copy in memory.
    ed::Store s = ed::load_from(store);
    const auto editor = ed::add(s, "/opt/tools/myedit.sh");
    ASSERT_TRUE(ed::save_to(store, s));
    // Replaces the "quorvy" stored for ".md" above; there is one default for an extension.
    ok("editors_set_default", Json{{"ext", ".md"}, {"editorId", editor.id}});
    ok("editors_set_default", Json{{"ext", ".txt"}, {"editorId", editor.id}});
    // Without an editorId the call removes the default for that extension.
    ok("editors_set_default", Json{{"ext", "."}});  // nothing to remove is fine
    auto list = ok("editors_list");
    EXPECT_EQ(list["defaults"].dump(),
              R"({"*":"system",".aaaaaaaaaaaaaaa":"quorvy",".md":")" + editor.id + R"(",".txt":")" + editor.id + R"("})");
    // The stored path does not exist on disk. The editor is still listed, with a flag that says
    // so.
    EXPECT_FALSE(list["editors"][0]["exists"].get<bool>());
    // Removing the editor also drops ".md" and ".txt", which pointed to it. Defaults with other
    // targets stay.
    ok("editors_remove", Json{{"id", editor.id}});
    EXPECT_EQ(ok("editors_list").dump(), R"({"editors":[],"defaults":{"*":"system",".aaaaaaaaaaaaaaa":"quorvy"}})");
    // The file is the pretty layout with sorted defaults.
    EXPECT_EQ(read_file(store),
              "{\n  \"editors\": [],\n  \"defaults\": {\n    \"*\": \"system\",\n    \".aaaaaaaaaaaaaaa\": \"quorvy\"\n  }\n}");
}

TEST_F(Editors, AnUnreadableStoreReadsEmptyAndIsKeptAsideOnTheNextChange) {
    // The text is well-formed for a lenient JSON parser, which would quietly keep one of the two
    // members. The store treats the repeated name as unreadable instead.
    write_file(store, R"({"editors":[],"editors":[]})");
    EXPECT_EQ(ok("editors_list").dump(), R"({"editors":[],"defaults":{}})");
    // Listing gave an empty store; a change must write a new file. The old content is kept beside
    // it, so what could not be read is not lost.
    ok("editors_set_default", Json{{"ext", "*"}, {"editorId", "system"}});
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(store.parent_path()))
        if (entry.path().filename().string().ends_with(".unreadable")) {
            ++aside;
            // The kept file holds the old text unchanged, including the repeated member.
            EXPECT_EQ(read_file(entry.path()), R"({"editors":[],"editors":[]})");
        }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(ok("editors_list")["defaults"].dump(), R"({"*":"system"})");
    // An editor missing a member makes the whole file invalid.
    write_file(store, R"({"editors":[{"id":"a","name":"n","path":"/p"}]})");
    // The entry has no "args". One bad entry is not skipped on its own; the store as a whole reads
    // as empty.
    EXPECT_EQ(ok("editors_list")["editors"].size(), 0u);
    // So does a member named twice at any depth.
    write_file(store, R"({"editors":[],"defaults":{"*":"system","*":"system"}})");
    EXPECT_EQ(ok("editors_list")["defaults"].size(), 0u);
    write_file(store, R"({"editors":[],"defaults":{"*":"system"}})");
    // The same file without the repeated name reads normally, so the empty result just before
    // comes from the repetition alone.
    EXPECT_EQ(ok("editors_list")["defaults"].size(), 1u);
}

TEST_F(Editors, OpeningStartsTheEditorWithTheFileInItsPlace) {
    // The script writes its arguments, each followed by "|", to a .part file and then renames it.
    // wait_for can therefore not see args.txt half written.
    const fs::path out = home / "args.txt";
    const fs::path script = home / "tools/fake-editor";
    write_file(script, "#!/bin/sh\nprintf '%s|' \"$@\" > " + out.string() + ".part; mv " + out.string() + ".part " +
                           out.string() + "\n",
               0755);
    const fs::path file = home / "notes.txt";
    write_file(file, "hello");
    ed::Store s;
    // Three ways to place the file. Without {file} the path is appended, an argument that is
    // exactly {file} is replaced, and {file} inside a longer argument is left as it is, with the
    // path appended. So e3 receives "--file={file}" and then the path. The program of e4 does not
    // exist.
    s.editors = {{"e1", "Plain", script.string(), {"-n"}},
                 {"e2", "Goto", script.string(), {"--goto", "{file}"}},
                 {"e3", "Inline", script.string(), {"--file={file}"}},
                 {"e4", "Gone", (home / "deleted").string(), {"{file}"}}};
    fs::create_directories(store.parent_path());
    ASSERT_TRUE(ed::save_to(store, s));
    struct Case {
        std::string id, before;  // the arguments before the file's
    };
    // The editor gets the file's own (canonical) path.
    for (const auto& c : std::vector<Case>{{"e1", "-n|"}, {"e2", "--goto|"}, {"e3", "--file={file}|"}}) {
        // The output of the previous round would satisfy wait_for at once, so it is removed before
        // the editor starts.
        fs::remove(out);
        EXPECT_TRUE(ok("editors_open_local", Json{{"editorId", c.id}, {"path", file.string()}}).is_null());
        EXPECT_TRUE(wait_for(out));
        EXPECT_EQ(read_file(out), c.before + fs::canonical(file).string() + "|");
    }
    // A stored editor whose program is gone and an id that was never stored get different
    // messages, since the first can name the editor and its path.
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "e4"}, {"path", file.string()}}),
              "editor_missing: Gone is no longer at " + (home / "deleted").string());
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "zz"}, {"path", file.string()}}),
              "editor_not_found: add it again in Open with ▸ Add editor…");
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "e1"}, {"path", home.string()}}),
              home.string() + " is not a file");
    // The editor store itself is an ordinary readable file, but it lies among the application's
    // own data and is refused for that reason.
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "e1"}, {"path", store.string()}}),
              "app_owned: Quorvy's own data files cannot be opened or edited from here");
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "e1"}, {"path", (home / "nope").string()}}),
              "cannot resolve " + (home / "nope").string() + ": No such file or directory");
    // Index 3 is e4; the list keeps the order of the store.
    EXPECT_FALSE(ok("editors_list")["editors"][3]["exists"].get<bool>());
}

TEST_F(Editors, TheDefaultApplicationNeverOpensPrograms) {
    const fs::path text = home / "my notes.txt";
    write_file(text, "x");
    // Each file trips one of two separate checks. build.sh has no execute bit and is refused for
    // its extension, while tool has no extension and is refused for its execute bit.
    write_file(home / "build.sh", "echo", 0644);
    write_file(home / "tool", "x", 0744);
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "system"}, {"path", (home / "build.sh").string()}}),
              "an executable is never opened this way");
    EXPECT_EQ(refused("editors_open_local", Json{{"editorId", "system"}, {"path", (home / "tool").string()}}),
              "an executable is never opened this way");
    ok("editors_open_local", Json{{"editorId", "system"}, {"path", text.string()}});
    auto opened = app.backend().opened_externally();
    // Exactly one entry: the two refused files never reached the desktop's opener.
    ASSERT_EQ(opened.size(), 1u);
    // The path is made canonical and then encoded as a URL, so the space in the name becomes %20.
    EXPECT_EQ(opened[0], "file://" + fs::canonical(home).string() + "/my%20notes.txt");
}

// Stand-in editors that save the way real ones do: one writes a new file
// beside the file and renames it over the path, one writes in place. Either
// way the edit is in the user's file afterwards.
TEST_F(Editors, AnEditLandsInTheUsersFileHoweverTheEditorSaves) {
    struct Case {
        std::string name, save;
    };
    for (const auto& c : std::vector<Case>{
             {"by rename", "printf 'edited by rename' > \"$1.tmp\" && mv \"$1.tmp\" \"$1\""},
             {"in place", "printf 'edited in place' > \"$1\""}}) {
        SCOPED_TRACE(c.name);
        const fs::path file = home / "docs/notes.txt", done = home / "saved";
        // Writes the old text back for each round, so the result of the first save cannot pass for
        // that of the second.
        write_file(file, "before");
        // The sign from the previous round has to go, or the wait below would end before this
        // editor has saved.
        fs::remove(done);
        const fs::path script = home / "tools/saving-editor";
        // The script creates the "saved" file only after its save command, so once that file
        // exists the edit is finished and can be read.
        write_file(script, "#!/bin/sh\n" + c.save + "\ntouch " + done.string() + "\n", 0755);
        ed::Store s;
        s.editors = {{"e1", "Saver", script.string(), {"{file}"}}};
        fs::create_directories(store.parent_path());
        ASSERT_TRUE(ed::save_to(store, s));
        EXPECT_TRUE(ok("editors_open_local", Json{{"editorId", "e1"}, {"path", file.string()}}).is_null());
        ASSERT_TRUE(wait_for(done));
        // The case name doubles as the expected text: "by rename" must leave "edited by rename" in
        // the file.
        EXPECT_EQ(read_file(file), "edited " + c.name);
    }
    // Nothing of the application's is left holding names of the user's files.
    EXPECT_FALSE(fs::exists(app.app().paths().app_cache / "handed"));
}

// A file the user may not read resolves and is a regular file: it goes to the
// editor and to the desktop's opener like any other, which open it
// themselves (and say what they say).
TEST_F(Editors, AFileWithoutReadPermissionStillGoesToTheEditor) {
    const fs::path out = home / "args.txt";
    const fs::path script = home / "tools/recording-editor";
    write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > " + out.string() + ".part; mv " + out.string() + ".part " +
                           out.string() + "\n",
               0755);
    const fs::path file = home / "locked.txt";
    // Mode 0 takes every permission away after the text is written. The two chmod calls that
    // follow open the folder, so that the unprivileged user can pass through it and the script can
    // write its output there.
    write_file(file, "locked", 0);
    ::chmod(home.c_str(), 0755);
    ::chmod(out.parent_path().c_str(), 0777);
    ed::Store s;
    s.editors = {{"e1", "Recorder", script.string(), {"{file}"}}};
    fs::create_directories(store.parent_path());
    ASSERT_TRUE(ed::save_to(store, s));
    std::string editor, system;
    {
        // Root may read a file whatever its mode, so both calls run as an unprivileged user. The
        // answers are copied into strings and checked after the block, once the test has its own
        // rights back.
        quorvy::testing::AsNobody nobody;
        auto by_editor = app.invoke("editors_open_local", Json{{"editorId", "e1"}, {"path", file.string()}});
        editor = by_editor.ok ? "ok" : by_editor.value.dump();
        auto by_system = app.invoke("editors_open_local", Json{{"editorId", "system"}, {"path", file.string()}});
        system = by_system.ok ? "ok" : by_system.value.dump();
    }
    EXPECT_EQ(editor, "ok");
    EXPECT_EQ(system, "ok");
    ASSERT_TRUE(wait_for(out));
    // The editor is handed the path and not the content, so the missing read permission does not
    // show up here.
    EXPECT_EQ(read_file(out), fs::canonical(file).string());
    auto opened = app.backend().opened_externally();
    // Only the "system" call goes through the desktop's opener; the stored editor is started
    // directly and adds no entry.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "file://" + fs::canonical(file).string());
}

}  // namespace
