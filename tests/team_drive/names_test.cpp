// The drive's name and path rules, one table per rule.
#include <gtest/gtest.h>

#include <set>

#include "team_drive/core/names.hpp"
#include "team_drive/core/path.hpp"

namespace quorvy::team_drive {
namespace {

using names::TargetOs;

// Only the whole name counts, and an ending needs its dot: "Report.TMP" is ignored, while "tmp"
// and "x.tmp.txt" are kept. A leading tilde alone is not enough, as "~a" shows, and "Icon" is
// ignored only with its trailing carriage return.
TEST(DriveNames, IgnoredNames) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"~$Budget.xlsx", true}, {".~lock.doc#", true}, {".#notes", true},   {"draft~", true},
        {"~", true},             {".sb-x", true},       {".goutputstream-ABC", true},
        {".~LOCK.x", false},     {"Thumbs.DB", true},   {"DESKTOP.INI", true}, {".DS_Store", true},
        {"Report.TMP", true},    {"x.Crdownload", true}, {"x.tmp.txt", false}, {"tmp", false},
        {"", false},             {"Icon\r", true},      {"Icon", false},       {".quorvy", true},
        {".Quorvy", true},       {"a.quorvy-tmp", true}, {".swp", true},       {"x.SWX", true},
        {"ehthumbs.db", true},   {"a", false},          {"~a", false},
        // The lower-case test is Unicode's: KELVIN SIGN lowers to "k".
        {"DES\u212ATOP.INI", true},
    };
    for (const auto& [name, ignored] : cases) EXPECT_EQ(names::is_ignored(name), ignored) << name;
}

// One ignored component anywhere hides the whole path, so "a/.DS_Store/b" is ignored although its
// last part is plain. The empty components that "a//b", "a/b/" and "/" produce do not count as
// ignored, in line with the empty name in the table above.
TEST(DriveNames, IgnoredPaths) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a/.DS_Store/b", true}, {".quorvy/tmp/x", true}, {"a//b", false}, {"a/b/", false},
        {"a/b~", true},          {"", false},             {"/", false},    {"x/y/z.txt", false},
    };
    for (const auto& [path, ignored] : cases) EXPECT_EQ(names::path_is_ignored(path), ignored) << path;
}

TEST(DriveNames, InvalidOn) {
    using Code = std::optional<std::string_view>;
    // An empty optional stands for "allowed on this system", so a row reads as the expected code
    // or ok for each column.
    const Code ok;
    struct Case {
        std::string name;
        Code windows, mac, linux;
    };
    // Reserved device names match on the part before the dot, with spaces at its end dropped: "con
    // .txt" fails like "CON.txt". A longer word ("console"), a number outside the set ("com0",
    // "lpt10") or a leading space (" con") passes. The explicit length 3 keeps the NUL inside
    // "a\0b"; without it the string would end after "a".
    const std::vector<Case> cases = {
        {"..", names::kEmptyOrDot, names::kEmptyOrDot, names::kEmptyOrDot},
        {".", names::kEmptyOrDot, names::kEmptyOrDot, names::kEmptyOrDot},
        {"", names::kEmptyOrDot, names::kEmptyOrDot, names::kEmptyOrDot},
        {"a:b", names::kBadChar, names::kBadChar, ok},
        {std::string("a\0b", 3), names::kBadChar, names::kBadChar, names::kBadChar},
        {"a\tb", names::kBadChar, ok, ok},
        {"a<b", names::kBadChar, ok, ok},
        {"a\"b", names::kBadChar, ok, ok},
        {"CON.txt", names::kReservedName, ok, ok},
        {"con .txt", names::kReservedName, ok, ok},
        {"Lpt9", names::kReservedName, ok, ok},
        {"nul", names::kReservedName, ok, ok},
        {"console", ok, ok, ok},
        {"com0", ok, ok, ok},
        {"lpt10", ok, ok, ok},
        {" con", ok, ok, ok},
        {"file.", names::kTrailingDotOrSpace, ok, ok},
        {"file ", names::kTrailingDotOrSpace, ok, ok},
        {"Résumé.pdf", ok, ok, ok},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names::invalid_on(TargetOs::Windows, c.name), c.windows) << c.name;
        EXPECT_EQ(names::invalid_on(TargetOs::Mac, c.name), c.mac) << c.name;
        EXPECT_EQ(names::invalid_on(TargetOs::Linux, c.name), c.linux) << c.name;
        // A rule byte past the known systems applies the common checks only.
        EXPECT_EQ(names::invalid_on(static_cast<TargetOs>(7), c.name), c.linux) << c.name;
    }
    EXPECT_EQ(names::invalid_on(TargetOs::Windows, "a/b"), names::kBadChar);
}

