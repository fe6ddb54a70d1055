// Local file operations on real file systems (ext4 and tmpfs): moves that
// never replace, case-only renames, stamps, temporary files, clutter removal,
// free names, read-only files and the problem codes of real errors.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "fs_guard/run_as_nobody.hpp"
#include "team_drive/core/io_codes.hpp"
#include "team_drive/core/local_ops.hpp"
#include "team_drive/core/readonly.hpp"
#include "team_drive/core/scan.hpp"
#include "team_drive/fs_fixture.hpp"

namespace quorvy::team_drive {
namespace {

using testing::FsSuite;
namespace fs = std::filesystem;
namespace ops = local_ops;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception. Directory order is unspecified, hence the sort before comparing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class LocalOps : public FsSuite {};
QUORVY_ON_EXT4_AND_TMPFS(LocalOps);

TEST_P(LocalOps, RacingMovesOntoOneTargetNeverLoseAFile) {
    // Who wins depends on timing, so the race is run many times, with a folder of its own per
    // round to keep the rounds apart.
    for (int round = 0; round < 50; ++round) {
        const std::string dir = "r" + std::to_string(round);
        write(dir + "/a", "from a");
        write(dir + "/b", "from b");
        std::atomic<int> ready{0};
        std::expected<void, io_codes::IoError> ra, rb;
        auto racer = [&](const std::string& from, std::expected<void, io_codes::IoError>& out) {
            // Both threads wait here until the other has arrived, so that the two moves start as
            // close together as possible. Without it the first thread could be done before the
            // second exists.
            ++ready;
            while (ready.load() < 2) {
            }
            out = ops::rename(root(), from, root(), dir + "/target", false);
        };
        // std::thread copies its arguments; std::ref makes the racer write into the result
        // declared outside. Each thread has its own, and both are read after the joins.
        std::thread ta(racer, dir + "/a", std::ref(ra));
        std::thread tb(racer, dir + "/b", std::ref(rb));
        ta.join();
        tb.join();
        // Exactly one of the two must have a value: two successes would mean a file was
        // overwritten, two failures that nobody got the target.
        ASSERT_NE(ra.has_value(), rb.has_value()) << "round " << round;
        const auto& lost = ra ? rb : ra;
        EXPECT_EQ(lost.error().message(), ops::kTargetExists);
        EXPECT_EQ(io_codes::io_code(lost.error()), io_codes::kExists);
        // The loser's file stays where it was, the winner's is the target.
        const std::string winner = ra ? "from a" : "from b";
        const std::string loser_src = ra ? dir + "/b" : dir + "/a";
        EXPECT_EQ(read(dir + "/target"), winner);
        EXPECT_EQ(read(loser_src), ra ? "from b" : "from a");
    }
}

TEST_P(LocalOps, MoveOntoAnExistingTargetFailsAndCreatesMissingParents) {
    write("x.txt", "x");
    write("deep/y.txt", "y");
    auto r = ops::rename(root(), "x.txt", root(), "deep/y.txt", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "target exists");
    EXPECT_EQ(read("x.txt"), "x");
    EXPECT_EQ(read("deep/y.txt"), "y");

    // A dangling link counts as an existing target.
    fs::create_symlink(at("nowhere"), at("link"));
    // Following the link would find nothing there and take the name for free, so the check has to
    // look at the link itself.
    EXPECT_FALSE(ops::rename(root(), "x.txt", root(), "link", false));

    // The folders new and new/parents do not exist yet and are made by the move.
    ASSERT_TRUE(ops::rename(root(), "x.txt", root(), "new/parents/x.txt", false));
    EXPECT_EQ(read("new/parents/x.txt"), "x");
    EXPECT_FALSE(ops::exists(at("x.txt")));
}

TEST_P(LocalOps, CaseOnlyRename) {
    write("d/Doc.txt", "doc");
    ASSERT_TRUE(ops::rename(root(), "d/Doc.txt", root(), "d/doc.txt", true));
    // Listing the folder proves that one entry is left under the new spelling, which asking for
    // doc.txt by name could not show on a volume that ignores case.
    EXPECT_EQ(names_in(at("d")), std::vector<std::string>{"doc.txt"});

    // On a case-sensitive volume the new name may be another file: the move
    // fails, the old name comes back, the other file is untouched.
    write("d/DOC.txt", "other");
    auto r = ops::rename(root(), "d/doc.txt", root(), "d/DOC.txt", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(io_codes::io_code(r.error()), io_codes::kExists);
    // Capitals sort before small letters in byte order, so DOC.txt comes first. The exact list
    // also shows that no intermediate name is left behind by the move that was undone.
    EXPECT_EQ(names_in(at("d")), (std::vector<std::string>{"DOC.txt", "doc.txt"}));
    EXPECT_EQ(read("d/doc.txt"), "doc");
    EXPECT_EQ(read("d/DOC.txt"), "other");

    // A missing source fails at the first step with its own error.
    auto missing = ops::rename(root(), "d/none", root(), "d/NONE", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(io_codes::io_code(missing.error()), io_codes::kMissing);
}

TEST_P(LocalOps, StampsAndStillIs) {
    write("f", "12345");
    // The time has a millisecond part of 123, so a stamp that kept whole seconds would come back
    // as 1'700'000'000'000 and fail.
    set_mtime("f", 1'700'000'000'123);
    auto stamp = ops::stamp_at(at("f"), std::nullopt);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, 5u);
    EXPECT_EQ(stamp->mtime_ms, 1'700'000'000'123);
    EXPECT_TRUE(ops::still_is(root(), "f", *stamp));

    fs::create_directory(at("dir"));
    fs::create_symlink(at("f"), at("link"));
    // The link points at a regular file and is refused all the same: a stamp describes the entry
    // itself, not what it leads to.
    for (const char* p : {"dir", "link"}) {
        auto s = ops::stamp_at(at(p), std::nullopt);
        ASSERT_FALSE(s) << p;
        EXPECT_EQ(s.error().message(), "not a file");
        EXPECT_FALSE(ops::still_is(root(), p, *stamp)) << p;
    }
    EXPECT_EQ(io_codes::io_code(ops::stamp_at(at("gone"), std::nullopt).error()), io_codes::kMissing);

    // Same size, other time: only an equal content hash keeps it the same file.
    set_mtime("f", 1'700'000'999'000);
    // The stamp was taken without a hash, so with another time there is nothing left to prove that
    // the content is unchanged.
    EXPECT_FALSE(ops::still_is(root(), "f", *stamp));
    auto with_hash = *stamp;
    with_hash.hash = *scan::hash_file(root(), "f");
    EXPECT_TRUE(ops::still_is(root(), "f", with_hash));
    // Still five bytes, so the size agrees and the hash has to tell the difference. The write
    // after it makes six bytes, where the size already differs.
    write("f", "54321");
    EXPECT_FALSE(ops::still_is(root(), "f", with_hash));
    write("f", "123456");
    EXPECT_FALSE(ops::still_is(root(), "f", with_hash));

    // Five seconds before 1970. Times before the epoch are clamped to 0 rather than returned as
    // negative numbers.
    set_mtime("f", -5'000);
    struct stat st {};
    ASSERT_EQ(::lstat(at("f").c_str(), &st), 0);
    EXPECT_EQ(ops::mtime_ms(st), 0);
}

TEST_P(LocalOps, TempFilesAndTheSweep) {
    // No work folder exists at this point: the sweep reports zero and not an error.
    EXPECT_EQ(ops::sweep_temp(root()), 0u);
    const fs::path work = root() / ".quorvy" / "tmp";
    {
        auto t = ops::TempPath::create(root());
        ASSERT_TRUE(t);
        // Compares the folders themselves and not their spelling, as the returned path may reach
        // the same folder by another name.
        EXPECT_TRUE(fs::equivalent(t->path().parent_path(), work));
        const std::string name = t->path().filename().string();
        // The name is "dl-" and 16 hex digits: 3 + 16 = 19 characters. The search below starts at
        // index 3 to skip the prefix.
        EXPECT_EQ(name.size(), 19u);
        EXPECT_TRUE(name.starts_with("dl-"));
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 3), std::string::npos) << name;
        std::ofstream(t->path()) << "partial";
    }
    EXPECT_TRUE(names_in(work).empty()) << "a dropped temporary file is deleted";

    auto t = ops::TempPath::create(root());
    std::ofstream(t->path()) << "whole";
    write("target", "old");
    // Persist takes the temporary file over by move and replaces the old target, unlike a rename,
    // which refuses an existing one.
    ASSERT_TRUE(ops::TempPath::persist(std::move(*t), root(), "target"));
    EXPECT_EQ(read("target"), "whole");

    auto failing = ops::TempPath::create(root());
    // The path is copied first because the object is moved from in the next call. The target's
    // folder does not exist, and persist does not make it.
    const fs::path kept = failing->path();
    std::ofstream(kept) << "x";
    EXPECT_FALSE(ops::TempPath::persist(std::move(*failing), root(), "no/such/dir/t"));
    EXPECT_FALSE(ops::exists(kept)) << "a failed persist deletes the temporary file";

    // The sweep removes files and trees, and unlinks links without going through them.
    write("outside/keep.txt", "keep");
    std::ofstream(work / "dl-1") << "1";
    fs::create_directories(work / "sub/deeper");
    std::ofstream(work / "sub/deeper/f") << "f";
    fs::create_directory_symlink(at("outside"), work / "linked-dir");
    fs::create_symlink(at("outside/keep.txt"), work / "linked-file");
    // The count is of entries directly in the work folder: dl-1, sub with its whole tree as one,
    // and the two links.
    EXPECT_EQ(ops::sweep_temp(root()), 4u);
    EXPECT_TRUE(names_in(work).empty());
    EXPECT_EQ(read("outside/keep.txt"), "keep");
}

TEST_P(LocalOps, RemoveDirIfEmptyDeletesOnlyClutter) {
    write("clutter/.DS_Store", "x");
    write("clutter/.~lock.report.odt#", "x");
    write("clutter/Thumbs.db/inner", "x");
    write("outside/keep.txt", "keep");
    // An ignored name that is a link to a folder: unlinked, never emptied.
    fs::create_directory_symlink(at("outside"), at("clutter/x.tmp"));
    // The result has three forms: true when the folder was removed, false when something in it is
    // worth keeping, and an error when it could not be handled, as for the missing folder at the
    // end.
    auto removed = ops::remove_dir_if_empty(root(), "clutter");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(ops::exists(at("clutter")));
    EXPECT_EQ(read("outside/keep.txt"), "keep");

    write("kept/.DS_Store", "x");
    write("kept/notes.txt", "n");
    auto not_empty = ops::remove_dir_if_empty(root(), "kept");
    ASSERT_TRUE(not_empty);
    EXPECT_FALSE(*not_empty);
    // The clutter is still there too, so the folder has to be judged as a whole before the first
    // deletion.
    EXPECT_EQ(names_in(at("kept")), (std::vector<std::string>{".DS_Store", "notes.txt"}));

    fs::create_directory(at("empty"));
    EXPECT_TRUE(*ops::remove_dir_if_empty(root(), "empty"));
    EXPECT_EQ(io_codes::io_code(ops::remove_dir_if_empty(root(), "missing").error()), io_codes::kMissing);
}

// A folder on the way swapped for a link into another folder: every
// operation below the root fails there, and the other folder is untouched.
TEST_P(LocalOps, ALinkedFolderOnTheWayLeadsNowhere) {
    write("other/f", "keep");
    write("x", "x");
    // Read-only on purpose: make_writable below reports nothing that is checked, so the unchanged
    // mode at the end is what shows that it did not go through the link.
    fs::permissions(at("other/f"), fs::perms(0444));
    fs::create_directory_symlink(at("other"), at("in"));
    // Taken by the real path and so correct for the file. When still_is says no for in/f, the link
    // is the reason and not a wrong stamp.
    const auto stamp = *ops::stamp_at(at("other/f"), std::nullopt);
    EXPECT_FALSE(scan::hash_file(root(), "in/f"));
    EXPECT_FALSE(ops::still_is(root(), "in/f", stamp));
    readonly::make_writable(root(), "in/f");
    EXPECT_FALSE(ops::remove_below(root(), "in/f"));
    EXPECT_FALSE(ops::remove_clutter(root(), "in"));
    EXPECT_FALSE(ops::remove_dir_if_empty(root(), "in"));
    // Moves are tried both ways, out of the linked folder and into it; the guard has to cover
    // source and target alike.
    EXPECT_FALSE(ops::rename(root(), "in/f", root(), "g", false));
    EXPECT_FALSE(ops::rename(root(), "x", root(), "in/x", false));
    EXPECT_FALSE(ops::make_folders_under(root(), "in/sub"));
    auto t = ops::TempPath::create(root());
    ASSERT_TRUE(t);
    // The temporary file itself is made normally under the root. Just its last step, into the
    // linked folder, is refused, and the listing below shows that nothing arrived there.
    std::ofstream(t->path()) << "fetched";
    EXPECT_FALSE(ops::TempPath::persist(std::move(*t), root(), "in/t"));
    EXPECT_EQ(names_in(at("other")), std::vector<std::string>{"f"});
    EXPECT_EQ(read("other/f"), "keep");
    EXPECT_EQ(fs::status(at("other/f")).permissions(), fs::perms(0444));
    EXPECT_EQ(read("x"), "x");
}

TEST_P(LocalOps, FreePath) {
    write("notes.txt", "");
    write("notes (2).txt", "");
    write(".env", "");
    write("archive.tar.gz", "");
    write("plain", "");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"notes.txt", "notes (3).txt"},       {".env", ".env (2)"},   {"archive.tar.gz", "archive.tar (2).gz"},
        {"plain", "plain (2)"},                {"free.txt", "free.txt"},
    };
    // The number goes before the last extension, so archive.tar.gz becomes archive.tar (2).gz, and
    // a leading dot does not start an extension. Counting begins at 2 and skips taken names, which
    // gives notes (3).txt here.
    for (const auto& [name, expected] : cases) EXPECT_EQ(ops::free_path(at(name)), at(expected)) << name;
}

