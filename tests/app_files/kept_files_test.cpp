// Task boards, saved database scripts, extension storage and notification icons.
#include <fcntl.h>
#include <set>
#include <sys/stat.h>

#include "fixture.hpp"

using namespace quorvy::testing;
namespace files = quorvy::app_files;

namespace {
// Sets access and modification time alike, on a link itself and not its target. Milliseconds are
// split into seconds and nanoseconds: 2500 becomes 2 s and 500000000 ns. Expects a value that is
// not negative.
void set_mtime_ms(const fs::path& p, std::int64_t ms) {
    timespec times[2] = {{ms / 1000, (ms % 1000) * 1000000}, {ms / 1000, (ms % 1000) * 1000000}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::string sized(std::size_t bytes) { return std::string(bytes, 'a'); }

// Fewer characters than the limit, more bytes: three bytes per character.
std::string euros_over(std::size_t limit) {
    // Stops at the first multiple of three above the limit. For 1 MiB, 1048576 bytes, that is
    // 1048578 bytes in 349526 characters, so a limit counted in characters would accept it.
    std::string s;
    while (s.size() <= limit) s += "\xE2\x82\xAC";
    return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
    // Dot files are included, so a leftover temporary file would show up. The names are sorted
    // because directory order is not fixed.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

TEST_F(FilesTest, TaskBoardsListReadWriteAndDelete) {
    EXPECT_EQ(show(files::task_board_list(app(), "tm")), "= []");
    EXPECT_FALSE(fs::exists(account() / "extensions/tm/boards")) << "listing creates nothing";
    // A board that does not exist reads as null and deletes without an error, so callers need not
    // check first.
    EXPECT_EQ(show(files::task_board_read(app(), "tm", "b1")), "= null");
    EXPECT_EQ(show(files::task_board_delete(app(), "tm", "b1")), "= null");

    // The id is trimmed before it becomes a file name, and the text is stored as it is, valid JSON
    // or not.
    EXPECT_EQ(show(files::task_board_write(app(), "tm", " b1 ", "not json {")), "= null");
    fs::path boards = account() / "extensions/tm/boards";
    EXPECT_EQ(read_file(boards / "b1.json"), "not json {");
    EXPECT_EQ(show(files::task_board_read(app(), "tm", "b1")), "= \"not json {\"");

    // Of these, a.json and a.b.json are listed, with the ids "a" and "a.b". An upper-case
    // extension, another extension and a bare ".json" are passed over.
    for (const char* name : {"a.json", "b.JSON", "c.txt", ".json", "a.b.json"}) write_file(boards / name);
    // A folder with a matching name is listed too, since listing goes by the name and not by the
    // kind of entry.
    fs::create_directories(boards / "x.json");
    // The times are set after all the writing, as a later write would replace them. The list is
    // newest first, and two entries share 2000 on purpose.
    set_mtime_ms(boards / "b1.json", 1000);
    set_mtime_ms(boards / "a.json", 3000);
    set_mtime_ms(boards / "a.b.json", 2000);
    set_mtime_ms(boards / "x.json", 2000);
    auto listed = files::task_board_list(app(), "tm");
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& b : *listed) ids.push_back(b.id);
    // Stops the test here on a wrong count, because the indexes below would otherwise run past the
    // end.
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], "a");
    // Entries with equal times have no promised order, so the two are compared as a set.
    EXPECT_EQ((std::set<std::string>{ids[1], ids[2]}), (std::set<std::string>{"a.b", "x"}));
    EXPECT_EQ(ids[3], "b1");
    EXPECT_EQ(Json((*listed)[0]).dump(), R"({"id":"a","modifiedMs":3000})");

    EXPECT_EQ(show(files::task_board_delete(app(), "tm", "b1")), "= null");
    EXPECT_FALSE(fs::exists(boards / "b1.json"));
    EXPECT_TRUE(fs::is_directory(boards));
    EXPECT_EQ(show(files::task_board_read(app(), "tm", "b1")), "= null");
}

// For each kind of file, a text of exactly the limit is stored and one more byte is refused.
TEST_F(FilesTest, WritesRespectTheirSizeLimitsInBytes) {
    const std::size_t mib = 1024 * 1024;
    EXPECT_EQ(show(files::task_board_write(app(), "tm", "big", sized(16 * mib))), "= null");
    EXPECT_EQ(fs::file_size(account() / "extensions/tm/boards/big.json"), 16 * mib);
    EXPECT_EQ(show(files::task_board_write(app(), "tm", "big", sized(16 * mib + 1))),
              "! Board data exceeds the 16 MiB limit");
    // Slug and id are invalid here as well, yet the size error is the answer: the size is checked
    // before any path is built.
    EXPECT_EQ(show(files::task_board_write(app(), "..", "a/b", euros_over(16 * mib))),
              "! Board data exceeds the 16 MiB limit");
    EXPECT_EQ(fs::file_size(account() / "extensions/tm/boards/big.json"), 16 * mib) << "a refused write keeps the old board";

    EXPECT_EQ(show(files::db_script_write(app(), "q", sized(mib), std::nullopt, std::nullopt)), "= null");
    EXPECT_EQ(show(files::db_script_write(app(), "q", sized(mib + 1), std::nullopt, std::nullopt)),
              "! Script exceeds the 1 MiB limit");
    EXPECT_EQ(show(files::db_script_write(app(), "..", euros_over(mib), std::nullopt, std::nullopt)),
              "! Script exceeds the 1 MiB limit");
    EXPECT_EQ(fs::file_size(account() / "scripts/db/q.sql"), mib);

    EXPECT_EQ(show(files::extension_storage_write(app(), "tm", sized(mib))), "= null");
    EXPECT_EQ(show(files::extension_storage_write(app(), "tm", sized(mib + 1))),
              "! Extension storage exceeds the 1 MiB limit");
    EXPECT_EQ(show(files::extension_storage_write(app(), "a/b", euros_over(mib))),
              "! Extension storage exceeds the 1 MiB limit");
    EXPECT_EQ(fs::file_size(account() / "extensions/tm/storage.json"), mib);

    // Written through a temporary file and a rename: nothing else is left beside them.
    EXPECT_EQ(names_in(account() / "extensions/tm"), (std::vector<std::string>{"boards", "storage.json"}));
    EXPECT_EQ(names_in(account() / "extensions/tm/boards"), (std::vector<std::string>{"big.json"}));
}

// A scope is a folder inside the global one. Listing a scope merges both levels, and a scoped
// script replaces the global one of the same name.
TEST_F(FilesTest, ScopedScriptsHideGlobalOnesOfTheSameName) {
    auto write = [&](const char* name, const char* text, std::optional<std::string> scope) {
        // A failed assertion leaves just this lambda, not the test that calls it.
        ASSERT_TRUE(files::db_script_write(app(), name, text, std::nullopt, scope));
    };
    EXPECT_EQ(show(files::db_scripts_list(app(), std::nullopt)), "= []");
    write("a", "global a", std::nullopt);
    write("b", "global b", std::nullopt);
    write("b", "scoped b", "conn-1");
    write("c", "scoped c", "conn-1");
    fs::path global = account() / "scripts/db", scoped = global / "conn-1";
    set_mtime_ms(global / "a.sql", 1000);
    set_mtime_ms(global / "b.sql", 4000);
    // The scoped b is older than the global b. Under conn-1 the order is c (3000), b (2000), a
    // (1000); if the global time of 4000 were used, b would come first.
    set_mtime_ms(scoped / "b.sql", 2000);
    set_mtime_ms(scoped / "c.sql", 3000);
    auto names = [&](std::optional<std::string> scope) {
        std::string out;
        auto listed = files::db_scripts_list(app(), scope);
        for (const auto& s : listed.value()) out += s.name + " ";
        return out;
    };
    EXPECT_EQ(names("conn-1"), "c b a ");
    EXPECT_EQ(names(std::nullopt), "b a ");
    EXPECT_EQ(names("conn-2"), "b a ") << "a scope without a folder lists the global scripts";

    // A read tries the scope first and falls back to the global folder, so b comes from conn-1 and
    // a from the global scripts. The error appears when neither has the name.
    EXPECT_EQ(show(files::db_script_read(app(), "b", "conn-1")), "= \"scoped b\"");
    EXPECT_EQ(show(files::db_script_read(app(), "a", "conn-1")), "= \"global a\"");
    EXPECT_EQ(show(files::db_script_read(app(), "x", "conn-1")), "! Failed to read script: No such file or directory");

    // Were the extension matched without regard to case, b would now appear twice.
    write_file(global / "b.SQL");
    write_file(global / "c.txt");
    EXPECT_EQ(names(std::nullopt), "b a ");

    ASSERT_TRUE(files::db_script_write(app(), " q1 ", "select 1", Json::parse(R"({"z":1,"a":2})"), std::nullopt));
    // The metadata goes into a JSON file beside the script, indented by two spaces. Its keys keep
    // the order they were given in, z before a, and are not sorted.
    EXPECT_EQ(read_file(global / "q1.json"), "{\n  \"z\": 1,\n  \"a\": 2\n}");
    auto listed = *files::db_scripts_list(app(), std::nullopt);
    auto q1 = std::ranges::find(listed, std::string("q1"), &files::DbScriptMeta::name);
    ASSERT_NE(q1, listed.end());
    EXPECT_EQ(q1->meta.dump(), R"({"z":1,"a":2})");
    // Writing a JSON null as metadata removes the companion file left by the earlier write.
    ASSERT_TRUE(files::db_script_write(app(), "q1", "select 2", Json(nullptr), std::nullopt));
    EXPECT_FALSE(fs::exists(global / "q1.json"));
    // A companion file that cannot be parsed counts as no metadata; it must not make the whole
    // listing fail.
    write_file(global / "a.json", "not json");
    listed = *files::db_scripts_list(app(), std::nullopt);
    for (const auto& s : listed) {
        if (s.name == "a" || s.name == "q1") {
            EXPECT_TRUE(s.meta.is_null()) << s.name;
        }
    }

    // Both levels get a companion file, so the deletes below have to remove pairs and not just the
    // scripts.
    write_file(scoped / "b.json", "{}");
    write_file(global / "b.json", "{}");
    EXPECT_EQ(show(files::db_script_delete(app(), "b", std::nullopt)), "= null");
    EXPECT_TRUE(fs::exists(scoped / "b.sql")) << "a delete without scope leaves the scoped pair";
    // Puts the global script back, so that the scoped delete finds one at both levels.
    write("b", "global b", std::nullopt);
    // A scoped delete clears both levels. If the global script stayed, it would no longer be
    // hidden and b would reappear in the list of conn-1.
    EXPECT_EQ(show(files::db_script_delete(app(), "b", "conn-1")), "= null");
    for (const auto& gone : {scoped / "b.sql", scoped / "b.json", global / "b.sql", global / "b.json"})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_EQ(show(files::db_script_delete(app(), "nowhere", "conn-1")), "= null");
    // An empty scope is refused outright and does not count as the global one.
    EXPECT_EQ(show(files::db_script_read(app(), "x", std::string(""))), "! Invalid script name");
    // A NUL would cut the name short at the OS: refused, nothing written.
    EXPECT_EQ(show(files::db_script_write(app(), std::string("q\0", 2), "select 1", std::nullopt, std::nullopt)),
              "! Invalid script name");
    EXPECT_EQ(show(files::db_script_write(app(), "q", "select 1", std::nullopt, std::string("c\0", 2))),
              "! Invalid script name");
    EXPECT_FALSE(fs::exists(global / "q.sql"));
}

TEST_F(FilesTest, ExtensionStorageIsOneOpaqueFilePerAccount) {
    EXPECT_EQ(show(files::extension_storage_read(app(), "tm")), "= null");
    EXPECT_FALSE(fs::exists(account() / "extensions/tm"));
    EXPECT_EQ(show(files::extension_storage_write(app(), "tm", "")), "= null");
    // An empty file reads as an empty string, which differs from the null of storage that was
    // never written.
    EXPECT_EQ(show(files::extension_storage_read(app(), "tm")), "= \"\"");
    ASSERT_TRUE(files::extension_storage_write(app(), "tm", "{not json"));
    EXPECT_EQ(show(files::extension_storage_read(app(), "tm")), "= \"{not json\"");
    for (const char* slug : {"..", "a/b", ""}) {
        EXPECT_EQ(show(files::extension_storage_read(app(), slug)), "! Invalid extension slug") << slug;
        EXPECT_EQ(show(files::extension_storage_write(app(), slug, "x")), "! Invalid extension slug") << slug;
    }
    // The same slug leads to another file once another account is open, so u1 starts without
    // storage and its write leaves the signed-out file alone.
    signed_in("u1");
    EXPECT_EQ(show(files::extension_storage_read(app(), "tm")), "= null");
    ASSERT_TRUE(files::extension_storage_write(app(), "tm", "mine"));
    signed_in(std::nullopt);
    EXPECT_EQ(show(files::extension_storage_read(app(), "tm")), "= \"{not json\"");
    EXPECT_EQ(read_file(account("u1") / "extensions/tm/storage.json"), "mine");

    // Bytes that are not valid UTF-8 give an error and are not replaced by substitute characters.
    write_file(account() / "extensions/bad/storage.json", "\xff\xfe");
    EXPECT_EQ(show(files::extension_storage_read(app(), "bad")),
              "! Failed to read extension storage: stream did not contain valid UTF-8");
}

// Root is not bound by permission bits, so the calls run in a child process as an unprivileged
// user. Files and modes are prepared beforehand in the parent.
TEST_F(FilesTest, FileErrorsAsAnUnprivilegedUser) {
    // Without this the child could not enter the home folder, and the calls would fail there
    // instead of at the step being tested.
    open_home_to_others();
    ASSERT_TRUE(files::task_board_write(app(), "tm", "b1", "x"));
    ASSERT_TRUE(files::db_script_write(app(), "s", "x", std::nullopt, "conn-1"));
    fs::path boards = account() / "extensions/tm/boards";
    ::chmod((boards / "b1.json").c_str(), 0600);
    ::chmod((account() / "scripts/db/conn-1/s.sql").c_str(), 0600);
    // Others may enter and read this folder but not add to it, so creating "boards" inside it is
    // what fails.
    fs::create_directories(account() / "extensions/ro");
    ::chmod((account() / "extensions/ro").c_str(), 0555);
    // Mode 0311 lets others enter the folder but not read its entries, which makes the listing
    // fail and not the lookup.
    fs::create_directories(account() / "extensions/hidden/boards");
    ::chmod((account() / "extensions/hidden/boards").c_str(), 0311);
    ::chmod(boards.c_str(), 0555);

    auto as_nobody = [](auto call) { return run_as_nobody([&] { return show(call()); }); };
    const std::string denied = "Permission denied";
    EXPECT_EQ(as_nobody([&] { return files::task_board_read(app(), "tm", "b1"); }), "! Failed to read board: " + denied);
    EXPECT_EQ(as_nobody([&] { return files::task_board_list(app(), "hidden"); }), "! Failed to list boards: " + denied);
    // Deleting needs write permission on the folder, not on the file, and the boards folder is
    // read-only by now.
    EXPECT_EQ(as_nobody([&] { return files::task_board_delete(app(), "tm", "b1"); }), "! Failed to delete board: " + denied);
    EXPECT_TRUE(as_nobody([&] { return files::task_board_write(app(), "tm", "b2", "x"); })
                    .starts_with("! Failed to write board: "));
    EXPECT_EQ(as_nobody([&] { return files::task_board_write(app(), "ro", "b", "x"); }),
              "! Failed to create boards directory: " + denied);
    // "new" has no folder yet, so the write has to create one here, which this mode forbids.
    fs::path ext = account() / "extensions";
    ::chmod(ext.c_str(), 0555);
    EXPECT_EQ(as_nobody([&] { return files::extension_storage_write(app(), "new", "x"); }),
              "! Failed to create extension storage directory: " + denied);
    // A scoped script that exists but cannot be opened reports that error. Falling back to the
    // global folder, which has no "s", would have ended in "No such file or directory".
    EXPECT_EQ(as_nobody([&] { return files::db_script_read(app(), "s", "conn-1"); }),
              "! Failed to read script: " + denied);
    EXPECT_EQ(read_file(boards / "b1.json"), "x") << "refused writes leave the board";
}

TEST_F(FilesTest, NotificationIconsAreNamedFromTheirKey) {
    // Icons are kept in the cache folder of the app, outside the account folders.
    fs::path icons = shell.app().paths().app_cache / "notif-icons";
    auto save = [&](const std::string& key, const std::string& b64) { return files::save_notification_icon(app(), key, b64); };
    EXPECT_TRUE(save("x", "iVBORw0").error().starts_with("decode failed: ")) << "unpadded";
    EXPECT_TRUE(save("x", "not base64!").error().starts_with("decode failed: "));
    EXPECT_FALSE(fs::exists(icons)) << "a decode failure writes nothing";

    struct Row {
        std::string key, file;
    } rows[] = {{"user-42", "user-42.png"}, {"user_42", "user_42.png"}, {"a/b..c#d", "abcd.png"},
                {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "avatar.png"}, {std::string(100, 'k'), std::string(64, 'k') + ".png"}};
    // Letters, digits, "-" and "_" stay and the rest is dropped, so "a/b..c#d" becomes "abcd". A
    // key with nothing left falls back to "avatar", and a long one is cut to 64 characters.
    // Different keys can therefore share a file.
    for (const auto& r : rows) EXPECT_EQ(save(r.key, "AAEC").value_or(""), (icons / r.file).string()) << r.key;
    // The length is given because the first byte is a NUL, which would end a plain literal at
    // once.
    EXPECT_EQ(read_file(icons / "user-42.png"), std::string("\x00\x01\x02", 3));
    // The same key gives the same path, and the new single byte 0xFF replaces the three old ones
    // completely.
    EXPECT_EQ(save("user-42", "/w==").value_or(""), (icons / "user-42.png").string());
    EXPECT_EQ(read_file(icons / "user-42.png"), "\xff");
}
