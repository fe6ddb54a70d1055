// Cutting one command's output and status out of a terminal's byte stream.
#include <gtest/gtest.h>

#include "ssh_term/capture.hpp"

namespace quorvy::ssh_term::test {
namespace {

// Feeds made-up terminal streams to Capture and checks the text, exit status and flags that come
// out. Output counts from the start mark up to the end mark, which is followed by a status text
// and a BEL. feed() returns nothing until the capture has finished, and into_partial() takes what
// there is from one that has not.
const std::string kStart = "\x1b]7771;A;m1\x07";
// Left open on purpose: each test appends the status and the closing \x07 itself.
const std::string kEnd = "\x1b]7771;Z;m1;";

// Feeds the stream in pieces of the given size; the result once finished.
std::optional<CaptureResult> feed_in(Capture& c, const std::string& stream, std::size_t piece) {
    std::optional<CaptureResult> r;
    // Stops at the piece that finishes the capture. The piece size must not be zero, or the loop
    // would not advance.
    for (std::size_t i = 0; i < stream.size() && !r; i += piece) r = c.feed(std::string_view(stream).substr(i, piece));
    return r;
}

TEST(Capture, FindsMarksSplitAnywhereAndCleansTheOutput) {
    // Text before the start mark is dropped, as are the colour codes, the title sequence and ESC
    // c, and CR LF becomes LF. The literal is split before "cy" because c would otherwise be read
    // as a further hex digit of \x1b.
    const std::string stream = "echo of the command\r\n> > " + kStart + "out\x1b[1;31mred\x1b[0m\r\n\x1b]0;title\x07" +
                               "x\x1b" "cy\r\n" + kEnd + " 42 \x07" + "\x1b]133;Aquorvy$ ";
    // Size 1 cuts the marks and escapes at every byte; 1000 delivers the whole stream at once.
    for (std::size_t piece : {1u, 2u, 5u, 13u, 1000u}) {
        Capture c(kStart, kEnd);
        auto r = feed_in(c, stream, piece);
        ASSERT_TRUE(r.has_value()) << piece;
        EXPECT_EQ(r->output, "outred\nxy\n") << piece;
        EXPECT_EQ(r->exit_code, 42);
        EXPECT_FALSE(r->interrupted);
        EXPECT_FALSE(c.feed("more").has_value()) << "once finished, later bytes are ignored";
    }
}

TEST(Capture, EndingsOtherThanTheEndMark) {
    {
        Capture c(kStart, kEnd);
        // No end mark arrives here; the ESC ]133;A sequence after the start mark ends the capture
        // with 130, and the echoed ^C stays in the output.
        auto r = c.feed(kStart + "partial\r\n^C\r\n\x1b]133;Aquorvy$ ");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->exit_code, 130);
        EXPECT_TRUE(r->interrupted);
        EXPECT_EQ(r->output, "partial\n^C\n");
    }
    {
        Capture c(kStart, kEnd);
        EXPECT_FALSE(c.feed(kStart + "so far \xff").has_value());
        auto r = std::move(c).into_partial(-1);
        // The lone 0xFF is not valid UTF-8 and comes out as U+FFFD, three bytes long.
        EXPECT_EQ(r.output, "so far \xEF\xBF\xBD");
        EXPECT_EQ(r.exit_code, -1);
        EXPECT_TRUE(r.interrupted);
    }
    {
        Capture c(kStart, kEnd);
        auto r = c.feed(kStart + kEnd + "x\x07");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->exit_code, -1) << "an unreadable status";
    }
    {
        Capture c(kStart, kEnd, 10);
        // The third constructor argument caps the kept text: 10 of 50 characters remain, yet the
        // end mark behind them is still found.
        auto r = c.feed(kStart + std::string(50, 'z') + kEnd + "0\x07");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->output, std::string(10, 'z'));
        EXPECT_TRUE(r->truncated);
    }
    {
        // Without the start mark only the tail kept while searching (11 bytes
        // for these marks) comes out, filtered.
        Capture c(kStart, kEnd);
        // The last 11 bytes are "done " (5), the reset code (4) and CR LF (2), one byte fewer than
        // the 12-byte start mark.
        EXPECT_FALSE(c.feed(std::string(100000, 'n') + "done \x1b[0m\r\n").has_value());
        auto r = std::move(c).into_partial(-1);
        EXPECT_EQ(r.output, "done \n");
        EXPECT_TRUE(r.interrupted);
    }
}

TEST(Capture, StatusTexts) {
    // 2147483648 is one more than a 32-bit int holds, so it counts as unreadable. A single leading
    // plus is accepted, but not a plus alone or before a minus.
    const std::pair<std::string, int> cases[] = {{"0", 0},  {"+7", 7},  {"-1", -1}, {"2147483648", -1},
                                                 {"abc", -1}, {"", -1}, {"+-7", -1}, {"+", -1}};
    for (const auto& [status, code] : cases) {
        Capture c(kStart, kEnd);
        auto r = c.feed(kStart + "x" + kEnd + status + "\x07");
        ASSERT_TRUE(r.has_value()) << status;
        EXPECT_EQ(r->exit_code, code) << status;
    }
}

}  // namespace
}  // namespace quorvy::ssh_term::test
