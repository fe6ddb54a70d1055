// The folding, the URL and key functions, and document body text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "palette_index/body_text.hpp"
#include "palette_index/functions.hpp"

namespace {

using namespace quorvy::palette_index;
using functions::norm;

// Each pair gives an input and its folded form. Folding changes lengths both ways: a ligature or a
// letter such as ß grows from one character to two, while accents vanish. Spaces and tabs pass
// through untouched, so trimming is left to the callers. A capital sigma at the end of a word
// folds like the others, which keeps a prefix of a word equal to the same letters inside it.
TEST(PaletteNorm, FoldsLettersMarksAndCompatibilityForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"\u00C6r\u00F8sk\u00F8bing", "aeroskobing"},
        {"Stra\u00DFe", "strasse"},
        {"\u0141\u00F3d\u017A", "lodz"},
        {"\u0110or\u0111e", "djordje"},
        {"\u0152uvre", "oeuvre"},
        {"\u0130stanbul", "istanbul"},
        {"Cr\u00E8me br\u00FBl\u00E9e", "creme brulee"},
        {"\u00C5ngstr\u00F6m", "angstrom"},
        {"\uFB01le", "file"},                  // ligature
        {"\uFF21\uFF22\uFF23", "abc"},         // full-width
        {"\u2460 and x\u00B2", "1 and x2"},    // circled digit, superscript
        {"\u00C0B-12/x", "ab-12/x"},
        {"\u03A3\u039F\u03A6\u0399\u0391", "\u03C3\u03BF\u03C6\u03B9\u03B1"},  // no final-sigma context
        {"\uD55C\uAE00", "\u1112\u1161\u11AB\u1100\u1173\u11AF"},              // Hangul to conjoining jamo
        {"  A\tB  ", "  a\tb  "},
        {"", ""},
        {"\u65E5\u672C", "\u65E5\u672C"},  // no case, no decomposition
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(norm(in), out) << in;
}

// Guards against the two paths drifting apart: text would then stop matching itself once an
// accented letter was added elsewhere in the string.
TEST(PaletteNorm, AsciiShortcutMatchesGeneralPath) {
    // The same ASCII text with one non-ASCII character appended takes the
    // general path; the ASCII part must come out the same.
    const std::string ascii = "Hello, World! 123 ~ [x] {Y} \t\n";
    EXPECT_EQ(norm(ascii + "\u00E9"), norm(ascii) + "e");
}

// The limit of sixteen counts characters after folding, not bytes and not input characters.
TEST(PaletteTitlePrefix, SixteenFoldedCharacters) {
    EXPECT_EQ(functions::title_prefix("ABCDEFGHIJKLMNOPQRST"), "abcdefghijklmnop");
    EXPECT_EQ(functions::title_prefix("Hello"), "hello");
    EXPECT_EQ(functions::title_prefix("\u00C6r\u00F8"), "aero");
    // Eighteen accented letters take 36 bytes; the result is sixteen plain ones, so the cut
    // happens on the folded text.
    EXPECT_EQ(functions::title_prefix("\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"
                                      "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"),
              "eeeeeeeeeeeeeeee");
    // Eighteen three-byte characters come back as sixteen, 48 bytes, which a cut by bytes would
    // not give.
    EXPECT_EQ(functions::title_prefix("\u65E5\u672C\u8A9E\u65E5\u672C\u8A9E\u65E5\u672C\u8A9E\u65E5\u672C\u8A9E"
                                      "\u65E5\u672C\u8A9E\u65E5\u672C\u8A9E"),
              "\u65E5\u672C\u8A9E\u65E5\u672C\u8A9E\u65E5\u672C\u8A9E\u65E5\u672C\u8A9E\u65E5\u672C\u8A9E\u65E5");
}

// A name counts as secret when it merely contains a listed fragment, in either case. Ordinary
// words such as author and monkey are therefore caught as well, and the test pins that down as
// accepted.
TEST(PaletteSecretParam, ContainmentOfFragments) {
    for (const char* name : {"api_key", "apiKey", "X-Auth-Token", "zipcode", "author", "monkey", "API_KEY",
                             "Signature", "password", "sessionid", "jwt", "otp"})
        EXPECT_TRUE(functions::is_secret_param(name)) << name;
    for (const char* name : {"page", "q", "", "limit", "sort"}) EXPECT_FALSE(functions::is_secret_param(name)) << name;
}

