// The file index (walk order, filters, .gitignore files, limits, the cache on
// an injected clock) and file context, on trees made by the tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_code/files/file_index.hpp"
#include "agent_code/files/tools.hpp"
#include "fs_guard/run_as_nobody.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
namespace fi = quorvy::agent_code::file_index;
using quorvy::common::json::Json;
using quorvy::testing::TempTree;

namespace {

// Turns either outcome into one string, so a build that succeeds unexpectedly shows up as "ok" in
// the comparison.
std::string error_of(const fi::Result<Json>& r) { return r ? "ok" : r.error(); }

TEST(Index, WalkOrderFiltersAndNestedIgnoreFiles) {
    TempTree t, outside;
    // Three kinds of rule: a name pattern for any depth, a folder-only name, and a path tied to
    // this folder.
    t.file(".gitignore", "*.log\nout/\n/top.txt\n");
    t.file("B.txt");
    t.file("a/x.txt");
    t.file("a/top.txt");  // "/top.txt" holds only beside the .gitignore
    t.file("top.txt");
    t.file("a.log");
    // A nested file is asked after the outer one and can overrule it, so "sub/keep.log" returns.
    // It says nothing about "other.log", for which the outer "*.log" still holds.
    t.file("sub/.gitignore", "!keep.log\n");
    t.file("sub/keep.log");
    t.file("sub/other.log");
    t.file("sub/out/inside.txt");
    t.file("out");  // a file named like an ignored folder
    // No rule above names these three; the index leaves them out on its own.
    t.file("node_modules/m.js");
    t.file("dist/bundle.js");
    t.file("key.pem");
    // Neither link is listed, not even the one whose target lies inside the project.
    t.link("link_in", t / "a");
    t.link("link_out", outside.root());
    auto index = fi::build(t.root(), {});
    ASSERT_TRUE(index) << index.error();
    // Comparing the dumped text pins the order of the entries and of the keys. Names go by byte
    // value, so "." comes before "B" and capitals before small letters.
    EXPECT_EQ(index->dump(),
              R"({"files":[".gitignore","B.txt","a/top.txt","a/x.txt","out","sub/.gitignore","sub/keep.log"],)"
              R"("dirs":["a","sub"],"truncated":false})");
}

TEST(Index, NamesSortByAllTheirBytes) {
    TempTree t;
    // Most names share their first eight bytes, so a comparison that stopped there would see ties.
    // The bytes have to count as unsigned, or \xc3 and \xff would sort before the letters.
    for (const char* name : {"abcdefgh2", "abcdefgi", "abcdefgh", "\xc3\xa9", "abcdefgh10", "Z", "abcdefgh\xff"})
        t.file(name);
    auto index = fi::build(t.root(), {});
    // \xff sorts by its raw value, after "2", and only then is shown as U+FFFD.
    EXPECT_EQ((*index)["files"], Json::array({"Z", "abcdefgh", "abcdefgh10", "abcdefgh2", "abcdefgh\xef\xbf\xbd",
                                              "abcdefgi", "\xc3\xa9"}));
}

// A backslash in a name reads as a "/" of the relative path, for the answer and for the rules.
TEST(Index, BackslashesInNamesCountAsSlashes) {
    TempTree t;
    // The first rule has a slash and is matched against the whole path, so it drops the file
    // "d\e.txt". The second looks at the last part only, which for "x\y.tmp" is "y.tmp".
    t.file(".gitignore", "d/e.txt\ny.tmp\n");
    t.file("d\\e.txt");
    t.file("d\\f.txt");
    t.file("x\\y.tmp");
    t.file("p\\q/r.txt");
    t.file("p\\q/y.tmp");
    auto index = fi::build(t.root(), {});
    ASSERT_TRUE(index) << index.error();
    // "d" is missing from the folders because no such folder exists, just a file whose name reads
    // like a path; "p\q" is a real one.
    EXPECT_EQ(index->dump(), R"({"files":[".gitignore","d/f.txt","p/q/r.txt"],"dirs":["p/q"],"truncated":false})");
}

TEST(Index, ApplicationFoldersStayOut) {
    TempTree t;
    t.file("app/data/state.json");
    t.file("src/main.rs");
    // Resolved first, so that links in the temporary folder's own path can't make the two
    // spellings differ.
    const fs::path app = fs::canonical(t.root()) / "app";
    auto index = fi::build(t.root(), {app / "data"});
    EXPECT_EQ((*index)["files"], Json::array({"src/main.rs"}));
    // The project root itself lies inside an application folder here, so the whole build is
    // refused instead of returning an empty list.
    EXPECT_EQ(error_of(fi::build(t / "app/data", {app})), "path_denied");
    EXPECT_EQ(error_of(fi::context(t / "app", "data/state.json", {app})), "path_denied");
    EXPECT_EQ(error_of(fi::build(t / "gone", {})), "project_folder_missing");
}

TEST(Index, StopsAtThirtyThousandEntries) {
    TempTree t;
    // 30 folders of 999 files: exactly 30,000 entries.
    for (int d = 0; d < 30; ++d) {
        // Starting at 10 gives every name two digits, so d39 is the last folder in byte order.
        const fs::path dir = t.dir("d" + std::to_string(10 + d));
        for (int f = 0; f < 999; ++f) ::close(::creat((dir / std::to_string(f)).c_str(), 0644));
    }
    auto exact = fi::build(t.root(), {});
    EXPECT_EQ((*exact)["files"].size() + (*exact)["dirs"].size(), 30000u);
    EXPECT_FALSE((*exact)["truncated"].get<bool>());
    // One entry too many, sorting last in the last folder: the total stays at the limit and only
    // the flag changes.
    t.file("d39/zz");
    auto over = fi::build(t.root(), {});
    EXPECT_EQ((*over)["files"].size() + (*over)["dirs"].size(), 30000u);
    EXPECT_TRUE((*over)["truncated"].get<bool>());
}

TEST(IndexCache, AnEntryServesFor120SecondsPerRootId) {
    TempTree t;
    t.file("first.txt");
    // The cache reads this variable through the lambda, so moving it ahead replaces waiting.
    auto now = std::chrono::steady_clock::time_point{};
    fi::cache::Cache cache([&] { return now; });
    auto files = [&](const std::string& id, bool refresh) {
        auto r = fi::cached(cache, id, t.root(), {}, refresh);
        // 999 stands for a failed build, a count that the three files here can't reach.
        return r ? (**r)["files"].size() : 999u;
    };
    EXPECT_EQ(files("r1", false), 1u);
    t.file("second.txt");
    now += std::chrono::seconds(119);
    // Still 1 although a second file exists: at 119 seconds the stored answer is served without
    // looking at the disk.
    EXPECT_EQ(files("r1", false), 1u);
    EXPECT_EQ(files("r2", false), 2u) << "another id for the same folder has its own entry";
    now += std::chrono::seconds(1);
    // At exactly 120 seconds the entry has expired, so the folder is walked again.
    EXPECT_EQ(files("r1", false), 2u);
    t.file("third.txt");
    // The rebuilt entry started a new period, so the third file stays unseen until a refresh is
    // asked for.
    EXPECT_EQ(files("r1", false), 2u);
    EXPECT_EQ(files("r1", true), 3u);
    // A failed build leaves the entry as it was.
    fs::rename(t.root(), t.root().string() + ".moved");
    EXPECT_EQ(files("r1", true), 999u);
    EXPECT_EQ(files("r1", false), 3u);
    fs::rename(t.root().string() + ".moved", t.root());
}

TEST(Context, ShapesByKindSizeAndText) {
    TempTree t;
    t.dir("folder");
    t.file("small.txt", "hello\n");
    // 51,200 bytes is the largest size whose content is still included; the file below is one byte
    // over it.
    t.file("max.txt", std::string(51200, 'a'));
    t.file("over.txt", std::string(51201, 'a'));
    // The length is passed because the literal would otherwise end at its zero byte.
    t.file("nul.bin", std::string("a\0b", 3));
    t.file("bad.txt",
           "a\xff"
           "b");
    // The two links fail differently: this one stays in the project and is denied as a link, the
    // next leads out and is reported as outside.
    t.link("alias.txt", "small.txt");
    t.link("out", "/etc/hostname");
    // A leading slash is dropped from the path in the answer. The size counts the bytes on disk,
    // so "bad.txt" says 3 although its replaced content is longer. ".env" was never created and is
    // still denied, so the name is judged before the file is looked up.
    struct Case {
        const char* path;
        std::string answer;
    } cases[] = {
        {"folder", R"({"path":"folder","kind":"dir"})"},
        {"/small.txt", R"({"path":"small.txt","kind":"file","size":6,"content":"hello\n"})"},
        {"over.txt", R"({"path":"over.txt","kind":"file","size":51201,"inline":false,"reason":"large"})"},
        {"nul.bin", R"({"path":"nul.bin","kind":"file","size":3,"inline":false,"reason":"binary"})"},
        {"bad.txt",
         "{\"path\":\"bad.txt\",\"kind\":\"file\",\"size\":3,\"content\":\"a\xef\xbf\xbd"
         "b\"}"},
        {"alias.txt", "path_denied"},
        {"out", "path_outside_project"},
        {"missing", "not_found"},
        {".env", "path_denied"},
    };
    for (const auto& c : cases) {
        auto r = fi::context(t.root(), c.path, {});
        EXPECT_EQ(r ? r->dump() : r.error(), c.answer) << c.path;
    }
    // Checked by length alone, which keeps a 51,200-byte string out of the table.
    auto max = fi::context(t.root(), "max.txt", {});
    EXPECT_EQ((*max)["content"].get<std::string>().size(), 51200u);
}

// Runs as an unprivileged user (tests run as root in CI), so permissions bite.
TEST(Walks, UnreadableFoldersAreLeftOutWithoutAnError) {
    TempTree t;
    t.file("locked/inside.txt", "needle\n");
    t.file("open/seen.txt", "needle\n");
    ::chmod((t / "locked").c_str(), 0);
    // Root would pass over the mode bits and read the locked folder. The three answers are packed
    // into one JSON text to bring them back from the other user's run.
    const std::string text = quorvy::testing::run_as_nobody([&] {
        return Json::array({*quorvy::agent_code::tools::tree(t.root(), "", 3), *fi::build(t.root(), {}),
                            (*quorvy::agent_code::tools::search(t.root(), "", "needle", std::nullopt, 50))["hits"]})
            .dump();
    });
    const Json answers = Json::parse(text);
    // The locked folder is itself listed, since its name comes from the readable parent; only its
    // contents are missing.
    EXPECT_EQ(
        answers[0]["entries"].dump(),
        R"([{"path":"locked","kind":"dir"},{"path":"open","kind":"dir"},{"path":"open/seen.txt","kind":"file"}])");
    EXPECT_EQ(answers[1]["files"], Json::array({"open/seen.txt"}));
    EXPECT_EQ(answers[1]["dirs"], Json::array({"locked", "open"}));
    // Both files hold the needle, but only the one in the open folder can be searched.
    EXPECT_EQ(answers[2].size(), 1u);
}

}  // namespace
