// Folder tree, text search and line-range read on trees made by the tests.
#include "agent_code/files/tools.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "agent_code/files/file_index.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
namespace tools = quorvy::agent_code::tools;
using quorvy::common::json::Json;
using quorvy::testing::TempTree;

namespace {

std::string error_of(const tools::Result<Json>& r) { return r ? "ok" : r.error(); }

std::vector<std::string> paths_of(const Json& tree) {
    std::vector<std::string> out;
    for (const auto& e : tree["entries"]) out.push_back(e["path"].get<std::string>());
    return out;
}

std::string lines(int from, int to, const std::string& prefix = "line ") {
    std::string s;
    for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
    return s;
}

// ---- tree ----------------------------------------------------------------------

TEST(Tree, ListsSortedFolderFirstAndLeavesRefusedNamesOut) {
    TempTree t;
    t.file("b");
    t.file("B");
    t.file("a/x");
    t.file("a/.env");
    t.file("a/server.key");
    t.file("node_modules/m/index.js");
    t.file(".git/config");
    t.file("Build/out.txt");
    t.file("secrets");
    t.file("src/main.rs");
    t.link("lnk", t / "src");
    auto tree = tools::tree(t.root(), "", 2);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(tree->dump(), R"({"root":"","entries":[{"path":"B","kind":"file"},{"path":"a","kind":"dir"},)"
                            R"({"path":"a/x","kind":"file"},{"path":"b","kind":"file"},{"path":"lnk","kind":"file"},)"
                            R"({"path":"src","kind":"dir"},{"path":"src/main.rs","kind":"file"}],"truncated":false})");
    auto sub = tools::tree(t.root(), "src", 2);
    EXPECT_EQ((*sub)["root"], "src");
    EXPECT_EQ(paths_of(*sub), std::vector<std::string>{"src/main.rs"});
}

TEST(Tree, DepthAndEntryLimits) {
    TempTree t;
    t.file("d1/d2/d3/d4/d5/d6/d7/d8/f");
    auto depth_of = [&](std::uint64_t depth) { return paths_of(*tools::tree(t.root(), "", depth)).size(); };
    EXPECT_EQ(depth_of(0), 1u);
    EXPECT_EQ(depth_of(1), 1u);
    EXPECT_EQ(depth_of(2), 2u);
    EXPECT_EQ(depth_of(100), 6u);

    TempTree wide;
    for (int i = 0; i < 400; ++i) wide.file("f" + std::to_string(1000 + i));
    auto full = tools::tree(wide.root(), "", 1);
    EXPECT_EQ((*full)["entries"].size(), 400u);
    EXPECT_FALSE((*full)["truncated"].get<bool>());
    wide.file("g401");
    auto over = tools::tree(wide.root(), "", 1);
    EXPECT_EQ((*over)["entries"].size(), 400u);
    EXPECT_TRUE((*over)["truncated"].get<bool>());
}

TEST(Tree, Failures) {
    TempTree t;
    t.file("f.txt");
    EXPECT_EQ(error_of(tools::tree(t.root(), "f.txt", 2)), "not_a_folder");
    EXPECT_EQ(error_of(tools::tree(t.root(), "../x", 2)), "path_outside_project");
    EXPECT_EQ(error_of(tools::tree(t / "gone", "", 2)), "project_folder_missing");
}

// ---- search --------------------------------------------------------------------

std::set<int> hit_lines(const fs::path& root, const std::string& query) {
    auto r = tools::search(root, "", query, std::nullopt, 200);
    std::set<int> out;
    if (!r) return {-1};
    for (const auto& h : (*r)["hits"]) out.insert(h["line"].get<int>());
    return out;
}

TEST(Search, SmartCaseByUnicodeUpperCase) {
    TempTree t;
    t.file("words.txt", "Foo\nfoo\nFOO\n\u00c4\n\u00e4\n\u00df\n\u1e9e\n\u0130\ni\u0307\n foo\nss\n");
    struct Case {
        std::string query;
        std::set<int> lines;
    } cases[] = {
        {"Foo", {1}},       {"foo", {1, 2, 3, 10}}, {"\u00c4", {4}},  // upper case: case-sensitive
        {"\u00e4", {4, 5}}, {"\u00df", {6, 7}},                       // capital sharp s lowers to it; "ss" does not
        {"\u0130", {8}},    {"i\u0307", {8, 9}},  // dotted capital I lowers to i and a combining dot
        {" foo", {10}},                           // the query keeps its spaces
    };
    for (const auto& c : cases) EXPECT_EQ(hit_lines(t.root(), c.query), c.lines) << c.query;
    EXPECT_EQ(error_of(tools::search(t.root(), "", "  \t", std::nullopt, 50)), "empty_query");
    EXPECT_EQ(error_of(tools::search(t.root(), "", "", std::nullopt, 50)), "empty_query");
}

TEST(Search, HitCapsAndTruncation) {
    struct Case {
        int matching;
        std::uint64_t cap;
        std::size_t hits;
        bool truncated;
    } cases[] = {
        {60, 50, 50, true}, {50, 50, 50, true}, {49, 50, 49, false}, {5, 0, 1, true}, {250, 1000, 200, true},
    };
    for (const auto& c : cases) {
        TempTree t;
        t.file("a.txt", lines(1, c.matching, "needle "));
        auto r = tools::search(t.root(), "", "needle", std::nullopt, c.cap);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["hits"].size(), c.hits) << c.matching << " cap " << c.cap;
        EXPECT_EQ((*r)["truncated"].get<bool>(), c.truncated) << c.matching << " cap " << c.cap;
        EXPECT_FALSE(r->contains("note"));
    }
}