// User info ends at the last @ before the path, so a@b@host becomes host while an @ in the path,
// query or fragment stays. A secret parameter keeps its name and its equals sign and loses only
// the value; without an equals sign it is left as it stands. Empty pieces between ampersands
// survive. A fragment holding a secret parameter is dropped whole, along with its #.
TEST(PaletteUrlSafe, RemovesUserInfoAndSecretValues) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:pw@host.example:8443/a/b?x=1", "https://host.example:8443/a/b?x=1"},
        {"https://a@b@host/p@q?u=a@b#f@g", "https://host/p@q?u=a@b#f@g"},
        {"https://h/p?token=abc&page=2&debug", "https://h/p?token=&page=2&debug"},
        {"https://h/p?api_key=s3cret&&x", "https://h/p?api_key=&&x"},
        {"https://h/p?", "https://h/p?"},
        {"https://h/p#", "https://h/p#"},
        {"https://h/p#access_token=abc", "https://h/p"},
        {"https://h/p#section-2", "https://h/p#section-2"},
        {"host.example/path?secret=1", "host.example/path?secret="},
        {"{{baseUrl}}/users?page=1&sig=x", "{{baseUrl}}/users?page=1&sig="},
        {"  https://h/a b  ", "https://h/a b"},
        {"https://h/p?token", "https://h/p?token"},
        {"https://h/p?a%20key=1&a+token=2", "https://h/p?a%20key=&a+token="},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(functions::url_safe(in), out) << in;
}

// The label is trimmed and upper-cased, and ß widens to SS on the way. A blank label or a number
// below 1 gives no key at all.
TEST(PaletteTaskKey, LabelAndNumber) {
    EXPECT_EQ(functions::task_key("proj", 12), "PROJ-12");
    EXPECT_EQ(functions::task_key("  ab ", 7), "AB-7");
    EXPECT_EQ(functions::task_key("stra\u00DFe", 3), "STRASSE-3");
    // The first element spells out the pair type because the bare braces after it offer nothing to
    // deduce a type from.
    for (auto [label, number] : {std::pair<const char*, std::int64_t>{"", 1}, {"   ", 1}, {"x", 0}, {"x", -4}})
        EXPECT_EQ(functions::task_key(label, number), std::nullopt) << label << " " << number;
}

// The buffer is emptied by each call, whether or not a term was added, so a caller can go on
// filling the same string.
TEST(PalettePushTerm, FoldsCollapsesAndDeduplicates) {
    std::vector<std::string> terms;
    std::string buffer = "   Cr\u00E8me  \t Br\u00FBl\u00E9e   ";
    functions::push_term(terms, buffer);
    EXPECT_EQ(terms, std::vector<std::string>{"creme brulee"});
    EXPECT_TRUE(buffer.empty());
    // Differs from the stored term in case and accents only, so it folds to a duplicate and is not
    // added.
    buffer = "CREME brulee";
    functions::push_term(terms, buffer);
    // U+3000 is the ideographic space; a buffer of nothing but white space adds no term.
    buffer = " \u3000 ";
    functions::push_term(terms, buffer);
    EXPECT_EQ(terms.size(), 1u);
    EXPECT_TRUE(buffer.empty());
    buffer = "api";
    functions::push_term(terms, buffer);
    EXPECT_EQ(terms, (std::vector<std::string>{"creme brulee", "api"}));
}

// ---- document body text --------------------------------------------------------

std::optional<std::pair<std::optional<std::string>, std::string>> docblock(const std::string& data) {
    // Turned into plain pairs so that EXPECT_EQ can compare them. The outer optional is empty when
    // the data yields no block, the inner one when the block carries no usable id.
    auto r = body_text::docblock_text(data);
    if (!r) return std::nullopt;
    return std::make_pair(r->block_id, r->text);
}

std::vector<std::pair<std::string, std::string>> docbody(const std::string& data) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& b : body_text::docbody_blocks(data)) out.emplace_back(b.id, b.text);
    return out;
}

using Blocks = std::vector<std::pair<std::string, std::string>>;

