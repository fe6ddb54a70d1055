// Application folders, the slug and segment rules.
#include "fixture.hpp"

using namespace quorvy::testing;
namespace files = quorvy::app_files;

// Slugs are taken verbatim, unlike script segments: " a" keeps its leading space and a backslash
// is an ordinary character. Refused are the empty slug, the two dot names, a slash even at the
// end, and a NUL.
TEST_F(FilesTest, SlugsAreOnePlainComponent) {
    struct Row {
        std::string slug;
        bool accepted;
    } rows[] = {{"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a/", false}, {std::string("a\0", 2), false},
                {std::string("\0", 1), false},
                {" a", true}, {"a\\b", true}, {"a.b", true}, {"task-manager", true}};
    for (const auto& r : rows) {
        auto dir = files::extension_data_dir(*app(), r.slug);
        if (r.accepted)
            EXPECT_EQ(dir.value_or(""), account() / "extensions" / r.slug) << r.slug;
        else
            EXPECT_EQ(dir ? std::string() : dir.error(), "Invalid extension slug") << r.slug;
    }
}

// Trimming comes before the other checks, so " .. " is refused as a dot name and a blank text as
// empty. A backslash, accepted in a slug, is refused here.
TEST_F(FilesTest, ScriptSegmentsAreTrimmedAndBounded) {
    std::string euro43;
    // 43 characters of three bytes make 129 bytes, one over the limit of 128, so a limit counted
    // in characters would wrongly let this through.
    for (int i = 0; i < 43; ++i) euro43 += "\xE2\x82\xAC";  // 129 bytes
    struct Row {
        std::string text;
        std::string answer;
    } rows[] = {
        {" report ", "= \"report\""},
        {"\xE3\x80\x80x\xC2\xA0", "= \"x\""},  // ideographic space and no-break space
        {"a.b", "= \"a.b\""},
        {std::string(128, 'a'), "= \"" + std::string(128, 'a') + "\""},
        {std::string(129, 'a'), "! Invalid script name"},
        {euro43, "! Invalid script name"},
        {"", "! Invalid script name"},
        {" \t\n", "! Invalid script name"},
        {"a/b", "! Invalid script name"},
        {"a\\b", "! Invalid script name"},
        {".", "! Invalid script name"},
        {" .. ", "! Invalid script name"},
        {std::string("q\0", 2), "! Invalid script name"},
        {std::string("a\0b", 3), "! Invalid script name"},
    };
    for (const auto& r : rows) EXPECT_EQ(show(files::sanitized_script_segment(r.text)), r.answer) << r.text;
}

// These functions compute a path without touching the disk; a caller that wants to write must
// create the folder itself.
TEST_F(FilesTest, FoldersSitWhereTheLayoutSaysAndAreNotCreated) {
    EXPECT_EQ(*files::updates_dir(*app()), data() / "temp/updates");
    EXPECT_EQ(*files::extension_bundles_dir(*app()), data() / "extensions");
    EXPECT_FALSE(fs::exists(data() / "temp/updates"));
    EXPECT_FALSE(fs::exists(data() / "extensions"));

    // The start-up sequence opened the account database, so the account folder
    // exists; a refused slug must add nothing to it.
    const auto listing = [&] {
        std::vector<fs::path> out;
        if (fs::exists(account()))
            for (auto& e : fs::recursive_directory_iterator(account())) out.push_back(e.path());
        // Directory iteration has no fixed order, so both snapshots are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto before = listing();
    EXPECT_EQ(show(files::extension_data_dir(*app(), "..")), "! Invalid extension slug");
    EXPECT_EQ(listing(), before) << "a refused slug never creates anything in the account folder";

    EXPECT_EQ(*files::db_script_path(*app(), " report ", std::nullopt), account() / "scripts/db/report.sql");
    // The extension is appended, not replaced, so "x.sql" becomes "x.sql.sql". The scope adds one
    // folder level.
    EXPECT_EQ(*files::db_script_path(*app(), "x.sql", "conn-1"), account() / "scripts/db/conn-1/x.sql.sql");
    // An empty scope is not the same as no scope: it goes through the segment rule and is refused,
    // while nullopt selects the global folder.
    EXPECT_EQ(show(files::db_scripts_dir(*app(), std::string())), "! Invalid script name");
    EXPECT_EQ(*files::task_board_path(*app(), "tm", " b1 "), account() / "extensions/tm/boards/b1.json");
    // With both arguments bad, the board id is reported first; the slug error shows once the id is
    // good.
    EXPECT_EQ(show(files::task_board_path(*app(), "..", "..")), "! Invalid script name");
    EXPECT_EQ(show(files::task_board_path(*app(), "..", "b1")), "! Invalid extension slug");
    EXPECT_EQ(*files::response_temp_dir(*app()), account() / "temp/responses");
    EXPECT_FALSE(fs::exists(account() / "temp"));

    // Paths follow the account database that is open, so switching it moves the account folder
    // too.
    signed_in("u1");
    EXPECT_EQ(*quorvy::sync::account_dir(*app()), account("u1"));
    EXPECT_TRUE(fs::is_directory(account("u1")));
}
