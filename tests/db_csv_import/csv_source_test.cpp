// Decoding by encoding label and byte-order mark, the dialect with delimiter
// detection, the record reader and the preview's names and cells.
#include <gtest/gtest.h>

#include "db_csv_import/csv_source.hpp"

namespace {

using namespace quorvy::db_csv_import::csv_source;
using Json = quorvy::common::json::Json;
using namespace std::string_literals;

// Follows CSV input through its stages: bytes to UTF-8 text, text and options to a dialect, text
// to records, and finally the preview built from them. Decoding and dialect choice run from case
// tables, and the dialect table holds either the delimiter or the error in one column. The options
// helper turns JSON into checked options, and read_all drains a reader so that whole record lists
// can be compared. Preview results are mostly compared as dumped JSON, which fixes the key order
// too.
CsvOptions options(Json v = Json::object()) {
    // A {} in a case table builds a null Json, not an empty object, so null is replaced here.
    auto read = read_options(v.is_null() ? Json::object() : v);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : CsvOptions{};
}

TEST(CsvDecode, LabelsAndByteOrderMarks) {
    struct Case {
        std::string bytes, label, text;
    };
    // Literals are split after the marks because a hex escape would swallow a following "c" or "a"
    // as another digit. The s suffix keeps the embedded NUL bytes that UTF-16 input needs.
    const std::vector<Case> cases = {
        {"a,b", "utf-8", "a,b"},
        {"\xEF\xBB\xBF" "caf\xC3\xA9", "windows-1252", "café"},             // the UTF-8 mark wins and is dropped
        {"\xFF\xFE" "a\0,\0\xE9\0"s, "utf-8", "a,é"},                         // UTF-16LE whatever the label
        {"\xFE\xFF\0a\0,\xD8\x3D\xDE\x00"s, "latin1", "a,\xF0\x9F\x98\x80"},  // UTF-16BE with a surrogate pair
        {"caf\xE9 \x80 \x81", "latin1", "café € \xC2\x81"},                 // latin1 is windows-1252
        {"caf\xE9", "  UTF8 ", "caf\xEF\xBF\xBD"},                           // label trimmed, bad byte replaced
        {"\x93\xFA\x96\x7B", "shift_jis", "日本"},
        {"\xF8\xE5", "ISO-8859-8-I", "רו"},
        {"\xC7\xD1\x81", "euc-kr", "한\xEF\xBF\xBD"},                         // cut off at the end
        {"\xFF\xFE" "a", "utf-8", "\xEF\xBF\xBD"},                           // an odd byte after the mark
        {"anything", "iso-2022-kr", "\xEF\xBF\xBD"},                          // the replacement decoder
        {"", "replacement", ""},
    };
    for (const auto& c : cases) {
        auto text = decode(c.bytes, c.label);
        ASSERT_TRUE(text) << c.label << ": " << text.error();
        EXPECT_EQ(*text, c.text) << c.label;
    }
}

TEST(CsvDecode, UnknownLabelIsNamedAsSent) {
    // The lookup trims the label, as the "  UTF8 " case shows, but the message repeats it with its
    // spaces.
    EXPECT_EQ(decode("a", " klingon ").error(), "Unknown encoding:  klingon ");
    EXPECT_EQ(decode("a", "").error(), "Unknown encoding: ");
}

TEST(CsvDialect, DetectionAndOptionChecks) {
    struct Case {
        std::string text;
        Json opts;
        std::string outcome;  // the delimiter, or the error
    };
    // Detection counts candidates in the first record, outside quotes. "a;b;c,d" has two
    // semicolons against one comma, and the commas on its second line do not matter. A tie goes to
    // the comma, as in "a,b;c", and so does a text without candidates. Turning quoting off makes
    // the two commas in "x,y,z" count and win over the semicolon. When both options are bad, the
    // quote error is the one reported.
    const std::vector<Case> cases = {
        {"", {}, ","},
        {"a;b;c,d\n1,2,3,4,5", {}, ";"},
        {"a,b;c", {}, ","},
        {"a\tb,c", {}, ","},
        {"a\tb\tc,d\r\n", {{"delimiter", "AUTO"}}, "\t"},
        {"a|b|c,d,e", {}, ","},
        {"a|b|c", {{"delimiter", ""}}, "|"},
        {"\"x,y,z\";b", {}, ";"},
        {"\"x,y,z\";b", {{"quote", ""}}, ","},
        {"'x;y',b", {{"quote", "'"}}, ","},
        {"a;b", {{"delimiter", "\\t"}}, "\t"},
        {"a", {{"delimiter", ",,"}}, "The delimiter must be a single ASCII character"},
        {"a", {{"delimiter", "§"}}, "The delimiter must be a single ASCII character"},
        {"a", {{"delimiter", "§"}, {"quote", "''"}}, "The quote character must be a single ASCII character"},
        {"a", {{"delimiter", "\""}}, "The delimiter and the quote character must differ"},
        {"a", {{"delimiter", "\""}, {"quote", ""}}, "\""},
        {"a'b'c", {{"quote", "'"}, {"delimiter", "auto"}}, ","},
        {"a", {{"quote", ";"}, {"delimiter", "auto"}}, ","},
        {"a;b;c", {{"quote", ","}}, ";"},
        {"a,b", {{"quote", ","}}, "The delimiter and the quote character must differ"},
    };
    for (const auto& c : cases) {
        auto d = resolve(options(c.opts), c.text);
        EXPECT_EQ(d ? std::string(1, d->delimiter) : d.error(), c.outcome) << c.text << " " << c.opts.dump();
    }
}

TEST(CsvOptionsRecord, DefaultsAndTypes) {
    auto o = options();
    EXPECT_EQ(o.delimiter, "auto");
    EXPECT_TRUE(o.header);
    EXPECT_EQ(o.quote, "\"");
    EXPECT_EQ(o.encoding, "utf-8");
    EXPECT_TRUE(o.empty_as_null);
    // An explicit null is a type error here, unlike a missing key, which takes the default.
    EXPECT_EQ(read_options(Json{{"nullMarker", nullptr}}).error(), "invalid type: null, expected a string");
    EXPECT_EQ(read_options(Json{{"header", "yes"}}).error(), "invalid type: string \"yes\", expected a boolean");
}

std::vector<std::vector<std::string>> read_all(std::string_view text, std::optional<char> quote = '"',
                                               std::string* error = nullptr) {
    CsvReader r = reader(text, ',', quote);
    CsvRecord record;
    std::vector<std::vector<std::string>> out;
    for (;;) {
        // A read has three outcomes: an error, false at the end of the text, or true with the
        // record filled. Rows read before an error are still returned.
        auto got = r.read(record);
        if (!got) {
            if (error) *error = got.error();
            break;
        }
        if (!*got) break;
        auto& row = out.emplace_back();
        // The record is reused by the next read, so its fields are copied into strings of their
        // own.
        for (std::size_t i = 0; i < record.size(); ++i) row.emplace_back(record[i]);
    }
    return out;
}

TEST(CsvReaderRecords, QuotingLineEndsAndRaggedRecords) {
    using Rows = std::vector<std::vector<std::string>>;
    // One input mixes CRLF, CR and LF endings. The line break inside quotes stays in its field,
    // the doubled quote becomes one, the blank line yields no record, and records may differ in
    // width.
    EXPECT_EQ(read_all("a,b\r\n1,\"x, \"\"y\"\"\nz\"\r3,4,5\n\n6"),
              (Rows{{"a", "b"}, {"1", "x, \"y\"\nz"}, {"3", "4", "5"}, {"6"}}));
    EXPECT_EQ(read_all(" a , b ,\n"), (Rows{{" a ", " b ", ""}}));
    // Text after a closing quote is appended to the field, and a quote inside an unquoted field is
    // an ordinary character.
    EXPECT_EQ(read_all("\"a\"b,c\"d\""), (Rows{{"ab", "c\"d\""}}));
    EXPECT_EQ(read_all("\"a,b\",c", std::nullopt), (Rows{{"\"a", "b\"", "c"}}));
    EXPECT_EQ(read_all("\"\",\"\"\"\""), (Rows{{"", "\""}}));

    std::string error;
    EXPECT_EQ(read_all("1,2\n3,\"open\n4,5", '"', &error), (Rows{{"1", "2"}}));
    // The offset counts from the start of the text: "1,2\n" takes bytes 0 to 3 and "3," bytes 4
    // and 5, so the open quote is at 6.
    EXPECT_EQ(error, "a quoted field starting at byte 6 is never closed");
}

TEST(CsvReaderRecords, PositionFollowsTheLastRecord) {
    const std::string text = "a,b\r\nc\n\nd";
    CsvReader r = reader(text, ',', '"');
    CsvRecord record;
    std::vector<std::size_t> positions;
    while (*r.read(record)) positions.push_back(r.position());
    // 5 lies past the whole CRLF and 7 past "c\n". The blank line is passed by the read that
    // fetches "d", which ends at 9.
    EXPECT_EQ(positions, (std::vector<std::size_t>{5, 7, 9}));
}

TEST(CsvPreviewNames, HeaderNamesAreTrimmedFilledAndDeduplicated) {
    auto p = preview("id, ID ,,\xEF\xBB\xBFid,\xEF\xBB\xBF\n1", options(), 20);
    ASSERT_TRUE(p) << p.error();
    // Names are compared without regard to case after trimming, so " ID " clashes with "id" and
    // becomes ID_2. A byte-order mark is stripped as well: the fourth name is a third "id", and
    // the fifth is empty and named by its position.
    EXPECT_EQ(p->headers, (std::vector<std::string>{"id", "ID_2", "column3", "id_3", "column5"}));

    p = preview("a,b,column3\n1,2,3,4", options(), 20);
    // A row wider than the header adds a column, named by position.
    EXPECT_EQ(p->headers, (std::vector<std::string>{"a", "b", "column3", "column4"}));
    p = preview("x,column2\n1,2,3", options(Json{{"header", true}}), 20);
    EXPECT_EQ(p->headers, (std::vector<std::string>{"x", "column2", "column3"}));
}

TEST(CsvPreviewRows, CellsWidthsAndLimits) {
    auto p = preview("a,b\n1,2,3\n1\nNULL,null\n, NULL", options(Json{{"nullMarker", "NULL"}}), 20);
    ASSERT_TRUE(p) << p.error();
    // The null marker must match the whole cell, case and spaces included, so "null" and " NULL"
    // stay text. Short rows are filled with null up to the widest row.
    EXPECT_EQ(to_json(*p).dump(),
              R"({"headers":["a","b","column3"],"rows":[["1","2","3"],["1",null,null],[null,"null",null],)"
              R"([null," NULL",null]],"delimiter":",","totalBytes":28})");

    p = preview(",x\n", options(Json{{"header", false}, {"emptyAsNull", false}, {"nullMarker", "x"}}), 20);
    EXPECT_EQ(to_json(*p).dump(), R"({"headers":["column1","column2"],"rows":[["",null]],"delimiter":",","totalBytes":3})");

    p = preview("a\tb\n1\t2\n3\t4\n", options(), 1);
    // The limit cuts the rows but not totalBytes, which covers all 12 bytes. The tab is reported
    // as a backslash and a "t", the form the delimiter option also accepts.
    EXPECT_EQ(to_json(*p).dump(), R"({"headers":["a","b"],"rows":[["1","2"]],"delimiter":"\\t","totalBytes":12})");
    p = preview("a,b\n1,2\n", options(), 0);
    EXPECT_EQ(p->rows.size(), 0u);
    EXPECT_EQ(p->headers.size(), 2u);

    p = preview("", options(), 20);
    EXPECT_EQ(to_json(*p).dump(), R"({"headers":[],"rows":[],"delimiter":",","totalBytes":0})");

    // Only the rows shown are read: a broken record after them does not fail the preview.
    EXPECT_TRUE(preview("a\n1\n\"open", options(), 1));
    // With a limit of 2 the broken record is itself a row to show, so its error comes through.
    EXPECT_EQ(preview("a\n1\n\"open", options(), 2).error(), "a quoted field starting at byte 4 is never closed");
}

}  // namespace
