// The palette searches on a real account database: statement builders,
// ranking figures, the key lookup, limits, the scan of unindexed rows, body
// matches with their snippets, and the item fetch, status and rebuild.
#include <gtest/gtest.h>

#include <variant>

#include "palette_index/body_worker.hpp"
#include "palette_index/commands.hpp"
#include "palette_index/search.hpp"
#include "palette_index/support.hpp"

namespace quorvy::palette_index {
namespace {

using search::Range;
using testing::Json;

// "text" plus its ranges as "[start,end)" pairs, for one-line comparisons.
std::string shown(const std::optional<search::Snippet>& s) {
    if (!s) return "<none>";
    std::string out = s->text;
    for (const auto& r : s->ranges) out += " [" + std::to_string(r.start) + "," + std::to_string(r.end) + ")";
    return out;
}

// A success becomes "<ok>", because error() may be read only when the answer holds an error. A
// call that wrongly succeeds then fails the string comparison with a readable value.
std::string err(const Answer& answer) { return answer ? "<ok>" : answer.error(); }

// Placeholder numbers are positions in the parameter list, so the statement text and the vector
// have to grow together. These checks pin both sides.
TEST(Statements, PlaceholdersAndFilter) {
    // The first argument is how many placeholders to write, the second the number of the first
    // one: three from 2 on give ?2 to ?4.
    EXPECT_EQ(search::placeholders(3, 2), "?2, ?3, ?4");
    EXPECT_EQ(search::placeholders(0, 1), "");
    std::vector<Param> params{std::string("expr")};
    // One parameter is already bound, so numbering goes on at ?2: the two kinds take ?2 and ?3,
    // the scope ?4. The call also appends the three values in that order, which the next check
    // proves.
    EXPECT_EQ(search::filter_sql({"task", "board"}, {"w"}, params), " AND e.kind IN (?2, ?3) AND e.scope IN (?4)");
    EXPECT_EQ(params, (std::vector<Param>{"expr", "task", "board", "w"}));
}

TEST(Statements, TrigramExpressions) {
    struct Case {
        std::vector<std::string> terms;
        // Absent when no term is three characters long, since such a query has no trigram to look
        // up.
        std::optional<std::string> expr;
    };
    // Terms are cut into overlapping groups of three, and a group that was already written is not
    // repeated: "aaaa" gives one, and "xbcd" adds only "xbc" after "abcd". Of the nine groups of
    // "big invoice" the eighth, "oic", is left out, while the last one stays so that the end of
    // the term still narrows the match. A quote inside a group is doubled, as an FTS5 string
    // needs.
    const std::vector<Case> cases = {
        {{"ab", "x"}, std::nullopt},
        {{"abc"}, R"("abc")"},
        {{"invoice"}, R"("inv" AND "nvo" AND "voi" AND "oic" AND "ice")"},
        {{"aaaa"}, R"("aaa")"},
        // Ten characters keep all eight trigrams; eleven drop the one at position 7.
        {{"abcdefghij"}, R"("abc" AND "bcd" AND "cde" AND "def" AND "efg" AND "fgh" AND "ghi" AND "hij")"},
        {{"abcdefghijk"}, R"("abc" AND "bcd" AND "cde" AND "def" AND "efg" AND "fgh" AND "ghi" AND "ijk")"},
        {{"big invoice"}, R"("big" AND "ig " AND "g i" AND " in" AND "inv" AND "nvo" AND "voi" AND "ice")"},
        {{"a\"bc"}, R"("a""b" AND """bc")"},
        {{"abcd", "xbcd"}, R"("abc" AND "bcd" AND "xbc")"},
        // Characters, not bytes.
        {{"\u00e9t\u00e9s"}, "\"\u00e9t\u00e9\" AND \"t\u00e9s\""},
    };
    for (const auto& c : cases) EXPECT_EQ(search::trigram_expr(c.terms), c.expr) << c.terms.front();
}

// Expected figures follow one sum: 0.4 for a match, plus 0.3 times the share of terms found in the
// title, plus 0.2 times the share standing at a word start there. A title equal to the whole query
// gets 1.0 and one that begins with it 0.95.
TEST(Ranking, RelevanceFigures) {
    struct Case {
        std::string title;
        std::optional<std::string> detail;
        std::vector<std::string> terms;
        // Absent means refused: one term found in neither title nor detail rules the entry out,
        // however well the others match.
        std::optional<double> want;
    };
    // In the case with detail "x", both terms match but only "invoice" is in the title, at a word
    // start in its second occurrence: 0.15 + 0.4 + 0.1 = 0.65. Word ends do not count, so "bigger"
    // scores like "big".
    const std::vector<Case> cases = {
        {"Invoice", std::nullopt, {"invoice"}, 1.0},
        {"Invoices 2024", std::nullopt, {"invoice"}, 0.95},
        {"Old invoice", std::nullopt, {"invoice"}, 0.8999999999999999},
        {"Reinvoiced", std::nullopt, {"invoice"}, 0.7},
        {"Billing", "GET https://x/invoice", {"invoice"}, 0.4},
        {"Billing", "GET https://x/", {"invoice"}, std::nullopt},
        {"Invoice big", std::nullopt, {"big", "invoice"}, 0.8999999999999999},
        {"Invoice bigger", std::nullopt, {"big", "invoice"}, 0.8999999999999999},
        // A later occurrence may stand at a word start; letters of any script hide one.
        {"reinvoice invoice", std::nullopt, {"invoice", "x"}, std::nullopt},
        {"reinvoice invoice", "x", {"invoice", "x"}, (0.3 / 2 + 0.4) + 0.2 / 2},
        {"\u00e9invoice", std::nullopt, {"invoice"}, 0.7},
        {"2invoice", std::nullopt, {"invoice"}, 0.7},
        {"\u2014invoice", std::nullopt, {"invoice"}, 0.8999999999999999},
        {"INVOICE", std::nullopt, {"invoice"}, 1.0},
    };
    for (const auto& c : cases) {
        // The terms are joined by single spaces into the query as a whole, which the 1.0 and 0.95
        // figures are about. "Invoice big" does not begin with "big invoice", so it stays at the
        // sum for separate terms.
        std::string joined;
        for (const auto& t : c.terms) joined += (joined.empty() ? "" : " ") + t;
        // Doubles are compared exactly, so the order of the additions matters: 0.3 + 0.4 + 0.2
        // yields 0.8999999999999999, not 0.9, and the table has to spell it that way.
        EXPECT_EQ(search::relevance(c.title, c.detail, c.terms, c.terms.size(), joined), c.want) << c.title;
    }
}

// The four meta fields read from stored meta texts of every shape: flat
// objects of plain strings and everything the JSON reader has to handle.
TEST(Ranking, MetaFieldsFromStoredText) {
    struct Case {
        std::string meta;
        std::string fields;  // keyLabel|method|rootScopeId|startAt, "-" for absent
    };
    // Two kinds of bad input differ here. A value of the wrong type costs only its own field, so
    // "k":5 still lets "m" through. Text that is not one valid JSON object costs all four fields,
    // even those that stood before the error, as in {"k":"a",}. A repeated key takes its last
    // value, and keys inside a nested object are not read.
    const std::vector<Case> cases = {
        {R"({"k":"AB-1","m":"GET","rs":"r","st":"2026-01-01"})", "AB-1|GET|r|2026-01-01"},
        {" {\n\t\"m\" : \"POST\" ,\r\"x\":\"y\"} \n", "-|POST|-|-"},
        {"{}", "-|-|-|-"},
        {R"({"k":"A\u0042-2"})", "AB-2|-|-|-"},
        {R"({"k":"a\"b"})", "a\"b|-|-|-"},
        {"{\"k\":\"Ré-1\"}", "Ré-1|-|-|-"},
        {R"({"k":"first","k":"last"})", "last|-|-|-"},
        {R"({"k":5,"m":"GET"})", "-|GET|-|-"},
        {R"({"k":{"m":"x"},"st":"s"})", "-|-|-|s"},
        {R"({"k":"a"} x)", "-|-|-|-"},
        {R"({"k":"a",})", "-|-|-|-"},
        {R"({"k":"a")", "-|-|-|-"},
        {R"({"k" "a"})", "-|-|-|-"},
        {"{\"k\":\"a\tb\"}", "-|-|-|-"},
        {"{\"k\":\"\xff\"}", "-|-|-|-"},
        {R"(["k","a"])", "-|-|-|-"},
        {"", "-|-|-|-"},
    };
    for (const auto& c : cases) {
        search::Hit hit;
        hit.meta = c.meta;
        // Fills the four optional fields of the hit in place from its meta text; there is no error
        // to return, bad text just leaves them empty.
        search::read_meta(hit);
        std::string fields;
        for (const auto* f : {&hit.key_label, &hit.method, &hit.root_scope_id, &hit.start_at})
            fields += (fields.empty() ? "" : "|") + f->value_or("-");
        EXPECT_EQ(fields, c.fields) << c.meta;
        // The raw text is gone after reading, for malformed input as well.
        EXPECT_FALSE(hit.meta);
    }
}

