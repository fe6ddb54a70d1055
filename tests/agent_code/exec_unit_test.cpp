// The pure parts of agent processes: output decoding and trimming, tails and
// time-outs, the port warning's pieces, the chat input's reading of agent
// output, and its lines and writes over a real pipe.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_code/processes/cli_input.hpp"
#include "agent_code/processes/exec.hpp"
#include "agent_code/processes/exec_decode.hpp"
#include "agent_code/processes/port_clash.hpp"
#include "common/text.hpp"

namespace exec = quorvy::agent_code::exec;
namespace cli = quorvy::agent_code::cli_input;
namespace pc = quorvy::agent_code::port_clash;
using quorvy::common::json::Json;

namespace {

// Builds test text; n of zero gives an empty string, which the append rounds further down rely on.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// ---- output decoding -------------------------------------------------------------

TEST(Decode, AnySplitGivesTheSameTextAsTheWholeBytes) {
    // The later samples are malformed on purpose: stray bytes, a character cut off at the end, one
    // broken off by "(", an encoded surrogate and a value past U+10FFFF. Where a "b" follows a hex
    // escape the literal is split, because the escape would otherwise take the "b" as another hex
    // digit.
    const std::string samples[] = {
        "h\xc3\xa9llo",          "\xf0\x9f\x98\x80 smile", "a\xe2\x82\xac" "b",  "bad \xff\xfe end",
        "cut \xc3",              "\xe2\x82(",               "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80 too high",
    };
    for (const auto& whole : samples) {
        // Converting the whole buffer in one go is the reference; the carry has to reach the same
        // text wherever the bytes are divided.
        const std::string expected = quorvy::common::utf8_lossy(whole);
        // Both ends are included, so an empty first feed (cut 0) and an empty second feed (cut at
        // the size) are covered too.
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            exec::Utf8Carry d;
            std::string got(d.feed(whole.substr(0, cut)));
            got += d.feed(whole.substr(cut));
            got += d.finish();
            EXPECT_EQ(got, expected) << quorvy::common::debug_quoted(whole) << " cut at " << cut;
        }
        // The hardest split: for the four-byte smiley, three bytes have to be held over three
        // separate feeds before the last one completes it.
        exec::Utf8Carry bytewise;
        std::string got;
        for (char c : whole) got += bytewise.feed(std::string(1, c));
        got += bytewise.finish();
        EXPECT_EQ(got, expected) << quorvy::common::debug_quoted(whole) << " one byte at a time";
    }
}

// After "h\xc3" the "h" comes out at once and only the lead byte is held, until \xa9 completes the
// é. Three bytes of a four-byte character give nothing when fed and a single replacement at the
// end, not three. The second finish returns nothing, which shows that the first one emptied the
// carry.
TEST(Decode, OnlyACutOffCharacterWaits) {
    exec::Utf8Carry d;
    EXPECT_EQ(d.feed("h\xc3"), "h");
    EXPECT_EQ(d.feed("\xa9"), "\xc3\xa9");
    EXPECT_EQ(d.feed("\xff"), "\xef\xbf\xbd") << "an invalid byte is not carried";
    EXPECT_EQ(d.feed("\xf0\x9f\x98"), "");
    EXPECT_EQ(d.finish(), "\xef\xbf\xbd") << "a cut-off end becomes one U+FFFD";
    EXPECT_EQ(d.finish(), "");
}

