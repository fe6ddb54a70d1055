// The path guard on a real file system in a throwaway home folder.
#include "fs_guard/fs_guard.hpp"

#include <fcntl.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs_guard/path_text.hpp"
#include "fs_guard/run_as_nobody.hpp"
#include "support/self_child.hpp"
#include "support/headless_app.hpp"
#include "support/child_limits.hpp"

namespace fs = std::filesystem;
namespace guard = quorvy::fs_guard;
using quorvy::testing::TempHome;

namespace {

// Held in the form show() gives a refusal, with the "! " mark in front, so a case can compare it
// directly. Where a test looks at the bare error it cuts the mark off with substr(2).
const std::string kAppOwned = "! app_owned: Quorvy's own data files cannot be opened or edited from here";
// The system's text for ENOENT, without the mark because it is joined to the end of longer
// messages. The comparison relies on system messages being untranslated.
const std::string kNoEntry = "No such file or directory";
const std::string kOutsideTemp = "! Path is outside the allowed temp directory";

// Creates missing parent folders, so a test can name a deep path in one call. An existing file
// keeps its inode and is emptied before the text is written, so other hard links to it see the new
// text as well.
void touch(const fs::path& p, const std::string& text = "x", unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that dies at the end of this statement, so the text is flushed and
    // the file closed before the mode is set. That order lets a file of mode 0 be filled first,
    // and the later chmod also makes the mode independent of the umask.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
}

// Gives an empty string when the file cannot be opened, so a missing file and an empty one look
// the same here. A check for absence needs fs::exists. Links are followed, as by any plain open.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "= path" for a path, "! message" for a refusal.
std::string show(const guard::Checked<guard::Path>& r) { return r ? "= " + r->string() : "! " + r.error(); }
// There are three outcomes: a refusal, a path, and a success that holds no path, shown as "=
// none". The outer value is tested first because reading *r on a refusal would be undefined.
std::string show(const guard::Checked<std::optional<guard::Path>>& r) {
    if (!r) return "! " + r.error();
    return *r ? "= " + (*r)->string() : "= none";
}

// Builds a new home tree for each test, since gtest makes a new fixture object per test; a test
// may therefore rename, swap or delete parts of it freely. The tree holds the application's
// folders with a secret in them, an ordinary project, hidden folders, and links that lead to both
// sides.
class Guard : public ::testing::Test {
protected:
    void SetUp() override {
        // Made canonical so that paths built from it equal the resolved paths the guard returns,
        // even if the temporary folder is itself reached through a link. Without this, expected
        // strings such as "= " + project.string() could differ from the result in their prefix
        // alone.
        home = fs::canonical(temp_home.path());
        data = home / ".local/share/com.quorvy.app";
        config = home / ".config/com.quorvy.app";
        cache = home / ".cache/com.quorvy.app";
        for (const auto& d : {data, config, cache}) fs::create_directories(d);
        // The data folder stands twice because the list has the order app data, local app data,
        // config, cache, and the first two are one folder in this layout. The tests thus also run
        // with a duplicate among the roots.
        roots = {data, data, config, cache};
        project = home / "code/project";
        touch(project / "file.txt");
        touch(data / "secret.db");
        touch(home / ".ssh/id");
        fs::create_directories(home / ".config/project");
        // Library and LIBRARY2 are a pair for the workspace test: the first is refused as a
        // private folder, the second must pass. Together they show that the whole name is compared
        // and not its beginning.
        fs::create_directories(home / "Library/x");
        fs::create_directories(home / "LIBRARY2/x");
        // Three kinds of link: one whose name is harmless but whose target is application data,
        // one whose target does not exist, and one to an ordinary folder. The expected answers
        // differ for the three, so a change here affects cases in many tests.
        fs::create_symlink(data / "secret.db", home / "code/link_to_data");
        fs::create_symlink(home / "nowhere", home / "code/dangling");
        fs::create_symlink(project, home / "code/plink");
        touch(home / "code/run", "#!/bin/sh\n", 0755);
        touch(home / "code/notes.txt", "n", 0644);
    }

    // Owns the folder on disk that the paths below point into, so it has to live as long as the
    // test does. The paths and the roots are empty until SetUp has run.
    TempHome temp_home;
    fs::path home, data, config, cache, project;
    std::vector<fs::path> roots;
};

// The call is kept as a function and runs later, while the expected text is computed when the list
// is built. An expected value must therefore not depend on what an earlier case in the same list
// changes on disk.
struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string expected;
};

// Cases run in list order on the same tree, and some rely on files left by earlier ones. EXPECT
// rather than ASSERT lets the remaining cases run after a failure, with the case's name in the
// message.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

}  // namespace

// None of these paths needs to exist, as the comparison works on text. "/ab" is not in "/a"
// because whole components are compared, "/a/../b" is in "/a" because ".." is not collapsed, and
// "/a//b/" equals "/a/b" because empty parts drop out. An empty root contains nothing, and letter
// case counts.
TEST(PathWithin, ComparesComponentsWithoutResolving) {
    struct Row {
        const char* path;
        const char* root;
        bool within;
    } rows[] = {
        {"/a/b", "/a", true},      {"/a", "/a", true},     {"/ab", "/a", false},   {"/a/../b", "/a", true},
        {"/a/b", "", false},       {"/a//b/", "/a/b", true}, {"/a/./b", "/a/b", true}, {"a/b", "/a", false},
        {"/A/b", "/a", false},     {"/a", "/a/b", false},
    };
    for (const auto& r : rows) EXPECT_EQ(guard::path_within(r.path, r.root), r.within) << r.path << " in " << r.root;
}

TEST(PathText, InvalidUtf8BecomesReplacementCharacters) {
    // The literal is split after \xff because a hex escape takes in every hex digit that follows,
    // and "b" is one. The byte 0xFF cannot occur in UTF-8, so it turns into U+FFFD, which is EF BF
    // BD in bytes.
    EXPECT_EQ(guard::path_text("/tmp/a\xff" "b"), "/tmp/a\xEF\xBF\xBD" "b");
    EXPECT_EQ(guard::lossy_text("\xE2\x82"), "\xEF\xBF\xBD");  // one truncated sequence, one mark
    EXPECT_EQ(guard::lossy_text("caf\xC3\xA9"), "caf\xC3\xA9");
    // With the flag set, names come back in lower case. Empty parts and "." disappear, while ".."
    // stays as a component, so a caller can still see it and refuse the path.
    EXPECT_EQ(guard::component_strings("/Home//AppData/./x/..", true),
              (std::vector<std::string>{"/", "home", "appdata", "x", ".."}));
}

// The first half resolves paths that must exist, the second half paths for files that may not
// exist yet. The refusals for application data are the same whether the path names the folder
// directly, goes through a link or goes through "..", since the resolved place decides.
TEST_F(Guard, ResolvesAndRefusesUserPaths) {
    const std::string canon_project = fs::canonical(project).string();
    run_cases({
        {"existing file", [&] { return show(guard::resolve_existing_outside(project / "file.txt", roots)); },
         "= " + canon_project + "/file.txt"},
        {"file in the data folder", [&] { return show(guard::resolve_existing_outside(data / "secret.db", roots)); },
         kAppOwned},
        {"link into the data folder",
         [&] { return show(guard::resolve_existing_outside(home / "code/link_to_data", roots)); }, kAppOwned},
        {"data folder through ..",
         [&] { return show(guard::resolve_existing_outside(home / "code/../.local/share/com.quorvy.app", roots)); },
         kAppOwned},
        {"missing file", [&] { return show(guard::resolve_existing_outside(home / "code/missing", roots)); },
         "! cannot resolve " + (home / "code/missing").string() + ": " + kNoEntry},
        {"dangling link", [&] { return show(guard::resolve_existing_outside(home / "code/dangling", roots)); },
         "! cannot resolve " + (home / "code/dangling").string() + ": " + kNoEntry},

        {"bare file name", [&] { return show(guard::resolve_new_file_outside("notes.txt", roots)); },
         "! notes.txt has no parent folder"},
        {"dot dot", [&] { return show(guard::resolve_new_file_outside("/tmp/x/../y.txt", roots)); },
         "! path must not contain \"..\""},
        {"root", [&] { return show(guard::resolve_new_file_outside("/", roots)); }, "! / does not name a file"},
        {"empty", [&] { return show(guard::resolve_new_file_outside("", roots)); }, "!  does not name a file"},
        {"new file", [&] { return show(guard::resolve_new_file_outside(project / "new.txt", roots)); },
         "= " + canon_project + "/new.txt"},
        {"new file through a linked folder",
         [&] { return show(guard::resolve_new_file_outside(home / "code/plink/new.txt", roots)); },
         "= " + canon_project + "/new.txt"},
        {"new file in the data folder", [&] { return show(guard::resolve_new_file_outside(data / "n.txt", roots)); },
         kAppOwned},
        {"new file in the cache folder", [&] { return show(guard::resolve_new_file_outside(cache / "n", roots)); },
         kAppOwned},
        {"existing link into the data folder",
         [&] { return show(guard::resolve_new_file_outside(home / "code/link_to_data", roots)); }, kAppOwned},
        {"existing dangling link",
         [&] { return show(guard::resolve_new_file_outside(home / "code/dangling", roots)); },
         "! cannot resolve " + (home / "code/dangling").string() + ": " + kNoEntry},
        {"missing parent", [&] { return show(guard::resolve_new_file_outside(home / "nope/new.txt", roots)); },
         "! cannot resolve " + (home / "nope").string() + ": " + kNoEntry},
    });
}

TEST_F(Guard, RefusesPathsHoldingNul) {
    // The explicit length of 5 keeps the NUL; without it the literal would end before its first
    // character and add nothing. A system call given this name would stop at the NUL and reach
    // file.txt, while a check on the full string would see a name ending in .bak.
    const std::string nul_name = (project / "file.txt").string() + std::string("\0.bak", 5);
    EXPECT_EQ(show(guard::resolve_existing_outside(nul_name, roots)), "! path must not contain NUL");
    EXPECT_EQ(show(guard::resolve_new_file_outside(nul_name, roots)), "! path must not contain NUL");
    auto written = guard::write_new_file(nul_name, roots, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "path must not contain NUL");
    // The file whose name stands before the NUL must still hold its old text, which shows that the
    // refusal came before any write.
    EXPECT_EQ(read(project / "file.txt"), "x");
}