TEST(Terms, SplitOutsideQuotes) {
    struct Case {
        std::string q;
        std::vector<std::string> terms;
    };
    // Quotes both open and close a term in the middle of a word, so a"b c"d gives three. White
    // space inside a phrase shrinks to one space, an unclosed quote runs to the end, and an empty
    // phrase gives no term. Repeats are judged after case and accents are folded, which leaves one
    // "dup" of three; wide and non-breaking spaces separate like plain ones.
    const std::vector<Case> cases = {
        {"  Big   Invoice ", {"big", "invoice"}},
        {"\"big  invoice\" x", {"big invoice", "x"}},
        {"a\"b c\"d", {"a", "b c", "d"}},
        {"dup DUP d\u00fcp", {"dup"}},
        {"one\u3000two\u00a0three", {"one", "two", "three"}},
        {"\"unclosed phrase", {"unclosed phrase"}},
        {"\"\" \"  \"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(search::split_terms(c.q), c.terms) << c.q;
}

TEST(Snippets, WindowsAndRanges) {
    const std::string a39 = std::string(39, 'a');
    // One run of 500 characters without white space, with the match at 100 to 103, so the window
    // has no word boundary to move to.
    std::string no_space(500, 'x');
    no_space.replace(100, 3, "foo");
    std::string spaced = no_space;
    // The only white space lies between the plain window start at 60 and the match at 100, so the
    // window should begin just after it, at 71.
    spaced[70] = ' ';
    std::string astral = std::string(50, 'x');
    // The emoji replaces one of the 50 characters but takes four bytes in UTF-8 and two UTF-16
    // units, so bytes, characters and range units all differ in this text.
    astral.replace(45, 1, "\U0001F600");
    astral += "foo";
    struct Case {
        std::string text;
        std::vector<std::string> terms;
        std::string want;
    };
    // The window starts 40 characters before the match and is 140 long. Ranges count from the
    // start of the returned text, leading ellipsis included: 100 - 60 + 1 = 41 without a space,
    // 100 - 71 + 1 = 30 with one. In the astral case 35 letters, two units, 4 letters and the
    // ellipsis make 42. Text that fits is returned whole and untrimmed, so the last case keeps its
    // outer spaces.
    const std::vector<Case> cases = {
        {std::string(10, 'x') + "foo" + std::string(87, 'x'), {"foo"}, std::string(10, 'x') + "foo" + std::string(87, 'x') + " [10,13)"},
        {no_space, {"foo"}, "\u2026" + no_space.substr(60, 140) + "\u2026 [41,44)"},
        {spaced, {"foo"}, "\u2026" + spaced.substr(71, 140) + "\u2026 [30,33)"},
        // The astral character before the match counts two units.
        {astral, {"foo"}, "\u2026" + astral.substr(10) + " [42,45)"},
        // A ligature folds to several characters; a match on part of them covers it whole.
        {"the \ufb01nd", {"ind"}, "the \ufb01nd [4,7)"},
        {"Stra\u00dfe", {"strasse"}, "Stra\u00dfe [0,6)"},
        // Overlapping and touching occurrences merge; every occurrence is marked.
        {"foobar foo", {"foo", "oba"}, "foobar foo [0,5) [7,10)"},
        {"foobar", {"foo", "bar"}, "foobar [0,6)"},
        // Every term must occur, short ones too.
        {"foo only", {"foo", "bar"}, "<none>"},
        {"foo x", {"foo", "ab"}, "<none>"},
        {"fo", {"foo"}, "<none>"},
        {"  Foo  ", {"foo"}, "  Foo   [2,5)"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(search::cut_snippet(c.text, c.terms)), c.want) << c.text;

    // A match that ends past the window is dropped, the first one stays.
    const std::string tail = "foo" + std::string(200, 'y') + "foo";
    // The second "foo" starts at 203, beyond the window's end at 140. With no white space to fall
    // back to, the text is cut hard at 140.
    auto cut = search::cut_snippet(tail, {"foo"});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->ranges, (std::vector<Range>{{0, 3}}));
    EXPECT_EQ(cut->text, tail.substr(0, 140) + "\u2026");
    // The window ends at the last white space after the match.
    const std::string words = a39 + " foo " + std::string(150, 'z') + " end";
    // The match stands at 40, so the window starts at 0 and needs no leading ellipsis. Its end at
    // 140 falls among the z's and moves back to the space at 43.
    cut = search::cut_snippet(words, {"foo"});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->text, a39 + " foo\u2026");
}

// Fixture for the searches. Its helpers write source records with plain SQL, the triggers queue
// them, and drain_all() moves them into the index, so a test has to drain between writing and
// searching unless it wants unindexed rows.
class Search : public testing::PaletteDb {
protected:
    void SetUp() override {
        PaletteDb::SetUp();
        // Both backfills are run to their end on the fresh database; while the titles one is open,
        // searches answer in "scan" mode and the mode checks of most tests would fail.
        finish_backfills();
    }
    // The loops are bounded so that a backfill that never ends cannot hang the test. ASSERT_TRUE
    // needs a function returning void, and it leaves only this helper, not the test that called
    // it.
    void finish_backfills() {
        for (int i = 0; i < 100; ++i) {
            auto step = backfill::backfill_titles_step(conn);
            ASSERT_TRUE(step);
            if (std::holds_alternative<backfill::TitlesReady>(*step)) break;
        }
        for (int i = 0; i < 100; ++i) {
            auto step = body_worker::backfill_bodies_step(conn);
            ASSERT_TRUE(step);
            // Any result other than Progress ends the loop, unlike the titles loop, which waits
            // for TitlesReady.
            if (!std::holds_alternative<body_worker::Progress>(*step)) break;
        }
    }
    // Id, workspace and JSON are pasted into the statement unescaped, so they must hold no single
    // quote. An empty url is left out of the record, which makes the entry's detail the method
    // alone.
    void req(std::string_view id, std::string_view name, std::int64_t updated = 5, std::string_view url = "",
             std::string_view ws = "w") {
        Json data = {{"name", name}, {"method", "GET"}};
        if (!url.empty()) data["url"] = url;
        exec("INSERT INTO requests (id, workspace_id, collection_id, data, updated_at) VALUES ('" + std::string(id) +
             "', '" + std::string(ws) + "', '', '" + data.dump() + "', " + std::to_string(updated) + ")");
    }
    // Workspace "w" and time 5 are fixed, and tests depend on them: the time decides ties between
    // equal relevances and shows up in the full hit record.
    void col(std::string_view id, std::string_view name) {
        exec("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('" + std::string(id) +
             "', 'w', '" + Json{{"name", name}}.dump() + "', 5)");
    }
    // The prefix is the first half of the keys of the tasks that name this board.
    void board(std::string id, std::string prefix) {
        put("task-manager", id, "board", Json{{"name", "Board " + prefix}, {"keyPrefix", prefix}}.dump());
    }
    // The board's prefix and this number form the task's key: prefix "AB" and number 12 give
    // AB-12.
    void task(std::string id, std::string title, std::string board, int number) {
        put("task-manager", std::move(id), "task",
            Json{{"title", title}, {"scope_id", board}, {"number", number}}.dump());
    }
    // Changes the index entry, not the source record, so it works only after drain_all() has
    // created the entry.
    void stamp(std::string_view src_id, std::int64_t updated) {
        exec("UPDATE palette_entries SET updated_at = " + std::to_string(updated) + " WHERE src_id = '" +
             std::string(src_id) + "'");
    }

    // Defaults name seven kinds and the scope "w", so a test spells out only what it varies. An
    // absent limit leaves the number of hits to the search.
    struct Ask {
        std::string q;
        std::vector<std::string> kinds = {"task", "board", "event", "folder", "request", "document", "collection"};
        std::vector<std::string> scopes = {"w"};
        std::optional<std::uint64_t> limit;
        bool body = false;
        bool per_kind = false;
    };
    // Returns the raw answer; tests that expect an error use this, since find() counts an error as
    // a failure.
    Answer answer(const Ask& a) {
        return search_on(conn, search::SearchArgs{a.q, a.kinds, a.scopes, a.limit, a.body, a.per_kind});
    }
    // A failed search is recorded with its query and error, and an empty object takes the place of
    // the answer.
    Json find(const Ask& a) {
        auto r = answer(a);
        EXPECT_TRUE(r) << a.q << ": " << (r ? "" : r.error());
        return r ? *r : Json::object();
    }
    // "kind:id relevance" of each hit, in order.
    static std::vector<std::string> ranked(const Json& out) {
        // dump() prints enough digits to restore the double exactly, so the expected strings
        // contain figures such as 0.8999999999999999.
        std::vector<std::string> list;
        for (const auto& h : out["hits"])
            list.push_back(h["kind"].get<std::string>() + ":" + h["id"].get<std::string>() + " " +
                           h["relevance"].dump());
        return list;
    }
    // Joins the mode ("fts", "prefix" or "scan") and the truncated flag, so one comparison checks
    // both.
    static std::string flags(const Json& out) {
        return out["mode"].get<std::string>() + (out["truncated"].get<bool>() ? " truncated" : "");
    }
};

TEST_F(Search, TitleRankingFigures) {
    req("r1", "Invoice", 1);
    req("r2", "Invoices 2024", 2);
    req("r3", "Old invoice", 3);
    req("r4", "Reinvoiced", 4);
    req("r5", "Billing", 5, "https://api.example/invoice");
    req("r6", "Unrelated", 6);
    req("r7", "Invoice", 7, "", "elsewhere");
    col("c1", "Invoice archive");
    drain_all();
    auto out = find({"invoice"});
    EXPECT_EQ(flags(out), "fts");
    // The collection and r2 tie at 0.95, and the newer goes first: 5 against 2. r5 matches in its
    // URL only, hence 0.4, and r7 is missing because its workspace is not among the scopes.
    EXPECT_EQ(ranked(out), (std::vector<std::string>{"request:r1 1.0", "collection:c1 0.95", "request:r2 0.95",
                                                     "request:r3 0.8999999999999999", "request:r4 0.7",
                                                     "request:r5 0.4"}));
    EXPECT_TRUE(out["backfilled"].get<bool>());

    // A phrase is one term: "old invoice" with one space, eight of its nine trigrams.
    EXPECT_EQ(ranked(find({"\"OLD  invoice\""})), std::vector<std::string>{"request:r3 1.0"});
    // A phrase has to occur as written; both words are in r3's title, but in the other order.
    EXPECT_EQ(ranked(find({"\"invoice old\""})), std::vector<std::string>{});
    // No scopes: nothing, and no error.
    EXPECT_EQ(find({.q = "invoice", .scopes = {}}).dump(),
              R"({"hits":[],"mode":"fts","truncated":false,"backfilled":true,"bodyBackfilled":true})");
    // Kinds filter the entries.
    EXPECT_EQ(ranked(find({.q = "invoice", .kinds = {"collection"}})), std::vector<std::string>{"collection:c1 0.95"});
}

TEST_F(Search, PrefixModeAndHitRecords) {
    req("r1", "Ab", 1);
    req("r2", "Abacus cd", 2);
    req("r3", "Abacus", 3);
    req("r4", "xab", 4);
    drain_all();
    auto out = find({"ab"});
    // Two characters make no trigram, so the search falls back to title beginnings, and "xab" is
    // not found. A title equal to the query gets 1.0, a longer one 0.8.
    EXPECT_EQ(flags(out), "prefix");
    EXPECT_EQ(ranked(out), (std::vector<std::string>{"request:r1 1.0", "request:r3 0.8", "request:r2 0.8"}));
    // Later terms are looked for in the title only.
    EXPECT_EQ(ranked(find({"ab cd"})), std::vector<std::string>{"request:r2 0.8"});
    // "ge" does occur in the detail of these requests, "GET", so a hit here would mean that the
    // detail was searched.
    EXPECT_EQ(ranked(find({"ab ge"})), std::vector<std::string>{});
    // One term: the limit is the fetch size, and more entries make it truncated.
    EXPECT_EQ(flags(find({.q = "ab", .limit = 2})), "prefix truncated");
    // Exactly three titles begin with "ab". A limit equal to the number of matches is not
    // truncated; it takes one entry beyond the limit.
    EXPECT_EQ(flags(find({.q = "ab", .limit = 3})), "prefix");

    // Members in order; optional ones left out, parentId and detail null.
    col("c1", "Abacus folder");
    drain_all();
    // auto copies the element while the temporary answer still exists; a reference into it would
    // dangle after this statement.
    const auto hit = find({.q = "ab", .kinds = {"collection"}})["hits"][0];
    EXPECT_EQ(hit.dump(), R"({"kind":"collection","id":"c1","scope":"w","parentId":null,"title":"Abacus folder",)"
                          R"("detail":null,"updatedAt":5,"relevance":0.8})");
    const auto r = find({.q = "abacus c", .kinds = {"request"}})["hits"][0];
    EXPECT_EQ(r["method"], "GET");
    // req() stored no url here, so the detail is the method with nothing after it.
    EXPECT_EQ(r["detail"], "GET");

    // An event answers its location as the detail, and its start.
    put("calendar", "e1", "event", R"({"title":"Abacus review","location":" Room 4 ","start":"2027-01-04T09:00:00Z"})");
    drain_all();
    const auto ev = find({.q = "abacus r", .kinds = {"event"}})["hits"][0];
    EXPECT_EQ(ev["kind"], "event");
    // The outer spaces of the stored location are gone.
    EXPECT_EQ(ev["detail"], "Room 4");
    EXPECT_EQ(ev["startAt"], "2027-01-04T09:00:00Z");
}

TEST_F(Search, StoredMetaAndPrefixLookup) {
    // Entries written straight into the index, with meta of every shape.
    const std::vector<std::string> metas = {R"('{"k":5,"m":"GET","st":null}')", "'not json'", "NULL",
                                            R"('{"k":"AB-1","rs":"root","st":"2026-01-01"}')", "'[1]'", "'{}'"};
    // Each meta is a ready SQL literal with its own quotes, so NULL can stand among them.
    // title_norm "meta 0" to "meta 5" fixes the order of the results.
    for (std::size_t i = 0; i < metas.size(); ++i)
        exec("INSERT INTO palette_entries (src, src_id, kind, scope, title, title_norm, updated_at, meta) VALUES "
             "('ext', 'm" + std::to_string(i) + "', 'task', 'w', 'Meta " + std::to_string(i) + "', 'meta " +
             std::to_string(i) + "', 1, " + metas[i] + ")");
    search::Query query;
    query.kinds = {"task"};
    query.scopes = {"w"};
    // Six entries match and five are asked for, so more is set; with six asked for further down it
    // is not.
    auto got = search::prefix_hits(conn, query, "meta", 5);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->more);
    ASSERT_EQ(got->hits.size(), 5u);
    // Inside this test the name hides the helper function shown().
    std::vector<std::string> shown;
    for (const auto& h : got->hits) {
        auto j = search::to_json(h);
        // Fields that are the same or beside the point are removed, leaving the id and whatever
        // the meta text supplied.
        j.erase("kind"), j.erase("scope"), j.erase("parentId"), j.erase("detail"), j.erase("updatedAt");
        j.erase("relevance"), j.erase("title");
        shown.push_back(j.dump());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{R"({"id":"m0","method":"GET"})", R"({"id":"m1"})", R"({"id":"m2"})",
                                               R"({"id":"m3","keyLabel":"AB-1","rootScopeId":"root","startAt":"2026-01-01"})",
                                               R"({"id":"m4"})"}));
    got = search::prefix_hits(conn, query, "meta", 6);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->more);
    // Stored prefixes hold 16 characters: a longer prefix is cut to them.
    exec("INSERT INTO palette_entries (src, src_id, kind, scope, title, title_norm, updated_at) VALUES "
         "('ext', 'long', 'task', 'w', 'Sixteen chars ok and more', 'sixteen chars ok', 1)");
    // The first 16 characters, "sixteen chars ok", equal the stored prefix. The lookup does not
    // compare the rest: the title goes on with "and more", yet its entry is returned.
    got = search::prefix_hits(conn, query, "sixteen chars ok, then others", 5);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->hits.size(), 1u);
    EXPECT_EQ(got->hits[0].id, "long");
    // A NULL where text must be is the row's error.
    exec("INSERT INTO palette_entries (src, src_id, kind, scope, title, title_norm, updated_at) VALUES "
         "('ext', 'bad', 'task', 'w', 'Broken', 'broken', 'not a number')");
    // updated_at holds text where a number is needed. The lookup fails as a whole instead of
    // skipping the row, and the search reports that as index_unavailable.
    EXPECT_FALSE(search::prefix_hits(conn, query, "broken", 5));
    EXPECT_EQ(err(answer({"broken"})), "index_unavailable");
}