// Text pieces join without a gap, while a paragraph or an untyped node with children starts a new
// line. Type names are matched exactly for paragraphs, so "Paragraph" runs on as inline text, but
// secret and vault are found anywhere in the name in either case and hide the whole subtree.
// Labels such as an alt text are set off by spaces. Children that are not objects are skipped
// without breaking the text.
TEST(PaletteBodyText, NodeWalk) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"root","children":[{"type":"paragraph","children":[{"type":"text","text":"Hello"}]},
             {"type":"paragraph","children":[{"type":"text","text":"World"}]}]})",
         "Hello\nWorld"},
        {R"({"children":[{"text":"foo"},{"text":"bar"},{"children":[{"text":"baz"}]}]})", "foobar\nbaz"},
        {R"({"type":"root","children":[{"type":"SecretField","text":"pw"},{"type":"x-VAULT-item","children":[{"text":"k"}]},
             {"text":"ok"}]})",
         "ok"},
        {R"({"type":"root","children":[{"text":"a"},{"type":"Paragraph","children":[{"text":"b"}]},{"text":"c"}]})", "abc"},
        {R"({"type":"root","children":[{"text":"a"},{"type":"doc-image","alt":"Chart"},{"text":"b"}]})", "a Chart b"},
        {R"({"type":"root","children":[{"type":"page-link","title":7},{"type":"page-link","title":"Home"}]})", "Home"},
        {R"({"type":"root","children":[{"type":"mention","text":null,"name":"Ann"},{"type":"user-mention","name":"Bo"}]})",
         "Bo"},
        {R"({"type":"root","children":[{"text":"a"},{"type":"tab"},{"text":"b"},{"type":"linebreak"},{"text":"c"}]})",
         "a b\nc"},
        {R"({"type":"root","children":[{"type":"image","text":"x"},{"type":"embed"},{"text":"  y  \u00A0 z "}]})", "y z"},
        {R"({"type":"root","children":[{"text":"a"},"loose",42,{"text":"b"}]})", "ab"},
    };
    for (const auto& [node, text] : cases) {
        auto parsed = body_text::parse(node);
        ASSERT_TRUE(parsed) << node;
        EXPECT_EQ(body_text::block_text(*parsed), text) << node;
    }
}

// A run of white space becomes one newline if it holds a line feed, otherwise one space; U+2028
// counts as a space here. Both ends are trimmed.
TEST(PaletteBodyText, Collapse) {
    EXPECT_EQ(body_text::collapse("  a \t b\r\n\n c\u2028d\u3000 "), "a b\nc d");
    EXPECT_EQ(body_text::collapse(" \n "), "");
}

// The node key decides whether there is a result: with it, a bid that is not a string is treated
// as absent and a node that is not an object gives empty text.
TEST(PaletteBodyText, DocblockRecords) {
    EXPECT_EQ(docblock(R"({"bid":"b1","node":{"type":"root","children":[{"type":"paragraph","children":[{"text":"Hi"}]}]}})"),
              std::make_pair(std::optional<std::string>("b1"), std::string("Hi")));
    EXPECT_EQ(docblock(R"({"node":{"text":"x"}})"), std::make_pair(std::optional<std::string>(), std::string("x")));
    EXPECT_EQ(docblock(R"({"bid":5,"node":3})"), std::make_pair(std::optional<std::string>(), std::string()));
    EXPECT_EQ(docblock(R"({"bid":"b"})"), std::nullopt);
    EXPECT_EQ(docblock(R"([1,2])"), std::nullopt);
    EXPECT_EQ(docblock(R"({"node":)"), std::nullopt);

    // 1 MiB of data is read; one byte more is not.
    const std::string head = R"({"node":{"text":")";
    const std::string tail = R"("}})";
    // The filler is sized so that the JSON around it counts towards the limit too.
    std::string fits = head + std::string(1'048'576 - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(fits.size(), 1'048'576u);
    auto r = docblock(fits);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second.size(), 4096u);
    // The extra letter goes inside the string, so the JSON stays valid and only its length can
    // cause the refusal.
    EXPECT_EQ(docblock(head + "a" + fits.substr(head.size())), std::nullopt);
}

TEST(PaletteBodyText, NestingPast128IsUnparsable) {
    auto nested = [](int depth) {
        // Each pass of the loop opens two containers, and the outer object and the innermost text
        // object add two more: nested(64) reaches 2 * 62 + 2 = 126 and nested(66) reaches 130.
        std::string s = R"({"node":)";
        for (int i = 1; i < depth - 1; ++i) s += R"({"children":[)";
        s += R"({"text":"deep"})";
        for (int i = 1; i < depth - 1; ++i) s += "]}";
        return s + "}";
    };
    // Each level of children is an object and an array: count the containers.
    auto depth_of = [](const std::string& s) {
        // Brackets inside strings would be counted as well, which is harmless because nested()
        // puts none there.
        int d = 0, m = 0;
        for (char c : s) {
            if (c == '{' || c == '[') m = std::max(m, ++d);
            if (c == '}' || c == ']') --d;
        }
        return m;
    };
    std::string ok = nested(64), deep = nested(66);
    ASSERT_LE(depth_of(ok), 128);
    ASSERT_GT(depth_of(deep), 128);
    EXPECT_TRUE(docblock(ok));
    EXPECT_EQ(docblock(deep), std::nullopt);
    EXPECT_TRUE(docbody(R"({"bodyHtml":")" + std::string(200, '[') + R"("})").size() == 1) << "brackets in strings";
}

