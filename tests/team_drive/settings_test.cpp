// The drive settings file: the lenient reader (object and array forms, what
// makes a whole file read as defaults), the indented writer, the kept copy of
// a damaged file, and the team folder names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/small_disk.hpp"
#include "team_drive/host/settings.hpp"

namespace quorvy::team_drive::settings {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory under /tmp. path_ lies one folder further in, at
// team-drive/settings.json, and neither that folder nor the file exists until put() or save_to()
// makes them, so a test can begin with no file at all.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/quorvy-drive-settings-XXXXXX";
        // mkdtemp writes the final name over the X's in place, so it needs the string's own
        // mutable buffer, and dir_ may be set only after the call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ / "team-drive" / "settings.json";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // An ofstream does not create folders, so the parent comes first. The unnamed stream closes at
    // the end of its statement, so the text can be read back as soon as put() returns.
    void put(const std::string& text) {
        fs::create_directories(path_.parent_path());
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_, path_;
};

TEST(SettingsRead, LenientFormsAndWhatFailsTheWholeFile) {
    struct Case {
        const char* text;
        // True when parse() must return no value, which rejects the file as a whole instead of
        // dropping one bad field.
        bool defaults;
    };
    // Unknown keys are skipped at both levels, but a wrong type, a repeated known key or trailing
    // text costs the whole file, "ann" included. 4294967296 is 2^32, one more than a 32-bit
    // version can hold. The last array has six values for five fields.
    const Case cases[] = {
        {R"({"userLabel":"ann","extra":{"x":[1,2]},"teams":{"t1":{"teamName":"A","more":1}}})", false},
        {R"(["ann"])", true},  // a string is no version
        {R"({"bandwidthKib":-1,"userLabel":"ann"})", true},
        {R"({"bandwidthKib":1.5,"userLabel":"ann"})", true},
        {R"({"version":4294967296,"userLabel":"ann"})", true},
        {R"({"paused":true,"paused":false,"userLabel":"ann"})", true},
        {R"({"userLabel":"ann","teams":{"t1":{"enabled":true,"enabled":true}}})", true},
        {R"({"userLabel":"ann","teams":{"t1":{"enabled":"yes"}}})", true},
        {R"({"userLabel":"ann","teams":null})", true},
        {R"({"userLabel":"ann"} x)", true},
        {R"({"userLabel":"ann")", true},
        {R"([0,"ann",0,false,{},1])", true},  // surplus array value
    };
    for (const auto& c : cases) {
        auto got = parse(c.text);
        EXPECT_EQ(!got.has_value(), c.defaults) << c.text;
    }
}

TEST(SettingsRead, ArrayFormAndMapRules) {
    // Array values go by position: version, label, bandwidth, paused, teams, and within a team
    // name, enabled, root, personal, excluded. The two forms mix freely: here "b" is an array and
    // "a" an object in the same map.
    auto s = parse(R"([7, "ann", 64, true,
        {"b": ["B", true, "/r/b", false, ["z", "a", "z"]],
         "a": {"teamName": "first"},
         "a": {"teamName": "A"}}])");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->version, 7u);
    EXPECT_EQ(s->user_label, "ann");
    EXPECT_EQ(s->bandwidth_kib, 64u);
    EXPECT_TRUE(s->paused);
    ASSERT_EQ(s->teams.size(), 2u);
    // A team id given twice keeps the later entry; excluded is a set.
    EXPECT_EQ(s->teams.at("a"), (TeamDrive{"A", false, std::nullopt, false, {}}));
    EXPECT_EQ(s->teams.at("b"), (TeamDrive{"B", true, fs::path("/r/b"), false, {"a", "z"}}));
    // Missing trailing values take their defaults.
    auto short_form = parse(R"([1])");
    ASSERT_TRUE(short_form);
    EXPECT_EQ(short_form->version, 1u);
    EXPECT_TRUE(short_form->teams.empty());

    // An unknown team id answers with a default TeamDrive, so callers need no check first.
    EXPECT_EQ(s->team("nobody"), TeamDrive{});
    EXPECT_EQ(s->team("b").root, fs::path("/r/b"));
}

