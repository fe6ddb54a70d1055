// The main window's grant as the command channel enforces it: which framework
// commands run for which caller, and which paths the file commands reach.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "framework/plugins/plugins.hpp"
#include "framework/permissions/fs_scope.hpp"
#include "lib/capabilities.hpp"
#include "plugins/plugin_app.hpp"

namespace fw = quorvy::framework;
namespace perm = quorvy::framework::permissions;
using json = quorvy::common::json::Json;
using quorvy::testing::PluginApp;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent folders, then replaces whatever the file held. The stream is a
// temporary that is closed at the end of its statement, so the text is in the file before the next
// line of a test runs. A stream that fails to open is not reported here.
void write(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Each test gets its own PluginApp. The home and data folders are kept as paths so that a test can
// lay out files directly on disk and then ask for the same files through the command channel.
class Permissions : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_unique<PluginApp>();
        // Read after the app is built, so the tests use the HOME in force from then on. The
        // variable must be set, since a path cannot be assigned from a null pointer.
        home_ = std::getenv("HOME");
        data_ = app_->app().paths().app_local_data;
    }
    // Sends one command through the app's channel and returns its answer. The default origin is
    // the same empty CallOrigin that CommandsByCaller uses as the main window's own, so tests that
    // pass no origin speak as the main window.
    PluginApp::Answer call(const std::string& cmd, json args = json::object(), fw::headless::CallOrigin from = {}) {
        return app_->invoke(cmd, std::move(args), from);
    }
    std::unique_ptr<PluginApp> app_;
    fs::path home_, data_;
};

// Pins the size and shape of the grant. Adding or removing a command, a scope or a path entry
// changes one of these counts, so a change to the grant has to be made here as well.
TEST(PermissionTable, HoldsTheGrantOfTheMainWindow) {
    auto t = quorvy::lib::main_window_permissions();
    EXPECT_EQ(t.allowed.size(), 143u);
    EXPECT_TRUE(t.denied.empty());
    EXPECT_EQ(t.command_scopes.size(), 5u);
    // Asserted before the lookups below because operator[] would quietly insert an empty scope for
    // a missing key.
    ASSERT_EQ(t.global_scopes.count("fs"), 1u);
    EXPECT_EQ(t.global_scopes["fs"].allow.size(), 27u);
    EXPECT_EQ(t.global_scopes["fs"].deny.size(), 28u);
    // The grant can tie a command to a numbered scope of its own or leave it without one:
    // read_file refers to scope 4, exists to none.
    EXPECT_EQ(t.allowed["plugin:fs|read_file"].front().scope, 4u);
    EXPECT_FALSE(t.allowed["plugin:fs|exists"].front().scope);
    // The form handed to the framework reads back to the same grant.
    auto back = perm::PermissionTable::from_json(t.to_json());
    ASSERT_TRUE(back) << back.error();
    // The tables are compared in their JSON form, so a field that from_json dropped would show up
    // here as a difference from the first serialisation.
    EXPECT_EQ(back->to_json(), t.to_json());
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(t.to_json()["global_scope"]["fs"]["allow"][0], (json{{"path", "$APPLOCALDATA/local-workspaces"}}));
}

