// The index's .gitignore handling against real git (check-ignore), and the
// search's case-sensitive hits against ripgrep, on the same trees.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "agent_code/files/confine.hpp"
#include "agent_code/files/file_index.hpp"
#include "agent_code/files/tools.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
namespace fi = quorvy::agent_code::file_index;
namespace tools = quorvy::agent_code::tools;
using quorvy::testing::run_output;
using quorvy::testing::TempTree;

namespace {

// Splits command output into a set of lines and drops blank ones. Order and duplicates disappear,
// so the comparisons below are about membership only.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

// One case: a small tree, its ignore files and the paths to ask about. Without `differs`, git
// supplies the expected answer.
struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> ignore_files;  // folder-relative .gitignore, its text
    std::vector<std::string> paths;                                 // a trailing "/" makes a folder
    // Set only where our glob differs from git's on purpose: the paths we ignore.
    std::optional<std::set<std::string>> differs;
};

// For each row, the paths missing from our index must be the ones git prints as ignored. In
// "folder only" the rule "out/" covers out, sub/out and sub/out/f, but not other/out, because that
// one is created as a plain file.
TEST(GitignoreOracle, TheIndexAgreesWithGitCheckIgnore) {
    // git check-ignore puts names with quotes, backslashes or non-ASCII bytes in C-style quotes,
    // so a new row with such a name would not compare equal as plain text.
    const std::vector<Row> rows = {
        {"folder only", {{".gitignore", "out/\n"}}, {"out/", "sub/out/", "sub/out/f", "other/out"}},
        {"anchored name", {{".gitignore", "/top\n"}}, {"top", "sub/top", "sub/x"}},
        {"folder and extension",
         {{".gitignore", "docs/*.md\n"}},
         {"docs/a.md", "docs/deep/b.md", "docs/c.txt", "a.md"}},
        {"any depth", {{".gitignore", "**/gen\n"}}, {"gen", "a/b/gen/", "a/b/gen/x", "a/gene"}},
        {"everything below", {{".gitignore", "logs/**\n"}}, {"logs/", "logs/a/b.txt", "logs/c", "logsx"}},
        {"nested negation",
         {{".gitignore", "*.log\n"}, {"sub/.gitignore", "!keep.log\n"}},
         {"keep.log", "a.log", "sub/keep.log", "sub/other.log"}},
        {"negation after a rule",
         {{".gitignore", "*.txt\n!important.txt\n"}},
         {"a.txt", "important.txt", "d/important.txt"}},
        {"no re-include inside an ignored folder", {{".gitignore", "dir/\n!dir/f\n"}}, {"dir/f", "dir/g"}},
        {"escapes", {{".gitignore", "\\#hash\n\\!bang\n"}}, {"#hash", "!bang", "hash", "bang"}},
        {"comments and blanks", {{".gitignore", "# note\n\n   \nreal\n"}}, {"# note", "real", "note"}},
        {"trailing spaces and CRLF", {{".gitignore", "a.tmp   \r\nb.o\r\n"}}, {"a.tmp", "b.o", "c.o"}},
        {"single byte and classes", {{".gitignore", "?.c\n[a-c]x\n"}}, {"x.c", "xy.c", "bx", "dx"}},
        {"deeper file overrides", {{".gitignore", "!*.keep\n"}, {"a/.gitignore", "*.keep\n"}}, {"x.keep", "a/y.keep"}},
        {"middle double star", {{".gitignore", "a/**/z\n"}}, {"a/z", "a/b/c/z", "b/a/z"}},
        {"anchored below the top",
         {{".gitignore", "a/b/*.c\n"}},
         {"a/b/x.c", "a/b/d/y.c", "a/c/x.c", "a/x.c", "q/a/b/z.c"}},
        {"anchored in a nested file",
         {{"s/.gitignore", "x/y\n*/z.o\n"}},
         {"s/x/y", "s/w/y", "s/w/x/y", "x/y", "s/k/z.o", "s/k/m/z.o", "s/z.o"}},
        {"a star component", {{".gitignore", "*/gen/*.c\n"}}, {"a/gen/f.c", "gen/f.c", "a/b/gen/f.c", "a/gen/g.h"}},
        {"class takes a slash", {{".gitignore", "a[/]b\n"}}, {"a/b", "ab"}, std::set<std::string>{"a/b"}},
        {"lone bracket is literal", {{".gitignore", "x[y\n"}}, {"x[y", "xy"}, std::set<std::string>{"x[y"}},
    };
    for (const auto& row : rows) {
        TempTree t;
        // check-ignore works only inside a repository, and the .git folder also gives the path
        // list below a place outside the compared tree.
        ASSERT_EQ(::system(("git init -q " + t.root().string()).c_str()), 0);
        for (const auto& [file, text] : row.ignore_files) t.file(file, text);
        std::ofstream list(t / ".git/paths");
        std::vector<std::string> names;
        for (std::string p : row.paths) {
            // The slash only chooses folder or file. It is dropped before the name is stored,
            // because the index's entries and git's echoed paths are compared with the bare name.
            if (p.ends_with('/')) {
                p.pop_back();
                t.dir(p);
            } else {
                t.file(p);
            }
            names.push_back(p);
            list << p << "\n";
        }
        // Closing flushes the list to disk; git reads it as standard input further down.
        list.close();
        const auto index = fi::build(t.root(), {});
        ASSERT_TRUE(index) << index.error();
        // Files and folders go into one set because a row may name either.
        std::set<std::string> listed;
        for (const auto& f : (*index)["files"]) listed.insert(f.get<std::string>());
        for (const auto& d : (*index)["dirs"]) listed.insert(d.get<std::string>());
        // "Ignored by us" means absent from the index, whatever the reason for the absence.
        std::set<std::string> ours;
        for (const auto& n : names)
            if (!listed.contains(n)) ours.insert(n);
        // git is not asked for these rows. The stated set pins our own result, such as "a[/]b"
        // ignoring a/b.
        if (row.differs) {
            EXPECT_EQ(ours, *row.differs) << row.name;
            continue;
        }
        // The excludesFile override keeps the user's global ignore rules out of the result. The cd
        // makes the listed paths relative to the repository, and the output echoes only those that
        // are ignored.
        const auto git = lines_of(run_output("cd '" + t.root().string() +
                                             "' && git -c core.excludesFile=/dev/null check-ignore --no-index "
                                             "--stdin < .git/paths"));
        EXPECT_EQ(ours, git) << row.name;
    }
}