TEST(Search, AnswerShapeTrimmingAndLongLines) {
    TempTree t;
    t.file("src/a.rs", "  let needle = 1;\r\n" + std::string(1000, 'x') + "needle\n");
    auto r = tools::search(t.root(), "src/a.rs", "needle", std::nullopt, 50);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["hits"][0].dump(), R"({"path":"src/a.rs","line":1,"text":"let needle = 1;"})");
    EXPECT_EQ((*r)["hits"][1]["text"], std::string(400, 'x'));
    EXPECT_EQ((*r)["files_searched"], 1);
    auto keys = std::vector<std::string>();
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"query", "hits", "files_searched", "truncated"}));
}

TEST(Search, SkipsRefusedLargeBinaryAndBadFiles) {
    TempTree t;
    for (const char* p :
         {"node_modules/a.js", "target/b.rs", ".git/c", ".env", "id_rsa", "my_secret.txt", "deep/Build/x"})
        t.file(p, "needle\n");
    t.file("big", std::string(2097152 - 7, 'a') + "needle\n");  // exactly 2 MiB: searched
    t.file("bigger", std::string(2097152 - 6, 'a') + "needle\n");
    t.file("binary", std::string("\0needle\n", 8));
    t.file("late_nul", std::string(4096, 'a') + "\nneedle\n" + std::string(1, '\0'));
    t.file("bad_utf8", "needle 1\n\xff\xfe\nneedle 3\n");
    auto r = tools::search(t.root(), "", "needle", std::nullopt, 200);
    ASSERT_TRUE(r);
    std::vector<std::string> got;
    for (const auto& h : (*r)["hits"]) got.push_back(h["path"].get<std::string>() + ":" + h["line"].dump());
    EXPECT_EQ(got, (std::vector<std::string>{"bad_utf8:1", "big:1", "late_nul:2"}));
    EXPECT_EQ((*r)["files_searched"], 3);
}

TEST(Search, SuffixFilterIsPlainLowerCaseText) {
    TempTree t;
    for (const char* p : {"README.md", "notes.MD", "bars", "main.rs", "x.txt"}) t.file(p, "needle\n");
    auto files_of = [&](const std::string& ext) {
        std::vector<std::string> out;
        const Json answer = *tools::search(t.root(), "", "needle", ext, 50);
        for (const auto& h : answer["hits"]) out.push_back(h["path"].get<std::string>());
        return out;
    };
    EXPECT_EQ(files_of("md"), (std::vector<std::string>{"README.md", "notes.MD"}));
    EXPECT_EQ(files_of("rs"), (std::vector<std::string>{"bars", "main.rs"}));
    EXPECT_EQ(files_of(".rs"), (std::vector<std::string>{"main.rs"}));
}