// Covers what a write does to what is already there: the mode, the link count, the link at the
// name, and partial files of earlier writers. The cases share one folder and run in order, so
// later ones meet the files of earlier ones.
TEST_F(Guard, NewFilesAreWrittenBeneathTheCheckedFolder) {
    const fs::path canon_project = fs::canonical(project);
    touch(project / "private.txt", "old", 0600);
    touch(project / "hard.txt", "shared");
    // Gives the file a second name outside the project. Replacing the file by a rename would cut
    // the two names apart, so this shape calls for writing into the existing inode.
    fs::create_hard_link(project / "hard.txt", home / "code/twin.txt");
    fs::create_directories(data / "kept");
    // Names a folder for kept copies while a shared file is written over in place. The hard-link
    // case counts its entries after a successful write and expects none left.
    guard::set_kept_copies_folder(data / "kept");
    fs::create_symlink(canon_project / "file.txt", home / "code/to_file");
    // Nobody holds a lock on these two, which is how a partial file of a writer that has ended
    // looks. They use both forms of the name, with and without a number at the end.
    touch(project / "stale.txt.quorvy-partial", "stale");
    touch(project / "stale.txt.quorvy-partial-3", "stale");
    fs::create_directories(project / "folder");
    auto write = [&](const fs::path& p) {
        auto w = guard::write_new_file(p, roots, "new");
        return w ? std::string("= ok") : "! " + w.error();
    };
    run_cases({
        {"new file", [&] { return write(project / "new.txt"); }, "= ok"},
        {"replaced keeps its mode",
         [&] {
             // The write is a statement of its own because the operands of + have no fixed order
             // of evaluation. Inside the expression below, the mode could be read before the file
             // is replaced.
             auto w = write(project / "private.txt");
             // The comparison becomes "1" or "0" in the text, so "= ok 1" means that the write
             // succeeded and the mode is still 0600.
             return w + " " + std::to_string(fs::status(project / "private.txt").permissions() == fs::perms(0600));
         },
         "= ok 1"},
        {"a link writes its target", [&] { auto w = write(home / "code/to_file"); return w + " " + read(project / "file.txt"); },
         "= ok new"},
        {"a link into the data folder", [&] { return write(home / "code/link_to_data"); }, kAppOwned},
        {"a file with another link is written over, both names keep sharing it",
         [&] {
             auto w = write(project / "hard.txt");
             // "new 2" shows that the same inode was written: the twin reads the new text and the
             // link count is still 2. A rename over hard.txt would have left the twin with
             // "shared" and a count of 1.
             return w + " " + read(home / "code/twin.txt") + " " + std::to_string(fs::hard_link_count(project / "hard.txt")) +
                    " kept copies " + std::to_string(std::distance(fs::directory_iterator(data / "kept"), {}));
         },
         "= ok new 2 kept copies 0"},
        {"the partial files of dead writers go, a live writer's stays",
         [&] {
             // A writer that is still at work holds the lock on its own.
             touch(project / "stale.txt.quorvy-partial-5", "live");
             // An flock lock belongs to the open file description, not to the process. A second
             // open of the same file therefore conflicts with this lock even within this process,
             // which lets the test play a live writer without starting another one.
             const int live = ::open((project / "stale.txt.quorvy-partial-5").c_str(), O_RDONLY | O_CLOEXEC);
             ::flock(live, LOCK_EX);
             // Has to run while the lock above is held, because closing the descriptor releases
             // it. After the close the file would look like that of a writer that has ended.
             auto w = write(project / "stale.txt");
             ::close(live);
             // Collects the partial names still in the folder. One survivor is expected, the
             // locked one with -5, so the unspecified order of a directory listing does not matter
             // to the comparison.
             std::string left;
             for (const auto& e : fs::directory_iterator(project))
                 if (guard::is_partial_name(e.path().filename().string())) left += " " + e.path().filename().string();
             return w + " " + read(project / "stale.txt") + left;
         },
         "= ok new stale.txt.quorvy-partial-5"},
        {"a dead writer's partial file of another name goes at the next write in its folder",
         [&] {
             // This name belongs to no file the next write touches. It shows that the clean-up
             // covers the whole folder and not just partial files of the name being written.
             touch(project / "other.txt.quorvy-partial", "dead");
             auto w = write(project / "third.txt");
             return w + " " + std::to_string(fs::exists(project / "other.txt.quorvy-partial"));
         },
         "= ok 0"},
        {"a folder", [&] { return write(project / "folder"); },
         "! cannot create " + (canon_project / "folder").string() + ": Is a directory"},
        {"into the data folder", [&] { return write(data / "n.txt"); }, kAppOwned},
    });
    // The write through to_file changed the target's content and must leave the link itself in
    // place. Replacing the name would have turned it into a regular file beside an unchanged
    // target.
    EXPECT_TRUE(fs::is_symlink(home / "code/to_file"));
    EXPECT_EQ(read(project / "new.txt"), "new");
    for (const auto& entry : fs::directory_iterator(project))
        EXPECT_NE(entry.path().filename().string(), "new.txt.quorvy-partial");
}

TEST_F(Guard, NewFileChecksTheOpenedFolderNotItsName) {
    // The folder name is checked, then replaced by a link into the data
    // folder before anything is written: the opened folder is what counts.
    const fs::path pick = home / "pick";
    fs::create_directories(pick);
    // From here on the file belongs to the folder as create opened it. The rename and the link
    // that follow change what the name "pick" leads to, but not where the file ends up.
    auto file = guard::NewFile::create(pick / "out.txt", roots);
    ASSERT_TRUE(file) << file.error();
    fs::rename(pick, home / "moved");
    fs::create_directory_symlink(data, pick);
    // Writes through the descriptor, after the swap. The text must land in "moved", the folder's
    // new name, while data, which "pick" now leads to, gets no out.txt.
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read(home / "moved/out.txt"), "new");
    EXPECT_FALSE(fs::exists(data / "out.txt"));

    // Refuse keeps a name that appeared meanwhile; a dropped file leaves nothing.
    auto refused = guard::NewFile::create(home / "moved/late.txt", roots, guard::NewFile::Existing::Refuse);
    ASSERT_TRUE(refused) << refused.error();
    // The name was free when create checked it, so create succeeded. Taking it now makes commit
    // the step that has to notice, with EEXIST, and the first file's text must survive.
    touch(home / "moved/late.txt", "first");
    auto done = refused->commit();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, EEXIST);
    EXPECT_EQ(read(home / "moved/late.txt"), "first");
    { auto dropped = guard::NewFile::create(home / "moved/dropped.txt", roots); ASSERT_TRUE(dropped); }
    // The two entries are out.txt and late.txt. Neither dropped.txt nor a partial file of the
    // refused commit may show, even though the refused object is still in scope.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "moved"), fs::directory_iterator()), 2);
    // Here the name is taken before the call, so Refuse already fails in create and nothing needs
    // to be written first.
    auto exists = guard::NewFile::create(home / "moved/late.txt", roots, guard::NewFile::Existing::Refuse);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error(), "cannot create " + (home / "moved/late.txt").string() + ": File exists");
}