// Append returns how many bytes it removed from the front, and the limit is in bytes. With é plus
// "abc" (5 bytes) and a limit of 4, removing one byte would leave \xa9 at the front, so two go and
// only 3 bytes stay. The kept text may therefore be shorter than the limit, but it doesn't start
// inside a character.
TEST(Decode, KeptTextKeepsWholeCharacters) {
    struct Case {
        std::string text;
        std::size_t max, removed;
        std::string kept;
    } cases[] = {
        {"abcdef", 6, 0, "abcdef"},
        {"abcdef", 4, 2, "cdef"},
        {"\xc3\xa9" "abc", 4, 2, "abc"},              // the cut would split é
        {"\xc3\xa9" "abc", 3, 2, "abc"},
        {"\xf0\x9f\x98\x80" "z", 3, 4, "z"},          // three continuation bytes skipped
    };
    for (const auto& c : cases) {
        exec::KeptText kept;
        // The append has to run before the comparison below, which reads the state it leaves
        // behind.
        EXPECT_EQ(kept.append(c.text, c.max), c.removed) << c.kept;
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(Decode, KeptTextOverManyAppendsIsTheTailOfEverything) {
    // Reads of every size, with views taken between them, against the whole
    // text trimmed once to the same limit.
    const std::string piece = "ab\xc3\xa9" "c\xe2\x82\xac" "\xf0\x9f\x98\x80" "d";
    // One piece is 13 bytes long, so the limits cover nothing kept at all, less than a wide
    // character, part of a piece, exactly one piece and several pieces.
    for (std::size_t max : {0u, 1u, 5u, 13u, 64u}) {
        // Steps run 1, 4, 7 up to 40. The longest text is three pieces, 39 bytes, so step 40 takes
        // it whole, while small steps often cut a character in half.
        for (std::size_t step = 1; step <= 40; step += 3) {
            exec::KeptText kept;
            std::string all;
            std::size_t dropped = 0;
            for (int round = 0; round < 30; ++round) {
                // Round % 4 gives zero to three pieces, so one round in four appends nothing and
                // has to leave the state as it was.
                const std::string text = repeat(piece, round % 4).substr(0, step);
                dropped += kept.append(text, max);
                all += text;
                // The same trim done the plain way on everything so far: drop what exceeds the
                // limit, then move past continuation bytes (10xxxxxx) to the next character start.
                std::size_t cut = all.size() > max ? all.size() - max : 0;
                while (cut < all.size() && (static_cast<unsigned char>(all[cut]) & 0xC0) == 0x80) ++cut;
                // The sum of all removals must equal the single cut. The check is fatal because
                // both sides accumulate, so one wrong round would make the later ones fail as
                // well.
                ASSERT_EQ(dropped, cut) << "max " << max << " step " << step << " round " << round;
                ASSERT_EQ(kept.size(), all.size() - cut);
                // The content is compared only in one round of three, so that several appends also
                // follow each other with no view between them.
                if (round % 3 == 0) ASSERT_EQ(kept, std::string_view(all).substr(cut));
            }
            // The last round passed the check above, so dropped is now exactly where the kept tail
            // begins in the whole text.
            EXPECT_EQ(kept, std::string_view(all).substr(dropped));
        }
    }
}

// ---- tails and time-outs -------------------------------------------------------------

TEST(Tail, CountsCharactersAndNamesWhatWasLeftOut) {
    // 25,000 characters in 45,000 bytes. A limit of 20,000 leaves precisely the two-byte é part,
    // which a limit counted in bytes would not. At 25,000 nothing is left out, so the text comes
    // back without the heading line.
    const std::string text = repeat("a", 5000) + repeat("\xc3\xa9", 20000);
    const std::string t = exec::tail(text, 20000);
    EXPECT_EQ(t, "[… 5000 earlier characters not shown]\n" + repeat("\xc3\xa9", 20000));
    EXPECT_EQ(exec::tail(text, 25000), text);
    EXPECT_EQ(exec::tail("h\xc3\xa9llo", 1), "[… 4 earlier characters not shown]\no");
    EXPECT_EQ(exec::tail("", 1), "");
}

// No value means 120 seconds; a given value is held between 1 and 600, so 0 becomes 1 and 10000
// becomes 600.
TEST(Timeout, SecondsOfAgentExecRun) {
    const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
        {std::nullopt, 120}, {0, 1}, {1, 1}, {599, 599}, {600, 600}, {10000, 600}, {100000, 600},
    };
    // The 12345 only labels the case without a value in a failure message; it isn't passed to the
    // function.
    for (auto [given, want] : cases) EXPECT_EQ(exec::timeout_seconds(given), want) << given.value_or(12345);
}

// ---- port warning pieces -------------------------------------------------------------

TEST(PortClash, FindsTheLastAnnouncedPort) {
    const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
        {"Listening on port 3000", 3000},
        {"PORT: 8080 ready", 8080},
        {"port:9001", 9001},
        {"Local: http://localhost:5173/", 5173},
        {"https://my-app.local:8443/x", 8443},
        {"bound [::]:9000 and 0.0.0.0:80", 80},
        {"at 127.0.0.1:4000", 4000},
        {"port 3000, then port 4000", 4000},
        {"port 4000 then port 00", 4000},
        {"port 00", std::nullopt},
        {"port 70000", std::nullopt},
        {"port 123456", std::nullopt},
        {"port 7", std::nullopt},
        {"export 3000", std::nullopt},
        {"PORT=3000", std::nullopt},
        {"localhost:3000abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(pc::port_in(text), want) << text;
}

TEST(PortClash, ReadsLsofProcessIds) {
    // Surrounding white space, a carriage return and a leading plus are accepted; a line that
    // isn't one positive process id is skipped without ending the read. 4294967296 is 2^32, which
    // would wrap to 0 if it were narrowed to 32 bits before the range check.
    EXPECT_EQ(pc::listening_pids("123\n+456\r\n  789  \nabc\n-5\n99999999999\n\n12 34\n4294967296\n"),
              (std::vector<pid_t>{123, 456, 789}));
    EXPECT_TRUE(pc::listening_pids("").empty());
}

TEST(PortClash, NamesOnlyListenersTheCommandDidNotStart) {
    // Each entry maps a process id to its name and parent. Here 100 (node) leads through 50 (npm)
    // to 10 (sh), the command's own child process; 200 hangs directly under init, and 300 names
    // itself as its parent.
    pc::ProcessTable table = {
        {1, {"init", std::nullopt}}, {10, {"sh", 1}},       {50, {"npm", 10}},
        {100, {"node", 50}},        {200, {"python3", 1}}, {300, {"loop", 300}},
    };
    // The child counts as its own, so the walk compares the starting id before it looks up a
    // parent.
    EXPECT_TRUE(pc::belongs_to(10, 10, table));
    EXPECT_TRUE(pc::belongs_to(100, 10, table));
    EXPECT_FALSE(pc::belongs_to(200, 10, table));
    EXPECT_FALSE(pc::belongs_to(300, 10, table)) << "its own parent ends the walk";
    EXPECT_FALSE(pc::belongs_to(400, 10, table)) << "unknown to the table";

    // Both listeners descend from the child, so there is nothing to warn about.
    EXPECT_EQ(pc::warning(3000, {100, 10}, 10, table), std::nullopt);
    // 100 is dropped as the command's own. The others keep the order in which they were given, and
    // 400, which has no entry, is shown by its number alone.
    EXPECT_EQ(pc::warning(3000, {100, 200, 400, 300}, 10, table),
              "WARNING: port 3000 is ALSO used by another program not started by this command: python3 (pid 200), "
              "pid 400, loop (pid 300). http://localhost:3000 may show THAT program, not this one. Start this server "
              "on a free port instead (e.g. PORT=<free port>), then check the page title is your app.");

    // A chain 70 deep below the child: 64 comparisons reach it from depth 63, not from 64.
    pc::ProcessTable chain;
    // Each id's parent is the one below it. From 1063 the ids compared are 1063 down to 1000,
    // which is 64; 1064 would need a 65th comparison.
    for (pid_t p = 1001; p <= 1070; ++p) chain[p] = {"p", p - 1};
    EXPECT_TRUE(pc::belongs_to(1063, 1000, chain));
    EXPECT_FALSE(pc::belongs_to(1064, 1000, chain));
}

// ---- reading the agent's output ---------------------------------------------------------

struct Step {
    // Send stands for a message given to the agent, Chunk for a piece of its output, which may end
    // in the middle of a line.
    enum Kind { Send, Chunk } kind;
    std::string text;
};

struct TrackCase {
    const char* name;
    std::vector<Step> steps;
    // The state expected after the last step, not after each one.
    bool closing;
    // How many sent messages are still without their echo.
    std::size_t pending;
};

// A sent text waits in pending until the agent echoes it back as a user line. A result line sets
// the closing mark only if nothing waits at that moment. In "result first, then echo" the result
// finds one pending and changes nothing; the echo then empties the list, but the mark stays off
// because no further result arrives.
TEST(Track, ClosesOnlyAfterATurnWithNothingPending) {
    const std::string result = "{\"type\":\"result\",\"result\":\"ok\"}\n";
    // The content is inserted as raw JSON, so a caller passes a string with its quotes or a whole
    // array.
    auto echo = [](const std::string& content) {
        return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + content + "}}\n";
    };
    using S = Step;
    // In the array case only parts of type text with a string value are joined: "a" and "b" make
    // "ab", while the image part and the numeric text are passed over. With the same text sent
    // twice, one echo takes off one entry, so the result still finds one pending.
    const TrackCase cases[] = {
        {"result with nothing sent", {{S::Chunk, result}}, true, 0},
        {"result while one is pending", {{S::Send, "hi"}, {S::Chunk, result}}, false, 1},
        {"echo then result", {{S::Send, "hi"}, {S::Chunk, echo("\"hi\"")}, {S::Chunk, result}}, true, 0},
        {"result first, then echo: the mark stays off until the next result",
         {{S::Send, "hi"}, {S::Chunk, result}, {S::Chunk, echo("\"hi\"")}}, false, 0},
        {"echo as an array of text parts",
         {{S::Send, "ab"},
          {S::Chunk, echo(R"([{"type":"text","text":"a"},{"type":"image","text":"x"},{"type":"text","text":"b"},{"type":"text","text":1}])")},
          {S::Chunk, result}},
         true, 0},
        {"the same text twice needs two echoes",
         {{S::Send, "x"}, {S::Send, "x"}, {S::Chunk, echo("\"x\"")}, {S::Chunk, result}}, false, 1},
        {"an echo is compared trimmed", {{S::Send, "hi"}, {S::Chunk, echo("\"  hi\\n\"")}}, false, 0},
        {"an echo of something else", {{S::Send, "hi"}, {S::Chunk, echo("\"ho\"")}, {S::Chunk, result}}, false, 1},
        {"a line split across chunks",
         {{S::Chunk, "{\"type\":\"res"}, {S::Chunk, "ult\"}"}, {S::Chunk, "\n"}}, true, 0},
        {"no newline yet", {{S::Chunk, "{\"type\":\"result\"}"}}, false, 0},
        {"lines that are not JSON objects or have no string type",
         {{S::Chunk, "{\"type\":\"result\"\nplain text\n[1]\n{\"type\":5}\n{\"kind\":\"result\"}\n"}}, false, 0},
        {"white space around a line", {{S::Chunk, "  \t{\"type\":\"result\"}  \r\n"}}, true, 0},
    };
    for (const auto& c : cases) {
        cli::Track t;
        for (const auto& s : c.steps) {
            // Writes the list directly, so these cases need neither a pipe nor a registered id.
            if (s.kind == Step::Send)
                t.pending.push_back(s.text);
            else
                t.feed(s.text);
        }
        EXPECT_EQ(t.closing, c.closing) << c.name;
        EXPECT_EQ(t.pending.size(), c.pending) << c.name;
    }
}

TEST(Track, DropsALineLongerThanTheCap) {
    cli::Track t;
    const std::string piece(1 << 20, 'x');
    // 17 MiB without a newline, fed in pieces, so the cap has to hold across feeds and not just
    // within one.
    for (int i = 0; i < 17; ++i) t.feed(piece);
    EXPECT_LE(t.partial_line.size(), cli::kMaxPartialLine);
    // This text still belongs to the overlong line, so it must not be read as a result even though
    // it would parse as one. Its newline ends the skipping, and the next line counts again.
    t.feed("{\"type\":\"result\"}\n");  // the end of the dropped line
    EXPECT_FALSE(t.closing);
    t.feed("{\"type\":\"result\"}\n");
    EXPECT_TRUE(t.closing);
    EXPECT_TRUE(t.partial_line.empty());
}

// ---- input lines --------------------------------------------------------------------------

TEST(Lines, UserAndControlResponseLines) {
    EXPECT_EQ(cli::user_line("say \"hi\"\nnow é"),
              "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"say \\\"hi\\\"\\nnow é\"}}\n");
    // "z" has to stay before "a": the answer's keys keep the order they came in.
    auto line = cli::control_response_line("req-1", Json::parse(R"({"z":1,"a":{"b":[true]}})"));
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line,
              "{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"req-1\","
              "\"response\":{\"z\":1,\"a\":{\"b\":[true]}}}}\n");

    const Json object = Json::object();
    // An id must have 1 to 200 bytes and the response must be a JSON object; an array, a string
    // and null are each refused with the same error.
    const std::pair<std::string, Json> refused[] = {
        {"", object},           {std::string(201, 'r'), object}, {"id", Json::array()},
        {"id", Json("text")},  {"id", Json(nullptr)},
    };
    for (const auto& [id, response] : refused)
        EXPECT_EQ(cli::control_response_line(id, response).error(), cli::kBadAnswer) << id.size() << response;
    EXPECT_TRUE(cli::control_response_line(std::string(200, 'r'), object));

    // Exactly 65536 bytes with the newline are written, one more is refused.
    const std::size_t base = cli::control_response_line("r", Json{{"k", ""}})->size();
    const std::size_t fill = cli::kMaxResponseLineBytes - base;
    EXPECT_EQ(cli::control_response_line("r", Json{{"k", std::string(fill, 'v')}})->size(), 65536u);
    EXPECT_EQ(cli::control_response_line("r", Json{{"k", std::string(fill + 1, 'v')}}).error(),
              cli::kResponseTooLarge);
}

// An input registered over a real pipe; the test reads what the agent would.
class Input : public ::testing::Test {
protected:
    // The agent's end of the pipe; -1 means that a test has already closed it.
    int read_fd = -1;
    // Depends on the process alone, so the tests of one run share it, and TearDown has to release
    // it before the next test registers it again.
    std::string id = "input-test-" + std::to_string(::getpid());

    void SetUp() override {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        read_fd = p[0];
        // Registering hands over the write end. The fixture keeps no copy, which is why closing
        // the entry shows up as end of input on read_fd.
        cli::register_input(id, p[1], cli::user_line("opening"));
    }
    void TearDown() override {
        // The entry may be gone by now, since some tests close it themselves; a second close has
        // to be harmless.
        cli::close(id);
        if (read_fd >= 0) ::close(read_fd);
    }
    // The next line written, or what is left at end of input or after 5 s.
    std::string next_line() {
        // One read may bring several lines or only part of one, so the buffer is searched before
        // the pipe is touched again.
        for (;;) {
            if (auto nl = buffered.find('\n'); nl != std::string::npos) {
                std::string line = buffered.substr(0, nl + 1);
                buffered.erase(0, nl + 1);
                return line;
            }
            pollfd fd{read_fd, POLLIN, 0};
            char chunk[65536];
            ssize_t n = 0;
            // Waiting with poll first keeps a missing line from hanging the test. A time-out, an
            // error and end of input all end here; the exchange empties the buffer, so the
            // leftover is returned only once. The 5 seconds apply to each wait, not to the whole
            // line.
            if (::poll(&fd, 1, 5000) <= 0 || (n = ::read(read_fd, chunk, sizeof chunk)) <= 0)
                return std::exchange(buffered, {});
            buffered.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    // Bytes read beyond the last returned line, kept for the next call.
    std::string buffered;
};

TEST_F(Input, OpeningLineFirstThenTrimmedMessagesAndAnswers) {
    // The opening line went into the pipe at registration, so it is read before this one.
    EXPECT_TRUE(cli::send(id, "  h\xc3\xa9 \n"));
    EXPECT_TRUE(cli::answer(id, "req-7", Json{{"behavior", "allow"}}));
    EXPECT_EQ(next_line(), cli::user_line("opening"));
    EXPECT_EQ(next_line(), cli::user_line("h\xc3\xa9"));
    EXPECT_EQ(next_line(), *cli::control_response_line("req-7", Json{{"behavior", "allow"}}));

    EXPECT_EQ(cli::send(id, " \n\t ").error(), cli::kBadMessage);
    // The limit counts characters: this is one too many, while 200,000 of them pass below although
    // they take 400,000 bytes.
    EXPECT_EQ(cli::send(id, repeat("\xc3\xa9", 200001)).error(), cli::kBadMessage);
    // 200,000 two-byte characters fit; the reader takes them while the writer writes.
    std::thread reader([&] { EXPECT_EQ(next_line().size(), cli::user_line(repeat("\xc3\xa9", 200000)).size()); });
    // A Linux pipe holds 64 KiB by default, far less than this line, so without the reader thread
    // the write could not finish.
    EXPECT_TRUE(cli::send(id, repeat("\xc3\xa9", 200000)));
    // Must come before the next call of next_line, since both threads would otherwise use the
    // buffer without a lock.
    reader.join();

    cli::close(id);
    EXPECT_EQ(next_line(), "") << "closing the entry closes the agent's input";
    EXPECT_EQ(cli::send(id, "hi").error(), cli::kInputClosed);
    EXPECT_EQ(cli::answer(id, "r", Json::object()).error(), cli::kInputClosed);
    EXPECT_EQ(cli::send("never-registered", "hi").error(), cli::kInputClosed);
    EXPECT_EQ(cli::send(id, "").error(), cli::kBadMessage) << "the text is checked before the table";
}

TEST_F(Input, AWriteToAGoneReaderFailsWithTheSystemText) {
    EXPECT_EQ(next_line(), cli::user_line("opening"));
    ::close(read_fd);
    // Keeps TearDown from closing the same number a second time, when it might already belong to
    // another descriptor.
    read_fd = -1;
    // The text after the prefix is the system's message for EPIPE. An error can only come back if
    // SIGPIPE doesn't end the process first, which is its default action.
    EXPECT_EQ(cli::send(id, "hi").error(), "write_failed: Broken pipe");
    EXPECT_TRUE(cli::is_open(id)) << "only the process end or a close removes the entry";
}

TEST_F(Input, ObserveClosesAfterTheTurnAndCloseAllEmptiesTheTable) {
    EXPECT_EQ(next_line(), cli::user_line("opening"));
    // Puts "next" on the pending list, so the result observed right after it must not close the
    // entry. The opening line gets no echo in this test and the entry still closes in the end, so
    // only messages given to send are waited for.
    ASSERT_TRUE(cli::send(id, "next"));
    cli::observe(id, "{\"type\":\"result\"}\n");
    EXPECT_TRUE(cli::is_open(id));
    // One chunk with a complete echo and the start of the next line. The echo clears the pending
    // message, but the broken-off result has no effect until its newline arrives.
    cli::observe(id, "{\"type\":\"user\",\"message\":{\"content\":\"next\"}}\n{\"type\":\"res");
    EXPECT_TRUE(cli::is_open(id));
    cli::observe(id, "ult\"}\n");
    EXPECT_FALSE(cli::is_open(id));
    cli::observe(id, "{\"type\":\"result\"}\n");  // dropped without an entry

    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    cli::register_input("other", p[1], "");
    EXPECT_TRUE(cli::is_open("other"));
    cli::close_all();
    EXPECT_FALSE(cli::is_open("other"));
    char c;
    // Reading 0 means end of input, which a pipe reports only once no write end is left open; the
    // test itself never closes p[1].
    EXPECT_EQ(::read(p[0], &c, 1), 0) << "its pipe was closed";
    ::close(p[0]);
}

}  // namespace