// Each row isolates one matching rule by giving a pattern and a path that differ in a single
// respect; most rules have both a matching and a refused row.
TEST(Glob, ComponentRules) {
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    } cases[] = {
        {"/a/*", "/a/b", true},
        {"/a/*", "/a/b/c", false},
        {"/a/*", "/a", false},
        {"/a/**", "/a", false},
        {"/a/**", "/a/b/c/d", true},
        {"/a/**", "/a/b/.git/config", false},
        {"/a/**", "/a/.hidden", false},
        {"/a/*/.gitignore", "/a/r/.gitignore", true},
        {"/a/*", "/a/.x", false},
        {"/a/q.db*", "/a/q.db-wal", true},
        {"/a/q.db*", "/a/Q.DB", true},
        {"/A/B", "/a/b", true},
        {"/a/**/z", "/a/z", true},
        {"/a/**/z", "/a/b/c/z", true},
        {"/a/?", "/a/bc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(perm::glob_match(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
    // Components of the base folder are text, not wildcards.
    EXPECT_FALSE(perm::glob_match("/home/*x/a", "/home/yx/a", {}, 3));
    // The counterpart to the refusal above: with the base taken as text, "*x" still equals a
    // folder really called "*x", but no longer stands for "yx". Without this a home folder with a
    // star in its name would widen the scope to its neighbours.
    EXPECT_TRUE(perm::glob_match("/home/*x/a", "/home/*x/a", {}, 3));
}

// No time is measured here: only the answers are checked, and a matcher that backtracks through
// every split would show itself by hanging the test.
TEST(Glob, ManyWildcardsAnswerAtOnce) {
    auto repeat = [](std::string_view part, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += part;
        return out;
    };
    // Inputs the fuzzer found: each took minutes of backtracking before.
    const std::string stars = "/" + repeat("**/", 12);
    // The doubled slashes are part of the input: the last case shows that they do not prevent a
    // match. There "**" covers "q", "*.*?p" takes "r.s_p" with "?" standing for "_", and the final
    // "*" takes "t".
    const std::string fuzzed_pattern = "/**/**//**///**/**//**/**//**///*.*?p/*";
    // Refused because the last two components are "x" and "y": "*" takes "y", but "x" has no dot
    // and so cannot satisfy "*.*?p", although six earlier components look as if they could.
    const std::string fuzzed_path = "/2/b/?c/a/E/b/a/" + repeat("*.*?p/", 6) + "x/y";
    // Twelve "**" can share out 24 components in more than 400 million ways, and with a last
    // component "y" instead of "z" every one of them fails. The ten "*a" groups over 80 letters do
    // the same within a single component. Each costly refusal is paired with a path that matches,
    // so a matcher that merely gives up early fails too.
    struct Case {
        std::string pattern, path;
        bool match;
    } cases[] = {
        {stars + "z", "/" + repeat("a/", 24) + "y", false},
        {stars + "z", "/" + repeat("a/", 24) + "z", true},
        {"/a/" + repeat("*a", 10) + "b", "/a/" + repeat("a", 80), false},
        {"/a/" + repeat("*a", 10) + "b", "/a/" + repeat("a", 80) + "b", true},
        {fuzzed_pattern, fuzzed_path, false},
        {fuzzed_pattern, "/q/r.s_p/t", true},
    };
    for (const auto& c : cases) EXPECT_EQ(perm::glob_match(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

// A command runs when it is in the grant and the caller is the right one. The same command, such
// as "plugin:app|version", appears with several callers to show that the caller alone can turn the
// answer.
TEST_F(Permissions, CommandsByCaller) {
    const fw::headless::CallOrigin main_own{};
    // This caller differs from the main window in its label while keeping the app's own origin;
    // the next one keeps the label "main" but comes from a foreign origin. Either difference is
    // enough for a refusal, so neither check can be dropped in favour of the other.
    fw::headless::CallOrigin other_window{"settings", "settings", std::string(fw::kAppOrigin), true};
    fw::headless::CallOrigin foreign{"main", "main", "https://example.com", true};
    // The row with "plugin:Window" shows that command names are compared with their letter case,
    // unlike the paths in the glob rules.
    struct Case {
        const char* cmd;
        const fw::headless::CallOrigin* from;
        bool allowed;
    } cases[] = {
        {"plugin:window|is_visible", &main_own, true},
        {"plugin:window|start_dragging", &main_own, true},
        {"plugin:app|version", &main_own, true},
        {"plugin:os|platform", &main_own, true},
        {"plugin:window|hide", &main_own, false},
        {"plugin:window|set_title", &main_own, false},
        {"plugin:window|set_size", &main_own, false},
        {"plugin:window|set_fullscreen", &main_own, false},
        {"plugin:autostart|enable", &main_own, false},
        {"plugin:log|log", &main_own, false},
        {"plugin:deep-link|get_current", &main_own, false},
        {"plugin:Window|is_visible", &main_own, false},
        {"plugin:app|version", &other_window, false},
        {"plugin:window|is_visible", &other_window, false},
        {"plugin:app|version", &foreign, false},
        {"plugin:os|platform", &foreign, false},
    };
    for (const auto& c : cases) {
        auto a = call(c.cmd, json::object(), *c.from);
        // The text is the same for a command outside the grant and for a granted command from the
        // wrong caller, so the answer does not tell a caller which of the two it met.
        const json refusal = "Command " + std::string(c.cmd) + " not allowed by ACL";
        if (c.allowed) {
            // Admitted: it ran (a window without a desktop cannot be dragged).
            EXPECT_NE(a.value, refusal) << c.cmd;
        } else {
            EXPECT_FALSE(a.ok) << c.cmd;
            EXPECT_EQ(a.value, refusal) << c.cmd;
        }
    }
    EXPECT_EQ(call("plugin:app|version").value, "1.1.9");
    EXPECT_EQ(call("plugin:app|identifier").value, "com.quorvy.app");
}

// Lays out files in and around the granted folders, then checks command by command which of them
// can be reached. The refused rows mostly name files that do exist, so a refusal comes from the
// scope and not from a missing file.
TEST_F(Permissions, FilePathsByScope) {
    const auto download = home_ / "Downloads", desktop = home_ / "Desktop";
    write(download / "a.txt", "downloaded");
    write(desktop / "d.txt");
    write(data_ / "users/A/workspace-mirror/R/.gitignore", "node_modules");
    write(data_ / "users/A/workspace-mirror/R/.git/config");
    write(data_ / "users/A/workspace-mirror/R/src/main.rs");
    write(data_ / "users/A/quorvy.db");
    write(data_ / "users/A/ssh/id_ed25519");
    write(data_ / "extensions/e1/manifest.json");
    write(data_ / "doc-media-outbox/pic.png");
    write(data_ / "device.json");
    write(home_ / "secret.txt", "secret");
    fs::create_directories(data_ / "local-workspaces");
    // The link's own path lies in a granted folder while its target does not. Reading it must be
    // refused, which means that the place the link leads to is judged and not just the name sent.
    fs::create_symlink(home_ / "secret.txt", data_ / "local-workspaces/link.txt");
    fs::create_directories(data_ / "users/A/scope-mirror");
    // A link whose target does not exist yet: writing through it would create the target.
    fs::create_directories(home_ / ".config/autostart");
    fs::create_symlink(home_ / ".config/autostart/evil.desktop", desktop / "report.txt");
    // A relative target is resolved from the folder that holds the link, here the desktop. With
    // hop2 pointing at hop1, a check that follows one link only, or resolves the second from the
    // wrong folder, would miss where the chain ends.
    fs::create_symlink("../.config/autostart/chain.desktop", desktop / "hop1.txt");
    fs::create_symlink(desktop / "hop1.txt", desktop / "hop2.txt");

    const std::string dl = download.string(), dt = desktop.string(), d = data_.string();
    // Scopes differ by command: "a.txt" in the downloads folder may be read with read_text_file
    // but not with read_file, and the folder itself may not be listed. Likewise a parent such as
    // "users/A" stays closed to read_dir although "workspace-mirror" beneath it is open.
    struct Case {
        const char* cmd;
        std::string path;
        bool allowed;
    } cases[] = {
        {"read_text_file", dl + "/a.txt", true},
        {"read_file", dl + "/a.txt", false},
        {"read_dir", dl, false},
        {"write_text_file", dt + "/new.txt", true},
        {"write_file", dt + "/new.bin", true},
        {"exists", dt + "/d.txt", false},
        {"remove", dt + "/d.txt", false},
        {"read_text_file", d + "/users/A/workspace-mirror/R/.gitignore", true},
        {"read_text_file", d + "/users/A/workspace-mirror/R/.git/config", false},
        {"read_text_file", d + "/users/A/workspace-mirror/R/src/main.rs", true},
        {"read_dir", d + "/users", false},
        {"read_dir", d + "/users/A", false},
        {"read_dir", d + "/users/A/workspace-mirror", true},
        {"read_dir", d + "/extensions", false},
        {"read_text_file", d + "/extensions/e1/manifest.json", true},
        {"read_file", d + "/doc-media-outbox/pic.png", true},
        {"read_text_file", d + "/users/A/quorvy.db", false},
        {"read_text_file", d + "/device.json", false},
        {"stat", d + "/users/A/scope-mirror", true},
        {"exists", d + "/USERS/A/WORKSPACE-MIRROR", true},
        {"exists", d + "/Users", false},
        {"read_text_file", d + "/local-workspaces/link.txt", false},
        {"write_text_file", dt + "/report.txt", false},
        {"write_file", dt + "/hop2.txt", false},
        {"exists", "relative/path", false},
    };
    for (const auto& c : cases) {
        json args{{"path", c.path}};
        // The two write commands take different data, a list of bytes for write_file and a text
        // for write_text_file. The wrong kind would end in an argument error and hide the scope's
        // answer.
        if (std::string(c.cmd).starts_with("write")) args["data"] = std::string(c.cmd) == "write_file" ? json::array({1, 2}) : json("t");
        auto a = call(std::string("plugin:fs|") + c.cmd, args);
        if (c.allowed) {
            EXPECT_TRUE(a.ok) << c.cmd << " " << c.path << ": " << a.value.dump();
        } else {
            EXPECT_FALSE(a.ok) << c.cmd << " " << c.path;
            // Comparing the whole message tells a scope refusal from other failures such as a
            // missing file. It quotes the path as it was sent, even for a link, so the target is
            // not disclosed.
            EXPECT_EQ(a.value, "forbidden path: " + c.path) << c.cmd;
        }
    }
    EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", dl + "/a.txt"}}).value, "downloaded");
    EXPECT_FALSE(fs::exists(desktop / "refused.txt"));
    // Asked of the targets rather than of the links: a write that followed a dangling link would
    // have created these files even if the command had then reported an error.
    EXPECT_FALSE(fs::exists(home_ / ".config/autostart/evil.desktop"));
    EXPECT_FALSE(fs::exists(home_ / ".config/autostart/chain.desktop"));

    // A NUL would cut the path the system calls see short of the path checked.
    auto nul = call("plugin:fs|write_text_file", {{"path", d + "/users/B" + '\0' + "/workspace-mirror/x"},
                                                 {"data", "x"}});
    EXPECT_EQ(nul.value, "invalid args `path` for command `write_text_file`: the path may not contain a NUL character");
    // Cut at the NUL, the path would have become "users/B", so that name must not have appeared on
    // disk.
    EXPECT_FALSE(fs::exists(data_ / "users/B"));
    // File flags are booleans; anything else is an argument error, not the default.
    write(desktop / "log.txt", "kept");
    // The message names the field when one flag has the wrong type, and leaves the name out when
    // the options are not a map at all.
    for (auto [options, why] : std::vector<std::pair<json, std::string>>{
             {{{"append", "true"}}, "append: invalid type: string \"true\", expected a boolean"},
             {{{"createNew", 1}}, "createNew: invalid type: integer `1`, expected a boolean"},
             {json("append"), "invalid type: string \"append\", expected a map"}}) {
        auto a = call("plugin:fs|write_text_file", {{"path", dt + "/log.txt"}, {"data", "new"}, {"options", options}});
        EXPECT_EQ(a.value, "invalid args `options` for command `write_text_file`: " + why);
    }
    // A null flag is accepted like one that was left out, in contrast to the text and the number
    // refused above.
    EXPECT_TRUE(call("plugin:fs|write_text_file",
                     {{"path", dt + "/log.txt"}, {"data", "+"}, {"options", {{"append", true}, {"create", nullptr}}}})
                    .ok);
    std::ifstream log(desktop / "log.txt");
    // Proves two things at once: append kept the old text, and the three refused calls had not
    // touched the file, since any of them going through would have left "new" in it.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(log)), {}), "kept+");

    // A ".." component is an argument error before any scope is consulted.
    auto up = call("plugin:fs|read_text_file", {{"path", dl + "/../secret.txt"}});
    // The path would lead to "secret.txt" in the home folder, which exists. The answer is
    // nevertheless the argument error and not "forbidden path", which shows the order of the two
    // checks.
    EXPECT_EQ(up.value, "invalid args `path` for command `read_text_file`: cannot traverse directory, rewrite the "
                        "path without the use of `../`");
    // A base folder is joined before the check.
    auto based = call("plugin:fs|read_text_file", {{"path", "a.txt"}, {"options", {{"baseDir", "Download"}}}});
    // The relative name "a.txt" becomes a path in the downloads folder and is then allowed, while
    // a relative path without a base is refused in the table above.
    EXPECT_EQ(based.value, "downloaded");
    auto bad = call("plugin:fs|write_text_file", {{"path", dt + "/x.txt"}, {"data", 5}});
    EXPECT_EQ(bad.value, "invalid args `data` for command `write_text_file`: invalid type: integer `5`, expected a string");
}

// A text under a key shaped like a path, at any depth of the arguments, is
// one the command declares; lists add no part to the dotted key.
TEST(UndeclaredPathKey, FindsATextUnderAPathsShapeAtAnyDepth) {
    // A declared key is the full dotted path from the top of the arguments, so "path" covers the
    // top-level key and not "options.path". Both kinds of declaration, local_paths and path_texts,
    // exempt a key from being reported.
    const fw::plugins::PathArgs none, local{.local_paths = {"path", "options.items.icon"}},
        texts{.path_texts = {"paths", "options.defaultPath"}};
    // The result is the dotted key of the undeclared text, or nullopt when there is none. The key
    // decides, not the value: "name" with "/etc/passwd" passes, while "path" with "/a" does not.
    // In the "iconPath" row the text sits in the second list element, yet the key is
    // "options.items.iconPath" with no index. The table holds references to the declarations
    // above, which must outlive it.
    struct Case {
        json args;
        const fw::plugins::PathArgs& declared;
        std::optional<std::string> found;
    } cases[] = {
        {{{"path", "/a"}}, none, "path"},
        {{{"path", "/a"}}, local, std::nullopt},
        {{{"paths", {"a", "b"}}}, none, "paths"},
        {{{"paths", {"a", "b"}}}, texts, std::nullopt},
        {{{"options", {{"defaultPath", "/x"}}}}, none, "options.defaultPath"},
        {{{"options", {{"defaultPath", "/x"}}}}, texts, std::nullopt},
        // Declared at the top, sent inside the options: another key.
        {{{"options", {{"path", "/x"}}}}, local, "options.path"},
        {{{"options", {{"items", {{{"text", "a"}}, {{"iconPath", "/i"}}}}}}}, none, "options.items.iconPath"},
        {{{"options", {{"items", {{{"items", {{{"sourceFile", "/s"}}}}}}}}}}, none, "options.items.items.sourceFile"},
        {{{"files", {{{"source", "/a"}}}}}, none, "files.source"},
        // Not a text, not a path's shape, or nothing on this computer.
        {{{"options", {{"baseDir", 3}}}}, none, std::nullopt},
        {{{"files", {1, 2}}}, none, std::nullopt},
        {{{"path", nullptr}}, none, std::nullopt},
        {{{"name", "/etc/passwd"}, {"icon", "/i.png"}}, none, std::nullopt},
        {{{"remotePath", "/srv/a"}}, none, std::nullopt},
        {json::array({{{"path", "/a"}}}), local, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::plugins::undeclared_path_key(c.args, c.declared), c.found) << c.args.dump();
}

// The router refuses such a call before the command runs, and lets declared
// paths and values other than texts through.
TEST_F(Permissions, UndeclaredPathKeysAreRefusedBeforeTheCommandRuns) {
    const auto desktop = home_ / "Desktop";
    fs::create_directories(desktop);
    const std::string out = (desktop / "out.txt").string();
    auto hand_read = call("plugin:fs|write_text_file",
                          {{"path", out}, {"data", "x"}, {"options", {{"create", true}, {"sourceFile", "/etc/passwd"}}}});
    // The path and the data are both acceptable here, so the extra "sourceFile" is the sole reason
    // for the refusal. The missing output file then shows that the command did not run at all.
    EXPECT_FALSE(hand_read.ok);
    EXPECT_EQ(hand_read.value, "invalid args `options.sourceFile` for command `write_text_file`: not a declared path");
    EXPECT_FALSE(fs::exists(out));
    auto listed = call("plugin:fs|write_text_file", {{"path", out}, {"data", "x"}, {"options", {{"cwd", {"/a", "/b"}}}}});
    // A list of texts under such a key is refused like a single text; otherwise wrapping a path in
    // a list would get it past the check.
    EXPECT_EQ(listed.value, "invalid args `options.cwd` for command `write_text_file`: not a declared path");
    EXPECT_FALSE(fs::exists(out));
    auto nested = call("plugin:menu|new", {{"kind", "Menu"},
                                           {"options", {{"items", {{{"text", "a"}}, {{"text", "b"}, {"iconPath", "/i.png"}}}}}}});
    EXPECT_EQ(nested.value, "invalid args `options.items.iconPath` for command `new`: not a declared path");

    // "targetDir" has the shape of a path key, but its value is a number, so the call goes through
    // and the file is written at last.
    EXPECT_TRUE(call("plugin:fs|write_text_file", {{"path", out}, {"data", "x"}, {"options", {{"targetDir", 5}}}}).ok);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_TRUE(call("plugin:dialog|open", {{"options", {{"defaultPath", desktop.string()}}}}).ok);
    // The declared "options.defaultPath" must arrive at the dialog unchanged, not just be let
    // through by the router.
    EXPECT_EQ(app_->backend().last_file_dialog()->default_path, desktop);
    EXPECT_EQ(call("plugin:path|dirname", {{"path", out}}).value, desktop.string());
}

// Folders and files added while the app runs widen what the commands reach, but the grant's deny
// entries still win over them.
TEST_F(Permissions, RunTimeScopeAddsFoldersButNotDeniedOnes) {
    auto* scope = app_->app().try_state<quorvy::fs_scope::RuntimeScope>();
    ASSERT_TRUE(scope);
    const auto download = home_ / "Downloads";
    write(download / "a.txt");
    write(data_ / "users/A/ssh/id_ed25519", "key");
    // Asked once before the folder is added and again afterwards, so that the second answer is
    // known to come from the added entry.
    EXPECT_FALSE(call("plugin:fs|read_dir", {{"path", download.string()}}).ok);
    ASSERT_TRUE(scope->allow_directory(download, true));
    EXPECT_TRUE(call("plugin:fs|read_dir", {{"path", download.string()}}).ok);
    EXPECT_TRUE(call("plugin:fs|exists", {{"path", (download / "a.txt").string()}}).ok);

    // Below a folder entry, names that begin with "." stay out unless an entry names them.
    write(download / ".env");
    write(download / "proj/.git/config");
    write(download / "proj/.gitignore");
    EXPECT_FALSE(call("plugin:fs|exists", {{"path", (download / ".env").string()}}).ok);
    EXPECT_FALSE(call("plugin:fs|exists", {{"path", (download / "proj/.git/config").string()}}).ok);
    // Naming the file itself opens a dot name that the folder entry left out. The entry for
    // "proj/.gitignore" covers that one file.
    ASSERT_TRUE(scope->allow_file(download / "proj/.gitignore"));
    EXPECT_TRUE(call("plugin:fs|exists", {{"path", (download / "proj/.gitignore").string()}}).ok);
    ASSERT_TRUE(scope->allow_directory(data_ / "users/A/ssh", true));
    write(data_ / "users/A/ssh/.config");
    EXPECT_FALSE(call("plugin:fs|exists", {{"path", (data_ / "users/A/ssh/.config").string()}}).ok);

    // Adding a denied file succeeds here; the refusal comes later, when a command asks for it. The
    // name has no leading dot and is added both through its folder and by itself, so a deny entry
    // is what remains to refuse it.
    ASSERT_TRUE(scope->allow_file(data_ / "users/A/ssh/id_ed25519"));
    auto key = call("plugin:fs|read_text_file", {{"path", (data_ / "users/A/ssh/id_ed25519").string()}});
    EXPECT_FALSE(key.ok);
    EXPECT_EQ(key.value, "forbidden path: " + (data_ / "users/A/ssh/id_ed25519").string());
}

// The path is given once, at open, and later calls carry just the returned handle. Closing the
// handle must therefore end the access, which the second write checks.
TEST_F(Permissions, FileHandlesWriteInsideTheirScope) {
    const auto desktop = home_ / "Desktop";
    fs::create_directories(desktop);
    auto rid = call("plugin:fs|open", {{"path", (desktop / "out.bin").string()},
                                       {"options", {{"write", true}, {"create", true}}}});
    ASSERT_TRUE(rid.ok) << rid.value.dump();
    // The bytes 104 and 105 are "hi", and the answer is the number of bytes written.
    auto n = call("plugin:fs|write", {{"rid", rid.value}, {"data", json::array({104, 105})}});
    EXPECT_EQ(n.value, 2);
    EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid.value}}).ok);
    EXPECT_FALSE(call("plugin:fs|write", {{"rid", rid.value}, {"data", json::array({1})}}).ok);
    std::ifstream in(desktop / "out.bin");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "hi");
    // A negative handle is refused while the arguments are read, before any handle is looked up,
    // hence the message about the type.
    auto neg = call("plugin:fs|write", {{"rid", -1}, {"data", json::array()}});
    EXPECT_EQ(neg.value, "invalid args `rid` for command `write`: invalid value: integer `-1`, expected u64");
}