TEST_P(LocalOps, MakeWritableLiftsOnlyAReadOnlyRegularFile) {
    write("ro", "x");
    fs::permissions(at("ro"), fs::perms(0444));
    fs::create_symlink(at("ro"), at("link"));
    readonly::make_writable(root(), "link");
    EXPECT_EQ(fs::status(at("ro")).permissions(), fs::perms(0444)) << "a link is left alone";
    readonly::make_writable(root(), "ro");
    // From 0444 to 0644: the owner gains the write bit, group and others keep what they had.
    EXPECT_EQ(fs::status(at("ro")).permissions(), fs::perms(0644));

    write("group", "x");
    // The group may write while the owner may not. One write bit is enough for the file not to
    // count as read-only, so the mode is left as it is.
    fs::permissions(at("group"), fs::perms(0464));
    readonly::make_writable(root(), "group");
    EXPECT_EQ(fs::status(at("group")).permissions(), fs::perms(0464)) << "someone may write it already";
    // There is no result to check; a missing file must simply not raise an exception.
    readonly::make_writable(root(), "missing");
}

TEST_P(LocalOps, RelativePaths) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", ""},           {"a/b.txt", "a/b.txt"}, {"a/", "a"},
        {"../x", std::nullopt},
    };
    // The root itself gives an empty path, which is different from no value: that one means
    // outside the root.
    for (const auto& [rel, expected] : cases) EXPECT_EQ(ops::rel_to(root(), root() / rel), expected) << rel;
    // Without a separator, "x" is glued to the root's last name and makes a sibling folder.
    // Comparing text alone would take it for something inside the root.
    EXPECT_EQ(ops::rel_to(root(), fs::path(root().string() + "x/y")), std::nullopt) << "components, not a prefix";
    EXPECT_EQ(ops::rel_to(root().string() + "/", root() / "q"), "q");
    EXPECT_EQ(ops::rel_to("\\\\?\\/srv/d", "/srv/d/e"), "e");
}

