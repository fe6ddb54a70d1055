// Agent writes, exact-text edits and undo on real trees.
#include "agent_code/files/edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "support/small_disk.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
namespace edit = quorvy::agent_code::edit;
using quorvy::common::json::Json;
using quorvy::testing::TempTree;

namespace {

// Binary mode, so CR LF and odd bytes are compared as stored. A file that cannot be opened gives
// an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A success is marked "ok: " and carries its answer, so an unexpected success shows its content in
// the failure message instead of matching an error.
std::string error_of(const edit::Result<Json>& r) { return r ? "ok: " + r->dump() : r.error(); }

// Keeps the order in which the object gives its keys. The tests compare it with the order of
// writing ("path" before "created"), not an alphabetical one.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Every file below folder, for "nothing was written there".
std::vector<std::string> listing(const fs::path& folder) {
    // Folders are listed as well, so a folder made in the wrong place is noticed even when no file
    // reached it. The order is not fixed, which is harmless for lists of at most one entry.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(e.path().string());
    return names;
}

TEST(Write, PathsAsAgentsGiveThem) {
    TempTree t, outside;
    t.dir("src");
    t.file("src/old.txt", "x\n");
    t.link("dangling", t / "nowhere");
    t.link("gone", t / "nowhere_dir");
    t.link("out", outside.root());
    outside.file("o.txt", "outside\n");
    t.link("out_file", outside / "o.txt");
    // The table runs from paths that are tidied, through those refused by their text, to those
    // refused for what is on disk. A broken link has an error of its own because writing through
    // it would create its target, wherever that is.
    struct Case {
        const char* path;
        const char* expected;  // the answered path, or the error
    } cases[] = {
        {"/src/a.txt", "src/a.txt"},
        {"//src/b.txt", "src/b.txt"},
        {"./c.txt", "c.txt"},
        {" \u3000src/d.txt\t", "src/d.txt"},
        {"src//./e.txt", "src/e.txt"},
        {"/ src/old.txt", "src/old.txt"},  // white space after a leading slash is trimmed too
        {"src/../f.txt", "path_outside_project"},
        {"../f.txt", "path_outside_project"},
        {"/ \\ //", "empty_path"},
        {"  ", "empty_path"},
        {"config/.env", "path_denied"},
        {"node_modules/x.js", "path_denied"},
        {"src", "is_a_folder"},
        {"./", "is_a_folder"},
        {"dangling", "path_is_a_broken_link"},
        {"gone/x/y.txt", "path_is_a_broken_link"},
        {"out/new.txt", "path_outside_project"},
        {"out/deeper/new.txt", "path_outside_project"},
        {"out_file", "path_outside_project"},
    };
    for (const auto& c : cases) {
        auto r = edit::write(t.root(), c.path, "hello\n");
        // On success the answered path is compared, and the file is then read at that same path,
        // so the answer has to name the place really written.
        const std::string got = r ? (*r)["path"].get<std::string>() : r.error();
        EXPECT_EQ(got, c.expected) << '"' << c.path << '"';
        if (r) EXPECT_EQ(slurp(t / c.expected), "hello\n") << c.path;
    }
    EXPECT_EQ(slurp(outside / "o.txt"), "outside\n");
    // Neither new.txt nor the folder "deeper" may appear here: the link has to be noticed before
    // missing folders are created.
    EXPECT_EQ(listing(outside.root()), std::vector<std::string>{(outside / "o.txt").string()});
    EXPECT_FALSE(fs::exists(t / "f.txt"));
    // config was missing and .env is refused, so the refusal must come before the folder is made.
    EXPECT_FALSE(fs::exists(t / "config"));
}

TEST(Write, CreatesMissingFoldersAndUndoDeletesOnlyTheFile) {
    TempTree t;
    // The text has no final newline, and its unfinished last line still counts, hence two lines.
    auto r = edit::write(t.root(), "a/b/c/new.txt", "one\ntwo");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"path", "edit_id", "created", "line", "lines"}));
    EXPECT_EQ((*r)["path"], "a/b/c/new.txt");
    EXPECT_EQ((*r)["created"], true);
    EXPECT_EQ((*r)["line"], 1);
    EXPECT_EQ((*r)["lines"], 2);
    const std::string id = (*r)["edit_id"];
    EXPECT_EQ(id.size(), 36u);
    // The id has the form of a version 4 UUID: after 8 digits, a hyphen, 4 digits and a hyphen,
    // index 14 is the version digit.
    EXPECT_EQ(id[14], '4');
    struct stat st{};
    ASSERT_EQ(::stat((t / "a/b").c_str(), &st), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs
    // to the whole process, so no other thread should create files in between.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // New folders get ordinary permissions: with a umask of 022 this is 0755.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);

    auto undone = edit::undo(id);
    ASSERT_TRUE(undone) << undone.error();
    EXPECT_EQ(keys_of(*undone), (std::vector<std::string>{"undone", "path"}));
    EXPECT_EQ((*undone)["undone"], id);
    // undo answers the absolute path, while write answers the one relative to the root: undo is
    // given just an id and no root.
    EXPECT_EQ((*undone)["path"], (fs::canonical(t.root()) / "a/b/c/new.txt").string());
    EXPECT_FALSE(fs::exists(t / "a/b/c/new.txt"));
    // Folders created on the way are left in place, as something else may have been put there
    // since.
    EXPECT_TRUE(fs::is_directory(t / "a/b/c"));
    // A successful undo uses up its entry, so the same id is unknown the second time.
    EXPECT_EQ(error_of(edit::undo(id)), "unknown_change");
}

