// LIST lines of both layouts, reply framing, passive ports, path joining,
// listed names, MDTM times and the order of a listing.
#include <gtest/gtest.h>

#include "ftp/ftp.hpp"

namespace quorvy::ftp {
namespace {

constexpr std::int64_t kDay = 86400;
// 2026-06-15 12:00:00 UTC.
constexpr std::int64_t kNow = 1781524800;

// One LIST line with the fields expected from it; mtime is in seconds since 1970 in UTC and may be
// negative, as for the folder dated 1969 (297 days before the epoch, -25660800).
struct LineCase {
    const char* line;
    const char* name;
    bool dir;
    bool link;
    std::uint64_t size;
    std::int64_t mtime;
};

// DOS dates are read day first where that gives a real date: 01-02-21 is 1 February 2021, so
// 10:15AM gives 1612137600 + 36900 = 1612174500. 12-25-21 has no month 25 and is read as 25
// December. Among the Unix lines, a link's name ends at the first " -> ", and trailing spaces stay
// part of a name.
TEST(ListLine, ReadsUnixAndDosLines) {
    const LineCase cases[] = {
        {"-rw-r--r-- 1 u g 42 Jan 5 2021 a.txt", "a.txt", false, false, 42, 1609804800},
        {"drwxr-xr-x   2 ftp ftp 4096 Mar 10  1969 old", "old", true, false, 4096, -25660800},
        {"lrwxrwxrwx 1 u g 7 Jan 5 2021 up -> ../x -> y", "up", false, true, 7, 1609804800},
        {"-rw-r--r-- 1 u g 18446744073709551615 Jan 5 2021 big", "big", false, false, 18446744073709551615ull, 1609804800},
        {"-rw-r--r-- 1 u g 1 Jan 5 2021 name with  spaces ", "name with  spaces ", false, false, 1, 1609804800},
        // Without a year: this year when that is not in the future, else last year.
        {"-rw-r--r-- 1 u g 3 Jun 15 11:30 today", "today", false, false, 3, kNow - 1800},
        {"-rw-r--r-- 1 u g 3 Dec 24 18:00 christmas", "christmas", false, false, 3, 1766599200},
        {"01-02-21 10:15AM <DIR> docs", "docs", true, false, 0, 1612174500},
        {"01-02-21 12:05AM 1024 midnight.txt", "midnight.txt", false, false, 1024, 1612137900},
        {"12-25-21 03:00PM 5 late.txt", "late.txt", false, false, 5, 1640444400},
    };
    // The clock is passed in as kNow, so lines without a year give the same result on whatever day
    // the test runs: 24 December would still lie ahead in June 2026 and becomes 2025.
    for (const auto& c : cases) {
        auto p = parse_list_line(c.line, kNow);
        ASSERT_TRUE(p) << c.line;
        EXPECT_EQ(p->name, c.name) << c.line;
        EXPECT_EQ(p->is_dir, c.dir) << c.line;
        EXPECT_EQ(p->is_symlink, c.link) << c.line;
        EXPECT_EQ(p->size, c.size) << c.line;
        EXPECT_EQ(p->mtime, c.mtime) << c.line;
    }
}

// A small s or t means the special bit together with execute, a capital one the special bit alone.
// In -rwSr-S--T the plain bits are 0640 and the three special ones add 07000, giving 07640. A DOS
// line has no mode at all, which differs from the mode 0 of a line of dashes.
TEST(ListLine, UnixLinesCarryTheirPermissionBits) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"-rw------- 1 u g 1 Jan 5 2021 f", 0600},   {"-rw-r----- 1 u g 1 Jan 5 2021 f", 0640},
        {"-rwsr-xr-x 1 u g 1 Jan 5 2021 f", 04755},  {"-rwSr-S--T 1 u g 1 Jan 5 2021 f", 07640},
        {"drwxrwxrwt 1 u g 1 Jan 5 2021 d", 01777},  {"---------- 1 u g 1 Jan 5 2021 f", 0},
    };
    for (const auto& [line, mode] : cases) EXPECT_EQ(parse_list_line(line, kNow)->mode, mode) << line;
    EXPECT_EQ(parse_list_line("01-02-21 12:05AM 1024 dos.txt", kNow)->mode, std::nullopt);
}

// The overflowing size is 2^64, one more than the largest size the reading test accepts. 13-13-21
// fails because 13 is no month in either order.
TEST(ListLine, SkipsLinesItCannotRead) {
    for (const char* line : {"total 12", "crw-r--r-- 1 root root 1, 3 Jan 5 12:30 null",
                             "-rw-r--r-- 1 u g 18446744073709551616 Jan 5 2021 overflow",
                             "-rw-r--r-- 1 u g 1 Feb 30 2021 no-such-day", "-rw-r--r-- 1 u g 1 Foo 3 2021 month",
                             "-rw-r--r-- 1 u g 1 Jan 5 25:00 hour", "01-02-21 10:15AM 1,024 separated",
                             "01-02-21 10:15AM docs", "13-13-21 10:15AM 1 month", "01-02-21 13:15PM 1 hour", ""})
        EXPECT_FALSE(parse_list_line(line, kNow)) << line;
}

