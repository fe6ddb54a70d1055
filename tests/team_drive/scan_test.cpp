// The local index and its rescans on real file systems.
#include <gtest/gtest.h>

#include "fs_guard/run_as_nobody.hpp"
#include "team_drive/core/scan.hpp"
#include "team_drive/fs_fixture.hpp"

namespace quorvy::team_drive {
namespace {

using scan::LocalIndex;
using testing::FsSuite;
namespace fs = std::filesystem;

// Keeps the order of the index, so the expected lists are written in byte order of the paths.
std::vector<std::string> keys(const LocalIndex& index) {
    std::vector<std::string> out;
    for (const auto& [k, e] : index.entries) out.push_back(k);
    return out;
}

using Paths = std::vector<std::string>;

TEST(DriveScan, CoveringRoots) {
    // Paths are covered by whole components, so "ab" is not under "a", and the empty path covers
    // everything. In the third row a space sorts before a slash, which puts "a b" between "a" and
    // "a/b"; comparing each path with just the last kept one would miss that "a" covers "a/b".
    // Duplicates collapse into one root.
    const std::vector<std::pair<Paths, Paths>> cases = {
        {{"a/b", "a", "a/b/c", "ab"}, {"a", "ab"}},
        {{"x", "", "y/z"}, {""}},
        {{"a b", "a/b", "a"}, {"a", "a b"}},
        {{"b", "b", "a"}, {"a", "b"}},
        {{}, {}},
    };
    for (const auto& [dirty, roots] : cases) EXPECT_EQ(scan::covering_roots(dirty), roots);
}

TEST(DriveScan, AbsPathSkipsEmptyComponents) {
    EXPECT_EQ(scan::abs_path("/r", "//a///b/"), fs::path("/r/a/b"));
    // The empty path is the root itself, without a trailing slash, which would make a different
    // path value.
    EXPECT_EQ(scan::abs_path("/r", ""), fs::path("/r"));
}

class Scan : public FsSuite {
protected:
    // A failed rescan is recorded as a test failure and gives an empty delta, so the test goes on
    // without reading an absent value.
    scan::Delta refresh(const Paths& dirty) {
        auto d = index.refresh(root(), dirty);
        EXPECT_TRUE(d) << (d ? "" : d.error().text);
        return d ? *d : scan::Delta{};
    }
    // Lives through the whole test, so each refresh reports the difference from the one before.
    LocalIndex index;
};
QUORVY_ON_EXT4_AND_TMPFS(Scan);

TEST_P(Scan, FirstScanIndexesTheTreeAndLeavesOutWhatIsNotSynced) {
    write("a.txt", "hello");
    write("docs/b.md", "bee");
    write("docs/.DS_Store", "x");
    write("docs/~$b.docx", "x");
    write(".quorvy/tmp/dl-1", "x");
    write("sub/.quorvy", "x");  // ignored at every level too
    fs::create_directory(at("empty"));
    // The name is not valid UTF-8, so the file is left out of the index, not reported as a
    // failure.
    write("\xff\xfe.bin", "not utf-8");
    write("outside-target/secret", "s");
    // Links inside the tree are not followed or indexed. The target is itself a real folder in the
    // root and so appears once, under its own name.
    fs::create_directory_symlink(at("outside-target"), at("docs/link"));
    fs::create_symlink(at("a.txt"), at("alink"));
    // The last 42 ms check that times are kept to the millisecond.
    set_mtime("a.txt", 1'600'000'000'042);

    auto d = refresh({""});
    // Folders are entries in their own right: empty is listed, and so is sub although the one file
    // in it is ignored.
    EXPECT_EQ(keys(index), (Paths{"a.txt", "docs", "docs/b.md", "empty", "outside-target", "outside-target/secret", "sub"}));
    EXPECT_EQ(d.changed, keys(index));
    EXPECT_TRUE(d.removed.empty());
    // The three indexed files are a.txt with 5 bytes, docs/b.md with 3 and outside-target/secret
    // with 1. Ignored files and links are not read.
    EXPECT_EQ(d.hashed_files, 3u);
    EXPECT_EQ(d.hashed_bytes, 5u + 3u + 1u);

    const auto& a = index.entries.at("a.txt");
    EXPECT_EQ(a.kind, model::Kind::File);
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.mtime_ms, 1'600'000'000'042);
    EXPECT_EQ(a.hash, *scan::hash_file(root(), "a.txt"));
    struct stat st {};
    ::lstat(at("a.txt").c_str(), &st);
    // The file id is the inode number.
    EXPECT_EQ(a.file_id, static_cast<std::uint64_t>(st.st_ino));
    const auto& docs = index.entries.at("docs");
    EXPECT_EQ(docs.kind, model::Kind::Folder);
    // A folder has size 0 and no hash, but it does have a file id.
    EXPECT_EQ(docs.size, 0u);
    EXPECT_FALSE(docs.hash);
    EXPECT_TRUE(docs.file_id);