// A local process swaps a folder inside a granted scope for a link into the
// data folder while the page reads, writes and removes beneath it: what the
// command opens is what its check judged, so nothing there is ever reached.
TEST_F(Permissions, FileCommandsRacedBySwappedLinksStayInTheirScope) {
    const auto desktop = home_ / "Desktop", download = home_ / "Downloads";
    const auto secret = data_ / "users/A";
    // "x.txt" is the file that the writing and removing commands would hit through the link, and
    // "a.txt" the one that the read would return. Their contents differ from anything the commands
    // write, so a change or a leak can be recognised.
    write(secret / "x.txt", "sentinel");
    write(secret / "a.txt", "secret");
    fs::create_directories(desktop / "pick");
    fs::create_directories(download / "pick");
    write(download / "pick/a.txt", "public");
    fs::create_directory_symlink(secret, desktop / "alt");
    fs::create_directory_symlink(secret, download / "alt");
    // Each race names the folder whose "pick" and "alt" are exchanged and the command to run
    // meanwhile. The commands use a path through "pick", which is at one moment a real folder and
    // at the next the link into the data folder.
    struct Race {
        const char* name;
        fs::path folder;
        std::function<PluginApp::Answer()> act;
    };
    const std::string x = (desktop / "pick/x.txt").string();
    const Race races[] = {
        {"append", desktop, [&] { return call("plugin:fs|write_text_file", {{"path", x}, {"data", "+"}, {"options", {{"append", true}}}}); }},
        {"truncate", desktop, [&] { return call("plugin:fs|write_text_file", {{"path", x}, {"data", "new"}}); }},
        {"open", desktop, [&] { return call("plugin:fs|open", {{"path", x}, {"options", {{"write", true}, {"truncate", true}}}}); }},
        {"remove", desktop, [&] { return call("plugin:fs|remove", {{"path", x}}); }},
        {"read", download, [&] { return call("plugin:fs|read_text_file", {{"path", (download / "pick/a.txt").string()}}); }},
    };
    for (const auto& race : races) {
        std::atomic<bool> stop{false};
        // The exchange is atomic, so both names exist at any moment and a command meets either the
        // folder or the link, not a gap between two renames.
        std::thread racer([&] {
            const auto a = race.folder / "pick", b = race.folder / "alt";
            while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        });
        bool leaked = false;
        for (int i = 0; i < 200 && !leaked; ++i) {
            // Whether the command succeeds is not checked, because success in the real folder and
            // a refusal are both right depending on the moment. What counts is whether the secret
            // came back or the file in the data folder was removed or altered.
            auto a = race.act();
            leaked = (a.ok && a.value == "secret") || !fs::exists(secret / "x.txt");
            std::ifstream in(secret / "x.txt");
            leaked = leaked || std::string((std::istreambuf_iterator<char>(in)), {}) != "sentinel";
        }
        // The racer must have ended before the folders are looked at or put back, or it would go
        // on moving them. Joining also comes before the stack variables it refers to go out of
        // scope.
        stop = true;
        racer.join();
        EXPECT_FALSE(leaked) << race.name;
        write(secret / "x.txt", "sentinel");
        // An odd number of exchanges leaves the link under the name "pick". Three renames by way
        // of "tmp" swap the names back, so that the next race in the same folder starts from the
        // real one. A rename moves the link itself, not what it points to.
        if (fs::is_symlink(race.folder / "pick")) {
            fs::rename(race.folder / "pick", race.folder / "tmp");
            fs::rename(race.folder / "alt", race.folder / "pick");
            fs::rename(race.folder / "tmp", race.folder / "alt");
        }
    }
}

