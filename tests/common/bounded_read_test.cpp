// The bounded reader: bodies, lines and event streams cut anywhere come out
// the same, the bound holds to the byte, and past it every call fails.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/bounded_read.hpp"

namespace c = quorvy::common;

namespace {

// Lines of the bytes fed in pieces of `piece` bytes, then "!" + the error if one came.
std::vector<std::string> lines_of(std::string_view bytes, std::size_t limit, std::size_t piece) {
    c::LineSplitter s(limit);
    std::vector<std::string> out;
    const auto take = [&](std::string_view l) { out.emplace_back(l); };
    // A piece of 0 would loop forever; the cases pass at least 1, as none of their inputs is
    // empty. The last piece may be shorter, since substr stops at the end.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        if (auto fed = s.feed(bytes.substr(at, piece), take); !fed) {
            out.push_back("!" + fed.error());
            return out;
        }
    if (auto end = s.finish(take); !end) out.push_back("!" + end.error());
    return out;
}

// The same through the skipping feed: a long line shows as "over:<head>"
// when it passes the bound and "long:<head>|<tail>" when it ends.
std::vector<std::string> skipping_lines_of(std::string_view bytes, std::size_t limit, std::size_t piece) {
    c::LineSplitter s(limit);
    std::vector<std::string> out;
    const auto take = [&](std::string_view l) { out.emplace_back(l); };
    // Called twice for a long line: when it passes the bound, with only the head known, and at its
    // end, with the tail as well. Feeding goes on in between, so unlike lines_of this helper does
    // not return early.
    const auto long_line = [&](const c::LineSplitter::LongLine& l) {
        out.push_back((l.ended ? "long:" : "over:") + std::string(l.head) + (l.ended ? "|" + std::string(l.tail) : ""));
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        if (auto fed = s.feed(bytes.substr(at, piece), take, long_line); !fed) out.push_back("!" + fed.error());
    if (auto end = s.finish(take, long_line); !end) out.push_back("!" + end.error());
    return out;
}

std::vector<std::string> events_of(std::string_view bytes, std::size_t limit, std::size_t piece) {
    c::EventStreamSplitter s(limit);
    std::vector<std::string> out;
    const auto take = [&](c::StreamEvent&& e) {
        // Written as type|data|id|retry, with - for an absent id or retry: x|b\nc|7|10 is type x,
        // two data lines, id 7, retry 10.
        out.push_back(e.type + "|" + e.data + "|" + e.id.value_or("-") + "|" +
                      (e.retry ? std::to_string(*e.retry) : std::string("-")));
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        if (auto fed = s.feed(bytes.substr(at, piece), take); !fed) {
            out.push_back("!" + fed.error());
            return out;
        }
    if (auto end = s.finish(take); !end) out.push_back("!" + end.error());
    return out;
}

}  // namespace

TEST(BoundedRead, Lines) {
    struct Case {
        std::string bytes;
        std::size_t limit;
        std::vector<std::string> lines;
    };
    // The bound counts a line's content only: 12345678 followed by CR LF fits in 8, a ninth
    // character does not, and after that error next is not delivered. A lone CR at the very end is
    // dropped like a line ending.
    const Case cases[] = {
        {"a\nbc\r\n\nlast", 8, {"a", "bc", "", "last"}},
        {"12345678\n12345678\r\n", 8, {"12345678", "12345678"}},
        {"12345678\n123456789\nnext\n", 8, {"12345678", "!a line is over 8 bytes"}},
        {"unterminated and long", 8, {"!a line is over 8 bytes"}},
        {"cr\r", 2, {"cr"}},
    };
    // Pieces of one byte part each CR from its LF, and the whole size feeds all at once; the
    // result has to be the same.
    for (const auto& k : cases)
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, k.bytes.size()})
            EXPECT_EQ(lines_of(k.bytes, k.limit, piece), k.lines) << k.bytes << " in pieces of " << piece;
}