    // Nothing changed: nothing hashed, nothing reported.
    auto again = refresh({""});
    EXPECT_TRUE(again.changed.empty());
    EXPECT_TRUE(again.removed.empty());
    EXPECT_EQ(again.hashed_files, 0u);
}

TEST_P(Scan, AWholeRescanReportsEditsAdditionsAndRemovals) {
    write("a/keep.txt", "same");
    write("a/edit.txt", "old");
    write("a/gone.txt", "x");
    write("b/gone/deep.txt", "y");
    refresh({""});
    // A copy, because the next refresh may alter the entry it is compared with.
    const auto kept = index.entries.at("a/keep.txt");

    // The new text has another length, so the edit is found even if both writes fall within the
    // same millisecond.
    write("a/edit.txt", "newer");
    fs::remove(at("a/gone.txt"));
    fs::remove_all(at("b/gone"));
    write("a/added.txt", "z");
    // Sorts after "a" but before "a/added.txt", so the folder's own entry and its contents are not
    // neighbours in the index.
    write("a b.txt", "between a and a/ in byte order");
    auto d = refresh({""});
    // New and edited files both count as changed. The parent folders are not reported although
    // their contents differ.
    EXPECT_EQ(d.changed, (Paths{"a b.txt", "a/added.txt", "a/edit.txt"}));
    // A removed folder is listed together with each entry that was below it, while its parent b
    // stays.
    EXPECT_EQ(d.removed, (Paths{"a/gone.txt", "b/gone", "b/gone/deep.txt"}));
    // The two new files and the edited one; keep.txt is not read again.
    EXPECT_EQ(d.hashed_files, 3u);
    EXPECT_EQ(keys(index), (Paths{"a", "a b.txt", "a/added.txt", "a/edit.txt", "a/keep.txt", "b"}));
    EXPECT_EQ(index.entries.at("a/keep.txt"), kept);
    EXPECT_EQ(index.entries.at("a/edit.txt").hash, *scan::hash_file(root(), "a/edit.txt"));
}

// A tree of many folders, which the rescan lists on several threads: every
// entry is found once, edits anywhere in it are found, and a folder it may
// not list deep in it fails the whole rescan and leaves the index as it was.
TEST_P(Scan, AWideTreeIsListedWhole) {
    Paths files;
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 5; ++b)
            for (int c = 0; c < 3; ++c) files.push_back("t" + std::to_string(a) + "/s" + std::to_string(b) + "/f" + std::to_string(c));
    for (const auto& f : files) write(f, f);
    auto d = refresh({""});
    // 6 top folders, 30 folders below them and 90 files make 126 entries.
    EXPECT_EQ(index.entries.size(), 6u + 6u * 5u + files.size());
    EXPECT_EQ(d.changed, keys(index));
    EXPECT_EQ(d.hashed_files, files.size());
    for (const auto& f : files) EXPECT_EQ(index.entries.at(f).hash, *scan::hash_file(root(), f)) << f;