TEST_F(Permissions, ShellOpensOnlyItsPattern) {
    struct Case {
        const char* target;
        bool ok;
    } cases[] = {
        {"https://quorvy.app", true}, {"http://a/b", true},     {"mailto:someone@x.org", true},
        {"tel:123", true},           {"https://a", false},      {"file:///etc/passwd", false},
        {"javascript:alert(1)", false}, {"https:///x", false}, {"/usr/bin/xterm", false},
        {"HTTPS://quorvy.app", false}, {"https://a\nb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::plugins::open_target_allowed(c.target), c.ok) << c.target;
    // The command itself must apply the same pattern as the function tested above, and its message
    // quotes that pattern.
    auto refused = call("plugin:shell|open", {{"path", "file:///etc/passwd"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Scoped command argument at position 0 was found, but failed regex validation "
                             "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+");
}

// One or two calls to each group of core commands show that the group is granted, routed and
// answers in the expected form.
TEST_F(Permissions, CoreCommandsAnswer) {
    EXPECT_EQ(call("plugin:path|join", {{"paths", {"/a", "b", "c.txt"}}}).value, "/a/b/c.txt");
    EXPECT_EQ(call("plugin:path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}).value, "c");
    EXPECT_EQ(call("plugin:path|extname", {{"path", "/a/b/c.txt"}}).value, "txt");
    EXPECT_EQ(call("plugin:path|is_absolute", {{"path", "a"}}).value, false);
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "AppLocalData"}}).value, data_.string());
    EXPECT_EQ(call("plugin:os|family").value, "unix");
    EXPECT_EQ(call("plugin:window|get_all_windows").value, json::array({"main"}));
    EXPECT_EQ(call("plugin:window|is_visible", {{"label", "nope"}}).value, "window not found: nope");
    auto flag = call("plugin:event|emit", {{"event", "bad name"}});
    EXPECT_EQ(flag.value, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    EXPECT_TRUE(call("plugin:event|emit", {{"event", "app:ping"}, {"payload", 1}}).ok);
    bool seen = false;
    // An admitted emit has to reach the app's list of events with its payload; the list may hold
    // other events too, so it is searched rather than compared.
    for (const auto& [name, payload] : app_->events()) seen = seen || (name == "app:ping" && payload == 1);
    EXPECT_TRUE(seen);
    EXPECT_EQ(call("plugin:notification|is_permission_granted").value, true);

    // Two pixels of four bytes each make the eight bytes that a width of 2 and a height of 1 call
    // for. The three bytes given further down do not fit that size and are refused.
    auto image = call("plugin:image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
    ASSERT_TRUE(image.ok) << image.value.dump();
    EXPECT_EQ(call("plugin:image|size", {{"rid", image.value}}).value, (json{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(call("plugin:image|rgba", {{"rid", image.value}}).value, json::array({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(call("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}}).ok);
    EXPECT_FALSE(call("plugin:image|from_bytes", {{"bytes", {1, 2, 3}}}).ok);
    // Granted and routed: a menu without its kind is refused by the menu group itself.
    EXPECT_EQ(call("plugin:menu|new").value,
              "invalid args `kind` for command `new`: command new missing required key kind");
}

}  // namespace