TEST_F(Search, TaskKeysRankFirst) {
    board("b1", "AB");
    board("b2", "CD");
    task("t1", "Fix login", "b1", 12);
    task("t2", "AB-12", "b2", 5);
    task("t3", "Mentions ab-12 too", "b2", 6);
    task("t4", "Other", "b1", 120);
    put("task-manager", "b3", "board", R"({"name":"AB-12"})");
    drain_all();
    auto out = find({"ab-12"});
    // t1 wins through its key, though its title does not mention it. Titles equal to the key would
    // score 1.0 too and are held at 0.99 to stay below it. t4 has the key AB-120, which merely
    // contains the query, and gets the 0.4 of a detail match.
    EXPECT_EQ(ranked(out), (std::vector<std::string>{"task:t1 1.0", "board:b3 0.99", "task:t2 0.99",
                                                     "task:t3 0.8999999999999999", "task:t4 0.4"}));
    // Only the whole of the query is a key; a board-only search does no key lookup.
    EXPECT_EQ(ranked(find({.q = "AB-12", .kinds = {"board"}})), std::vector<std::string>{"board:b3 1.0"});
    // The longest key form still qualifies.
    task("t5", "Long key", "b1", 123456789);
    // Only the board's record changes, yet after the drain the task is found under the new prefix,
    // so its key must follow the board.
    exec("UPDATE extension_documents SET data = json_set(data, '$.keyPrefix', 'ABCDE') WHERE id = 'b1'");
    drain_all();
    EXPECT_EQ(ranked(find({"abcde-123456789"})).front(), "task:t5 1.0");
}