TEST(Write, LineEndsLinesAndTheFilesKept) {
    TempTree t;
    t.file("crlf.txt", "a\r\nb\r\n");
    t.file("crlf2.txt", "a\r\nb\r\n");
    t.file("lf.txt", "a\nb\n");
    // lines counts a last line without a newline but adds nothing for a final newline: "x\r\ny" is
    // 2, "\n\n" is 2 and "" is 0. Line ends are converted only when the given text has no CR LF of
    // its own, so mixed text is stored unchanged.
    struct Case {
        const char* file;
        const char* content;
        const char* stored;
        int lines;
    } cases[] = {
        {"crlf.txt", "x\ny\n", "x\r\ny\r\n", 2},    // LF content over a CR LF file takes CR LF
        {"crlf2.txt", "x\r\ny\n", "x\r\ny\n", 2},   // content with a CR LF stays as given
        {"lf.txt", "x\r\ny", "x\r\ny", 2},
        {"empty.txt", "", "", 0},
        {"one.txt", "\n\n", "\n\n", 2},
    };
    for (const auto& c : cases) {
        auto r = edit::write(t.root(), c.file, c.content);
        ASSERT_TRUE(r) << c.file << ": " << r.error();
        EXPECT_EQ(slurp(t / c.file), c.stored) << c.file;
        EXPECT_EQ((*r)["lines"], c.lines) << c.file;
    }
    // Replaced whole, the file keeps its permissions, and its owner where this process may give it.
    t.file("run.sh", "echo a\n");
    fs::permissions(t / "run.sh", fs::perms(0751));
    // Giving a file to another user needs root. Ids other than the process's own are used so that
    // a lost owner would show; without root these checks are skipped.
    const bool root = ::geteuid() == 0;
    if (root) ASSERT_EQ(::chown((t / "run.sh").c_str(), 65534, 65534), 0);
    ASSERT_TRUE(edit::write(t.root(), "run.sh", "echo b\n"));
    // Both write and edit replace the file, so the permissions are checked after the two in a row.
    ASSERT_TRUE(edit::edit(t.root(), "run.sh", "b", "c", false));
    EXPECT_EQ(static_cast<int>(fs::status(t / "run.sh").permissions()), 0751);
    EXPECT_EQ(slurp(t / "run.sh"), "echo c\n");
    struct stat st{};
    ASSERT_EQ(::stat((t / "run.sh").c_str(), &st), 0);
    if (root) EXPECT_EQ(st.st_uid, 65534u);
    if (root) EXPECT_EQ(st.st_gid, 65534u);
    // Nothing of the writes is left beside the file.
    for (const auto& e : fs::directory_iterator(t.root()))
        EXPECT_FALSE(e.path().filename().string().starts_with("run.sh.")) << e.path();
}