TEST(Search, StopsEarlyOnLargeFoldersWithANote) {
    TempTree t;
    for (int i = 0; i < 10; ++i) t.file("f" + std::to_string(i), "nothing\n");
    tools::SearchLimits few;
    few.max_files = 4;
    auto r = tools::search(t.root(), "", "needle", std::nullopt, 50, few);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["files_searched"], 4);
    EXPECT_TRUE((*r)["truncated"].get<bool>());
    EXPECT_EQ((*r)["note"], std::string(tools::kSearchNote));
    tools::SearchLimits no_time;
    no_time.max_time = std::chrono::nanoseconds(-1);
    EXPECT_EQ((*tools::search(t.root(), "", "needle", std::nullopt, 50, no_time))["files_searched"], 0);
    // A walk that ends by itself is never stopped early.
    few.max_files = 10;
    EXPECT_FALSE((*tools::search(t.root(), "", "needle", std::nullopt, 50, few))["truncated"].get<bool>());
}

TEST(Search, ManyFilesKeepWalkOrderAndStopAtTheRightFile) {
    // Enough files that they are searched on several threads.
    TempTree t;
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 300; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "d%d/f%03d", d, f);
            t.file(name, f % 7 == 0 ? "x\nNeedle here\nneedle again\n" : "nothing\n");
        }
    std::vector<std::pair<std::string, int>> expected;
    for (int d = 0; d < 6; ++d)
        for (int f = 0; f < 300; f += 7) {
            char name[32];
            std::snprintf(name, sizeof name, "d%d/f%03d", d, f);
            expected.emplace_back(name, 2);
            expected.emplace_back(name, 3);
        }
    auto hits_of = [](const Json& answer) {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& h : answer["hits"]) out.emplace_back(h["path"].get<std::string>(), h["line"].get<int>());
        return out;
    };
    auto all = tools::search(t.root(), "", "needle", std::nullopt, 200);
    ASSERT_TRUE(all);
    expected.resize(200);
    EXPECT_EQ(hits_of(*all), expected);
    EXPECT_TRUE((*all)["truncated"].get<bool>());

    tools::SearchLimits few;
    few.max_files = 1000;
    auto stopped = tools::search(t.root(), "", "absent", std::nullopt, 50, few);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["files_searched"], 1000);
    EXPECT_EQ((*stopped)["note"], std::string(tools::kSearchNote));
}

// ---- read ----------------------------------------------------------------------

Json read_ok(const fs::path& root, const std::string& path, std::uint64_t first,
             std::optional<std::uint64_t> last = std::nullopt) {
    auto r = tools::read(root, path, first, last);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
}

TEST(Read, WindowsOfAtMost400Lines) {
    TempTree t;
    t.file("long.txt", lines(1, 1000));
    t.file("ten.txt", lines(1, 10));
    struct Case {
        std::string file;
        std::uint64_t first;
        std::optional<std::uint64_t> last;
        std::uint64_t start, end, total;
        std::string first_line;
    } cases[] = {
        {"long.txt", 1, std::nullopt, 1, 400, 1000, "1\tline 1"},
        {"long.txt", 401, std::nullopt, 401, 800, 1000, "401\tline 401"},
        {"long.txt", 0, std::nullopt, 1, 400, 1000, "1\tline 1"},
        {"long.txt", 9, 3, 9, 9, 1000, "9\tline 9"},
        {"long.txt", 5, 1000, 5, 404, 1000, "5\tline 5"},
        {"ten.txt", 20, std::nullopt, 20, 10, 10, ""},
        {"ten.txt", UINT64_MAX, 5, UINT64_MAX, 10, 10, ""},
    };
    for (const auto& c : cases) {
        auto r = read_ok(t.root(), c.file, c.first, c.last);
        EXPECT_EQ(r["start"], c.start);
        EXPECT_EQ(r["end"], c.end);
        EXPECT_EQ(r["total_lines"], c.total);
        const std::string text = r["text"];
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
        if (c.end >= c.start) EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.end - c.start);
    }
    EXPECT_EQ(
        read_ok(t.root(), "ten.txt", 1).dump(), R"({"path":"ten.txt","start":1,"end":10,"total_lines":10,"text":")" +
                                                    [] {
                                                        std::string s;
                                                        for (int i = 1; i <= 10; ++i)
                                                            s += (i > 1 ? "\\n" : "") + std::to_string(i) + "\\tline " +
                                                                 std::to_string(i);
                                                        return s;
                                                    }() +
                                                    "\"}");
}

