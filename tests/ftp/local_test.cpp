// The local pane on a temporary home: listing, folder creation inside a
// chosen root, text reads and saves, open and reveal, and archive export
// read back with libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "command/command_table.hpp"
#include "fs_guard/run_as_nobody.hpp"
#include "ftp/local.hpp"
#include "ftp_peers.hpp"
#include "support/time_scale.hpp"

namespace quorvy::ftp::test {
namespace {

const std::string kAppOwned = "app_owned: Quorvy's own data files cannot be opened or edited from here";

// What the export test compares of one archive member; the name is the full path inside the
// archive, with a closing slash for folders.
struct Entry {
    std::string name;
    bool dir = false;
    std::uint64_t size = 0;
    time_t mtime = 0;
};

// Reads back the headers of a zip or a compressed tar alike, since libarchive detects the format
// and filter itself. An archive that cannot be opened fails the test without ending it and gives
// an empty list.
std::vector<Entry> read_archive(const fs::path& path) {
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    std::vector<Entry> out;
    if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) {
        ADD_FAILURE() << archive_error_string(a);
        archive_read_free(a);
        return out;
    }
    archive_entry* e = nullptr;
    // Ends at the first header that is not ARCHIVE_OK, whether that is the end of the archive or
    // an error; a list cut short is then caught by the comparison of all names.
    while (archive_read_next_header(a, &e) == ARCHIVE_OK)
        out.push_back({archive_entry_pathname(e), archive_entry_filetype(e) == AE_IFDIR,
                       static_cast<std::uint64_t>(archive_entry_size(e)), archive_entry_mtime(e)});
    archive_read_free(a);
    return out;
}

class Local : public Remote {
protected:
    // Test files live in a "work" folder under the temporary home, so a test can place things
    // beside it that a listing of it must not show.
    fs::path at(const std::string& rel) { return home_.path() / "work" / rel; }
    // Creates missing parent folders first. The stream is a temporary that closes at the end of
    // the statement, so the bytes are in the file when put returns.
    void put(const std::string& rel, const std::string& bytes) {
        fs::create_directories(at(rel).parent_path());
        std::ofstream(at(rel), std::ios::binary) << bytes;
    }
    // A local listing is an object with the resolved path and its entries, unlike a remote one,
    // which is the bare array.
    std::vector<std::string> names(const Json& listing) {
        std::vector<std::string> out;
        for (auto& e : listing["entries"]) out.push_back(e["name"]);
        return out;
    }
};

TEST_F(Local, ListsFoldersFirstByLowerCasedNameWithLinks) {
    put("b.txt", "bb");
    put("A.txt", "a");
    put("Zdir/x", "");
    put("adir/y", "");
    put(".hidden", "h");
    fs::create_symlink(at("adir"), at("link"));
    fs::create_symlink(at("gone"), at("dangling"));
    fs::permissions(at("b.txt"), fs::perms(0640));
    // The alias stands outside the listed folder, so it adds no entry, and the answer must name
    // the folder it points to rather than the alias.
    fs::create_symlink(at(""), home_.path() / "alias");

    // The blanks around the path are there to be trimmed; kept, they would make it a relative path
    // that does not exist.
    Json listing = ok_call("ftp_local_list", {{"path", "  " + (home_.path() / "alias").string() + " "}});
    EXPECT_EQ(listing["path"], fs::canonical(at("")).string());
    // A link to a folder sorts among the folders, so "link" stands between "adir" and "Zdir". The
    // dangling link has no target to take a type from and sorts with the files.
    EXPECT_EQ(names(listing),
              (std::vector<std::string>{"adir", "link", "Zdir", ".hidden", "A.txt", "b.txt", "dangling"}));
    EXPECT_EQ(listing["entries"][1]["isDir"], true);
    EXPECT_EQ(listing["entries"][1]["isSymlink"], true);
    // Permissions are octal text without a leading zero, not a number.
    EXPECT_EQ(listing["entries"][5]["permissions"], "640");
    EXPECT_EQ(listing["entries"][5]["size"], 2);
    EXPECT_EQ(listing["entries"][6]["isSymlink"], true);
    EXPECT_EQ(listing["entries"][6]["isDir"], false);

    // A blank path and a missing one both mean the home folder.
    EXPECT_EQ(ok_call("ftp_local_list", {{"path", "  "}})["path"], fs::canonical(home_.path()).string());
    EXPECT_EQ(ok_call("ftp_local_list", Json::object())["path"], fs::canonical(home_.path()).string());
    EXPECT_EQ(error_of("ftp_local_list", {{"path", at("b.txt").string()}}),
              "cannot list " + fs::canonical(at("b.txt")).string() + ": Not a directory");
}

// A folder of 1,000,000 names (links of one file, in memory where the machine
// has a tmpfs): a folder at the bound is listed whole, one past it is refused
// as a remote listing this large is, at once, without a record of every name.
TEST_F(Local, AFolderOfAMillionEntriesIsRefusedAtTheListingsBound) {
    struct statfs fsinfo {};
    // The file system type is checked because /dev/shm may exist without being a tmpfs; the
    // temporary home is used then.
    const fs::path base = ::statfs("/dev/shm", &fsinfo) == 0 && fsinfo.f_type == TMPFS_MAGIC ? fs::path("/dev/shm") : home_.path();
    char tmpl[] = "quorvy-local-list-XXXXXX";
    // mkdtemp writes the chosen name into the string's own buffer. That string is a temporary,
    // which lives until the end of the full expression, long enough for the path to copy the name.
    const fs::path dir = ::mkdtemp((base / tmpl).string().data());
    ASSERT_FALSE(dir.empty());
    // Removes the folder when a failed ASSERT leaves the test early as well. The error_code form
    // is used because a destructor must not throw.
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    const int file = ::openat(dfd, "entry-0", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    // Adds the names from "from" up to but not including "to". As entry-0 already exists, fill(1,
    // n) leaves exactly n entries, and a second call that starts at n adds no duplicate, which
    // linkat would refuse.
    auto fill = [&](std::size_t from, std::size_t to) {
        char name[32];
        for (std::size_t i = from; i < to; ++i) {
            std::snprintf(name, sizeof name, "entry-%zu", i);
            if (::linkat(dfd, "entry-0", dfd, name, 0) != 0) return false;
        }
        return true;
    };
    ASSERT_TRUE(fill(1, kMaxListingEntries)) << std::strerror(errno);
    // The bound itself is still allowed: exactly kMaxListingEntries names are listed, and only
    // more are refused.
    EXPECT_EQ(ok_call("ftp_local_list", {{"path", dir.string()}})["entries"].size(), kMaxListingEntries);

    ASSERT_TRUE(fill(kMaxListingEntries, 1000000)) << std::strerror(errno);
    ::close(dfd);
    // The clock covers the refused listing alone, not the slow making of the links.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of("ftp_local_list", {{"path", dir.string()}}),
              "cannot list " + fs::canonical(dir).string() + ": the folder holds more than 100000 entries");
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("a folder of 1000000 entries refused in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, quorvy::testing::scaled(std::chrono::seconds(30)));
}

TEST_F(Local, FoldersAreCreatedOnlyInsideTheChosenRoot) {
    fs::create_directories(at("root"));
    fs::create_directories(home_.path() / "elsewhere");
    // "rootb" begins with the same characters as "root", so a check that compares plain string
    // prefixes would wrongly count rootb/c as inside.
    fs::create_directories(at("rootb"));
    // This link lies inside the root but leads out of it, so the test for "inside" has to be made
    // on the resolved path, not on the one given.
    fs::create_symlink(home_.path() / "elsewhere", at("root/link"));
    const std::string root = at("root").string();
    // The ".." case is refused even though root/x/../y would end up inside the root. A blank root
    // is an error of its own and does not fall back to the home folder.
    struct Case {
        std::string path, root, error;
    } cases[] = {
        {at("root/x/../y").string(), root, "folder path must not contain \"..\""},
        {at("root/b").string(), "  ", "a folder download needs the selected local folder"},
        {at("root/b").string(), at("none").string(),
         "cannot resolve the local folder " + at("none").string() + ": No such file or directory"},
        {at("rootb/c").string(), root, at("rootb/c").string() + " is outside the selected local folder"},
        {at("root/link/new").string(), root, at("root/link/new").string() + " is outside the selected local folder"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of("ftp_local_mkdir", {{"path", c.path}, {"root", c.root}}), c.error) << c.path;
    // A refusal must come before anything is created, so neither target may exist afterwards.
    EXPECT_FALSE(fs::exists(home_.path() / "elsewhere/new"));
    EXPECT_FALSE(fs::exists(at("rootb/c")));
    // Missing folders in between are made too: root/b does not exist before this call.
    EXPECT_EQ(ok_call("ftp_local_mkdir", {{"path", at("root/b/c").string()}, {"root", root}}), Json(nullptr));
    EXPECT_TRUE(fs::is_directory(at("root/b/c")));
}

TEST_F(Local, TextReadsAndSavesCheckTheTimeAndKeepTheMode) {
    put("notes.txt", "hello");
    ::chmod(at("notes.txt").c_str(), 0640);
    Json read = ok_call("ftp_local_read_text", {{"path", at("notes.txt").string()}});
    EXPECT_EQ(read["content"], "hello");
    EXPECT_EQ(read["size"], 5);
    const std::int64_t mtime = read["mtime"];

    // A time one second off is enough for a refusal, and the read that follows shows that the old
    // text was left alone.
    EXPECT_EQ(error_of("ftp_local_write_text",
                       {{"path", at("notes.txt").string()}, {"content", "x"}, {"expectedMtime", mtime - 1}}),
              "remote_changed: the file was modified on the server");
    EXPECT_EQ(read_file(at("notes.txt")), "hello");
    Json saved = ok_call("ftp_local_write_text",
                         {{"path", at("notes.txt").string()}, {"content", "hello again"}, {"expectedMtime", mtime}});
    EXPECT_TRUE(saved["mtime"].is_number());
    EXPECT_EQ(read_file(at("notes.txt")), "hello again");
    // The mode is looked at after a save, since replacing a file by a new one would otherwise give
    // it the default mode instead of 0640.
    struct stat st {};
    ASSERT_EQ(::stat(at("notes.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Without expectedMtime there is no comparison and the save goes through.
    ok_call("ftp_local_write_text", {{"path", at("notes.txt").string()}, {"content", "no check"}});
    EXPECT_EQ(read_file(at("notes.txt")), "no check");
    // Has to come before the further files are put into this folder, because the comparison allows
    // notes.txt and nothing else.
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(at(""))) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"notes.txt"}) << "the save leaves no temporary file";

    // 52428800 bytes is 50 MiB, the largest size still read. The one byte appended next makes it
    // 52428801, which the case table expects to be refused.
    put("big.txt", std::string(52428800, 'a'));
    EXPECT_EQ(ok_call("ftp_local_read_text", {{"path", at("big.txt").string()}})["size"], 52428800);
    std::ofstream(at("big.txt"), std::ios::app) << "a";
    // The byte 0xFF occurs nowhere in UTF-8, so these two bytes can never be text.
    put("bin.dat", std::string("\xff\xfe", 2));
    fs::create_directories(at("folder"));
    const fs::path own_file = app()->paths().app_config / "settings.json";
    fs::create_directories(own_file.parent_path());
    std::ofstream(own_file) << "{}";
    // The link has a harmless name in an ordinary folder, so the app's own file is recognised only
    // if the path is resolved before the check.
    fs::create_symlink(own_file, at("sneaky.json"));
    struct Case {
        std::string cmd, path, error;
    } cases[] = {
        {"ftp_local_read_text", at("big.txt").string(), "too_large: " + at("big.txt").string() + " is 52428801 bytes"},
        {"ftp_local_read_text", at("bin.dat").string(), "not_text: " + at("bin.dat").string() + " is not a UTF-8 text file"},
        {"ftp_local_read_text", at("folder").string(), at("folder").string() + " is not a file"},
        {"ftp_local_read_text", at("none").string(), "cannot resolve " + at("none").string() + ": No such file or directory"},
        {"ftp_local_read_text", at("sneaky.json").string(), kAppOwned},
        {"ftp_local_write_text", at("sneaky.json").string(), kAppOwned},
        {"ftp_local_write_text", at("none").string(), "cannot resolve " + at("none").string() + ": No such file or directory"},
        {"ftp_local_write_text", at("folder").string(), at("folder").string() + " is not a file"},
        {"ftp_local_open", own_file.string(), kAppOwned},
        {"ftp_local_open", at("folder").string(), at("folder").string() + " is not a file"},
    };
    // Every case sends "content", also to the commands that take only a path; the surplus key must
    // not change their error.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.cmd, {{"path", c.path}, {"content", "x"}}), c.error) << c.cmd << " " << c.path;
    EXPECT_EQ(read_file(own_file), "{}");
}

TEST_F(Local, OpenShowsProgramsInTheirFolderAndRevealOpensTheFolder) {
    // put sets no execute bit, so run.sh has to be taken for a program without one.
    put("run.sh", "echo hi");
    put("doc.txt", "d");
    ok_call("ftp_local_open", {{"path", at("run.sh").string()}});
    ok_call("ftp_local_open", {{"path", at("doc.txt").string()}});
    ok_call("ftp_local_reveal", {{"path", at("doc.txt").string()}});
    ok_call("ftp_local_reveal", {{"path", app()->paths().home.string()}});
    const std::string dir = "file://" + fs::canonical(at("")).string();
    auto opened = backend_->opened_externally();
    ASSERT_EQ(opened.size(), 4u);
    // Four calls give four URLs in call order: the script's folder, the document itself, the
    // folder of the revealed file, and the home folder itself, since revealing a folder opens that
    // folder and not its parent.
    EXPECT_EQ(opened,
              (std::vector<std::string>{dir, dir + "/doc.txt", dir, "file://" + fs::canonical(home_.path()).string()}));
}

// A file the user may not read resolves and is a regular file: the desktop's
// opener gets it like any other, and opens it itself.
TEST_F(Local, AFileWithoutReadPermissionGoesToTheDesktopsOpener) {
    put("locked.txt", "locked");
    ::chmod(at("locked.txt").c_str(), 0);
    ::chmod(home_.path().c_str(), 0755);
    {
        // Root may read a file whatever its mode, so the call runs as an unprivileged user. The
        // block ends that before the checks below and the teardown need the normal rights again.
        quorvy::testing::AsNobody nobody;
        ok_call("ftp_local_open", {{"path", at("locked.txt").string()}});
    }
    auto opened = backend_->opened_externally();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "file://" + fs::canonical(at("locked.txt")).string());
}

TEST_F(Local, ExportsAFolderAFileAndAnEmptyFolderAsZipAndTar) {
    put("site/index.html", "<p>hi</p>");
    put("site/css/a.css", "a{}");
    fs::create_directories(at("site/empty"));
    // A link and a named pipe must both be left out. Opening the pipe for reading would also
    // block, as nothing writes to it.
    fs::create_symlink(at("site/index.html"), at("site/link.html"));
    ::mkfifo(at("site/pipe").c_str(), 0600);
    put("notes.txt", "notes");
    fs::create_directories(at("lonely"));

    // The suffix counts in either case. The last archive is written inside "site", one of its own
    // sources, so the export has to leave out the file it is writing.
    for (const std::string dest_name : {"out.tar.gz", "out.TGZ", "site/Backup.ZIP"}) {
        const fs::path dest = at(dest_name);
        Json summary = ok_call("ftp_local_export",
                               {{"sources", {at("site").string(), at("notes.txt").string(), at("lonely").string()}},
                                {"dest", dest.string()}});
        // Counts files only: index.html, a.css and notes.txt. Folders are stored but not counted,
        // and "bytes" is the size of the finished archive, not of its sources.
        EXPECT_EQ(summary["files"], 3) << dest_name;
        EXPECT_EQ(summary["bytes"], fs::file_size(dest));
        // The finished archive stands under its own name and no ".partial" file may stay beside
        // it.
        EXPECT_FALSE(fs::exists(dest.string() + ".partial"));
        // The map sorts the members by name, so the order in which the archive stores them does
        // not matter; the wanted list is sorted to match.
        std::map<std::string, Entry> entries;
        for (auto& e : read_archive(dest)) entries[e.name] = e;
        const bool zip = dest_name.ends_with("ZIP");
        const std::string slash = "/";
        std::vector<std::string> got;
        for (auto& [name, e] : entries) got.push_back(name);
        std::vector<std::string> want{"lonely" + slash, "notes.txt", "site" + slash, "site/css" + slash,
                                      "site/css/a.css", "site/empty" + slash, "site/index.html"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << dest_name << ": no link, pipe or the archive itself";
        EXPECT_EQ(entries["site/index.html"].size, 9u);
        EXPECT_TRUE(entries["site/empty" + slash].dir);
        // Zip members carry 1 January 1980, the first date the zip format can hold. It is compared
        // in local time because zip times have no zone; tm_year counts from 1900, so 80 is 1980.
        if (zip) {
            std::tm t{};
            const time_t when = entries["notes.txt"].mtime;
            ::localtime_r(&when, &t);
            EXPECT_EQ(t.tm_year, 80);
            EXPECT_EQ(t.tm_yday, 0);
        }
    }

    // The dest_exists case relies on the out.tar.gz that the loop above has written. In the
    // app-owned cases the app's data folder is once the source and once the destination.
    struct Case {
        Json sources;
        std::string dest, error;
    } cases[] = {
        {{at("notes.txt").string()}, at("out.tar").string(),
         "unsupported_format: the archive name must end in .zip, .tar.gz or .tgz"},
        {{at("notes.txt").string()}, at("out.zip.bak").string(),
         "unsupported_format: the archive name must end in .zip, .tar.gz or .tgz"},
        {Json::array(), at("out.tar.gz").string(), "nothing to export"},
        {{at("notes.txt").string()}, at("out.tar.gz").string(), "dest_exists: " + at("out.tar.gz").string() + " already exists"},
        {{(app()->paths().app_data).string()}, at("own.zip").string(), kAppOwned},
        {{at("notes.txt").string()}, (app()->paths().app_data / "x.zip").string(), kAppOwned},
        {{at("notes.txt").string()}, "x.zip", "x.zip has no folder"},
    };
    // The data folder must exist before the calls, so that they meet a real folder and fail for
    // its owner, not for a missing path.
    fs::create_directories(app()->paths().app_data);
    for (const auto& c : cases)
        EXPECT_EQ(error_of("ftp_local_export", {{"sources", c.sources}, {"dest", c.dest}}), c.error) << c.dest;
    EXPECT_FALSE(fs::exists(at("own.zip")));
}

// The base itself has no relative name, and "/home/u/sites" is not below "/home/u/site" although
// the text matches. The base "/" already ends in a slash, so no character of "etc" may be lost.
TEST(LocalPaths, EntryNamesAreRelativeToTheBase) {
    EXPECT_EQ(entry_name("/home/u/site", "/home/u/site/css/a.css"), "css/a.css");
    EXPECT_EQ(entry_name("/home/u", "/home/u/site"), "site");
    EXPECT_EQ(entry_name("/", "/etc"), "etc");
    EXPECT_EQ(entry_name("/home/u/site", "/home/u/site"), std::nullopt);
    EXPECT_EQ(entry_name("/home/u/site", "/home/u/sites/a"), std::nullopt);
}

}  // namespace
}  // namespace quorvy::ftp::test

namespace quorvy::ftp::test {
namespace {

TEST(FtpCommands, EveryCommandOfTheClientIsBoundWithItsKeys) {
    command::CommandTable table;
    register_commands(table);
    // The keys are compared in order as well as by name. The loop looks up only what is listed
    // here, and commands such as ftp_list_dir are not, so a newly bound command has to be added by
    // hand to be covered.
    const std::map<std::string, std::vector<std::string>> keys{
        {"ftp_connect_vault", {"connId"}},
        {"ftp_upload", {"connId", "transferId", "localPath", "remotePath"}},
        {"ftp_download", {"connId", "transferId", "remotePath", "localPath", "localDir"}},
        {"ftp_transfer_cancel", {"transferId"}},
        {"ftp_upload_begin", {"connId", "transferId", "remotePath", "size"}},
        {"ftp_upload_chunk", {"transferId", "dataBase64"}},
        {"ftp_upload_finish", {"transferId"}},
        {"ftp_local_list", {"path"}},
        {"ftp_local_mkdir", {"path", "root"}},
        {"ftp_local_read_text", {"path"}},
        {"ftp_local_write_text", {"path", "content", "expectedMtime"}},
        {"ftp_local_open", {"path"}},
        {"ftp_local_reveal", {"path"}},
        {"ftp_local_export", {"sources", "dest"}},
        {"ftp_external_list", {}},
        {"ftp_external_open", {"connId", "remotePath", "editorId"}},
        {"ftp_external_stop", {"id", "force"}},
        {"ftp_external_stop_conn", {"connId", "force"}},
        {"ftp_external_resolve", {"id", "action"}},
    };
    for (const auto& [name, want] : keys) {
        // ASSERT rather than EXPECT, because the argument list of an unbound command is
        // dereferenced next.
        ASSERT_NE(table.handler(name), nullptr) << name;
        std::vector<std::string> got;
        for (const auto& a : *table.arguments(name)) got.emplace_back(a.key);
        EXPECT_EQ(got, want) << name;
    }
    const auto& download = *table.arguments("ftp_download");
    // back() is localDir only because the loop above has confirmed the order of the keys.
    EXPECT_FALSE(download.back().required) << "localDir is optional";
}

}  // namespace
}  // namespace quorvy::ftp::test