// feed has two layers: the outer one fails on a malformed line, the inner one is empty while a
// reply is still incomplete. One reader takes both replies in turn, so it has to start afresh
// after the first. Only a line with the opening code and a space ends a multi-line reply, so "200
// not the end" is kept as text.
TEST(Reply, FramesSingleAndMultiLineReplies) {
    ReplyReader r;
    auto one = r.feed("230 Login successful.");
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->code, 230);
    EXPECT_EQ((*one)->text, "Login successful.");

    EXPECT_FALSE(*r.feed("211-Features:"));
    EXPECT_FALSE(*r.feed(" MDTM"));
    EXPECT_FALSE(*r.feed("200 not the end: another code"));
    auto end = r.feed("211 End");
    ASSERT_TRUE(end && *end);
    EXPECT_EQ((*end)->code, 211);
    EXPECT_EQ((*end)->text, "Features:\n MDTM\n200 not the end: another code\nEnd");

    for (const char* bad : {"", "22", "2x0 no", "220x", "620 out of range", "hello"}) {
        // A new reader for each line, because inside an open multi-line reply a line without a
        // code is taken as text, as " MDTM" is above.
        ReplyReader fresh;
        auto r2 = fresh.feed(bad);
        ASSERT_FALSE(r2) << bad;
        EXPECT_EQ(r2.error(), kInvalidSyntax);
    }
}

// The last two PASV numbers are the high and low byte of the port: 156 * 256 + 65 = 40001. The
// address in front of them is not returned. Port 0, ports above 65535 and bytes above 255 give no
// port.
TEST(Passive, TakesOnlyThePort) {
    EXPECT_EQ(epsv_port("Entering Extended Passive Mode (|||40001|)"), 40001);
    EXPECT_EQ(epsv_port("ok (!!!21!)"), 21);
    EXPECT_EQ(epsv_port("(|||0|)"), std::nullopt);
    EXPECT_EQ(epsv_port("(|||70000|)"), std::nullopt);
    EXPECT_EQ(epsv_port("(|||12"), std::nullopt);
    EXPECT_EQ(pasv_port("Entering Passive Mode (10,1,2,3,156,65)."), 156 * 256 + 65);
    EXPECT_EQ(pasv_port("=127,0,0,1,4,1"), 1025);
    EXPECT_EQ(pasv_port("(1,2,3,4,256,1)"), std::nullopt);
    EXPECT_EQ(pasv_port("(1,2,3,4,5)"), std::nullopt);
}

TEST(RemotePath, JoinsAndScreensNames) {
    const std::tuple<const char*, const char*, const char*> joins[] = {
        {"/", "a", "/a"}, {"//", "a", "/a"}, {"/home/u/", "a", "/home/u/a"}, {"dir///", "n", "dir/n"},
        {"docs", "a", "docs/a"}, {"", "a", "a"}};
    for (const auto& [folder, name, joined] : joins) EXPECT_EQ(join_remote(folder, name), joined) << folder;

    using namespace std::string_view_literals;
    // The sv literals keep the NUL inside "a\0b"; as a plain C string the name would end after "a"
    // and be accepted. A colon is refused only as the second character after a letter, as in a
    // drive prefix, so "1:x" and "ab:" pass unchanged.
    for (std::string_view refused : {""sv, "."sv, ".."sv, "a/b"sv, "a\\b"sv, "a\0b"sv, "C:"sv, "c:x"sv, "Z:folder"sv})
        EXPECT_FALSE(sanitize_listing_name(refused)) << refused;
    for (std::string_view kept : {"1:x"sv, ":x"sv, "ab:"sv, ".profile"sv, " x "sv}) EXPECT_EQ(sanitize_listing_name(kept), kept);
}

// The digits must begin a word and be exactly fourteen: thirteen, fifteen or a letter in front
// give nothing, while a fraction after a dot is dropped. Times before 1970 give nothing either.
TEST(Mdtm, ReadsTheFirstFourteenDigitsAsUtc) {
    EXPECT_EQ(parse_mdtm("20210105000000"), 1609804800u);
    EXPECT_EQ(parse_mdtm("20210105000000.123"), 1609804800u);
    EXPECT_EQ(parse_mdtm("File time 20210105000000 ok"), 1609804800u);
    for (const char* bad : {"", "2021010500000", "x20210105000000", "202101050000001", "20210230000000",
                            "20210105240000", "19690101000000"})
        EXPECT_EQ(parse_mdtm(bad), std::nullopt) << bad;
}

TEST(Listing, FoldersFirstThenLowerCasedNamesInServerOrderForTies) {
    auto entry = [](std::string name, bool dir) {
        FtpEntry e;
        e.name = name;
        e.path = "/" + name;
        e.is_dir = dir;
        return e;
    };
    // "a.b" stands before "A.b" here and both lower to the same key, so the expected order holds
    // only with a stable sort. The dot sorts before letters, which puts both ahead of "ab", and
    // the first UTF-8 byte of "Émile" sorts after ASCII.
    std::vector<FtpEntry> list{entry("c.txt", false), entry("b", true),     entry("B.txt", false),
                               entry("A", true),      entry("Émile", false), entry("a.b", false),
                               entry("A.b", false),   entry("ab", false)};
    sort_listing(list);
    std::vector<std::string> names;
    for (auto& e : list) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "a.b", "A.b", "ab", "B.txt", "c.txt", "Émile"}));
}

}  // namespace
}  // namespace quorvy::ftp