TEST(Read, LineEndingsBadBytesAndLongLines) {
    TempTree t;
    t.file("crlf.txt", "a\r\nb\r\nc");
    EXPECT_EQ(read_ok(t.root(), "crlf.txt", 1)["text"], "1\ta\n2\tb\n3\tc");
    t.file("bad.txt", "one\ntwo\nth\xffree\nfour\n");
    EXPECT_EQ(read_ok(t.root(), "bad.txt", 1)["text"], "1\tone\n2\ttwo\n3\t\n4\tfour");
    // A line longer than the read buffer, and one longer than 400 characters shown.
    t.file("wide.txt", std::string(10000, 'y') + "\n\u00e9" + std::string(500, 'z') + "\nend");
    auto wide = read_ok(t.root(), "wide.txt", 1);
    EXPECT_EQ(wide["total_lines"], 3);
    EXPECT_EQ(wide["text"], "1\t" + std::string(400, 'y') + "\n2\t\u00e9" + std::string(399, 'z') + "\n3\tend");
    t.file("empty.txt", "");
    EXPECT_EQ(read_ok(t.root(), "empty.txt", 1)["total_lines"], 0);
    t.file("nl.txt", "\n");
    EXPECT_EQ(read_ok(t.root(), "nl.txt", 1)["total_lines"], 1);
}

TEST(Read, Failures) {
    TempTree t;
    t.dir("folder");
    t.file("max.txt", std::string(2097152, 'a'));
    t.file("over.txt", std::string(2097153, 'a'));
    t.file("nul.bin", std::string("ab\0cd", 5));
    t.file(".env", "A=1\n");
    EXPECT_EQ(error_of(tools::read(t.root(), "folder", 1, std::nullopt)), "not_a_file");
    EXPECT_EQ(error_of(tools::read(t.root(), "max.txt", 1, std::nullopt)), "ok");
    EXPECT_EQ(error_of(tools::read(t.root(), "over.txt", 1, std::nullopt)), "file_too_large");
    EXPECT_EQ(error_of(tools::read(t.root(), "nul.bin", 1, std::nullopt)), "not_text");
    EXPECT_EQ(error_of(tools::read(t.root(), ".env", 1, std::nullopt)), "path_denied");
    EXPECT_EQ(error_of(tools::read(t.root(), "nope", 1, std::nullopt)), "not_found");
    EXPECT_EQ(error_of(tools::read(t / "gone", "x", 1, std::nullopt)), "project_folder_missing");
}

}  // namespace

// ---- a writer's temporary files ---------------------------------------------------

// The tree, the search and the index never show a writer's partial file; one
// that no live writer holds (of a writer killed before its rename) goes at
// the listing, a live writer's stays.
TEST(Listings, LeaveWritersPartialFilesOutAndClearTheDeadOnes) {
    TempTree t;
    t.file("main.txt", "needle\n");
    t.file("main.txt.quorvy-partial", "needle, unanswered\n");
    t.file("src/lib.txt.quorvy-partial-2", "needle, unanswered\n");
    t.file("src/live.txt.quorvy-partial", "needle, being written\n");
    const int live = ::open((t / "src/live.txt.quorvy-partial").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    auto tree = tools::tree(t.root(), "", 3);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(paths_of(*tree), (std::vector<std::string>{"main.txt", "src"}));
    auto found = tools::search(t.root(), "", "needle", std::nullopt, 10);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["hits"].size(), 1u) << found->dump();
    auto index = quorvy::agent_code::file_index::build(t.root(), {});
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index->dump().find("quorvy-partial"), std::string::npos) << index->dump();
    EXPECT_FALSE(fs::exists(t / "main.txt.quorvy-partial"));
    EXPECT_FALSE(fs::exists(t / "src/lib.txt.quorvy-partial-2"));
    EXPECT_TRUE(fs::exists(t / "src/live.txt.quorvy-partial")) << "a live writer's file stays";
    ::close(live);
}