TEST(BoundedRead, LongLinesArePassedOverToTheirEnd) {
    struct Case {
        std::string bytes;
        std::size_t limit;
        std::vector<std::string> lines;
    };
    const std::string tail_of_long = std::string(300, 'x') + "END";
    // The head is one byte longer than the bound, 9 for a limit of 8. The tail is at most the last
    // 256 bytes of the whole line, so on short lines the two overlap; in the fourth row the line
    // has 305 bytes and the tail is 253 x and END. A CR in ninth place must not count before the
    // next byte is known: 12345678 and CR is still a line of 8.
    const Case cases[] = {
        {"12345678\n123456789\nnext\n", 8, {"12345678", "over:123456789", "long:123456789|123456789", "next"}},
        {"abcdefghijklmnop\r\n12345678\r\nok", 8,
         {"over:abcdefghi", "long:abcdefghi|abcdefghijklmnop", "12345678", "ok"}},
        {"unterminated and long", 8, {"over:untermina", "long:untermina|unterminated and long"}},
        {"ab" + tail_of_long + "\nz\n", 4, {"over:abxxx", "long:abxxx|" + tail_of_long.substr(tail_of_long.size() - 256), "z"}},
        {"\n\n", 1, {"", ""}},
        {"ok\n123456789", 8, {"ok", "over:123456789", "long:123456789|123456789"}},
        {"ok\n12345678\r", 8, {"ok", "12345678"}},
    };
    for (const auto& k : cases)
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, k.bytes.size()})
            EXPECT_EQ(skipping_lines_of(k.bytes, k.limit, piece), k.lines) << k.bytes << " in pieces of " << piece;
}

TEST(BoundedRead, EventStreams) {
    struct Case {
        std::string bytes;
        std::size_t limit;
        std::vector<std::string> events;
    };
    // The bound counts raw line bytes, field name included but line ending not: "data: 0123" is
    // exactly 10 and passes, and the count restarts with the next event. An event with no data
    // line is dropped, a bare data line gives an empty one, a retry that is no number is ignored,
    // and an id does not carry over to the next event.
    const Case cases[] = {
        {"data: a\r\n\r\nevent: x\nid: 7\nretry: 10\ndata: b\ndata:c\r\r: note\rdata\n\n", 64,
         {"|a|-|-", "x|b\nc|7|10", "||-|-"}},
        {"event: only\n\nid: 1\n\n", 64, {}},
        {"data: open at the end", 64, {"|open at the end|-|-"}},
        {"retry: x1\nunknown: 1\ndata: 1\n\n", 64, {"|1|-|-"}},
        {"data: 0123456789\n\n", 10, {"!an event is over 10 bytes"}},
        {"data: 01234\ndata: 56789\n\n", 10, {"!an event is over 10 bytes"}},
        {"data: 0123\n\ndata: 4567\n\n", 10, {"|0123|-|-", "|4567|-|-"}},
        {"data: " + std::string(100, 'x'), 10, {"!an event is over 10 bytes"}},
    };
    for (const auto& k : cases)
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, k.bytes.size()})
            EXPECT_EQ(events_of(k.bytes, k.limit, piece), k.events) << k.bytes << " in pieces of " << piece;
}

TEST(BoundedRead, StreamLinesSkipWhatIsTooLong) {
    std::istringstream in("short\r\n" + std::string(100000, 'y') + "\n\nafter\n12345678\r\nend");
    std::vector<std::string> got;
    std::string line;
    // line is used only for a read that fits. A long line yields TooLong once and the next read
    // starts after its end, so the 100000 y leave one mark and then the empty line.
    for (c::LineRead r; (r = c::read_line(in, line, 8)) != c::LineRead::End;)
        got.push_back(r == c::LineRead::TooLong ? "<too long>" : line);
    EXPECT_EQ(got, (std::vector<std::string>{"short", "<too long>", "", "after", "12345678", "end"}));
}

TEST(BoundedRead, Bodies) {
    c::BoundedBody body(4);
    // expect checks a declared size before bytes arrive; the bound itself is still allowed.
    EXPECT_TRUE(body.expect(4));
    EXPECT_TRUE(body.append("ab"));
    EXPECT_TRUE(body.append("cd"));
    EXPECT_EQ(body.bytes(), "abcd");
    EXPECT_EQ(body.append("e"), std::unexpected(std::string("the answer is over 4 bytes")));
    EXPECT_TRUE(body.over());
    EXPECT_TRUE(body.bytes().empty());
    // Once over, the bytes are dropped and even an empty append fails, until clear makes the body
    // usable again.
    EXPECT_FALSE(body.append(""));
    body.clear();
    EXPECT_TRUE(body.append("x"));

    c::BoundedBody declared(4, "too big");
    EXPECT_EQ(declared.expect(5), std::unexpected(std::string("too big")));
}