// The rows fix the order of the steps: drop bad characters, trim spaces, then strip dots at the
// end. " Team. " gives "Team", but "Team ." gives "Team " because no second trim follows the dots.
// Whatever ends up empty becomes "Quorvy". The bytes c2 85 are one control character in UTF-8 and
// must go as a pair.
TEST(DriveNames, SafeLabel) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"   ", "Quorvy"},
        {"...", "Quorvy"},
        {"", "Quorvy"},
        {"A/B:C", "ABC"},
        {std::string(50, 'x'), std::string(40, 'x')},
        {" Team. ", "Team"},
        {"Team .", "Team "},  // only dots go after the trim
        {"a\x01\x7f\xc2\x85z", "az"},
        {"\"*<>?\\|Ana", "Ana"},
        // The 40 counts kept characters, not dropped ones.
        {std::string(10, '*') + std::string(45, 'b'), std::string(40, 'b')},
        {"Zoë", "Zoë"},
    };
    for (const auto& [label, safe] : cases) EXPECT_EQ(names::safe_label(label), safe) << label;
}

TEST(DrivePaths, Fold) {
    // Folding lowers case without expanding letters, so the sharp s never equals "ss" and these
    // two names can live side by side.
    EXPECT_NE(path::fold("Straße"), path::fold("STRASSE"));
    EXPECT_EQ(path::fold("Straße"), "straße");
    // An "e" followed by a combining accent must equal the single accented letter, since the same
    // name can arrive in either form.
    EXPECT_EQ(path::fold("Re\u0301sume\u0301"), path::fold("R\u00e9sum\u00e9"));
    EXPECT_EQ(path::fold("A/B"), path::fold("a/b"));
    // The slash survives, so a whole relative path can be folded in one call and still be split
    // afterwards.
    EXPECT_EQ(path::fold("A/B"), "a/b");
    // Whole-text lower case: a final sigma stays final.
    EXPECT_EQ(path::fold("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
    // A sigma that starts a word takes the ordinary lower-case form, so the choice depends on its
    // neighbours and text must not be folded letter by letter.
    EXPECT_EQ(path::fold("\u03A3\u0391"), "\u03C3\u03B1");
    // Width variants and white space are kept.
    EXPECT_NE(path::fold("\uFF21"), path::fold("a"));
    EXPECT_EQ(path::fold(" A "), " a ");
}

TEST(DrivePaths, UniqueConflictName) {
    // With nothing taken the first candidate wins, which leaves these cases to test only where the
    // suffix goes.
    const auto none = [](const std::string&) { return false; };
    // The suffix goes before the last dot. A name whose only dot comes first (".env") has no
    // extension, and in "notes." the bare dot is the extension and stays at the end.
    EXPECT_EQ(path::unique_conflict_name("report.final.pdf", "Ana", "2024-05-01", none),
              "report.final (conflict, Ana, 2024-05-01).pdf");
    EXPECT_EQ(path::unique_conflict_name(".env", "Ana", "2024-05-01", none), ".env (conflict, Ana, 2024-05-01)");
    EXPECT_EQ(path::unique_conflict_name("notes.", "Ana", "2024-05-01", none), "notes (conflict, Ana, 2024-05-01).");
    EXPECT_EQ(path::unique_conflict_name("README", "Ana", "2024-05-01", none), "README (conflict, Ana, 2024-05-01)");

    // The test sees folded candidates only; the answer keeps its case.
    std::vector<std::string> asked;
    // These entries say "ana" in lower case because the callback receives folded text; an entry
    // with "Ana" would never match.
    const std::set<std::string> taken = {"report.final (conflict, ana, 2024-05-01).pdf",
                                         "report.final (conflict 2, ana, 2024-05-01).pdf"};
    // The plain candidate is refused, then number 2, then number 3 is free, which makes three
    // calls. The first attempt carries no number, so counting begins at 2.
    auto name = path::unique_conflict_name("report.final.pdf", "Ana", "2024-05-01", [&](const std::string& f) {
        asked.push_back(f);
        return taken.contains(f);
    });
    EXPECT_EQ(name, "report.final (conflict 3, Ana, 2024-05-01).pdf");
    // An assertion that stops the test, because the next line indexes into the list.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1], "report.final (conflict 2, ana, 2024-05-01).pdf");
}

}  // namespace
}  // namespace quorvy::team_drive