TEST_F(Search, TaskKeysAmongManyMatches) {
    board("b1", "AB");
    // One transaction for 2000 inserts; otherwise SQLite would commit each of them separately.
    exec("BEGIN");
    for (int i = 1; i <= 2000; ++i) task("t" + std::to_string(i), "Task " + std::to_string(i), "b1", i);
    exec("COMMIT");
    drain_all();
    // Equal times leave the smaller id to decide among equal relevances, which makes t1850 the
    // first of the candidates at 0.4.
    exec("UPDATE palette_entries SET updated_at = 1 WHERE kind = 'task'");
    // AB-1 matches the trigrams of 1111 tasks, more than the candidates may
    // read: the newest 150 (t1850 to t1999) are the candidates, and the key's
    // own lookup still finds the oldest task.
    auto out = find({.q = "AB-1", .limit = 2});
    // 1111 is 1 + 10 + 100 + 1000, the numbers up to 2000 that begin with 1.
    EXPECT_EQ(ranked(out), (std::vector<std::string>{"task:t1 1.0", "task:t1850 0.4"}));
    EXPECT_EQ(flags(out), "fts truncated");
    // AB-12 matches 111: every one is a candidate.
    out = find({.q = "AB-12", .limit = 2});
    EXPECT_EQ(ranked(out), (std::vector<std::string>{"task:t12 1.0", "task:t120 0.4"}));
    // Truncated because 111 matches exceed the limit of 2; with limit 200 the same matches all fit
    // and the flag is off.
    EXPECT_EQ(flags(out), "fts truncated");
    out = find({.q = "AB-12", .kinds = {"task"}, .limit = 200});
    EXPECT_EQ(out["hits"].size(), 111u);
    EXPECT_EQ(flags(out), "fts");

    // A task row the lookup reads fails the search when it does not map, even
    // one whose text the trigram candidates refuse.
    exec("INSERT INTO palette_entries (id, src, src_id, kind, scope, title, detail, title_norm, updated_at) VALUES "
         "(90001, 'ext', 'bad', 'task', 'w', 'Broken', 'AB-7 B-77', 'broken', 'not a number')");
    // The text row must carry the entry's id as its rowid. "ab-7 b-77" holds "ab-", "b-7" and
    // "-77", the trigrams of "ab-77", but not the term itself.
    exec("INSERT INTO palette_fts (rowid, title, detail) VALUES (90001, 'broken', 'ab-7 b-77')");
    EXPECT_EQ(err(answer({"AB-77"})), "index_unavailable");
}

