// The .gitignore line reader and the byte glob.
#include "agent_code/files/gitignore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "temp_tree.hpp"

namespace gi = quorvy::agent_code::gitignore;

namespace {

// Flattens a rule into one string so that the table can compare it at once: a leading "!" for a
// negation, then the stored pattern, then the two flags as words.
std::string shown(const std::optional<gi::Rule>& r) {
    if (!r) return "none";
    return (r->negate ? "!" : "") + r->pattern + (r->dir_only ? " dir" : "") + (r->anchored ? " anchored" : "");
}

// Trailing white space goes first, then a leading "!" is taken as negation. Trailing slashes limit
// the rule to folders, and a slash at the front or in the middle anchors it. So "!/x/y//" becomes
// the negated pattern "x/y" with both flags, while "out/" isn't anchored, because its only slash
// is the trailing one.
TEST(GitignoreLine, BecomesARuleOrNothing) {
    struct Case {
        const char* line;
        const char* rule;
    } cases[] = {
        {"", "none"},
        {"   ", "none"},
        {"# comment", "none"},
        {"!", "none"},
        {"\\", "none"},
        {"/", "none"},
        {"///", "none"},
        {"\\#a", "#a"},
        {"\\!keep", "!keep"},  // a literal "!", not a negation
        {"!keep.log", "!keep.log"},
        {"out/", "out dir"},
        {"/top", "top anchored"},
        {"docs/*.md", "docs/*.md anchored"},
        {"**/gen", "**/gen anchored"},
        {"logs/**", "logs/** anchored"},
        {"a.tmp \t\r", "a.tmp"},
        {"  lead", "  lead"},  // leading white space is part of the pattern
        {"a\\b", "a\\b"},
        {"!/x/y//", "!x/y dir anchored"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(gi::parse_line(c.line)), c.rule) << '"' << c.line << '"';
}

TEST(GitignoreFile, SplitsLinesAndDropsCarriageReturns) {
    // Five lines give three rules: the blank one and the comment leave nothing behind, and the
    // last line counts without a newline.
    auto rules = gi::parse("*.o\r\n\r\n# c\n!keep.o\nlast");
    // Fatal, because the lines below index into the list.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].pattern, "*.o");
    EXPECT_TRUE(rules[1].negate);
    EXPECT_EQ(rules[2].pattern, "last");

    quorvy::testing::TempTree t;
    // Passes on whatever open returns, so the missing file reaches load_fd as -1. With O_NONBLOCK
    // the open wouldn't wait if the path were a FIFO.
    const auto opened = [](const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); };
    t.file("good/.gitignore", "ok\n!keep\n");
    EXPECT_EQ(gi::load_fd(opened(t / "good/.gitignore")).size(), 2u);
    t.file(".gitignore", "ok\n\xff\xfe\n");
    // The valid "ok" line is lost as well: the file is judged as a whole, not line by line.
    EXPECT_TRUE(gi::load_fd(opened(t / ".gitignore")).empty()) << "a file that is not UTF-8 counts as empty";
    EXPECT_TRUE(gi::load_fd(opened(t / "missing")).empty());
    EXPECT_TRUE(gi::load_fd(opened(t / "good")).empty()) << "a folder is no .gitignore";
}

TEST(GitignoreVerdict, TheLastMatchingRuleWins) {
    // Order matters: "a/keep.log" matches both of the first two rules, and the later "!" decides.
    auto rules = gi::parse("*.log\n!keep.log\nout/\n/top\n");
    EXPECT_EQ(gi::ignored(rules, "a/b.log", false), gi::Verdict::Ignored);
    EXPECT_EQ(gi::ignored(rules, "a/keep.log", false), gi::Verdict::NotIgnored);
    EXPECT_EQ(gi::ignored(rules, "x/out", true), gi::Verdict::Ignored);
    // A file named "out" doesn't meet the folder-only rule. NoMatch means that no rule applied,
    // whereas NotIgnored means that a negation had the last word.
    EXPECT_EQ(gi::ignored(rules, "x/out", false), gi::Verdict::NoMatch);
    EXPECT_EQ(gi::ignored(rules, "top", false), gi::Verdict::Ignored);
    // "/top" is tied to the folder of the rules, but "*.log" has no slash and so matches a name at
    // any depth.
    EXPECT_EQ(gi::ignored(rules, "a/top", false), gi::Verdict::NoMatch);
}

TEST(Glob, MatchesBytesOverTheWholeText) {
    struct Case {
        std::string pattern;
        std::string text;
        bool match;
    } cases[] = {
        {"", "", true},
        {"", "a", false},
        {"a?c", "abc", true},
        {"a?c", "a/c", false},
        {"*.rs", "main.rs", true},
        {"*.rs", "src/main.rs", false},
        {"*", "", true},
        {"a*", "a", true},
        {"**", "a/b/c", true},
        {"a/**", "a/b/c", true},
        {"a/**", "a", false},
        {"**/x", "x", true},
        {"**/x", "a/b/x", true},
        {"**/x", "ax", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a]", "b", true},
        {"[!a]", "a", false},
        {"[^a]", "b", true},
        {"[a-]", "-", true},
        {"[-a]", "-", true},
        {"[]", "]", false},
        {"[]", "", false},
        {"[!]", "q", true},
        {"[^]", "/", true},
        {"[x", "[x", true},
        {"[x", "x", false},
        {"a[/]b", "a/b", true},  // classes take "/" too
        {"A", "a", false},
        {"*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a'), false},
    };
    // In the last case the text has no "b". Trying each way to share out 200 letters among the
    // stars would practically not end, so this also holds the matcher to limited backtracking.
    for (const auto& c : cases) EXPECT_EQ(gi::glob(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