TEST_P(LocalOps, ProblemCodesOfRealErrors) {
    auto missing = ops::stamp_at(at("none"), std::nullopt);
    EXPECT_EQ(io_codes::io_code(missing.error()), "missing");

    // As nobody, a folder of root's that nobody may write into.
    fs::permissions(root(), fs::perms(0755));
    write("closed/f", "x");
    fs::permissions(at("closed"), fs::perms(0555));
    // Root is not held back by permission bits, so the move has to run as another user. Renaming
    // changes the folder's entries, so it is the missing write permission on closed, not the
    // file's mode, that stops it.
    const std::string denied = quorvy::testing::run_as_nobody([&] {
        auto r = ops::rename(root(), "closed/f", root(), "closed/g", false);
        return r ? std::string("moved") : std::string(io_codes::io_code(r.error()));
    });
    EXPECT_EQ(denied, "locked_or_denied");

    const std::vector<std::pair<int, std::string_view>> by_errno = {
        {ENOSPC, "disk_full"}, {EDQUOT, "disk_full"}, {EROFS, "read_only_volume"}, {ENOENT, "missing"},
        {EACCES, "locked_or_denied"}, {EPERM, "locked_or_denied"}, {EEXIST, "exists"},
        {ETIMEDOUT, "io"}, {EINTR, "io"}, {EIO, "io"},
    };
    // Errors without a code of their own, such as a timeout or an interrupted call, fall into the
    // general "io".
    for (const auto& [err, code] : by_errno) EXPECT_EQ(io_codes::io_code(io_codes::IoError::from_errno(err)), code) << err;
}