// Out of space, each command answers its error and the file keeps its whole
// old text, with nothing of the new one beside it.
TEST(Write, OnAFullDiskTheOldTextStaysWhole) {
    TempTree t;
    quorvy::testing::SmallDisk disk(t / "disk", 6u << 20);
    // Where the small disk cannot be set up, the test is skipped with the reason instead of
    // failing.
    if (!disk.why_not().empty()) GTEST_SKIP() << disk.why_not();
    const fs::path root = t / "disk" / "proj";
    fs::create_directories(root);
    // The new text takes more than the old one frees.
    const std::string old_text = "begin\n" + std::string(1000 * 1024, 'o') + "\n";
    const std::string new_text = "begin\n" + std::string(2000 * 1024, 'n') + "\n";
    std::ofstream(root / "main.txt", std::ios::binary) << old_text;
    fs::permissions(root / "main.txt", fs::perms(0640));
    // For the undo: a change that made a large file small, whose large text goes back.
    ASSERT_TRUE(edit::write(root, "undo.txt", old_text));
    ASSERT_TRUE(edit::write(root, "undo.txt", "small\n"));
    // The two newest entries in the history are the two writes above: the creation of undo.txt,
    // then its shrinking to "small". The history is shared by the process, so they are counted
    // from its end.
    const auto [first_id, undo_id] = [&] {
        const auto& h = edit::history::H().lock_ignoring_poison()->changes;
        return std::pair{h[h.size() - 2].id, h.back().id};
    }();
    ASSERT_TRUE(disk.fill());
    const std::string full = "No space left on device";
    EXPECT_EQ(error_of(edit::write(root, "main.txt", new_text)), "write_failed: " + full);
    // The replacement has the same length as the old text and still needs room, because the whole
    // new text is stored before the old one is given up.
    EXPECT_EQ(error_of(edit::edit(root, "main.txt", "begin", "BEGIN", false)), "write_failed: " + full);
    EXPECT_EQ(error_of(edit::write(root, "new.txt", "x\n")), "write_failed: " + full);
    // undo passes on the bare system message, without the write_failed prefix of the two commands
    // above.
    EXPECT_EQ(error_of(edit::undo(undo_id)), full);
    EXPECT_EQ(slurp(root / "main.txt"), old_text);
    EXPECT_EQ(static_cast<int>(fs::status(root / "main.txt").permissions()), 0640);
    EXPECT_EQ(slurp(root / "undo.txt"), "small\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // new.txt is absent and no temporary file is left beside the others. The filler lies one
    // folder higher and does not show up here.
    EXPECT_EQ(names, (std::vector<std::string>{"main.txt", "undo.txt"}));
    // The failed undo kept its change: once there is room it goes through,
    // and then the change before it.
    fs::remove(t / "disk" / ".filler");
    // Just the first 12 characters are compared, which is enough to tell a success from an error;
    // the rest holds the id and the path.
    EXPECT_EQ(error_of(edit::undo(undo_id)).substr(0, 12), "ok: {\"undone");
    EXPECT_EQ(slurp(root / "undo.txt"), old_text);
    EXPECT_EQ(error_of(edit::undo(first_id)).substr(0, 12), "ok: {\"undone");
    // The first change created the file, so undoing it removes the file again.
    EXPECT_FALSE(fs::exists(root / "undo.txt"));
    EXPECT_EQ(error_of(edit::undo(undo_id)), "unknown_change");
}

TEST(Write, RefusalsTouchNothing) {
    TempTree t;
    t.file("latin1.txt", "caf\xe9\n");
    // A lone 0xE9 byte is Latin-1 and not valid UTF-8. Replacing such a file is refused because
    // its old text could not be kept as text for an undo.
    EXPECT_EQ(error_of(edit::write(t.root(), "latin1.txt", "new\n")), "not_text");
    EXPECT_EQ(slurp(t / "latin1.txt"), "caf\xe9\n");

    // A NUL would cut the name short at the system, here to hello.txt.
    t.file("hello.txt", "hello\n");
    // The length is given because a plain literal would end at the NUL: 9 characters, the NUL and
    // 4 more make 14.
    const std::string nul_name("hello.txt\0.bak", 14);
    EXPECT_EQ(error_of(edit::write(t.root(), nul_name, "new\n")), "path_outside_project");
    EXPECT_EQ(error_of(edit::edit(t.root(), nul_name, "hello", "bye", false)), "path_outside_project");
    EXPECT_EQ(slurp(t / "hello.txt"), "hello\n");

    // The limit itself is allowed and one byte more is not. The refusal comes before the folder is
    // created, so huge does not exist afterwards.
    const std::string exact(edit::kMaxContentBytes, 'a');
    auto r = edit::write(t.root(), "big/exact.txt", exact);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(fs::file_size(t / "big/exact.txt"), edit::kMaxContentBytes);
    EXPECT_EQ(error_of(edit::write(t.root(), "huge/over.txt", exact + "a")), "content_too_large");
    EXPECT_FALSE(fs::exists(t / "huge"));

    TempTree gone;
    const fs::path root = gone.dir("root");
    fs::remove(root);
    EXPECT_EQ(error_of(edit::write(root, "a.txt", "x")), "project_folder_missing");
}

TEST(Edit, MatchesCountsAndLineEnds) {
    TempTree t;
    t.file("three.txt", "x = 1;\nx = 1;\nx = 1;\n");
    // Without replace_all, a text that occurs more than once is refused and nothing is changed;
    // the count in the message tells the agent why.
    auto refused = edit::edit(t.root(), "three.txt", "x = 1", "x = 2", false);
    EXPECT_EQ(error_of(refused), "old_string_not_unique: it occurs 3 times; add surrounding lines or set replace_all");
    EXPECT_EQ(slurp(t / "three.txt"), "x = 1;\nx = 1;\nx = 1;\n");
    auto all = edit::edit(t.root(), "three.txt", "x = 1", "x = 2", true);
    ASSERT_TRUE(all) << all.error();
    // Compared with write, the answer has counts of replacements and of lines instead of "created"
    // and "lines".
    EXPECT_EQ(keys_of(*all),
              (std::vector<std::string>{"path", "edit_id", "replacements", "line", "lines_removed", "lines_added"}));
    EXPECT_EQ((*all)["replacements"], 3);
    EXPECT_EQ(slurp(t / "three.txt"), "x = 2;\nx = 2;\nx = 2;\n");

    // An LF old string matches a CR LF file, which keeps CR LF throughout.
    t.file("win.txt", "one\r\ntwo\r\nthree\nfour\r\nfive\r\nsix\r\n");
    auto crlf = edit::edit(t.root(), "win.txt", "five\nsix", "5\n6\n7", false);
    ASSERT_TRUE(crlf) << crlf.error();
    // The lone LF after "three" has become CR LF too, although the edit did not touch that line:
    // the file is written with one kind of line end.
    EXPECT_EQ(slurp(t / "win.txt"), "one\r\ntwo\r\nthree\r\nfour\r\n5\r\n6\r\n7\r\n");
    // "five" is the fifth line. The old text spans 2 lines and the new one 3, counted without
    // regard to the CR LF conversion.
    EXPECT_EQ((*crlf)["line"], 5);
    EXPECT_EQ((*crlf)["replacements"], 1);
    EXPECT_EQ((*crlf)["lines_removed"], 2);
    EXPECT_EQ((*crlf)["lines_added"], 3);
    EXPECT_EQ((*crlf)["path"], "win.txt");

    // Occurrences do not overlap: "aa" occurs once in "aaa".
    t.file("a.txt", "aaa");
    // Had overlapping matches been counted, "aa" would occur twice and be refused as not unique.
    // The first match from the left is replaced and the last "a" stays.
    auto once = edit::edit(t.root(), "a.txt", "aa", "b", false);
    ASSERT_TRUE(once) << once.error();
    EXPECT_EQ(slurp(t / "a.txt"), "ba");
}

TEST(Edit, Refusals) {
    TempTree t;
    t.file("f.txt", "hello\n");
    t.file("bin.dat", "\xff\xfe\n");
    t.file("node_modules/m.js", "hello\n");
    t.dir("dir");
    // An empty old text is refused because it would match everywhere. In bin.dat the old text does
    // occur, so the answer comes from the file not being text and not from a failed search.
    struct Case {
        const char* path;
        const char* old_string;
        const char* new_string;
        const char* expected;
    } cases[] = {
        {"f.txt", "", "x", "empty_old_string: use write_file to create a file"},
        {"f.txt", "hello", "hello", "no_change"},
        {"f.txt", "bye", "x", "old_string_not_found: read the file again and copy the text exactly"},
        {"missing.txt", "hello", "x", "not_found"},
        {"../f.txt", "hello", "x", "path_outside_project"},
        {"node_modules/m.js", "hello", "x", "path_denied"},
        {"dir", "hello", "x", "not_a_file"},
        {"bin.dat", "\xff", "x", "not_text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(edit::edit(t.root(), c.path, c.old_string, c.new_string, false)), c.expected) << c.path;
    EXPECT_EQ(slurp(t / "f.txt"), "hello\n");
    // The file is exactly at the limit and ends in its single "b". Replacing that by "bb" gives
    // one byte too many, so it is the result that is measured, not the strings passed in.
    t.file("grow.txt", std::string(edit::kMaxContentBytes - 1, 'a') + "b");
    EXPECT_EQ(error_of(edit::edit(t.root(), "grow.txt", "b", "bb", false)), "content_too_large");
    EXPECT_EQ(fs::file_size(t / "grow.txt"), edit::kMaxContentBytes);
}

TEST(Undo, ChainsUndoNewestFirst) {
    TempTree t;
    // CR LF text, so that an undo which restored the words but not the line ends would be noticed.
    const std::string original = "alpha\r\nbeta\r\ngamma\r\n";
    t.file("f.txt", original);
    // states[i] is the text before edit i and ids[i] is the id of that edit, so undoing ids[i]
    // must bring back states[i]. There is one state more than there are ids.
    std::vector<std::string> ids, states{original};
    for (auto [from, to] : {std::pair{"alpha", "ALPHA"}, {"beta", "BETA"}, {"gamma", "GAMMA"}}) {
        auto r = edit::edit(t.root(), "f.txt", from, to, false);
        ASSERT_TRUE(r) << r.error();
        ids.push_back((*r)["edit_id"]);
        states.push_back(slurp(t / "f.txt"));
    }
    const std::string changed_since =
        "changed_since: the file was changed after this edit \u2014 undo the later change first";
    // An undo needs the file to hold exactly what that edit wrote. After three edits this is true
    // of the last one alone, although each touched a different line.
    EXPECT_EQ(error_of(edit::undo(ids[0])), changed_since);
    EXPECT_EQ(error_of(edit::undo(ids[1])), changed_since);
    for (int i = 2; i >= 0; --i) {
        ASSERT_TRUE(edit::undo(ids[i])) << i;
        EXPECT_EQ(slurp(t / "f.txt"), states[i]) << i;  // byte for byte
    }
    EXPECT_EQ(error_of(edit::undo(ids[2])), "unknown_change");
    EXPECT_EQ(error_of(edit::undo("not-an-id")), "unknown_change");
}

TEST(Undo, AChangedOrDeletedFileKeepsItsEntry) {
    TempTree t;
    t.file("f.txt", "v1\n");
    auto r = edit::write(t.root(), "f.txt", "v2\n");
    ASSERT_TRUE(r);
    const std::string id = (*r)["edit_id"];
    const std::string changed_since =
        "changed_since: the file was changed after this edit \u2014 undo the later change first";
    fs::remove(t / "f.txt");
    // A deleted file counts as changed: undo does not bring it back. The refusal leaves the entry
    // in place, as the last step here relies on.
    EXPECT_EQ(error_of(edit::undo(id)), changed_since);
    t.file("f.txt", "v2\nmore\n");
    EXPECT_EQ(error_of(edit::undo(id)), changed_since);
    t.file("f.txt", "v2\n");  // back to what the change wrote: the entry is still there
    ASSERT_TRUE(edit::undo(id));
    EXPECT_EQ(slurp(t / "f.txt"), "v1\n");
}

TEST(Undo, TheHistoryKeepsTheLatestChanges) {
    TempTree t;
    std::vector<std::string> ids;
    // One more write than the history holds: with 101 changes the first is dropped, and 100
    // remain.
    for (int i = 0; i < 101; ++i) {
        auto r = edit::write(t.root(), "n" + std::to_string(i) + ".txt", "x");
        ASSERT_TRUE(r);
        ids.push_back((*r)["edit_id"]);
    }
    EXPECT_EQ(error_of(edit::undo(ids[0])), "unknown_change");
    // An older change can be undone before newer ones when they concern other files; the
    // newest-first rule is a matter of one file's content.
    EXPECT_TRUE(edit::undo(ids[1]));
    EXPECT_TRUE(edit::undo(ids[100]));

    // Large texts are dropped oldest first beyond 64 MiB, each change here holding 4 MiB.
    t.file("big.txt", std::string(edit::kMaxContentBytes, 'a'));
    std::vector<std::string> big;
    for (int i = 0; i < 17; ++i) {
        // The letter moves on from 'b' each time, so the content differs from what the file held.
        auto r = edit::write(t.root(), "big.txt", std::string(edit::kMaxContentBytes, static_cast<char>('b' + i)));
        ASSERT_TRUE(r);
        big.push_back((*r)["edit_id"]);
    }
    // 17 changes of 4 MiB make 68 MiB. Dropping the first leaves 64 MiB, which is just within the
    // limit, and the latest is still there to undo.
    EXPECT_EQ(error_of(edit::undo(big[0])), "unknown_change");
    EXPECT_TRUE(edit::undo(big[16]));
}

TEST(Concurrency, EditsOfOneFileAreSerialised) {
    TempTree t;
    t.file("f.txt", "[]");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // The letters run from 'a' to 'l', so the "[" that each edit looks for stays unique however
    // the threads interleave.
    for (char c = 'a'; c < 'a' + 12; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < 5; ++i)
                if (!edit::edit(t.root(), "f.txt", "[", std::string("[") + c, false)) ++failures;
        });
    for (auto& th : threads) th.join();
    // Counted in an atomic and checked after the join, so a failure in a thread is reported once
    // here.
    EXPECT_EQ(failures, 0);
    const std::string text = slurp(t / "f.txt");
    // Two brackets at the start, plus 12 threads times 5 edits of one letter each. If two edits
    // read the same text before either wrote, one letter would be missing.
    EXPECT_EQ(text.size(), 2u + 60u) << text;  // no edit was lost
}

TEST(Concurrency, ALinkSwappedInDuringWritesLeadsNowhereOutside) {
    TempTree t, outside;
    t.dir("d");
    std::atomic<bool> done{false};
    // The folder steps aside for a link and comes back (a write takes its time
    // to flush, and lands only in a folder that is still there then).
    std::thread swapper([&] {
        // Steps that fail because a write interferes are ignored through ec; an exception leaving
        // the thread would end the whole program. remove takes away the link itself and not the
        // folder it points to.
        while (!done) {
            std::error_code ec;
            fs::rename(t / "d", t / "d.aside", ec);
            fs::create_symlink(outside.root(), t / "d", ec);
            fs::remove(t / "d", ec);
            fs::rename(t / "d.aside", t / "d", ec);
        }
    });
    int written = 0;
    // Each write needs d and sub, and the swap can hit at any step of the walk. So several errors
    // are acceptable, while an error outside this list still fails the test.
    for (int i = 0; i < 400; ++i) {
        auto r = edit::write(t.root(), "d/sub/f" + std::to_string(i) + ".txt", "x");
        if (r) ++written;
        else
            EXPECT_TRUE(r.error() == "path_outside_project" || r.error().starts_with("write_failed: ") ||
                        r.error().starts_with("create_folder_failed: ") || r.error() == "path_is_a_broken_link" ||
                        r.error() == "No such file or directory")  // the folder vanished mid-walk
                << r.error();
    }
    done = true;
    // The swapper has to be joined before the outside folder is listed and before the trees are
    // destroyed, since it uses both.
    swapper.join();
    EXPECT_TRUE(listing(outside.root()).empty());
    // Without a single success the empty outside folder would prove nothing, as every write might
    // have been refused before it reached the disk.
    EXPECT_GT(written, 0);
}

}  // namespace