    write("t5/s4/f0", "edited");
    write("t0/s0/new", "n");
    fs::remove_all(at("t3/s2"));
    d = refresh({""});
    EXPECT_EQ(d.changed, (Paths{"t0/s0/new", "t5/s4/f0"}));
    // The folder and its three files, in sorted order although the folders are listed on several
    // threads.
    EXPECT_EQ(d.removed, (Paths{"t3/s2", "t3/s2/f0", "t3/s2/f1", "t3/s2/f2"}));
    EXPECT_EQ(d.hashed_files, 2u);

    // The root is opened to the other user, so the closed folder t4/s1 is the one place where
    // listing fails.
    fs::permissions(root(), fs::perms(0755));
    fs::permissions(at("t4/s1"), fs::perms(0700));
    const std::string seen = quorvy::testing::run_as_nobody([&] {
        LocalIndex idx;
        // Fills the index with a readable part first, so that "kept" is proved on an index that is
        // not empty.
        auto first = idx.refresh(root(), {"t0"});
        if (!first) return "t0 failed: " + first.error().text;
        const auto before = idx.entries;
        auto whole = idx.refresh(root(), {""});
        return whole ? std::string("whole listed") : whole.error().text + (idx.entries == before ? ", kept" : ", changed");
    });
    EXPECT_EQ(seen, "read_dir: permission denied, kept");
}

// The root may be a link, unlike links inside the tree. Keys are relative to it, so the entry is
// f.txt without the folder's name.
TEST_P(Scan, ALinkedRootIsFollowed) {
    write("real/f.txt", "f");
    fs::create_directory_symlink(at("real"), at("drive"));
    LocalIndex linked;
    auto d = linked.refresh(at("drive"), {""});
    ASSERT_TRUE(d);
    EXPECT_EQ(keys(linked), Paths{"f.txt"});
}

TEST_P(Scan, HashesAreReusedOnEqualSizeAndTime) {
    write("f", "aaaa");
    set_mtime("f", 1'000'000'000'000);
    refresh({""});
    const auto first = index.entries.at("f");

    // Same size, same time, other bytes: taken as unchanged, not read.
    write("f", "bbbb");
    // Puts the old time back after the write, so that size and time both match the index although
    // the bytes differ.
    set_mtime("f", 1'000'000'000'000);
    auto d = refresh({"f"});
    EXPECT_TRUE(d.changed.empty());
    EXPECT_EQ(d.hashed_files, 0u);
    EXPECT_EQ(index.entries.at("f").hash, first.hash);

    // One millisecond is enough to have the file read again, with the size still equal.
    set_mtime("f", 1'000'000'000'001);
    d = refresh({"f"});
    EXPECT_EQ(d.changed, Paths{"f"});
    EXPECT_EQ(d.hashed_files, 1u);
    EXPECT_EQ(index.entries.at("f").hash, *scan::hash_file(root(), "f"));

    // An entry without a hash (as a stored row may be) is hashed again and
    // keeps its file id.
    index.entries.at("f").hash.reset();
    // A value that need not match the real inode, so the check below shows that the id was carried
    // over and not read afresh.
    index.entries.at("f").file_id = 77;
    d = refresh({"f"});
    EXPECT_EQ(d.hashed_files, 1u);
    EXPECT_EQ(index.entries.at("f").file_id, 77u);
    EXPECT_TRUE(index.entries.at("f").hash);
}

TEST_P(Scan, AFolderReplacedByAFile) {
    write("x/one", "1");
    write("x/deep/two", "2");
    // Shares the first letter with x but is not below it, so it must survive when everything under
    // x goes.
    write("xy", "keep");
    refresh({""});
    fs::remove_all(at("x"));
    write("x", "now a file");
    auto d = refresh({"x"});
    // The path x still exists, so it is reported as changed and just the entries below it as
    // removed.
    EXPECT_EQ(d.changed, Paths{"x"});
    EXPECT_EQ(d.removed, (Paths{"x/deep", "x/deep/two", "x/one"}));
    EXPECT_EQ(keys(index), (Paths{"x", "xy"}));
    EXPECT_EQ(index.entries.at("x").kind, model::Kind::File);

    // A dirty path that no longer exists is removed with everything below it.
    fs::remove(at("x"));
    // x already covers x/never, and that path was never indexed, so it adds nothing to the removed
    // list.
    d = refresh({"x", "x/never"});
    EXPECT_EQ(d.removed, Paths{"x"});
}