TEST(PaletteBodyText, CutAtCharacterBoundary) {
    auto parsed = body_text::parse(R"({"text":")" + std::string(5000, 'a') + R"("})");
    EXPECT_EQ(body_text::block_text(*parsed).size(), 4096u);
    // 4095 ASCII bytes, then a three-byte character across the 4,096th byte.
    parsed = body_text::parse(R"({"text":")" + std::string(4095, 'a') + "\u20AC" + R"("})");
    // The character would end at byte 4,098, so it is dropped whole and the text stays valid
    // UTF-8, one byte short of the limit.
    EXPECT_EQ(body_text::block_text(*parsed), std::string(4095, 'a'));
}

// The forms are tried in order: bodyBlocks, bodyLexical, bodyHtml. One whose blocks value is not
// an array gives way to the next.
TEST(PaletteBodyText, DocbodyForms) {
    EXPECT_EQ(docbody(R"({"bodyBlocks":{"blocks":[{"id":"a","node":{"text":"one"}},{"node":{"text":""}},{"node":{"text":"three"}}]},
                        "bodyHtml":"<p>ignored</p>"})"),
              (Blocks{{"a", "one"}, {"i1", ""}, {"i2", "three"}}));
    // The first entry has no node and is left out but still uses up index 0, so the second becomes
    // i1. Its numeric id is not used.
    EXPECT_EQ(docbody(R"({"bodyBlocks":{"blocks":[{"id":1},{"id":5,"node":{"text":"x"}}]}})"), (Blocks{{"i1", "x"}}));
    EXPECT_EQ(docbody(R"({"bodyBlocks":{"blocks":{"x":1}},"bodyLexical":{"blocks":[{"node":{"text":"second"}}]}})"),
              (Blocks{{"i0", "second"}}));
    EXPECT_EQ(docbody(R"({"bodyLexical":{"root":{"children":[{"type":"paragraph","children":[{"text":"p"}]},7]}}})"),
              (Blocks{{"i0", "p"}, {"i1", ""}}));
    EXPECT_EQ(docbody(R"({"bodyHtml":"<p>a</p><p>b</p>"})"), (Blocks{{"h0", "a"}, {"h1", "b"}}));
    EXPECT_EQ(docbody(R"({"bodyHtml":5})"), Blocks{});
    EXPECT_EQ(docbody("not json"), Blocks{});
}

// Blocks left empty take no number here, so the b of the first case is h0, unlike the i ids, which
// follow the position in the array. Entities are decoded once and after the tags are found:
// &amp;lt; ends as &lt;, and an escaped <p> stays text. A tag that never closes swallows the rest.
TEST(PaletteBodyText, HtmlScan) {
    const std::pair<const char*, Blocks> cases[] = {
        {"<p></p><p>b</p>", {{"h0", "b"}}},
        {"x<script>if (a < b) { <p> }</script>y", {{"h0", "xy"}}},
        {"<style>p { color: red }</style>", {}},
        {"foo<span>bar</span>", {{"h0", "foobar"}}},
        {"a<BR/>b", {{"h0", "a"}, {"h1", "b"}}},
        {"a &amp;lt; b", {{"h0", "a &lt; b"}}},
        {"&nbsp;&nbsp;x", {{"h0", "x"}}},
        {"a<b", {{"h0", "a"}}},
        {"&lt;p&gt;kept&lt;/p&gt;", {{"h0", "<p>kept</p>"}}},
        {"<!-- note -->a<!DOCTYPE html><div>b</div>", {{"h0", "a"}, {"h1", "b"}}},
        {"<template><p>t</p></template><SCRIPT>x</script >z", {{"h0", "z"}}},
        {"&quot;q&quot; &#39;s&#39;", {{"h0", "\"q\" 's'"}}},
    };
    for (const auto& [html, blocks] : cases) {
        nlohmann::json data = {{"bodyHtml", html}};
        EXPECT_EQ(docbody(data.dump()), blocks) << html;
    }
    nlohmann::json big = {{"bodyHtml", std::string(1'048'577, 'a')}};
    EXPECT_EQ(docbody(big.dump()), Blocks{});
}

// The limit applies to each node separately: the document as a whole is over 1 MiB, yet its small
// block is still read and keeps its position in the id.
TEST(PaletteBodyText, OversizedNodeIsLeftOut) {
    nlohmann::json data = {{"bodyBlocks", {{"blocks", nlohmann::json::array()}}}};
    data["bodyBlocks"]["blocks"].push_back({{"node", {{"text", std::string(1'048'576, 'a')}}}});
    data["bodyBlocks"]["blocks"].push_back({{"node", {{"text", "small"}}}});
    EXPECT_EQ(docbody(data.dump()), (Blocks{{"i1", "small"}}));
}

}  // namespace