TEST_F(Guard, ANewFileKilledBeforeCommitLeavesNothing) {
    // A writer killed mid-write, as a crash or a kill would end it: this
    // program run again plays it.
    constexpr const char* kWriter = "QUORVY_KILLED_WRITER_FOLDER";
    // With the variable set, this process is the child. It takes the folder from the variable,
    // because its own fixture has built a different home that the parent does not look at.
    if (const char* into = std::getenv(kWriter)) {
        auto file = guard::NewFile::create(fs::path(into) / "kept.txt", roots);
        // A failure to create or write ends with an exit code instead of the signal, so the parent
        // can tell a broken set-up from the intended kill. SIGKILL cannot be caught, so no
        // destructor gets the chance to tidy up before the process ends.
        if (!file || !file->write("half of the new")) ::_exit(1);
        ::raise(SIGKILL);
        ::_exit(2);
    }
    const fs::path folder = home / "pick";
    fs::create_directories(folder);
    touch(folder / "kept.txt", "old");
    const pid_t child = quorvy::testing::spawn_self(kWriter, folder.string());
    ASSERT_GT(child, 0);
    // Waits for a limited time, so a child that hangs makes the test fail instead of stopping the
    // whole run.
    const auto status = quorvy::testing::wait_within(child, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the writer did not end";
    ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "the writer ended with " << *status;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Compares the full listing, so a partial file left by the killed writer would appear as a
    // second name. The old text, checked next, shows that the half-written one never took the
    // name.
    EXPECT_EQ(names, std::vector<std::string>{"kept.txt"});
    EXPECT_EQ(read(folder / "kept.txt"), "old");
}

TEST_F(Guard, OpensWithoutFollowingLinks) {
    const fs::path canon = fs::canonical(project);
    touch(canon / "file.txt", "x");
    fs::create_directory_symlink(canon, home / "code/to_project");
    fs::create_symlink(canon / "file.txt", canon / "to_file");
    // The mode 0600 matters just for the case that passes O_CREAT. The result is the system's
    // error text, so the cases can tell a refused link from a refused form of path.
    auto open = [&](const fs::path& p, int flags = O_RDONLY) {
        auto fd = guard::open_without_links(p, flags, 0600);
        if (!fd) return "! " + fd.error().text;
        ::close(*fd);
        return std::string("= ok");
    };
    // A link gives ELOOP wherever it stands, even when it leads to an ordinary file that could be
    // opened directly. With O_CREAT a plain open would follow the link and write to its target.
    // ".." and relative paths give EINVAL, so they are refused for their form and not because the
    // file is missing.
    run_cases({
        {"a path without links", [&] { return open(canon / "file.txt"); }, "= ok"},
        {"a link on the way", [&] { return open(fs::canonical(home / "code") / "to_project/file.txt"); },
         "! " + std::string(std::strerror(ELOOP))},
        {"a link as the name", [&] { return open(canon / "to_file"); }, "! " + std::string(std::strerror(ELOOP))},
        {"a link as a new name", [&] { return open(canon / "to_file", O_WRONLY | O_CREAT); },
         "! " + std::string(std::strerror(ELOOP))},
        {"a file on the way", [&] { return open(canon / "file.txt/x"); }, "! " + std::string(std::strerror(ENOTDIR))},
        {"\"..\"", [&] { return open(canon / "../x"); }, "! " + std::string(std::strerror(EINVAL))},
        {"relative", [&] { return open("file.txt"); }, "! " + std::string(std::strerror(EINVAL))},
    });
    // The parent is what gets opened, so "gone", the missing folder on the way, decides the
    // result, and "deeper" does not come into it.
    auto parent = guard::open_parent_without_links(canon / "gone/deeper");
    ASSERT_FALSE(parent);
    EXPECT_EQ(parent.error().code, ENOENT);
    fs::create_directories(canon / "tree/sub");
    touch(canon / "tree/sub/f", "x");
    // A link inside the tree that leads to the application's data. The removal has to delete the
    // link itself; following it would empty the data folder, which the last check of this test
    // looks for.
    fs::create_directory_symlink(data, canon / "tree/to_data");
    auto tree = guard::open_parent_without_links(canon / "tree");
    ASSERT_TRUE(tree);
    ASSERT_TRUE(tree->remove_all());
    EXPECT_FALSE(fs::exists(canon / "tree"));
    EXPECT_TRUE(fs::exists(data));
}

TEST_F(Guard, BuildsCertificateDestinations) {
    fs::path certs = home / "certs";
    fs::create_directories(certs);
    auto dest = [&](const char* source, std::string id, const char* type) {
        return show(guard::cert_destination(certs, source, id, type));
    };
    // The destination has the form folder/id_type.extension, so the cases need to add just the
    // file name.
    const std::string at = "= " + certs.string() + "/";
    // The last extension is kept in its letter case if it is ASCII and at most 10 characters long;
    // otherwise "bin" takes its place. So bundle.tar.gz with id c1 and type key gives c1_key.gz,
    // and ".pem" counts as a hidden name without an extension. An id has 1 to 80 bytes and holds
    // no dot or slash, which keeps the result a single name in the folder.
    run_cases({
        {"extension kept in its case", [&] { return dest("/x/client.PEM", "c1", "cert"); }, at + "c1_cert.PEM"},
        {"last extension", [&] { return dest("/x/bundle.tar.gz", "c1", "key"); }, at + "c1_key.gz"},
        {"no extension", [&] { return dest("/x/client", "c1", "ca"); }, at + "c1_ca.bin"},
        {"hidden name only", [&] { return dest("/x/.pem", "c1", "ca"); }, at + "c1_ca.bin"},
        {"non-ASCII extension", [&] { return dest("/x/c.p\xC3\xA9m", "c1", "ca"); }, at + "c1_ca.bin"},
        {"10-character extension", [&] { return dest("/x/c.abcdefghij", "c1", "ca"); }, at + "c1_ca.abcdefghij"},
        {"11-character extension", [&] { return dest("/x/c.abcdefghijk", "c1", "ca"); }, at + "c1_ca.bin"},
        {"80-byte id", [&] { return dest("/x/c.pem", std::string(80, 'a'), "ca"); },
         at + std::string(80, 'a') + "_ca.pem"},
        {"81-byte id", [&] { return dest("/x/c.pem", std::string(81, 'a'), "ca"); }, "! invalid certificate id"},
        {"id with a dot", [&] { return dest("/x/c.pem", "a.b", "ca"); }, "! invalid certificate id"},
        {"id with a slash", [&] { return dest("/x/c.pem", "../a", "ca"); }, "! invalid certificate id"},
        {"empty id", [&] { return dest("/x/c.pem", "", "ca"); }, "! invalid certificate id"},
        {"unknown type", [&] { return dest("/x/c.pem", "c1", "pem"); }, "! invalid certificate file type: pem"},
        {"missing folder", [&] { return show(guard::cert_destination(home / "nocerts", "/x/c.pem", "c1", "ca")); },
         "! certs directory unavailable: " + kNoEntry},
    });
}

TEST_F(Guard, DeletesOnlyRegularFilesInTheResponseFolder) {
    fs::path temp = home / "resp";
    const std::string canon = fs::canonical(home).string() + "/resp";
    touch(temp / "r1.bin");
    fs::create_directories(temp / "sub");
    touch(home / "elsewhere.txt");
    // The link lies in the folder but its target does not. The case for it expects a refusal,
    // since the resolved place counts.
    fs::create_symlink(home / "elsewhere.txt", temp / "out-link");
    auto del = [&](const fs::path& p) { return show(guard::temp_file_to_delete(p, temp)); };
    // A file already gone is no error when its path plainly lies in the folder, and gives "=
    // none". With ".." in the path, an existing file can still be resolved and judged, but a
    // missing one cannot, so it is refused. The folder itself and its sub-folder are refused
    // although they lie inside, because they are not regular files.
    run_cases({
        {"spooled file", [&] { return del(temp / "r1.bin"); }, "= " + canon + "/r1.bin"},
        {"missing file inside", [&] { return del(temp / "gone.bin"); }, "= none"},
        {"existing file through ..", [&] { return del(temp / "../resp/r1.bin"); }, "= " + canon + "/r1.bin"},
        {"missing file through ..", [&] { return del(temp / "../resp/gone.bin"); }, kOutsideTemp},
        {"the folder itself", [&] { return del(temp); }, kOutsideTemp},
        {"a sub-folder", [&] { return del(temp / "sub"); }, kOutsideTemp},
        {"a file elsewhere", [&] { return del(home / "elsewhere.txt"); }, kOutsideTemp},
        {"a missing file elsewhere", [&] { return del(home / "gone.txt"); }, kOutsideTemp},
        {"a link out of the folder", [&] { return del(temp / "out-link"); }, kOutsideTemp},
        {"no folder yet", [&] { return show(guard::temp_file_to_delete(temp / "x", home / "noresp")); },
         "! Temp dir unavailable: " + kNoEntry},
    });
}

TEST_F(Guard, StagingFilesStayInTheTemporaryFolder) {
    fs::path tmp = home / "tmp";
    fs::create_directories(tmp);
    fs::create_directories(cache / "staging");
    // The 128-byte case looks at the mark alone, so the list need not spell out the name. That
    // name has 18 + 128 + 5 = 151 bytes, well within the usual limit of 255. The last case gives a
    // temporary folder that lies within the application's cache, where even a valid id is refused.
    run_cases({
        {"plain id", [&] { return show(guard::staging_path(tmp, "t-1", roots)); },
         "= " + tmp.string() + "/quorvy-ftp-upload-t-1.part"},
        {"128-byte id", [&] { return show(guard::staging_path(tmp, std::string(128, 'x'), roots)).substr(0, 2); }, "= "},
        {"129-byte id", [&] { return show(guard::staging_path(tmp, std::string(129, 'x'), roots)); },
         "! invalid transfer id"},
        {"id with a dot", [&] { return show(guard::staging_path(tmp, "a.b", roots)); }, "! invalid transfer id"},
        {"id with a slash", [&] { return show(guard::staging_path(tmp, "a/b", roots)); }, "! invalid transfer id"},
        {"inside the cache folder", [&] { return show(guard::staging_path(cache / "staging", "t1", roots)); },
         kAppOwned},
    });
}

TEST_F(Guard, RefusesUnsafeWorkspaceFolders) {
    const std::string pre = "! workspace_scope_refused: ";
    const std::string hidden =
        pre + "a hidden or application folder in your home (.ssh, AppData, Library, ...) cannot be a workspace folder";
    const std::string home_refused = pre + "the home folder (or a folder containing it) cannot be a workspace folder";
    const std::string own = pre + "Quorvy's own data folder cannot be a workspace folder";
    const std::string not_absolute = pre + "the folder path must be absolute, without \"..\"";
    // The home is optional: without one, the rules about the home and its hidden folders have
    // nothing to compare with, and the rule about the application's own data has to hold alone.
    std::optional<fs::path> h = home;
    // A second tree away from the test's home. In the default layout the application's data lies
    // under hidden folders of the home and is refused for that reason first, so the rule about own
    // data shows here or without a home. The process id keeps runs at the same time apart.
    fs::path outside = fs::canonical(fs::temp_directory_path()) / ("quorvy-guard-" + std::to_string(::getpid()));
    fs::create_directories(outside / "data/sub");
    std::vector<fs::path> outside_roots = {outside / "data"};
    auto ws = [&](const fs::path& p) { return show(guard::check_workspace_root(p, h, roots)); };
    // The wording tells which rule decided. The data folder in the home gives the "hidden"
    // message, and the same folder without a home gives the "own data" message. A folder that
    // contains own data is refused just like one inside it. An accepted link returns the resolved
    // folder, so code/plink gives project.
    run_cases({
        {"filesystem root", [&] { return ws("/"); }, pre + "a drive or filesystem root cannot be a workspace folder"},
        {"home", [&] { return ws(home); }, home_refused},
        {"folder holding home", [&] { return ws(home.parent_path()); }, home_refused},
        {"folder in .ssh", [&] { return ws(home / ".ssh"); }, hidden},
        {"folder in .config", [&] { return ws(home / ".config/project"); }, hidden},
        {"folder in Library", [&] { return ws(home / "Library/x"); }, hidden},
        {"app data folder in the default layout", [&] { return ws(data); }, hidden},
        {"code folder", [&] { return ws(project); }, "= " + project.string()},
        {"through a link", [&] { return ws(home / "code/plink"); }, "= " + project.string()},
        {"upper-case name that is not Library", [&] { return ws(home / "LIBRARY2/x"); },
         "= " + (home / "LIBRARY2/x").string()},
        {"relative", [&] { return ws("code/project"); }, not_absolute},
        {"dot dot", [&] { return ws(home / "code/../code/project"); }, not_absolute},
        {"missing", [&] { return ws(home / "code/missing"); },
         "! Path is not a directory: " + (home / "code/missing").string() + " (" + kNoEntry + ")"},
        {"a file", [&] { return ws(project / "file.txt"); },
         "! Path is not a directory: " + (project / "file.txt").string()},
        {"inside own data kept outside home",
         [&] { return show(guard::check_workspace_root(outside / "data/sub", h, outside_roots)); }, own},
        {"holding own data kept outside home",
         [&] { return show(guard::check_workspace_root(outside, h, outside_roots)); }, own},
        {"own data without a home folder",
         [&] { return show(guard::check_workspace_root(data, std::nullopt, roots)); }, own},
        {"a code folder without a home folder",
         [&] { return show(guard::check_workspace_root(project, std::nullopt, roots)); }, "= " + project.string()},
    });
    // This tree lies outside the fixture's home, so it is removed here by hand.
    fs::remove_all(outside);
    // Just the first name beneath the home decides, without regard to letter case: "appdata" is
    // private, but "code/.hidden" is not. The home itself and paths outside it are not private by
    // this rule.
    EXPECT_TRUE(guard::is_private_home_folder(home / "AppData/Roaming", home));
    EXPECT_TRUE(guard::is_private_home_folder(home / "appdata", home));
    EXPECT_FALSE(guard::is_private_home_folder(home, home));
    EXPECT_FALSE(guard::is_private_home_folder(home / "code/.hidden", home));
    EXPECT_FALSE(guard::is_private_home_folder("/srv/.x", home));
}

TEST_F(Guard, GitWorksOnlyInMirrorRepositories) {
    const std::string refused =
        "! git_path_refused: git only works on Quorvy's own repository folders (workspace and scope mirrors)";
    auto git = [&](const fs::path& p) { return show(guard::check_git_repo_path(p, data)); };
    // An accepted path has exactly four components below the data folder: users, an account,
    // workspace-mirror or scope-mirror, and a name. So users/_local/workspace-mirror/w1 passes,
    // while one component more or less is refused. Letter case is ignored in the comparison but
    // kept in the result, and the folder need not exist yet.
    run_cases({
        {"workspace mirror before it exists", [&] { return git(data / "users/_local/workspace-mirror/w1"); },
         "= " + (data / "users/_local/workspace-mirror/w1").string()},
        {"scope mirror in other letter case", [&] { return git(data / "Users/u1/SCOPE-MIRROR/s"); },
         "= " + (data / "Users/u1/SCOPE-MIRROR/s").string()},
        {"five components", [&] { return git(data / "users/_local/workspace-mirror/w1/sub"); }, refused},
        {"three components", [&] { return git(data / "users/_local/workspace-mirror"); }, refused},
        {"other folder of the account", [&] { return git(data / "users/_local/certs/x"); }, refused},
        {"outside the local data folder", [&] { return git(project); }, refused},
        {"relative", [&] { return git("users/_local/workspace-mirror/w1"); }, refused},
        {"dot dot", [&] { return git(data / "users/_local/workspace-mirror/w1/../w2"); }, refused},
    });
}

TEST_F(Guard, TellsExecutables) {
    fs::create_symlink(home / "code/run", home / "code/run-link");
    // Two ways lead to true: a known extension in any letter case, even if no such file exists
    // (setup.EXE is never created), or a regular file with an execute bit, also through a link. A
    // folder has execute bits too but does not count, and ".sh" is a hidden name without an
    // extension.
    struct Row {
        fs::path path;
        bool executable;
    } rows[] = {
        {home / "setup.EXE", true},       {home / "x.AppImage", true}, {home / "code/run", true},
        {home / "code/run-link", true},   {home / "code/notes.txt", false}, {home / "code", false},
        {home / "missing", false},        {home / "archive.tar.gz", false}, {home / ".sh", false},
    };
    for (const auto& r : rows) EXPECT_EQ(guard::is_executable_file(r.path), r.executable) << r.path;
}

TEST_F(Guard, ReportsPermissionErrorsOfTheOperatingSystem) {
    ::chmod(temp_home.path().c_str(), 0755);
    // The temporary home is opened to other users above, so that a lookup by another user gets as
    // far as the two locked folders. Their contents are created first and their modes narrowed to
    // 0700 afterwards.
    fs::path locked = home / "locked";
    fs::create_directories(locked / "sub");
    touch(locked / "f");
    fs::create_directories(home / "resp/locked");
    touch(home / "resp/locked/f");
    ::chmod(locked.c_str(), 0700);
    ::chmod((home / "resp/locked").c_str(), 0700);
    const std::string denied = "Permission denied";
    // A refused lookup must not be taken for a missing file. This matters most in the last case:
    // temp_file_to_delete gives "= none" for a file that is gone, but here it cannot know that, so
    // it has to report the error.
    run_cases({
        {"existing file", [&] { return quorvy::testing::run_as_nobody([&] { return show(guard::resolve_existing_outside(locked / "f", roots)); }); },
         "! cannot resolve " + (locked / "f").string() + ": " + denied},
        {"new file", [&] { return quorvy::testing::run_as_nobody([&] { return show(guard::resolve_new_file_outside(locked / "sub/n", roots)); }); },
         "! cannot resolve " + (locked / "sub").string() + ": " + denied},
        {"workspace", [&] { return quorvy::testing::run_as_nobody([&] { return show(guard::check_workspace_root(locked / "sub", home, roots)); }); },
         "! Path is not a directory: " + (locked / "sub").string() + " (" + denied + ")"},
        {"response file", [&] { return quorvy::testing::run_as_nobody([&] { return show(guard::temp_file_to_delete(home / "resp/locked/f", home / "resp")); }); },
         "! Invalid path: " + denied},
    });
}

TEST(AppOwnedRoots, AreTheFourFoldersInOrderCanonicalWhenTheyExist) {
    quorvy::testing::HeadlessApp app;
    const auto& p = app.app().paths();
    // Of the four folders, the test creates just this one. The list keeps its length and order
    // either way: the existing folder appears in canonical form, and a folder that is not there is
    // neither dropped nor an error.
    fs::create_directories(p.app_config);
    auto roots = guard::app_owned_roots(app.app().paths().owned_folders());
    ASSERT_EQ(roots.size(), 4u);
    EXPECT_EQ(roots[0], p.app_data);  // not there yet: kept as given
    EXPECT_EQ(roots[1], p.app_local_data);
    EXPECT_EQ(roots[2], fs::canonical(p.app_config));
    EXPECT_EQ(roots[3], p.app_cache);
}

namespace {
// The folder test comes before the read, because read_all on a folder fails with EISDIR and the
// case would then show an error instead of the folder's path.
std::string show_read(const guard::Checked<guard::ReadFile>& f) {
    if (!f) return "! " + f.error();
    if (f->is_folder()) return "= folder " + f->path().string();
    auto bytes = f->read_all();
    return bytes ? "= " + *bytes : "! " + bytes.error().text;
}
}  // namespace

TEST_F(Guard, ReadFilesAreOpenedBeneathCheckedFolders) {
    const fs::path code = fs::canonical(home / "code");
    touch(code / "outside.txt", "outside");
    fs::create_symlink(code / "outside.txt", code / "to_outside");
    fs::create_directory_symlink(data, code / "to_data_dir");
    ::mkfifo((code / "pipe").c_str(), 0600);
    auto open = [&](const fs::path& p) { return show_read(guard::ReadFile::open(p, roots)); };
    run_cases({
        {"a plain file", [&] { return open(project / "file.txt"); }, "= x"},
        {"a link followed once to its target outside", [&] { return open(code / "to_outside"); }, "= outside"},
        {"a link into the data folder", [&] { return open(code / "link_to_data"); }, kAppOwned},
        {"a folder link into the data folder", [&] { return open(code / "to_data_dir/secret.db"); }, kAppOwned},
        {"the data folder itself", [&] { return open(data); }, kAppOwned},
        {"a folder", [&] { return open(project); }, "= folder " + fs::canonical(project).string()},
        {"missing", [&] { return open(code / "none"); }, "! cannot resolve " + (code / "none").string() + ": " + kNoEntry},
        {"NUL", [&] { return open(std::string("a\0b", 3)); }, "! path must not contain NUL"},
    });
    // A FIFO opens without waiting for a writer.
    auto pipe = guard::ReadFile::open(code / "pipe", roots);
    ASSERT_TRUE(pipe) << pipe.error();
    EXPECT_TRUE(S_ISFIFO(pipe->stat().st_mode));

    // Once open, renaming the folder and putting a link into the data folder
    // in its place changes nothing that is read.
    auto file = guard::ReadFile::open(project / "file.txt", roots);
    // The content has not been read yet at this point. The read comes after the swap below, so it
    // shows whether the open file or its name is used.
    ASSERT_TRUE(file) << file.error();
    fs::rename(project, home / "code/moved");
    fs::create_directory_symlink(data, project);
    // A decoy of the same name in the place the path now leads to. If the read went by name again
    // it would give "secret" instead of "x".
    touch(data / "file.txt", "secret");
    EXPECT_EQ(show_read(file), "= x");
    auto limited = guard::ReadFile::open(home / "code/moved/file.txt", roots);
    ASSERT_TRUE(limited);
    // The file holds one byte and the limit is 0. Too much content is an error, EFBIG, and not a
    // silently shortened result.
    EXPECT_EQ(limited->read_all(0).error().code, EFBIG);
}

// A FIFO that a writer holds open but never writes, a device that never
// ends and a folder: each is refused at once by every read of the guard,
// where a read would otherwise wait for ever or never end.
TEST_F(Guard, ReadsRefuseEveryFileButARegularOneAtOnce) {
    const fs::path code = fs::canonical(home / "code");
    ASSERT_EQ(::mkfifo((code / "pipe").c_str(), 0600), 0);
    // Opening both ends at once gives the FIFO a writer that sends nothing, so a plain read of it
    // would wait for ever. It also gives it a reader, which the case that opens this pipe for
    // writing needs.
    const int writer = ::open((code / "pipe").c_str(), O_RDWR | O_CLOEXEC);  // never blocks on Linux
    ASSERT_GE(writer, 0);
    const std::string not_regular = "! " + std::string(guard::kNotRegularFile);
    auto read_opened = [&](const fs::path& p) {
        auto f = guard::ReadFile::open(p, roots);
        if (!f) return "! " + f.error();
        auto bytes = f->read_all();
        // Nothing reads through the descriptor of such a file either.
        char c = 0;
        // Tries the raw descriptor as well, past read_all. For a device such as /dev/zero a usable
        // descriptor would return a byte here, and for the FIFO the read would hang.
        if (!f->is_regular() && !f->is_folder() && ::read(f->fd(), &c, 1) != -1) return std::string("read went through");
        return bytes ? "= " + *bytes : "! " + bytes.error().text;
    };
    auto read_named = [](const fs::path& p) {
        auto bytes = guard::read_file_without_links(p);
        return bytes ? "= " + *bytes : "! " + bytes.error().text;
    };
    // This FIFO has neither a reader nor a writer. A plain open for writing would wait until
    // somebody opens it for reading, so the case also shows that the guard does not wait.
    ASSERT_EQ(::mkfifo((code / "unread").c_str(), 0600), 0);
    auto write_named = [](const fs::path& p) {
        auto fd = guard::open_regular_without_links(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!fd) return "! " + fd.error().text;
        const bool wrote = ::write(*fd, "written", 7) == 7;
        ::close(*fd);
        return wrote ? "= " + read(p) : std::string("! short write");
    };
    fs::create_symlink(project / "file.txt", code / "to_file");
    // These readers follow links unless the caller passes O_NOFOLLOW, unlike the readers above
    // that take a path without links. UINT64_MAX leaves the size without a practical limit.
    auto read_fixed = [](const fs::path& p, int flags = 0) {
        auto bytes = guard::read_regular_file(p, UINT64_MAX, flags);
        return bytes ? "= " + *bytes : "! " + bytes.error().text;
    };
    auto stream = [](const fs::path& p) {
        guard::RegularFileStream in(p);
        std::string bytes;
        // Callers may test either the stream's state or is_open, so both have to report a refused
        // file.
        if (!in || !in.is_open()) return std::string("! not open");
        std::getline(in, bytes);
        return "= " + bytes;
    };
    // An O_PATH descriptor cannot be read or listed; it serves as the starting point for opening
    // names beneath the folder.
    const int folder = ::open(code.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    auto beneath = [&](const char* name, int flags) {
        auto fd = guard::open_regular(folder, name, flags);
        if (!fd) return "! " + fd.error().text;
        char buf[64];
        const ssize_t n = ::read(*fd, buf, sizeof buf);
        ::close(*fd);
        return n < 0 ? "! " + std::string(std::strerror(errno)) : "= " + std::string(buf, static_cast<std::size_t>(n));
    };
    auto read_beneath = [&](const char* name) { return beneath(name, O_RDONLY); };
    auto write_beneath = [&](const char* name) { return beneath(name, O_WRONLY); };
    // The order matters for one file: written.txt is created by the case that opens a regular file
    // for writing, and the last case reads it back beneath the folder. The same link gives ELOOP
    // or its target's text, depending on whether the reader follows links.
    run_cases({
        {"a FIFO with a writer", [&] { return read_opened(code / "pipe"); }, not_regular},
        {"a device", [&] { return read_opened("/dev/zero"); }, not_regular},
        {"a folder", [&] { return read_opened(project); }, "! " + std::string(std::strerror(EISDIR))},
        {"a regular file", [&] { return read_opened(project / "file.txt"); }, "= x"},
        {"a FIFO by name", [&] { return read_named(code / "pipe"); }, not_regular},
        {"a device by name", [&] { return read_named("/dev/zero"); }, not_regular},
        {"a folder by name", [&] { return read_named(project); }, "! " + std::string(std::strerror(EISDIR))},
        {"a link by name", [&] { return read_named(home / "code/link_to_data"); }, "! " + std::string(std::strerror(ELOOP))},
        {"a regular file by name", [&] { return read_named(project / "file.txt"); }, "= x"},
        {"a FIFO nobody reads, for writing", [&] { return write_named(code / "unread"); }, not_regular},
        {"a FIFO with a reader, for writing", [&] { return write_named(code / "pipe"); }, not_regular},
        {"a regular file, for writing", [&] { return write_named(code / "written.txt"); }, "= written"},
        // A name that leads where it should by design follows its links.
        {"a FIFO by a fixed name", [&] { return read_fixed(code / "pipe"); }, not_regular},
        {"a device by a fixed name", [&] { return read_fixed("/dev/zero"); }, not_regular},
        {"a folder by a fixed name", [&] { return read_fixed(project); }, "! " + std::string(std::strerror(EISDIR))},
        {"a link by a fixed name", [&] { return read_fixed(code / "to_file"); }, "= x"},
        {"a link by a fixed name, not followed",
         [&] { return read_fixed(code / "to_file", O_NOFOLLOW); }, "! " + std::string(std::strerror(ELOOP))},
        {"a FIFO as a stream", [&] { return stream(code / "pipe"); }, "! not open"},
        {"a missing file as a stream", [&] { return stream(code / "missing"); }, "! not open"},
        {"a regular file as a stream", [&] { return stream(project / "file.txt"); }, "= x"},
        {"a FIFO nobody reads, beneath a folder, for writing", [&] { return write_beneath("unread"); }, not_regular},
        {"a FIFO beneath a folder", [&] { return read_beneath("pipe"); }, not_regular},
        {"a regular file beneath a folder", [&] { return read_beneath("written.txt"); }, "= written"},
    });
    ::close(folder);
    ::close(writer);
}

// A copy reads its source as the fixed-name readers do and leaves the
// destination whole: the full copy with the source's mode, or what it held.
TEST_F(Guard, ACopyTakesOnlyARegularFileAndLeavesTheDestinationWhole) {
    const fs::path code = fs::canonical(home / "code");
    ASSERT_EQ(::mkfifo((code / "pipe").c_str(), 0600), 0);
    const int writer = ::open((code / "pipe").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // Long enough that a copy cut short would show in the byte count. The mode differs from that
    // of the destination, so a copy that forgot the mode shows as well.
    touch(code / "private.db", std::string(200000, 'd'), 0600);
    fs::create_symlink(code / "private.db", code / "to_db");
    const fs::path kept = code / "kept";
    // The destination is set back to "old" with mode 0644 before each copy. A result therefore
    // shows what this one call did, and a failed copy must leave exactly that behind.
    const auto copy = [&](const fs::path& from, int flags = 0) {
        touch(kept, "old", 0644);
        auto done = guard::copy_regular_file(from, kept, flags);
        struct stat st {};
        ::stat(kept.c_str(), &st);
        const std::string bytes = read(kept);
        // Long content is shown by its size. The mode is printed in decimal: 0600 is 6 * 64 = 384,
        // and 0644 is 384 + 4 * 8 + 4 = 420. So "= 200000 bytes 384" is a full copy with the
        // source's mode, and "old 420" is an untouched destination.
        const std::string now = (bytes.size() > 8 ? std::to_string(bytes.size()) + " bytes" : bytes) + " " +
                                std::to_string(st.st_mode & 0777);
        return (done ? "= " : "! " + done.error().text + " ") + now;
    };
    const std::string not_regular = "! " + std::string(guard::kNotRegularFile) + " old 420";
    run_cases({
        {"a regular file", [&] { return copy(code / "private.db"); }, "= 200000 bytes 384"},
        {"a link, followed", [&] { return copy(code / "to_db"); }, "= 200000 bytes 384"},
        {"a link, not followed", [&] { return copy(code / "to_db", O_NOFOLLOW); },
         "! " + std::string(std::strerror(ELOOP)) + " old 420"},
        {"a FIFO with a writer", [&] { return copy(code / "pipe"); }, not_regular},
        {"a device", [&] { return copy("/dev/zero"); }, not_regular},
        {"a folder", [&] { return copy(project); }, "! " + std::string(std::strerror(EISDIR)) + " old 420"},
        {"a missing file", [&] { return copy(code / "missing"); }, "! " + kNoEntry + " old 420"},
    });
    EXPECT_FALSE(guard::copy_regular_file(project / "file.txt", code / "no/such/folder/file"));
    // Neither the successful copies nor the failed ones may leave a partial file beside the
    // destination.
    for (const auto& e : fs::directory_iterator(code))
        EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();
    ::close(writer);
}

// A name handed to another program: the file opens as a handle even without
// read permission, and the name is checked to lead to it still.
TEST_F(Guard, AHandedNameIsCheckedToLeadToTheOpenedFile) {
    // Mode 0 denies reading, while the chmod calls below open the folders on the way. Another user
    // can then reach the file's name but not its content, which is the difference between the two
    // kinds of access.
    touch(project / "locked.txt", "locked", 0);
    ::chmod(project.c_str(), 0755);
    ::chmod(home.c_str(), 0755);
    ::chmod((home / "code").c_str(), 0755);
    EXPECT_EQ(quorvy::testing::run_as_nobody([&] {
                  auto read = guard::ReadFile::open(project / "locked.txt", roots);
                  auto handle = guard::ReadFile::open(project / "locked.txt", roots, nullptr, guard::ReadFile::Access::Handle);
                  return (read ? std::string("read opened") : read.error()) + " | " +
                         (handle && handle->is_regular() && handle->still_at_path() ? "handle" : "no handle");
              }),
              "cannot resolve " + (project / "locked.txt").string() + ": Permission denied | handle");
    auto file = guard::ReadFile::open(project / "file.txt", roots, nullptr, guard::ReadFile::Access::Handle);
    ASSERT_TRUE(file) << file.error();
    EXPECT_TRUE(file->still_at_path());
    // Replaced by a new file of the same name, then by a link to the old one.
    fs::rename(project / "file.txt", project / "file.old");
    touch(project / "file.txt", "new");
    // The name leads to a regular file again, but to another inode than the open one, hence
    // ESTALE. Comparing names alone would not notice.
    EXPECT_EQ(file->still_at_path().error().code, ESTALE);
    fs::remove(project / "file.txt");
    fs::create_symlink(project / "file.old", project / "file.txt");
    // The link leads to the very file that is open, and is still refused: following it would make
    // the answer depend on a link that can be changed again.
    EXPECT_EQ(file->still_at_path().error().code, ELOOP);
    // Its folder swapped for a link to a folder holding the same file.
    fs::remove(project / "file.txt");
    fs::rename(project / "file.old", project / "file.txt");
    // With the old file back under its name the check succeeds again. It looks at the present
    // state on disk and does not remember earlier failures.
    EXPECT_TRUE(file->still_at_path());
    fs::rename(project, home / "code/moved");
    fs::create_directory_symlink(home / "code/moved", project);
    // A link in place of the folder is refused like one at the name, although the path still
    // reaches the same inode.
    EXPECT_EQ(file->still_at_path().error().code, ELOOP);
}

TEST_F(Guard, FolderWalksStayBeneathTheirDescriptors) {
    touch(home / "tree/a.txt", "a");
    touch(home / "tree/sub/b.txt", "b");
    fs::create_directory_symlink(data, home / "tree/to_data");
    fs::create_symlink(data / "secret.db", home / "tree/sub/to_secret");
    // Turns a walk into a set of texts: a folder ends in "/", a link in " link", and a regular
    // file in a blank and its first byte. A set is used because directories are read in no fixed
    // order.
    auto walk = [&](const fs::path& top) {
        std::set<std::string> met;
        auto folder = guard::ReadFile::open(top, roots);
        EXPECT_TRUE(folder) << folder.error();
        if (!folder) return met;
        auto done = guard::walk_beneath(*folder, [&](const guard::WalkEntry& e) {
            std::string kind = S_ISLNK(e.st.st_mode) ? " link" : S_ISDIR(e.st.st_mode) ? "/" : "";
            if (S_ISREG(e.st.st_mode)) {
                auto fd = guard::open_entry(e);
                EXPECT_TRUE(fd);
                if (fd) {
                    char c = 0;
                    // Reading a byte shows that open_entry gave the right file and not just some
                    // descriptor. It also means that a regular file met by a walk must not be
                    // empty, so an empty one added to the fixture would fail here.
                    EXPECT_EQ(::read(*fd, &c, 1), 1);
                    kind = std::string(" ") + c;
                    ::close(*fd);
                }
            }
            met.insert(e.relative + kind);
            return guard::WalkStep::Next;
        });
        EXPECT_TRUE(done && *done);
        return met;
    };
    // The two links are reported as links, and no name beneath to_data appears, so the walk did
    // not go through it.
    EXPECT_EQ(walk(home / "tree"),
              (std::set<std::string>{"a.txt a", "sub/", "sub/b.txt b", "sub/to_secret link", "to_data link"}));
    // The application's own folders are passed over where a walk meets them.
    const auto all = walk(home);
    EXPECT_TRUE(all.contains(".local/share/"));
    EXPECT_FALSE(all.contains(".local/share/com.quorvy.app/"));
    EXPECT_FALSE(all.contains(".local/share/com.quorvy.app/secret.db x"));
    EXPECT_TRUE(all.contains("tree/sub/b.txt b"));

    // From a folder opened beneath a checked one: names below that folder,
    // the roots still passed over.
    auto top = guard::ReadFile::open(home, roots);
    ASSERT_TRUE(top) << top.error();
    // Each row opens a folder beneath the home and lists the names found from there. The names
    // start at the opened folder: "share/tree", not ".local/share/tree".
    for (const auto& [below, want] : std::initializer_list<std::pair<std::string, std::set<std::string>>>{
             {"tree/sub", {"b.txt", "to_secret"}}, {".local", {"share", "share/tree"}}}) {
        // Created just before the second row needs it. It puts an ordinary folder beside the
        // application's one in share, so the walk has something to find there while it passes over
        // the other.
        if (below == ".local") touch(home / ".local/share/tree/x", "x");
        auto fd = guard::open_beneath(top->fd(), below, O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(fd) << below;
        std::set<std::string> met;
        // A bare descriptor carries no knowledge of the application's folders, so their ids are
        // handed over from the folder opened with the roots. Regular files are left out for
        // ".local" to keep the expected set to folders.
        auto done = guard::walk_beneath(*fd, top->root_ids(), [&](const guard::WalkEntry& e) {
            if (!S_ISREG(e.st.st_mode) || below != ".local") met.insert(e.relative);
            return guard::WalkStep::Next;
        });
        ::close(*fd);
        EXPECT_TRUE(done && *done) << below;
        EXPECT_EQ(met, want) << below;
    }
}

TEST_F(Guard, StoredRootsRefuseAFolderSwappedSinceTheyWereChosen) {
    // Choosing keeps the resolved path together with the folder's identity. Opening later checks
    // both, and the swaps below break one or both of them.
    auto chosen = guard::choose_root(project, roots);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_TRUE(guard::open_root(*chosen, roots));
    const std::string changed = "root_changed: " + chosen->path.string() + " is no longer the folder that was chosen";
    // Swapped for a link into the application's folder, then for another folder of the same name.
    fs::rename(project, home / "code/away");
    fs::create_directory_symlink(data, project);
    auto via_link = guard::open_root(*chosen, roots);
    ASSERT_FALSE(via_link);
    // The link now leads into the application's data, and that refusal wins over the one for a
    // changed root. The two characters cut off are the "! " mark.
    EXPECT_EQ(via_link.error(), kAppOwned.substr(2));
    fs::remove(project);
    // This link leads to the very folder that was chosen, now called "away". It still counts as
    // changed, since the stored path no longer names that folder directly.
    fs::create_directory_symlink(home / "code/away", project);
    EXPECT_EQ(guard::open_root(*chosen, roots).error(), changed);
    fs::remove(project);
    // The chosen folder lives on as "away", so the new one cannot be given its inode number.
    // Deleting the old folder instead could let the file system hand out the same number again and
    // hide the swap.
    fs::create_directories(project);
    EXPECT_EQ(guard::open_root(*chosen, roots).error(), changed);
    EXPECT_FALSE(guard::choose_root(home / "code/notes.txt", roots));
}

// A folder kept by its name alone is taken only when the name is the folder
// itself: a link at it or on the way is refused as a changed root is.
TEST_F(Guard, ARootKeptByNameIsTakenOnlyWithoutALinkOnTheWay) {
    fs::create_directory_symlink(home / "code", home / "linked_code");
    // Checks the name first and then opens it. The text "opened:" would point to a root that
    // named_root accepts but open_named_root refuses.
    const auto show_named = [&](const fs::path& p) {
        auto kept = guard::named_root(p, roots);
        if (!kept) return "! " + kept.error();
        auto opened = guard::open_named_root(p, roots);
        return (opened ? "= " : "! opened: ") + kept->path.string();
    };
    const auto changed = [](const fs::path& p) {
        return "! root_changed: " + p.string() + " is no longer the folder that was chosen";
    };
    // A trailing slash is dropped from the kept path, whereas a refusal repeats the path as it was
    // given. The case with ".." ends in .ssh by way of a link, and the link is what gets it
    // refused. Application data gives its own message rather than the one for a changed root.
    run_cases({
        {"the folder itself", [&] { return show_named(project); }, "= " + project.string()},
        {"with a trailing slash", [&] { return show_named(project.string() + "/"); }, "= " + project.string()},
        {"a link to it", [&] { return show_named(home / "code/plink"); }, changed(home / "code/plink")},
        {"a link on the way", [&] { return show_named(home / "linked_code/project"); },
         changed(home / "linked_code/project")},
        {"a link to another folder of the user", [&] { return show_named(home / "code/plink/../../.ssh"); },
         changed(home / "code/plink/../../.ssh")},
        {"into the application's data", [&] { return show_named(data); }, kAppOwned},
        {"missing", [&] { return show_named(home / "gone"); },
         "! cannot resolve " + (home / "gone").string() + ": " + kNoEntry},
    });
}

// An older entry of a user whose home is reached through a link: that link
// alone may stand on the way; any other is refused as before.
TEST_F(Guard, ARootKeptByNameMayLeadThroughTheHomeFoldersOwnLink) {
    // The link stands beside the real home, not within it, so that the whole home is reached
    // through it. For the same reason it has to be removed by hand at the end.
    const fs::path linked_home = home.parent_path() / (home.filename().string() + "-link");
    fs::create_directory_symlink(home, linked_home);
    fs::create_directory_symlink(home / "code", home / "linked_code");
    const auto show = [&](const fs::path& p) {
        // The third argument names the home as the user reaches it. The path that comes back is
        // the resolved one: linked_home/code/project gives home/code/project, the same as the real
        // path does.
        auto kept = guard::named_root(p, roots, linked_home);
        return kept ? "= " + kept->path.string() : "! " + kept.error();
    };
    const auto changed = [](const fs::path& p) {
        return "! root_changed: " + p.string() + " is no longer the folder that was chosen";
    };
    run_cases({
        {"beneath the linked home", [&] { return show(linked_home / "code/project"); }, "= " + project.string()},
        {"the real path", [&] { return show(project); }, "= " + project.string()},
        {"another link beneath it", [&] { return show(linked_home / "linked_code/project"); },
         changed(linked_home / "linked_code/project")},
        {"a link at the name", [&] { return show(linked_home / "code/plink"); }, changed(linked_home / "code/plink")},
        {"outside the home", [&] { return show(home / "code/plink"); }, changed(home / "code/plink")},
    });
    fs::remove(linked_home);
}

// A folder that is there before the command is taken through its link, as
// the user chose it; a missing one is made.
TEST_F(Guard, AnExistingRootIsTakenThroughItsLinkAMissingOneIsMade) {
    // An ordinary folder that stands for a drive on another disk, reached from the place where the
    // user expects it.
    const fs::path other_disk = home / "big-disk/drive";
    fs::create_directories(other_disk);
    fs::create_directory_symlink(other_disk, home / "code/Drive");
    auto taken = guard::take_or_make_root(home / "code/Drive", roots);
    ASSERT_TRUE(taken) << taken.error().text;
    // The root is the folder behind the link, so later checks without links hold for the path that
    // was kept.
    EXPECT_EQ(taken->path, fs::canonical(other_disk));
    // Both New and Drive are absent here, so the missing parents have to be made as well.
    auto made = guard::take_or_make_root(home / "code/New/Drive", roots);
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_TRUE(fs::is_directory(home / "code/New/Drive"));
    fs::create_directory_symlink(data, home / "code/Owned");
    EXPECT_FALSE(guard::take_or_make_root(home / "code/Owned", roots));
}

// The application's own folder is made beneath its parent and kept by its
// id; a link put at its name is never taken, and a link in its parents is
// followed as the parents were named.
TEST_F(Guard, AMadeRootIsTheFolderMadeNeverALinkPutThere) {
    // Uses lstat, which does not follow a link, so a link at the returned path would be noticed.
    // The device and the inode number are both compared, because inode numbers are unique within
    // one device only.
    const auto show_made = [](const std::expected<guard::StoredRoot, guard::OsError>& r) {
        if (!r) return "! " + r.error().text;
        struct stat st {};
        if (::lstat(r->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_ino != r->id.ino ||
            st.st_dev != r->id.dev)
            return "! not the folder at " + r->path.string();
        return "= " + r->path.string();
    };
    fs::create_directory_symlink(home / "code", home / "linked_code");
    fs::create_directory_symlink(home / ".ssh", home / "code/drive_link");
    // The place of the link decides: in the parents it is followed, so linked_code/B is made as
    // code/B, while at the last name it gives ELOOP and is not taken. The path returned for the
    // linked parent is the resolved one.
    run_cases({
        {"new, with its parents", [&] { return show_made(guard::make_root(home / "Drive/Teams/A", roots)); },
         "= " + (home / "Drive/Teams/A").string()},
        {"existing", [&] { return show_made(guard::make_root(project, roots)); }, "= " + project.string()},
        {"beneath a linked parent", [&] { return show_made(guard::make_root(home / "linked_code/B", roots)); },
         "= " + (home / "code/B").string()},
        {"a link at its name", [&] { return show_made(guard::make_root(home / "code/drive_link", roots)); },
         "! Too many levels of symbolic links"},
        {"a file at its name", [&] { return show_made(guard::make_root(home / "code/notes.txt", roots)); },
         "! Not a directory"},
        {"inside the application's data", [&] { return show_made(guard::make_root(data / "drive", roots)); },
         "! Permission denied"},
        {"relative", [&] { return show_made(guard::make_root("Drive", roots)); }, "! Invalid argument"},
    });
    // The refusal has to come before the folder is made. An error after the mkdir would pass the
    // case above but leave a folder in the application's data.
    EXPECT_FALSE(fs::exists(data / "drive"));
    EXPECT_FALSE(fs::exists(home / ".ssh/drive_link"));
}

// A chosen folder that resolves but cannot be read is kept and reported as
// unreadable, never as a changed root; one swapped in its place still is.
TEST_F(Guard, AnUnreadableRootResolvesAndIsNotCalledChanged) {
    ::chmod(temp_home.path().c_str(), 0755);
    ::chmod(home.c_str(), 0755);
    const fs::path locked = home / "code/locked";
    fs::create_directories(locked);
    ::chmod((home / "code").c_str(), 0755);
    ::chmod(locked.c_str(), 0);
    // Runs as another user because permission bits do not hold back root. The lambda sums up what
    // happened in one string, which is compared outside.
    const std::string seen = quorvy::testing::run_as_nobody([&] {
        // Succeeds in spite of mode 0: resolving a path needs search permission on the folders
        // above it, not read permission on the folder itself.
        auto chosen = guard::choose_root(locked, roots);
        if (!chosen) return "choose: " + chosen.error();
        std::string out = chosen->path == locked ? "chosen" : "chosen elsewhere";
        guard::OsError unreadable;
        auto opened = guard::open_root(*chosen, roots, &unreadable);
        out += opened ? ", opened" : ", " + unreadable.text;
        // Cleared so that the second answer cannot be the first one's error left over.
        unreadable = {};
        auto named = guard::open_named_root(locked, roots, &unreadable);
        out += named ? ", opened" : ", " + unreadable.text;
        return out;
    });
    EXPECT_EQ(seen, "chosen, Permission denied, Permission denied");
    // Chosen again here, since the root chosen above is local to the lambda. The swap that follows
    // keeps the old folder under another name, so the new one gets a different inode.
    auto chosen = guard::choose_root(locked, roots);
    ASSERT_TRUE(chosen) << chosen.error();
    fs::rename(locked, home / "code/locked.away");
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0);
    const std::string swapped = quorvy::testing::run_as_nobody([&] {
        guard::OsError unreadable;
        auto opened = guard::open_root(*chosen, roots, &unreadable);
        // Two things are wrong now: the folder is another one and it is unreadable. The changed
        // identity must be reported, and unreadable.code must stay 0, or the text would end in
        // "(unreadable)".
        return opened ? std::string("opened") : opened.error() + (unreadable.code ? " (unreadable)" : "");
    });
    EXPECT_EQ(swapped, "root_changed: " + locked.string() + " is no longer the folder that was chosen");
    ::chmod(locked.c_str(), 0755);
    ::chmod((home / "code/locked.away").c_str(), 0755);
}

TEST_F(Guard, TreeRemovalsStayBeneathTheFolderTheyOpened) {
    const fs::path canon = fs::canonical(home / "code");
    fs::create_directories(canon / "tree/sub");
    touch(canon / "tree/sub/f");
    fs::create_directory_symlink(data, canon / "tree/to_data");
    struct stat st {};
    ASSERT_EQ(::stat((canon / "tree").c_str(), &st), 0);
    // The identity is taken before the folder is moved, as a caller would hold it from an earlier
    // look. The calls below pass it to say which folder they mean.
    const guard::FileId tree_id{st.st_dev, st.st_ino};

    // The folder swapped for a link or for another folder is left alone.
    fs::rename(canon / "tree", canon / "tree.away");
    fs::create_directory_symlink(data, canon / "tree");
    // The name now leads to the data folder. The removal fails with ELOOP at the link, without
    // looking at what lies behind it.
    auto through_link = guard::remove_tree(canon / "tree", tree_id);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().code, ELOOP);
    fs::remove(canon / "tree");
    fs::create_directories(canon / "tree");
    // A real folder at the right path, but not the one that was meant, so ESTALE is returned and
    // the folder stays.
    EXPECT_EQ(guard::remove_tree(canon / "tree", tree_id).error().code, ESTALE);
    fs::remove(canon / "tree");
    // A link on the way to the folder is refused too.
    fs::create_directory_symlink(canon, home / "code_link");
    // The last name is the right folder with the right id, so the refusal comes from the link
    // above it alone.
    EXPECT_EQ(guard::remove_tree(home / "code_link/tree.away", tree_id).error().code, ELOOP);

    fs::rename(canon / "tree.away", canon / "tree");
    // With the folder back at its path and the id matching, the removal goes through. The tree
    // still holds to_data, and the check on secret.db below shows that this link was deleted and
    // not followed.
    ASSERT_TRUE(guard::remove_tree(canon / "tree", tree_id));
    EXPECT_FALSE(fs::exists(canon / "tree"));
    EXPECT_TRUE(fs::exists(data / "secret.db"));
    EXPECT_TRUE(guard::remove_tree(canon / "tree"));  // already gone
}

namespace {

// errno of an open, or 0.
int open_error(const fs::path& p, int flags) {
    // The mode counts just when the flags hold O_CREAT.
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

}  // namespace

// Whatever name the work uses, it reaches only beneath what it was given, and
// the caller's thread is left as it was.
TEST(Confined, TheWorkReachesOnlyBeneathItsFolders) {
    if (!guard::confinement_available()) GTEST_SKIP() << "no Landlock in this kernel";
    // An array and not a pointer to a literal, because mkdtemp writes the generated name into it.
    char tmpl[] = "/tmp/quorvy-confined-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    // One place for each kind of reach: rw may be changed, ro may be read, cfg is a single
    // readable file, and out is given to nobody.
    for (const char* sub : {"rw/sub", "ro", "out"}) fs::create_directories(dir / sub);
    for (const char* f : {"rw/f", "ro/f", "out/f", "cfg"}) std::ofstream(dir / f) << "x";
    // A link in the writable folder that leads to the closed one. Reading and creating through it
    // must fail, since the place reached decides and not the name used.
    fs::create_directory_symlink(dir / "out", dir / "rw/away");
    const auto opened = [&](const char* sub) { return ::open((dir / sub).c_str(), O_PATH | O_CLOEXEC); };
    // The order of the members is read folders, write folders and single files to read. The
    // descriptors stay with the test, which closes them after the run.
    guard::Reach reach{{opened("ro")}, {opened("rw")}, {opened("cfg")}};

    std::vector<std::pair<std::string, int>> got;
    auto ran = guard::confined(reach, [&] {
        // Takes 0 or -1 as system calls return it and reads errno at once, so nothing that could
        // change errno may come between a call and its note. The results are collected and
        // compared outside, in the order of the calls.
        const auto note = [&](std::string what, int rc) { got.emplace_back(std::move(what), rc == 0 ? 0 : errno); };
        note("read rw/f", open_error(dir / "rw/f", O_RDONLY) ? -1 : 0);
        note("make rw/new", open_error(dir / "rw/new", O_WRONLY | O_CREAT | O_TRUNC) ? -1 : 0);
        // Moves the file made in the step before, so these two lines keep their order. The same
        // holds for the symlink and unlink pair.
        note("rename into rw/sub", ::rename((dir / "rw/new").c_str(), (dir / "rw/sub/new").c_str()));
        note("mkdir rw/d", ::mkdir((dir / "rw/d").c_str(), 0755));
        note("symlink rw/l", ::symlink("f", (dir / "rw/l").c_str()));
        note("unlink rw/l", ::unlink((dir / "rw/l").c_str()));
        note("truncate rw/f", ::truncate((dir / "rw/f").c_str(), 0));
        note("read ro/f", open_error(dir / "ro/f", O_RDONLY) ? -1 : 0);
        note("read cfg", open_error(dir / "cfg", O_RDONLY) ? -1 : 0);
        note("write ro/f", open_error(dir / "ro/f", O_WRONLY) ? -1 : 0);
        note("write cfg", open_error(dir / "cfg", O_WRONLY) ? -1 : 0);
        note("read out/f", open_error(dir / "out/f", O_RDONLY) ? -1 : 0);
        note("read rw/away/f", open_error(dir / "rw/away/f", O_RDONLY) ? -1 : 0);
        note("make rw/away/g", open_error(dir / "rw/away/g", O_WRONLY | O_CREAT) ? -1 : 0);
        note("rename rw/f out", ::rename((dir / "rw/f").c_str(), (dir / "out/moved").c_str()));
        note("list out", open_error(dir / "out", O_RDONLY | O_DIRECTORY) ? -1 : 0);
    });
    for (int fd : {reach.read[0], reach.write[0], reach.read_files[0]}) ::close(fd);
    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_EQ(*ran, guard::Confinement::Applied);
    const std::vector<std::pair<std::string, int>> want = {
        {"read rw/f", 0},        {"make rw/new", 0},          {"rename into rw/sub", 0}, {"mkdir rw/d", 0},
        {"symlink rw/l", 0},     {"unlink rw/l", 0},          {"truncate rw/f", 0},      {"read ro/f", 0},
        {"read cfg", 0},         {"write ro/f", EACCES},      {"write cfg", EACCES},     {"read out/f", EACCES},
        {"read rw/away/f", EACCES}, {"make rw/away/g", EACCES}, {"rename rw/f out", EACCES}, {"list out", EACCES},
    };
    EXPECT_EQ(got, want);
    // The same open failed with EACCES inside the work. That it succeeds here shows that the
    // restriction ended with the work and did not stay on the calling thread.
    EXPECT_EQ(open_error(dir / "out/f", O_RDONLY), 0) << "the caller's thread was confined too";
    EXPECT_FALSE(fs::exists(dir / "out/g"));
    fs::remove_all(dir);
}

// The rules of the rest of the machine follow its changes between runs: an
// entry made or moved into a folder on the way (~/.cache, the home) is
// reachable at the next run, one made again after it went too, while the
// application's folders never are, nor an entry moved into one of them or a
// link made to one.
TEST(Confined, AllButFollowsTheFoldersOnTheWayBetweenRuns) {
    if (!guard::confinement_available()) GTEST_SKIP() << "no Landlock in this kernel";
    char tmpl[] = "/tmp/quorvy-all-but-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    const std::vector<fs::path> app = {home / ".local/share/app", home / ".cache/app"};
    // The secrets are written before the first run, so a failed open gives EACCES because of the
    // rules and not ENOENT because the file is absent.
    for (const fs::path& own : app) {
        fs::create_directories(own);
        std::ofstream(own / "secret") << "account";
    }
    const auto make = [&](const char* file) {
        fs::create_directories((home / file).parent_path());
        std::ofstream(home / file) << "x";
    };
    make(".cache/old/f");
    make("work/f");
    guard::Reach reach;
    // Names what is closed instead of what is open: the rest of the machine stays reachable, so no
    // folder has to be listed or opened by the test.
    reach.all_but = app;
    const auto opened = [](const fs::path& p) { return open_error(p, O_RDONLY); };
    // The changes build on one another in the same home: .cache/new/g, made in the third step, is
    // looked for again in the fifth. Reordering the steps would break their expected lists.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<std::string, int>> want;  // name beneath the home, errno of opening it
    };
    const std::vector<Step> steps = {
        {"as made", [] {}, {{".cache/old/f", 0}, {".cache/app/secret", EACCES}, {".local/share/app/secret", EACCES}}},
        {"entries made",
         [&] {
             make(".cache/new/f");
             make("top");
             make(".local/share/tool/f");
         },
         {{".cache/new/f", 0}, {"top", 0}, {".local/share/tool/f", 0}, {".cache/app/secret", EACCES}}},
        {"made again",
         [&] {
             fs::remove_all(home / ".cache/new");
             make(".cache/new/g");
         },
         {{".cache/new/g", 0}, {".local/share/app/secret", EACCES}}},
        {"moved in from elsewhere",
         [&] {
             make("elsewhere/moved/f");
             fs::rename(home / "elsewhere/moved", home / ".cache/moved");
         },
         {{".cache/moved/f", 0}}},
        {"moved into the app's folder",
         [&] { fs::rename(home / ".cache/old", home / ".local/share/app/old"); },
         {{".local/share/app/old/f", EACCES}, {".cache/new/g", 0}}},
        {"a link to the app's folder", [&] { fs::create_directory_symlink(app[0], home / ".cache/link"); },
         {{".cache/link/secret", EACCES}, {".cache/moved/f", 0}}},
    };
    for (const Step& step : steps) {
        step.change();
        std::vector<std::pair<std::string, int>> got;
        // A new run after each change, with the same reach object. What the folders hold now has
        // to count, not what they held when the reach was set up.
        auto ran = guard::confined(reach, [&] {
            for (const auto& [name, _] : step.want) got.emplace_back(name, opened(home / name));
        });
        ASSERT_TRUE(ran) << step.what << ": " << ran.error().text;
        EXPECT_EQ(*ran, guard::Confinement::Applied) << step.what;
        EXPECT_EQ(got, step.want) << step.what;
        // A program plain users run there makes entries in what it reaches.
        int made = -1;
        // The step's text also serves as the name of the new file, so it must not contain a slash.
        // "made" starts at -1, so a run that never calls the work would fail the next check.
        ASSERT_TRUE(guard::confined(reach, [&] { made = open_error(home / "work" / step.what, O_WRONLY | O_CREAT); }));
        EXPECT_EQ(made, 0) << step.what;
    }
    fs::remove_all(home);
}

// A program the work starts runs beneath `run`, writes the devices of `use`,
// and stays confined after the work's thread has ended.
TEST(Confined, AProgramItStartsIsConfinedToo) {
    if (!guard::confinement_available()) GTEST_SKIP() << "no Landlock in this kernel";
    char tmpl[] = "/tmp/quorvy-confined-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    for (const char* sub : {"rw", "out"}) fs::create_directories(dir / sub);
    std::ofstream(dir / "out/f") << "outside";
    // A single program beside what it may not read.
    std::ofstream(dir / "out/prog") << "#!/bin/sh\necho prog >> rw/new\n";
    fs::permissions(dir / "out/prog", fs::perms::owner_all);
    const auto opened = [&](const fs::path& p) { return ::open(p.c_str(), O_PATH | O_CLOEXEC); };
    guard::Reach reach;
    reach.write = {opened(dir / "rw")};
    // Not every system has all of these, /lib64 in particular, so a name that cannot be opened is
    // passed over.
    for (const char* system : {"/usr", "/bin", "/lib", "/lib64", "/etc"})
        if (const int fd = opened(system); fd >= 0) reach.run.push_back(fd);
    reach.run.push_back(opened(dir / "out/prog"));
    reach.use = {opened("/dev")};
    // The sleep makes the shell do its work after the thread that started it has most likely
    // ended. Then "made" is written, cat fails on the closed file and the shell adds "refused",
    // and the program given by itself adds "prog". Writing to /dev/null needs the reach given by
    // use.
    const std::string script =
        "sleep 0.3; echo made > rw/new; cat out/f > /dev/null 2> rw/err || echo refused >> rw/new; out/prog";
    pid_t pid = -1;
    auto ran = guard::confined(reach, [&] {
        const std::string cd = "cd '" + dir.string() + "' && " + script;
        // The work returns right after the fork and does not wait, so the shell outlives it. A
        // Landlock restriction is inherited by child processes and kept across exec, which is what
        // the script puts to the test.
        pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", cd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    });
    ASSERT_TRUE(ran) << ran.error().text;
    // The wait happens here, outside the work: a child belongs to the process, not to the thread
    // that forked it.
    const auto status = quorvy::testing::wait_within(pid, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the confined shell did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::ifstream in(dir / "rw/new");
    // The extra parentheses around the first iterator are needed; without them this line would
    // declare a function named "made".
    const std::string made((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Three lines in this order mean that the write, the refusal and the single program all came
    // out as intended. A readable out/f would leave out "refused", and a program that may not run
    // would leave out "prog".
    EXPECT_EQ(made, "made\nrefused\nprog\n");
    for (int fd : reach.write) ::close(fd);
    for (int fd : reach.run) ::close(fd);
    for (int fd : reach.use) ::close(fd);
    fs::remove_all(dir);
}

// An exception of the work reaches the caller.
TEST(Confined, AnExceptionOfTheWorkIsThrownAgain) {
    // The work runs on a thread of its own, where an exception that escapes would end the process,
    // so it has to be carried over to the caller. The reach is empty because the work touches no
    // files.
    EXPECT_THROW((void)guard::confined({}, [] { throw std::runtime_error("inside"); }), std::runtime_error);
}
