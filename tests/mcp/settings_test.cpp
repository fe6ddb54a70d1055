/*
 * Checks how MCP settings are read, patched and saved, using real files in throwaway folders under
 * /tmp. Text goes in through load_from or McpSettings::parse, is changed directly or by
 * apply_patch, and is judged by the resulting fields, the JSON written or what is left in the
 * folder. load_from turns a file it cannot read into the defaults, while parse hands back the
 * error, so tests that need the reason call parse. update_at joins load, change and save in one
 * call. No test shares state with another, so their order does not matter.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "mcp/server/settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace settings = quorvy::mcp::settings;
using settings::McpSettings;
using settings::SettingsPatch;
using Json = quorvy::common::json::Json;

// Owns one folder for the length of a test and removes the whole tree at the end. Keep it as a
// local and do not copy it, since a copy would delete the same folder when it goes out of scope.
struct TempDir {
    fs::path path;
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/mcp-settings-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Creates the parent first, since ofstream makes no folders, and replaces what the file held. The
// temporary stream closes at the end of its statement, so the text can be read back on the next
// line.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Dereferences without checking, so the text must be a patch that from_json accepts. Tests of
// refused patches call from_json themselves.
SettingsPatch patch_of(const char* text) { return *SettingsPatch::from_json(Json::parse(text)); }

TEST(McpSettingsFile, FilesThatReadAsTheDefaults) {
    // The values are pinned one by one first; comparing loads with this object alone would not
    // notice a default that changed on both sides.
    const McpSettings defaults;
    EXPECT_FALSE(defaults.enabled);
    EXPECT_EQ(defaults.port, 8762);
    EXPECT_TRUE(defaults.terminal_visible_tab);
    EXPECT_TRUE(defaults.attachment_any_folder);
    EXPECT_FALSE(defaults.screen_decided);
    EXPECT_EQ(defaults.version, 1u);
    EXPECT_EQ(defaults.grants(), settings::Grants{});

    TempDir dir;
    // The mcp folder does not exist yet, so the first load meets a missing folder as well as a
    // missing file.
    const fs::path file = dir.path / "mcp" / "settings.json";
    EXPECT_EQ(settings::load_from(file), defaults);
    EXPECT_FALSE(fs::exists(file)) << "reading creates nothing";

    // Apart from the empty object, each text has one thing wrong, and that costs the whole file:
    // 70000 does not fit a 16-bit port, and the repeated "enabled":true must not come out as
    // enabled.
    for (const char* text : {"{}", R"({"port":"8762"})", R"({"enabled":true,"enabled":true})", R"({"port":70000})",
                             R"({"version":-1})", R"({"capabilities":[]})", R"({"attachmentFolders":[1]})",
                             R"({"terminal":{"connections":[{"id":"a","name":1}]}})", "[]", "{",
                             R"({"tokenHash":5})"}) {
        write_file(file, text);
        EXPECT_EQ(settings::load_from(file), defaults) << text;
    }
}

TEST(McpSettingsFile, ReadsEveryKeyAndWritesThemBackInOrder) {
    TempDir dir;
    const fs::path file = dir.path / "settings.json";
    // Keys are out of order, some are unknown at the top and inside capabilities, and one disabled
    // tool is listed twice, so one file shows what reading keeps and what saving rearranges.
    write_file(file, R"({"screenDecided":true,"port":80,"version":7,"unknown":1,"tokenHash":"ab",
        "capabilities":{"boards":{"read":true,"extra":1},"nonsense":3},
        "terminal":{"connections":[{"id":"c1","name":"prod","grantedAt":null}]},
        "attachmentFolders":["/a"],"disabledTools":["x","x"]})");
    const McpSettings s = settings::load_from(file);
    EXPECT_EQ(s.port, 80) << "the port limit applies to patches only";
    EXPECT_EQ(s.version, 7u);
    EXPECT_TRUE(s.screen_decided);
    EXPECT_TRUE(s.grants().surface("boards").read);
    // The repeat is collapsed, but "x" itself stays: reading does not drop unfamiliar tool names
    // the way a patch does.
    EXPECT_EQ(s.current_disabled_tools(), std::vector<std::string>{"x"});

    ASSERT_TRUE(settings::save_at(file, s));
    std::ifstream in(file);
    const Json written = Json::parse(in);
    std::vector<std::string> keys;
    // Depends on Json keeping keys in document order; with sorted keys "attachmentAnyFolder" would
    // come first and the comparison would fail.
    for (const auto& [k, v] : written.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "enabled", "port", "tokenHash", "tokenCreatedAt",
                                              "destructive", "capabilities", "terminal", "terminalVisibleTab",
                                              "attachmentFolders", "attachmentAnyFolder", "disabledTools",
                                              "screenDecided"}));
    // A token time that is not set is written as an explicit null, not left out.
    EXPECT_EQ(written["tokenCreatedAt"], nullptr);
    EXPECT_EQ(written["capabilities"].dump(), R"({"boards":{"read":true,"extra":1},"nonsense":3})")
        << "capabilities stay as read until a patch rebuilds them";
    EXPECT_EQ(written["terminal"].dump(), R"({"connections":[{"id":"c1","name":"prod","grantedAt":null}]})");
    EXPECT_EQ(settings::load_from(file), s);
}

TEST(McpSettingsPatch, PortAndDisabledTools) {
    // 1024 is the lowest port a patch can set. 1023 and 0 pass from_json but apply_patch ignores
    // them, so the default 8762 stays, just as with null or no port key.
    struct Case {
        const char* patch;
        std::uint16_t port;
    } cases[] = {{R"({"port":1023})", 8762}, {R"({"port":0})", 8762}, {R"({"port":1024})", 1024},
                 {R"({"port":65535})", 65535}, {R"({"port":null})", 8762}, {R"({"other":1})", 8762}};
    for (const auto& c : cases) {
        // New settings for each case, so a port accepted earlier cannot pass for the result of a
        // later patch.
        McpSettings s;
        s.apply_patch(patch_of(c.patch));
        EXPECT_EQ(s.port, c.port) << c.patch;
    }
    // A port of the wrong type or above 65535 is refused while the patch is being read, before
    // there is anything to apply.
    EXPECT_FALSE(SettingsPatch::from_json(Json::parse(R"({"port":"1024"})")));
    EXPECT_FALSE(SettingsPatch::from_json(Json::parse(R"({"port":65536})")));

    McpSettings s;
    s.disabled_tools = {"old"};
    // The patch replaces the list instead of adding to it: "old" goes, the unknown name is dropped
    // and the repeat is collapsed, leaving one entry.
    s.apply_patch(patch_of(R"({"disabledTools":["scopes_list","not_a_tool","scopes_list"]})"));
    EXPECT_EQ(s.disabled_tools, std::vector<std::string>{"scopes_list"});
    // tool_disabled takes a position in the tool table, so this also relies on scopes_list being
    // the first tool there.
    EXPECT_TRUE(s.grants().tool_disabled(0));
    s.apply_patch(patch_of(R"({"disabledTools":[]})"));
    EXPECT_TRUE(s.disabled_tools.empty());
}

TEST(McpSettingsPatch, CapabilitiesAreRebuiltAndNormalised) {
    McpSettings s;
    s.capabilities = Json::parse(R"({"documents":{"read":true,"write":true},"boards":{"read":false,"write":true},
                                    "stale":{"read":true}})");
    // documents is not named and keeps both grants. boards gets read, but its earlier write does
    // not survive. The unknown surfaces go, whether already stored ("stale") or new in the patch
    // ("bogus").
    s.apply_patch(patch_of(R"({"capabilities":{"boards":{"read":true},"bogus":{"read":true}}})"));
    EXPECT_EQ(s.capabilities.dump(),
              R"({"documents":{"read":true,"write":true},"boards":{"read":true,"write":false}})");

    s.apply_patch(patch_of(R"({"capabilities":{"boards":"yes"}})"));
    EXPECT_EQ(s.capabilities.dump(), R"({"documents":{"read":true,"write":true}})")
        << "an unreadable value removes the grant, the old one is not kept";
    // An empty map names no surface, so the documents grant stays; leaving a surface out does not
    // revoke it.
    s.apply_patch(patch_of(R"({"capabilities":{}})"));
    EXPECT_EQ(s.capabilities.dump(), R"({"documents":{"read":true,"write":true}})");
}

TEST(McpSettingsPatch, ScreenDecidedOnlyEverBecomesTrue) {
    McpSettings s;
    // The steps share one McpSettings and build on each other, so their order matters. Write
    // without read decides nothing, read decides, and neither withdrawing read nor an unrelated
    // patch undoes that.
    struct Step {
        const char* patch;
        bool decided;
    } steps[] = {{R"({"capabilities":{"screen":{"read":false,"write":true}}})", false},
                 {R"({"capabilities":{"screen":{"read":true}}})", true},
                 {R"({"capabilities":{"screen":{"read":false}}})", true},
                 {R"({"enabled":true})", true}};
    for (const auto& step : steps) {
        s.apply_patch(patch_of(step.patch));
        EXPECT_EQ(s.screen_decided, step.decided) << step.patch;
    }
}

TEST(McpSettingsFile, AKeyGivenTwiceAtTheTopIsRefused) {
    struct Case {
        const char* text;
        std::string error;  // "" where it reads
    };
    // In the second text both keys repeat, and the error names enabled because its repeat comes
    // first.
    const Case cases[] = {
        {R"({"port":1024,"enabled":true,"port":2048})", "duplicate field `port`"},
        {R"({"enabled":true,"enabled":false,"port":1,"port":2})", "duplicate field `enabled`"},
        // Below the top, a repeated key is the capability map's own business.
        {R"({"capabilities":{"documents":{"read":true,"read":false}},"port":1024})", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = McpSettings::parse(c.text);
        // Maps a successful parse to the empty string, so one comparison covers both outcomes and
        // a mismatch prints the error.
        EXPECT_EQ(parsed ? std::string() : parsed.error(), c.error) << c.text;
    }
}

TEST(McpSettingsFile, AConnectionWithoutANameHasTheEmptyName) {
    TempDir dir;
    const fs::path file = dir.path / "settings.json";
    // The token hash shows that the file was really read: a missing name is accepted, whereas a
    // name of the wrong type makes the whole file read as defaults.
    write_file(file, R"({"tokenHash":"ab","terminal":{"connections":[{"id":"a"},{"id":"b","name":"B"}]}})");
    const auto s = settings::load_from(file);
    EXPECT_EQ(s.token_hash, std::optional<std::string>("ab"));
    ASSERT_EQ(s.terminal.connections.size(), 2u);
    EXPECT_EQ(s.terminal.connections[0].id, "a");
    EXPECT_EQ(s.terminal.connections[0].name, "");
    EXPECT_EQ(s.terminal.connections[1].name, "B");
}

// A file that does not read is moved aside before a change saves the defaults
// over its place; a readable one, or none, leaves nothing beside the file.
TEST(McpSettingsFile, AnUnreadableFileIsKeptAsideBeforeASave) {
    TempDir dir;
    const fs::path file = dir.path / "mcp" / "settings.json";
    // The quoted port makes the text unreadable, so the hash in it would be lost if the save
    // simply replaced the file.
    const std::string unreadable = R"({"tokenHash":"keep-me","port":"8762"})";
    write_file(file, unreadable);
    auto saved = settings::update_at(file, [](McpSettings& s) { s.enabled = true; });
    ASSERT_TRUE(saved) << saved.error();
    // Collects whatever else is in the folder, so a leftover temporary file would fail the count
    // of one too.
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path() != file) beside.push_back(e.path());
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_TRUE(beside[0].filename().string().starts_with("settings.json.unreadable-")) << beside[0];
    std::ifstream kept(beside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), unreadable);
    EXPECT_TRUE(settings::load_from(file).enabled);

    // The next update reads the saved file and keeps nothing more aside.
    ASSERT_TRUE(settings::update_at(file, [](McpSettings& s) { s.port = 9000; }));
    // Two entries: the settings file and the copy set aside by the first update.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 2);
}

TEST(McpSettingsFile, AttachmentFolders) {
    McpSettings s;
    // Adds /f0 to /f16, one more than the limit of 16. The list still ends in /f15, so a full list
    // turns the newcomer away instead of pushing out its oldest entry.
    for (int i = 0; i < 17; ++i) s.add_attachment_folder("/f" + std::to_string(i));
    s.add_attachment_folder("");
    s.add_attachment_folder("/f0");
    ASSERT_EQ(s.attachment_folders.size(), 16u);
    EXPECT_EQ(s.attachment_folders.back(), "/f15");

    // A picked folder's device and inode are written with it and read back;
    // one past the limit keeps none, and removing the folder drops its check.
    McpSettings picked;
    EXPECT_EQ(picked.to_text().find("attachmentFolderChecks"), std::string::npos) << "written only when there is one";
    picked.add_attachment_root({"/shots", {7, 42}}, "/shots");
    // Picking the same path again with another inode replaces the stored pair, so one root with 43
    // comes back, not two.
    picked.add_attachment_root({"/shots", {7, 43}}, "/shots");
    auto back = McpSettings::parse(picked.to_text());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->attachment_roots, (std::vector<quorvy::fs_guard::StoredRoot>{{"/shots", {7, 43}}}));
    EXPECT_EQ(back->attachment_root("/shots"), (quorvy::fs_guard::StoredRoot{"/shots", {7, 43}}));
    // The list is still full, so /f16 is not added and its device and inode are not kept either.
    s.add_attachment_root({"/f16", {1, 2}}, "/f16");
    EXPECT_TRUE(s.attachment_roots.empty());
    back->remove_attachment_folder("/shots");
    EXPECT_TRUE(back->attachment_folders.empty());
    EXPECT_TRUE(back->attachment_roots.empty());
    EXPECT_FALSE(McpSettings::parse(R"({"attachmentFolderChecks":[{"path":"/x","dev":-1,"ino":2}]})"));
}

TEST(McpSettingsFile, UpdateWritesPrivatelyAndAtomically) {
    TempDir dir;
    const fs::path file = dir.path / "users" / "u1" / "mcp" / "settings.json";
    write_file(file, R"({"enabled":true,"unknown":1})");
    auto saved = settings::update_at(file, [](McpSettings& s) { s.token_hash = "aa"; });
    ASSERT_TRUE(saved) << saved.error();
    // enabled comes from the file and the callback set only the hash, so the update worked on what
    // was stored, not on defaults.
    EXPECT_TRUE(saved->enabled);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // write_file left the mode to the umask; the 0600 comes from the save.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file is left beside it";
    std::ifstream in(file);
    EXPECT_FALSE(Json::parse(in).contains("unknown"));

    const fs::path fresh = dir.path / "other" / "mcp" / "settings.json";
    ASSERT_TRUE(settings::update_at(fresh, [](McpSettings&) {})) << "the missing folder is created";
    EXPECT_TRUE(fs::exists(fresh));
}

TEST(McpSettingsFile, WriteFailuresKeepTheOldFile) {
    TempDir dir;
    // A bare file name has an empty parent path, which is refused before anything is written.
    EXPECT_EQ(settings::write_atomic("settings.json", "{}").error(), "mcp settings path has no parent dir");

    // A folder in the target's place cannot be renamed over.
    const fs::path target = dir.path / "settings.json";
    fs::create_directories(target / "inside");
    auto swapped = settings::write_atomic(target, "{}");
    // Must be an ASSERT, because error() may only be read when the result holds no value.
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().starts_with("mcp settings swap failed: ")) << swapped.error();
    EXPECT_TRUE(fs::is_directory(target / "inside"));

    // A file where the folder should be.
    write_file(dir.path / "blocker", "x");
    auto made = settings::write_atomic(dir.path / "blocker" / "mcp" / "settings.json", "{}");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("mcp settings dir create failed: ")) << made.error();
}

}  // namespace