TEST_F(Search, PrefixLookupMergesKindsAndScopes) {
    // title_norm ties are ordered by the entry's id, across kinds and scopes.
    const std::vector<std::string> rows = {"'a1', 'task', 'w', 'pre b'",    "'a2', 'board', 'x', 'pre a'",
                                           "'a3', 'request', 'w', 'pre a'", "'a4', 'task', 'x', 'pre c'",
                                           "'a5', 'board', 'w', 'pre b'",   "'a6', 'event', 'w', 'pre a'",
                                           "'a7', 'task', 'y', 'pre a'"};
    for (const auto& row : rows)
        exec("INSERT INTO palette_entries (src, src_id, kind, scope, title_norm, title, updated_at) VALUES ('ext', " +
             row + ", 'Pre', 1)");
    search::Query query;
    // "task" and "w" are named twice on purpose: a repeat must not return an entry twice or use up
    // the limit.
    query.kinds = {"task", "board", "request", "task"};
    query.scopes = {"w", "x", "w"};
    auto ids = [](const search::PrefixHits& got) {
        std::vector<std::string> out;
        for (const auto& h : got.hits) out.push_back(h.id);
        return out;
    };
    auto got = search::prefix_hits(conn, query, "pre", 4);
    ASSERT_TRUE(got);
    // Five entries qualify: a6 has the wrong kind and a7 the wrong scope. They sort as "pre a"
    // (a2, a3), "pre b" (a1, a5), "pre c" (a4); limit 4 cuts off a4 and sets more.
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"a2", "a3", "a1", "a5"}));
    EXPECT_TRUE(got->more);
    got = search::prefix_hits(conn, query, "pre", 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"a2", "a3", "a1", "a5", "a4"}));
    EXPECT_FALSE(got->more);
    // An empty scope list means no scope at all, not every scope.
    query.scopes = {};
    got = search::prefix_hits(conn, query, "pre", 5);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->hits.empty());
    EXPECT_FALSE(got->more);
    // The most scopes and kinds a search may name.
    query.kinds.assign(std::begin(search::kKinds), std::end(search::kKinds));
    // The list was emptied above, so 63 names without entries and "x" make 64 scopes, and only the
    // two entries in "x" can come back.
    for (int i = 0; i < 63; ++i) query.scopes.push_back("s" + std::to_string(i));
    query.scopes.push_back("x");
    got = search::prefix_hits(conn, query, "pre", 5);
    ASSERT_TRUE(got);
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"a2", "a4"}));
}