// Both sides are reduced to "path:line" strings, so columns, hit text and the order of results are
// not compared.
TEST(SearchOracle, CaseSensitiveHitsAgreeWithRipgrep) {
    TempTree t;
    t.file("a.txt", "Needle one\nneedle two\n  Needle three  \n");
    t.file("b/c.rs", "x\r\nlet Needle = 1;\r\n");
    t.file("b/d/e.md", "no\nNeedle\nNeedleNeedle\n");
    t.file(".hidden/f", "Needle hidden\n");
    t.file("node_modules/g.js", "Needle\n");  // refused by us
    t.file(".env", "Needle\n");               // refused by us
    // The explicit length of 7 keeps the NUL byte, which a plain literal conversion would cut off.
    t.file("bin.dat", std::string("Needle\0", 7));
    t.file("Z", "last Needle");
    // ripgrep does not follow links by default, so a hit reported under lnk would break the
    // comparison.
    t.link("lnk", t / "a.txt");

    auto r = tools::search(t.root(), "", "Needle", std::nullopt, 200);
    ASSERT_TRUE(r);
    std::set<std::string> ours;
    for (const auto& h : (*r)["hits"]) ours.insert(h["path"].get<std::string>() + ":" + h["line"].dump());

    std::set<std::string> rg;
    const std::string root = t.root().string();
    // --no-ignore and --hidden make ripgrep visit what it would normally skip. With -o the text
    // after the last colon is just the match, which has no colon of its own.
    for (const auto& line :
         lines_of(run_output("rg -F --no-ignore --hidden -n --no-heading -o 'Needle' '" + root + "' 2>/dev/null"))) {
        // root/path:line:match
        std::string rest = line.substr(root.size() + 1);
        // Cutting twice from the right: "b/d/e.md:2:Needle" becomes "b/d/e.md:2", then the path
        // "b/d/e.md".
        rest = rest.substr(0, rest.rfind(':'));
        const std::string path = rest.substr(0, rest.rfind(':'));
        // Paths our search refuses are taken out of ripgrep's side using the same rule, so this
        // test does not judge the rule itself.
        if (quorvy::agent_code::confine::denied(path)) continue;
        rg.insert(rest);
    }
    // ripgrep's errors are discarded, so without this check a missing rg could pass as two empty
    // sets.
    EXPECT_FALSE(rg.empty()) << "ripgrep found nothing";
    EXPECT_EQ(ours, rg);
}

}  // namespace