// A full volume: a small tmpfs of our own, where mounting is allowed.
TEST(LocalOpsFullVolume, DiskFullFromAFullTmpfs) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quorvy-drive-full-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
        // The skip leaves the test at once, so the folder has to be removed before it.
        fs::remove(dir);
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    std::string code;
    {
        // The inner block makes the temporary file's destructor run while the volume is still
        // mounted. After the unmount its path would lead into the empty folder underneath.
        auto t = ops::TempPath::create(dir);
        ASSERT_TRUE(t);
        std::FILE* f = std::fopen(t->path().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string block(4096, 'x');
        int err = 0;
        // 64 blocks of 4096 bytes are 256 KiB, four times the size of the volume, so the loop is
        // sure to fill it. The flush after each block matters: buffered data can look written, and
        // the error would then surface later, at fclose. errno is saved at once, before another
        // call can change it.
        for (int i = 0; i < 64 && !err; ++i)
            if (std::fwrite(block.data(), 1, block.size(), f) != block.size() || std::fflush(f) != 0) err = errno;
        std::fclose(f);
        code = io_codes::io_code(io_codes::IoError::from_errno(err));
    }
    ::umount(dir.c_str());
    // Removing works on an empty folder, so the unmount has to come first.
    fs::remove(dir);
    EXPECT_EQ(code, "disk_full");
}

}  // namespace
}  // namespace quorvy::team_drive