TEST_F(SettingsFile, MissingFileReadsDefaultsAndSaveWritesTheIndentedForm) {
    EXPECT_EQ(load_from(path_), DriveSettings{});
    DriveSettings s;
    s.user_label = "Ann \"A\"";
    // Teams and excluded ids are given out of order here; the text below has them sorted.
    s.teams["b"] = TeamDrive{"Bee", true, fs::path("/home/u/B"), false, {"n2", "n1"}};
    // A default team shows how empty values are written: null for a missing root, [] on one line
    // for an empty set.
    s.teams["a"] = TeamDrive{};
    ASSERT_TRUE(save_to(path_, s));
    // Compared byte for byte, so key order, two-space indents and the missing final newline are
    // all fixed here.
    EXPECT_EQ(read(path_), R"({
  "version": 0,
  "userLabel": "Ann \"A\"",
  "bandwidthKib": 0,
  "paused": false,
  "teams": {
    "a": {
      "teamName": "",
      "enabled": false,
      "root": null,
      "personal": false,
      "excluded": []
    },
    "b": {
      "teamName": "Bee",
      "enabled": true,
      "root": "/home/u/B",
      "personal": false,
      "excluded": [
        "n1",
        "n2"
      ]
    }
  }
})");
    // Masking with perms::all leaves the nine rwx bits, which must be exactly 0600.
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(load_from(path_), s);
}

TEST_F(SettingsFile, DamagedFileIsKeptBesideBeforeASaveReplacesIt) {
    // The repeated key makes parse() reject this text, which is what counts as damaged.
    put(R"({"paused": true, "paused": true})");
    EXPECT_EQ(load_from(path_), DriveSettings{});
    DriveSettings s;
    s.paused = true;
    ASSERT_TRUE(save_to(path_, s));
    EXPECT_EQ(load_from(path_), s);
    std::vector<fs::path> kept;
    // Only the prefix is matched, as the rest of the kept copy's name is not fixed by this test.
    for (const auto& e : fs::directory_iterator(path_.parent_path()))
        if (e.path().filename().string().starts_with("settings.json.bad-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read(kept[0]), R"({"paused": true, "paused": true})");

    // A readable file is simply replaced, with nothing kept.
    ASSERT_TRUE(save_to(path_, DriveSettings{}));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path_.parent_path())) ++files;
    // The settings file and the one copy from the first save. A third entry would mean another
    // copy or a leftover temporary file.
    EXPECT_EQ(files, 2u);
}

TEST_F(SettingsFile, RootThatIsNotUtf8IsNotWritten) {
    put("{}");
    DriveSettings s;
    // The byte 0xff occurs nowhere in valid UTF-8, yet a Linux path may contain it, so a root like
    // this can exist but has no JSON form.
    s.teams["t"] = TeamDrive{"T", true, fs::path(std::string("/home/\xff")), false, {}};
    auto saved = save_to(path_, s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "path contains invalid UTF-8 characters");
    // The refusal must leave the existing file as it was, not emptied or half written.
    EXPECT_EQ(read(path_), "{}");
}

// A full disk fails the save with a text about the drive's settings, and the
// file keeps what it held.
TEST_F(SettingsFile, FullDiskNamesTheDriveSettings) {
    // disk is local to the test body, so it is destroyed before TearDown() removes the directory
    // around it.
    testing::SmallDisk disk(dir_ / "disk", 1u << 20);
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    path_ = dir_ / "disk" / "team-drive" / "settings.json";
    // The file has to be in place before fill() uses up the space.
    put("{}");
    ASSERT_TRUE(disk.fill());
    DriveSettings s;
    s.teams["t"] = TeamDrive{"T", true, fs::path("/home/u/Quorvy Drive"), false, {"n1"}};
    auto saved = save_to(path_, s);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "drive settings write failed: No space left on device");
    EXPECT_EQ(read(path_), "{}");
}

TEST(SettingsFolderNames, CleanedNames) {
    struct Case {
        const char* name;
        bool personal;
        const char* folder;
    };
    // Separators, reserved characters and tabs turn into underscores, and outer spaces and
    // trailing dots go. If nothing is left, the folder is "Team " plus the id. Windows device
    // names, even with an extension, and names equal to "My files" apart from case get " (team)".
    // A personal drive ignores its name.
    const Case cases[] = {
        {"Design/Docs", false, "Design_Docs"},
        {"Q3: plans?", false, "Q3_ plans_"},
        {"  Sales. . ", false, "Sales"},
        {"\xE2\x80\x83Wide", false, "Wide"},  // em space leads
        {"tab\there", false, "tab_here"},
        {"...", false, "Team t_42"},
        {"", false, "Team t_42"},
        {"LPT1", false, "LPT1 (team)"},
        {"com1.backup", false, "com1.backup (team)"},
        {"my Files", false, "my Files (team)"},
        {"Anything", true, "My files"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(folder_of(TeamDrive{c.name, false, std::nullopt, c.personal, {}}, "t_42"), c.folder) << c.name;
    // The default team has no name, so the fallback with the id is used under the lost access
    // folder too.
    EXPECT_EQ(lost_dir_of("/home/u", TeamDrive{}, "t9"), fs::path("/home/u/Quorvy Drive/Lost access/Team t9"));
}

}  // namespace
}  // namespace quorvy::team_drive::settings