TEST_F(Search, LimitsTiesAndRepeats) {
    for (int i = 0; i < 3; ++i) task("t" + std::to_string(i), "Deploy step", "", 0);
    for (int i = 0; i < 3; ++i)
        put("task-manager", "b" + std::to_string(i), "board", Json{{"name", "Deploy board"}}.dump());
    drain_all();
    // The stamps come after the drain because they change index entries. They give tasks later
    // times than boards, and t1 and t2 the same time.
    stamp("t0", 10), stamp("t1", 20), stamp("t2", 20);
    stamp("b0", 5), stamp("b1", 5), stamp("b2", 5);
    // Equal relevance: newest first, then the smaller id.
    EXPECT_EQ(ranked(find({.q = "deploy", .kinds = {"task"}})),
              (std::vector<std::string>{"task:t1 0.95", "task:t2 0.95", "task:t0 0.95"}));
    auto out = find({.q = "deploy", .kinds = {"task", "board"}, .limit = 1});
    EXPECT_EQ(ranked(out), std::vector<std::string>{"task:t1 0.95"});
    EXPECT_EQ(flags(out), "fts truncated");
    out = find({.q = "deploy", .kinds = {"task", "board", "task"}, .limit = 2, .per_kind = true});
    // With per_kind the limit holds for each kind separately, so limit 2 gives two tasks and two
    // boards. The repeated "task" adds nothing, and the third entry of each kind makes the answer
    // truncated.
    EXPECT_EQ(ranked(out), (std::vector<std::string>{"task:t1 0.95", "task:t2 0.95", "board:b0 0.95", "board:b1 0.95"}));
    EXPECT_EQ(flags(out), "fts truncated");
    EXPECT_EQ(flags(find({.q = "deploy", .limit = 6})), "fts");
    // Found as a title prefix and as a trigram candidate: answered once.
    EXPECT_EQ(find({.q = "deploy step", .kinds = {"task"}})["hits"].size(), 3u);
}