TEST_P(Scan, IgnoredDirtyPathsAreSkippedEntirely) {
    write("a/f", "1");
    refresh({""});
    // A stale entry below an ignored component stays as it was.
    index.entries.emplace(".quorvy/tmp/x", model::LocalEntry{".quorvy/tmp/x", model::Kind::File, 0, 0, std::nullopt, std::nullopt});
    // Both paths contain an ignored component. The first does not exist on disk, so without the
    // skip its stale entry would be reported as removed.
    auto d = refresh({".quorvy/tmp", "a/.DS_Store"});
    EXPECT_TRUE(d.changed.empty());
    EXPECT_TRUE(d.removed.empty());
    EXPECT_TRUE(index.entries.contains(".quorvy/tmp/x"));
}

TEST_P(Scan, ReadOnlyFilesEnterAndLeaveTheSet) {
    write("ro.txt", "r");
    write("d/rw.txt", "w");
    fs::permissions(at("ro.txt"), fs::perms(0444));
    auto d = refresh({""});
    // The delta and the index both name the file here because the whole tree was scanned.
    EXPECT_EQ(d.read_only, std::set<std::string>{"ro.txt"});
    EXPECT_EQ(index.read_only, std::set<std::string>{"ro.txt"});

    // A rescan elsewhere leaves the set as it is.
    d = refresh({"d"});
    // The delta's set covers just the rescanned part, while the index keeps the set for the whole
    // tree.
    EXPECT_TRUE(d.read_only.empty());
    EXPECT_EQ(index.read_only, std::set<std::string>{"ro.txt"});

    fs::permissions(at("ro.txt"), fs::perms(0644));
    // A mode change leaves size and time as they were, so the mode is looked at even when the hash
    // is reused.
    refresh({"ro.txt"});
    EXPECT_TRUE(index.read_only.empty());
}

TEST_P(Scan, Failures) {
    LocalIndex gone;
    auto missing = gone.refresh(root() / "no-such-root", {""});
    ASSERT_FALSE(missing);
    // A missing root and a root that is a plain file both count as gone. This is told apart from a
    // folder that exists but cannot be listed.
    EXPECT_TRUE(missing.error().root_gone());
    write("plain-file", "x");
    EXPECT_TRUE(gone.refresh(at("plain-file"), {""}).error().root_gone());

    // As nobody: a folder it may not list fails the rescan; a file it may not
    // read is indexed without a hash and not counted.
    fs::permissions(root(), fs::perms(0755));
    write("open/f", "f");
    write("open/secret", "s");
    fs::permissions(at("open/secret"), fs::perms(0600));
    write("closed/g", "g");
    fs::permissions(at("closed"), fs::perms(0700));
    const std::string seen = quorvy::testing::run_as_nobody([&] {
        LocalIndex idx;
        // Rescans this folder alone, so the closed one next to it cannot fail the call.
        auto ok = idx.refresh(root(), {"open"});
        if (!ok) return "open failed: " + ok.error().text;
        // Two files are indexed but one could be read, so the count is 1 and the entry for secret
        // exists without a hash.
        std::string out = std::to_string(ok->hashed_files) + (idx.entries.at("open/secret").hash ? " hashed" : " unhashed");
        auto closed = idx.refresh(root(), {"closed"});
        out += closed ? std::string(" closed listed") : " " + closed.error().text;
        // A whole rescan that fails leaves the index as it was.
        const auto before = idx.entries;
        auto whole = idx.refresh(root(), {""});
        out += whole ? " whole listed" : idx.entries == before ? " kept" : " changed";
        return out;
    });
    // Four findings in order: one file hashed, secret without a hash, the error for the closed
    // folder, and the index kept after the failed whole rescan.
    EXPECT_EQ(seen, "1 unhashed read_dir: permission denied kept");
}

}  // namespace
}  // namespace quorvy::team_drive