TEST_F(Search, TrigramRowsReadAreCapped) {
    // Rows that hold every trigram of the term but not the term cost a read
    // each: with limit 1 the search stops after 4 x 150 of them.
    req("real", "The forecast", 0);
    exec("BEGIN");
    // "fore recast" contains for, ore, rec, eca, cas and ast, all the trigrams of "forecast". The
    // real match was inserted first, so the decoys are read before it.
    for (int i = 0; i < 600; ++i) req("d" + std::to_string(i), "fore recast " + std::to_string(i), i + 1);
    exec("COMMIT");
    drain_all();
    auto out = find({.q = "forecast", .limit = 1});
    EXPECT_EQ(ranked(out), std::vector<std::string>{});
    EXPECT_EQ(flags(out), "fts truncated");
    // With 600 decoys the cap is spent before the real row. One fewer makes it the 600th read, so
    // it is found and the answer no longer counts as truncated.
    exec("DELETE FROM requests WHERE id = 'd0'");
    drain_all();
    out = find({.q = "forecast", .limit = 1});
    EXPECT_EQ(ranked(out), std::vector<std::string>{"request:real 0.8999999999999999"});
    EXPECT_EQ(flags(out), "fts");
}

TEST_F(Search, ScanWhileTheBackfillRuns) {
    req("r1", "Ledger export", 1);
    drain_all();
    req("r2", "Ledger import", 2);
    req("r3", "ledger", 3);
    put("task-manager", "t1", "task", R"({"title":"Plain","name":"ledger in the name"})");
    req("r4", "Ledger elsewhere", 4, "", "other");
    // Emptying the queue leaves r2, r3, r4 and t1 without index entries, so only the scan can find
    // them.
    clear_queue();
    const auto rowid = count("SELECT rowid FROM requests WHERE id = 'r1'");
    // The stored rowid says how far the backfill of requests has come: r1 counts as done and later
    // requests are scanned, while the other records are scanned from the beginning.
    exec("UPDATE palette_index_state SET backfilled = 0, backfill_req_rowid = " + std::to_string(rowid) +
         ", backfill_rowid = 0");
    auto out = find({"ledger"});
    EXPECT_EQ(flags(out), "scan");
    EXPECT_FALSE(out["backfilled"].get<bool>());
    // Scanned rows get nine tenths of their usual figure: r3 1.0 to 0.9, r2 0.95 to 0.855, and t1,
    // whose title lacks the term, 0.4 to 0.36. r1 comes from the index and keeps 0.95.
    EXPECT_EQ(ranked(out), (std::vector<std::string>{"request:r1 0.95", "request:r3 0.9", "request:r2 0.855",
                                                     "task:t1 0.36000000000000004"}));
    // Indexed and scanned alike: answered once, with the higher relevance.
    exec("UPDATE palette_index_state SET backfill_req_rowid = 0");
    // With the position back at 0, r1 is scanned as well, for 0.855, and its index figure of 0.95
    // has to win.
    EXPECT_EQ(ranked(find({.q = "ledger", .kinds = {"request"}})),
              (std::vector<std::string>{"request:r1 0.95", "request:r3 0.9", "request:r2 0.855"}));
    // LIKE wildcards in a term are literal.
    EXPECT_EQ(ranked(find({.q = "led%r", .kinds = {"request"}})), std::vector<std::string>{});
}

// Record text of a document block: one paragraph with one piece of text.
std::string block(const std::string& text) {
    return Json{{"node", {{"type", "paragraph"}, {"children", Json::array({{{"text", text}}})}}}}.dump();
}

TEST_F(Search, BodyMatchesInEveryBodyForm) {
    // Found by its title first; its block is the oldest body row.
    put("documents", "d5", "document", R"({"title":"Forecast notes"})");
    put("documents", "d5::b:1", "docblock", block("the forecast is here"), "d5");
    put("documents", "d2", "document", R"({"title":"Old list"})");
    put("documents", "d2::body", "docbody",
        R"({"bodyBlocks":{"blocks":[{"id":"p1","node":{"text":"nothing"}},{"id":"p2","node":{"text":"a forecast here"}}]}})",
        "d2");
    put("documents", "d3", "document", R"({"title":"Old tree"})");
    put("documents", "d3::body", "docbody",
        R"({"bodyLexical":{"root":{"children":[{"type":"paragraph","children":[{"text":"forecast of the tree"}]}]}}})",
        "d3");
    put("documents", "d4", "document", R"({"title":"Old html"})");
    put("documents", "d4::body", "docbody", R"({"bodyHtml":"<p>intro</p><p>html &amp; forecast</p>"})", "d4");
    // Every trigram of the term, but not the term: dropped.
    put("documents", "d6", "document", R"({"title":"Decoy"})");
    put("documents", "d6::b:1", "docblock", block("fore recast forec"), "d6");
    drain_all();
    // The HTML body carries no block ids, so the id given at indexing is read back from the map,
    // after the drain. The highest rowid belongs to the last paragraph, the one with the match.
    const std::string html_block =
        one("SELECT block_id FROM palette_body_map WHERE doc_id = 'd4' ORDER BY fts_rowid DESC LIMIT 1");

    auto out = find({.q = "forecast", .kinds = {"document"}, .body = true});
    std::vector<std::string> got;
    for (const auto& h : out["hits"])
        got.push_back(h["id"].get<std::string>() + " " + h["relevance"].dump() + " " +
                      (h.contains("snippet") ? h["snippet"].dump() : "-"));
    // d5 keeps its title figure and gains a snippet. The three found by body alone run from 0.6
    // for the newest row down to 0.3 for the oldest, here in steps of 0.15. Block ids come from
    // the record id ("1"), the stored block ("p2") or, for the tree without ids, the position
    // ("i0"). The HTML entity is decoded before ranges are counted, so the match starts at 7.
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"(d5 0.95 {"text":"the forecast is here","ranges":[{"start":4,"end":12}],"blockId":"1"})",
                       R"(d4 0.6 {"text":"html & forecast","ranges":[{"start":7,"end":15}],"blockId":")" +
                           html_block + R"("})",
                       R"(d3 0.44999999999999996 {"text":"forecast of the tree","ranges":[{"start":0,"end":8}],"blockId":"i0"})",
                       R"(d2 0.3 {"text":"a forecast here","ranges":[{"start":2,"end":10}],"blockId":"p2"})"}));
    // Without the body flag, or without documents among the kinds, only titles.
    EXPECT_EQ(ranked(find({.q = "forecast", .kinds = {"document"}})), std::vector<std::string>{"document:d5 0.95"});
    EXPECT_EQ(ranked(find({.q = "forecast", .kinds = {"task"}, .body = true})), std::vector<std::string>{});
    // A short term is not in the trigram expression but must occur in the block.
    EXPECT_EQ(ranked(find({.q = "forecast of", .kinds = {"document"}, .body = true})),
              std::vector<std::string>{"document:d3 0.6"});
}

TEST_F(Search, BodyRowsNewestFirstAndReReadText) {
    put("documents", "d1", "document", R"({"title":"One"})");
    put("documents", "d1::b:1", "docblock", block("early marker text"), "d1");
    put("documents", "d1::b:2", "docblock", block("later marker text"), "d1");
    put("documents", "d2", "document", R"({"title":"Two"})");
    put("documents", "d2::body", "docbody",
        R"({"bodyBlocks":{"blocks":[{"id":"x","node":{"text":"marker one"}},{"id":"y","node":{"text":"marker two"}}]}})",
        "d2");
    drain_all();
    // Each call searches again, so the same lambda serves before and after the records change.
    auto snippets = [&] {
        std::vector<std::string> out;
        const auto found = find({.q = "marker", .kinds = {"document"}, .body = true});
        for (const auto& h : found["hits"])
            out.push_back(h["id"].get<std::string>() + " " + h["snippet"]["text"].get<std::string>());
        return out;
    };
    // One hit per document, with the snippet of its newest matching row: block y for d2, block 2
    // for d1.
    EXPECT_EQ(snippets(), (std::vector<std::string>{"d2 marker two", "d1 later marker text"}));
    // The text is re-read: a block whose record changed without reindexing
    // falls back to the document's next row; a body that lost the block, too.
    exec("UPDATE extension_documents SET data = '" + block("later words") + "' WHERE id = 'd1::b:2'");
    exec("UPDATE extension_documents SET data = json_remove(data, '$.bodyBlocks.blocks[1]') WHERE id = 'd2::body'");
    // Drops what the two updates queued, so the index rows for the old text stay in place and the
    // search meets stale rows.
    clear_queue();
    EXPECT_EQ(snippets(), (std::vector<std::string>{"d2 marker one", "d1 early marker text"}));
    // Scopes bound the body search as they bound titles.
    EXPECT_EQ(ranked(find({.q = "marker", .kinds = {"document"}, .scopes = {"other"}, .body = true})),
              std::vector<std::string>{});
}

TEST_F(Search, GetStatusAndRebuild) {
    req("r1", "Request one");
    col("c1", "Collection one");
    put("task-manager", "t1", "task", R"({"title":"Task one"})", std::nullopt, "other");
    drain_all();
    auto hits = get_on(conn, {{{"request", "r1"}, {"request", "c1"}, {"collection", "c1"}, {"task", "t1"},
                               {"task", "missing"}},
                              {"w"}});
    ASSERT_TRUE(hits);
    std::vector<std::string> ids;
    for (const auto& h : *hits) ids.push_back(h["kind"].get<std::string>() + ":" + h["id"].get<std::string>() +
                                              " " + h["relevance"].dump());
    // References of the wrong kind, outside the scopes or without an entry are left out silently.
    // The rest keep the order asked for, with relevance 0.0 since nothing was ranked.
    EXPECT_EQ(ids, (std::vector<std::string>{"request:r1 0.0", "collection:c1 0.0"}));
    // Kind names are case-sensitive, and an unknown one refuses the whole call.
    EXPECT_EQ(err(get_on(conn, {{{"Request", "r1"}}, {"w"}})), "bad_args");
    EXPECT_EQ(err(get_on(conn, {std::vector<search::Ref>(201, {"request", "r1"}), {"w"}})), "bad_args");
    EXPECT_EQ(get_on(conn, {{{"request", "r1"}}, {}})->size(), 0u);

    auto status = status_on(conn);
    ASSERT_TRUE(status);
    // Rows are counted over all scopes, so the task in "other" appears, and kinds without entries
    // are listed as 0. The backfills run in SetUp do not count as a rebuild, hence the null.
    EXPECT_EQ(status->dump(),
              R"({"available":true,"backfilled":true,"bodyBackfilled":true,"rows":{"board":0,"collection":1,)"
              R"("document":0,"event":0,"folder":0,"request":1,"task":1},"bodyRows":0,"queueDepth":0,)"
              R"("schemaVersion":13,"lastRebuildAt":null,"truncatedDocs":0})");

    EXPECT_EQ(err(rebuild_on(conn, "everything")), "bad_args");
    ASSERT_TRUE(rebuild_on(conn, "titles"));
    // A rebuild only reopens the backfill, so a second one is refused until the steps have run.
    // Titles and bodies are tracked separately: "bodies" can still start, while "all" needs both
    // to be idle.
    EXPECT_EQ(err(rebuild_on(conn, "titles")), "busy");
    EXPECT_EQ(err(rebuild_on(conn, "all")), "busy");
    ASSERT_TRUE(rebuild_on(conn, "bodies"));
    EXPECT_EQ(err(rebuild_on(conn, "bodies")), "busy");
    status = status_on(conn);
    EXPECT_FALSE((*status)["backfilled"].get<bool>());
    EXPECT_TRUE((*status)["lastRebuildAt"].is_number_integer());
    // Completes both reopened backfills; without it the rebuild of "all" below would answer "busy"
    // again.
    finish_backfills();
    auto again = rebuild_on(conn, "all");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dump(), "true");
}

}  // namespace
}  // namespace quorvy::palette_index
