// What the reader and the scorer make of message bytes: parsing, the HTML
// scanner and the spam rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mail_catcher/html_scan.hpp"
#include "mail_catcher/parse.hpp"
#include "mail_catcher/spam.hpp"

namespace mc = quorvy::mail_catcher;
namespace parse = mc::parse;
namespace scan = mc::html_scan;
namespace spam = mc::spam;

namespace {

// Lets the messages below be written with plain \n. Input that already has CR LF would get a
// second CR, so pass LF only.
std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Nearly each header holds something to normalise: a quoted name with spaces around it, an empty
// address beside real ones, a doubled space, and values folded over several lines.
const std::string kPlain = crlf(
    "From: \"  Ada Lovelace \" <ada@example.com>\n"
    "To: bob@example.org, Carol <carol@example.org>, \"\" <>\n"
    "Cc: dan@example.net\n"
    "Subject:  Hello\n there\n"
    "Date: Tue, 2 Jan 2024 10:00:00 -0500\n"
    "Message-ID: <1@example.com>\n"
    "X-Folded: one\n two\n\tthree\n"
    "\n"
    "Body  text\n\n with   spaces\n");

TEST(Parse, AddressesSubjectDateHeadersAndSnippet) {
    auto m = parse::parse(kPlain);
    // The quotes go and the name is trimmed. In the To list below, the entry with neither name nor
    // address is dropped instead of becoming an empty string.
    EXPECT_EQ(m.from, "Ada Lovelace <ada@example.com>");
    EXPECT_EQ(m.to, (std::vector<std::string>{"bob@example.org", "Carol <carol@example.org>"}));
    EXPECT_EQ(m.cc, (std::vector<std::string>{"dan@example.net"}));
    EXPECT_EQ(m.subject, "Hello there");
    // The sender's offset is kept; the time is not converted to UTC.
    EXPECT_EQ(m.date, "2024-01-02T10:00:00-05:00");
    ASSERT_TRUE(m.text);
    EXPECT_FALSE(m.html);
    // Runs of blanks and line breaks shrink to one space each, so the snippet fits on a single
    // line.
    EXPECT_EQ(m.snippet, "Body text with spaces");
    // The headers are a list of pairs, so the name is looked up by hand; the flag also fails the
    // test when the header is missing. Both folds, one with a space and one with a tab, become a
    // single space.
    bool folded = false;
    for (const auto& [name, value] : m.headers)
        if (name == "X-Folded") folded = value == "one two three";
    EXPECT_TRUE(folded);
}

TEST(Parse, DatesByZoneAndRange) {
    // Only the date varies between calls, so a differing result comes from the date alone.
    auto with_date = [](std::string date) {
        return parse::parse(crlf("From: a@b\nDate: " + date + "\n\nx\n")).date;
    };
    // A zero offset is written as Z, not as +00:00.
    EXPECT_EQ(with_date("Tue, 2 Jan 2024 10:00:00 +0000"), "2024-01-02T10:00:00Z");
    // This date is well formed but its year is out of range; it gives no value, just like text
    // that is no date.
    EXPECT_EQ(with_date("Tue, 2 Jan 1800 10:00:00 +0000"), std::nullopt);
    EXPECT_EQ(with_date("not a date"), std::nullopt);
}

TEST(Parse, EmptyAndHostileInputGiveTheEmptyRecord) {
    // Nothing at all, NUL bytes, a long run of open angle brackets, and a multipart whose parts
    // are empty. None may throw, and none may yield a date or HTML.
    for (std::string raw : {std::string(), std::string("\0\0\0", 3), std::string(2000, '<'),
                            crlf("Content-Type: multipart/mixed; boundary=x\n\n--x\n--x\n--x--\n")}) {
        auto m = parse::parse(raw);
        EXPECT_FALSE(m.date);
        EXPECT_FALSE(m.html);
    }
    EXPECT_FALSE(parse::attachment_bytes("", 0));
}

// The outer multipart B holds an inner alternative A, with text and HTML, and then three
// attachments. The HTML names the first image in four spellings and the second in one, so both
// accepted and ignored references are covered.
const std::string kMixed = crlf(
    "From: a@example.com\n"
    "To: b@example.com\n"
    "Subject: parts\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"B\"\n"
    "\n"
    "--B\n"
    "Content-Type: multipart/alternative; boundary=\"A\"\n"
    "\n"
    "--A\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Gr=FC=DFe\n"
    "--A\n"
    "Content-Type: text/html\n"
    "\n"
    "<p><img src=\"cid:img1\"> <img src='cid:img1'> <img src=cid:img1> <img src=\"CID:img1\"> <img src=\"cid:two\"></p>\n"
    "--A--\n"
    "--B\n"
    "Content-Type: IMAGE/PNG\n"
    "Content-ID: <<img1>>\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "iVBORw==\n"
    "--B\n"
    "Content-Type: image/gif; name=\"two.gif\"\n"
    "Content-ID: <two>\n"
    "Content-Disposition: attachment; filename=\"   \"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "R0lG\n"
    "--B\n"
    "Content-Disposition: attachment\n"
    "Content-ID: <>\n"
    "\n"
    "raw bytes\n"
    "--B--\n");

TEST(Parse, AttachmentsAndInlineImages) {
    auto m = parse::parse(kMixed);
    // Two steps are at work: quoted-printable turns =FC and =DF into bytes, and the declared
    // iso-8859-1 charset turns those into UTF-8.
    EXPECT_EQ(m.text, "Gr\u00fc\u00dfe");
    ASSERT_TRUE(m.html);
    const std::string png = "data:image/png;base64,iVBORw==";
    // The quote character around a reference is kept, double or single. A reference without quotes
    // and one with CID in capitals stay as they were, as the next checks show.
    EXPECT_NE(m.html->find("\"" + png + "\""), std::string::npos);
    EXPECT_NE(m.html->find("'" + png + "'"), std::string::npos);
    EXPECT_NE(m.html->find("src=cid:img1"), std::string::npos);
    EXPECT_NE(m.html->find("\"CID:img1\""), std::string::npos);
    // This image is marked as an attachment, yet the HTML refers to it and so it is inlined as
    // well. The disposition decides only the is_inline flag checked below.
    EXPECT_NE(m.html->find("\"data:image/gif;base64,R0lG\""), std::string::npos);
    ASSERT_EQ(m.attachments.size(), 3u);
    const auto& a0 = m.attachments[0];
    EXPECT_EQ(a0.mime, "image/png");
    // Without a name, one is made from the position, counted from 1, and an extension taken from
    // the type, which was lowercased from IMAGE/PNG first.
    EXPECT_EQ(a0.filename, "attachment-1.png");
    // Both pairs of angle brackets are stripped, so the id matches the bare img1 used in the HTML.
    EXPECT_EQ(a0.content_id, "img1");
    EXPECT_TRUE(a0.is_inline);
    EXPECT_EQ(a0.size, 4u);
    const auto& a1 = m.attachments[1];
    EXPECT_EQ(a1.filename, "attachment-2.gif");  // a blank filename falls back, not to the type's name
    EXPECT_FALSE(a1.is_inline);
    const auto& a2 = m.attachments[2];
    // A part that names no type and is marked as an attachment counts as plain bytes, hence the
    // .bin name. Its Content-ID is empty once the brackets are gone and is reported as absent.
    EXPECT_EQ(a2.mime, "application/octet-stream");
    EXPECT_EQ(a2.filename, "attachment-3.bin");
    EXPECT_EQ(a2.content_id, std::nullopt);
    EXPECT_FALSE(a2.is_inline);

    // The bytes are taken from the raw message by the same index as in the attachment list, so the
    // two must count parts in the same way.
    auto bytes = parse::attachment_bytes(kMixed, 0);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->first, "attachment-1.png");
    EXPECT_EQ(bytes->second, std::string("\x89PNG", 4));
    // The line break before a delimiter belongs to the delimiter, so it is not part of the
    // attachment.
    EXPECT_EQ(parse::attachment_bytes(kMixed, 2)->second, "raw bytes");
    EXPECT_FALSE(parse::attachment_bytes(kMixed, 3));
}

// A message of more parts than are read: the first ones are, the rest left
// out, and the attachments listed are the ones that can be fetched.
TEST(Parse, PartsPastTheBoundAreLeftOut) {
    // Builds one text part and parts - 1 attachments. Attachment index k holds the number k + 1 as
    // its content, which lets the checks below tell which part they were given.
    const auto message = [](std::size_t parts) {
        std::string m = "From: a@b\nSubject: many\nContent-Type: multipart/mixed; boundary=\"b\"\n\n";
        m += "--b\nContent-Type: text/plain\n\nhello\n";
        for (std::size_t i = 1; i < parts; ++i)
            m += "--b\nContent-Type: application/octet-stream\n\n" + std::to_string(i) + "\n";
        return crlf(m + "--b--\n");
    };
    // Each delimiter counts, the close one too; the cut is where a line begins.
    const std::string three = message(3);
    EXPECT_EQ(parse::parts_end(three), three.size());
    EXPECT_EQ(parse::parts_end(three, 4), three.size());
    // A message of three parts has four delimiter lines, the closing one included. A bound of 4
    // therefore keeps it whole, and a bound of 3 cuts right before the closing line.
    EXPECT_EQ(parse::parts_end(three, 3), three.rfind("--b--"));
    const std::string single = crlf("From: a@b\n\n--b\n--b\n");
    EXPECT_EQ(parse::parts_end(single, 1), single.size()) << "no multipart type named: one part";

    const std::string many = message(3 * parse::kMaxParts);
    const auto m = parse::parse(many);
    EXPECT_EQ(m.subject, "many");
    ASSERT_TRUE(m.text);
    EXPECT_TRUE(m.text->starts_with("hello")) << *m.text;
    // The text part uses up one place of the bound, so one fewer attachment is listed.
    EXPECT_EQ(m.attachments.size(), parse::kMaxParts - 1);
    const auto last = static_cast<std::uint32_t>(m.attachments.size() - 1);
    // The last part kept is ended by the cut and not by a delimiter, so its content may carry a
    // trailing line break; the check looks only at how it starts. Index last holds the number last
    // + 1.
    EXPECT_TRUE(parse::attachment_bytes(many, last)->second.starts_with(std::to_string(last + 1)));
    EXPECT_FALSE(parse::attachment_bytes(many, last + 1));
}

TEST(Parse, CidReferencesAreRewrittenInOnePass) {
    // The id "a" appears twice, and the first entry wins: each reference to it must get the PNG,
    // not the later one.
    const std::vector<parse::InlineImage> images = {{"a", "image/png", "A"}, {"b", "image/gif", "B"}, {"a", "x/y", "Z"}};
    const std::string a = "data:image/png;base64,QQ==", b = "data:image/gif;base64,Qg==";
    // The second case stays unchanged: no quotes, quotes that don't match, an unknown id and a
    // missing end quote. In the third, the first cid: has an empty id and stays, then the quote
    // that closes "cid:a" also opens "cid:b", so the scan must not skip past it.
    const struct {
        std::string html, expected;
    } cases[] = {
        {R"(<img src="cid:a"><img src='cid:b'><img src="cid:a">)",
         "<img src=\"" + a + "\"><img src='" + b + "'><img src=\"" + a + "\">"},
        {R"(<img src=cid:a><img src="cid:a'><img src="cid:c"><img src='cid:a)",
         R"(<img src=cid:a><img src="cid:a'><img src="cid:c"><img src='cid:a)"},
        {R"("cid:"cid:a"cid:b")", "\"cid:\"" + a + "\"" + b + "\""},
        {"'cid:b'", "'" + b + "'"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse::inline_images(c.html, images), c.expected) << c.html;
}

// A thousand references to one big image: the result stops growing at the
// cap and the references past it stay as they were.
TEST(Parse, InlinedHtmlHasABound) {
    std::string html;
    for (int i = 0; i < 1000; ++i) html += "<img src=\"cid:big\">";
    std::string message =
        "Content-Type: multipart/related; boundary=\"R\"\n\n--R\nContent-Type: text/html\n\n" + html +
        "\n--R\nContent-Type: image/png\nContent-ID: <big>\nContent-Transfer-Encoding: base64\n\n";
    const std::string line(76, 'A');
    // A base64 line of 76 characters carries 57 bytes, so the division gives 3592 lines, or 204744
    // bytes: just under 200 KiB. As base64 that is 272992 characters for each reference replaced.
    for (int i = 0; i < 200 * 1024 / 57; ++i) message += line + "\n";
    message += "--R--\n";
    auto m = parse::parse(message);
    ASSERT_TRUE(m.html);
    // The size must stay within the cap but pass half of it, so a version that inlines nothing
    // would fail as well.
    EXPECT_LE(m.html->size(), parse::kMaxInlinedHtml);
    EXPECT_GT(m.html->size(), parse::kMaxInlinedHtml / 2);
    // The last reference has to be untouched, with or without the line break that ended the part.
    EXPECT_TRUE(m.html->ends_with("<img src=\"cid:big\">\n") || m.html->ends_with("<img src=\"cid:big\">"));
    EXPECT_TRUE(m.html->starts_with("<img src=\"data:image/png;base64,AAAA"));

    const std::vector<parse::InlineImage> small = {{"big", "image/png", std::string(30, 'x')}};
    // The input has 34 characters. A 30-byte image becomes 40 of base64, plus 22 for the data:
    // prefix, so it replaces 7 characters with 62. The first replacement gives 89, within 100; a
    // second would give 144, so that reference stays.
    const std::string capped = parse::inline_images(R"(<i src="cid:big"><i src="cid:big">)", small, 100);
    EXPECT_EQ(capped, R"(<i src="data:image/png;base64,eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"><i src="cid:big">)");
}

TEST(Parse, HtmlOnlySnippetComesFromItsText) {
    // With no text part, the text field stays empty and the snippet is drawn from the HTML,
    // without the tags and the content of the style element.
    auto m = parse::parse(crlf("From: a@b\nContent-Type: text/html\n\n<p>Hi <b>there</b></p><style>x{}</style>\n"));
    EXPECT_FALSE(m.text);
    EXPECT_TRUE(m.html);
    EXPECT_EQ(m.snippet, "Hi there");
}

TEST(Parse, Helpers) {
    // With both fields empty the result is empty, which lets the parser drop such an address. A
    // name alone is trimmed and used without brackets.
    EXPECT_EQ(parse::display_addr("", ""), "");
    EXPECT_EQ(parse::display_addr(" N ", ""), "N");
    EXPECT_EQ(parse::unfold("a\r\n\tb"), "a b");
    EXPECT_EQ(parse::unfold(" \r\n "), "");
    EXPECT_EQ(parse::snippet_of(std::string(500, 'x')).size(), 200u);
    EXPECT_EQ(parse::snippet_of("a \n\n b"), "a b");
    // The limit counts characters, not bytes: 300 two-byte letters are cut to 200, which is 400
    // bytes. A cut by bytes could split a letter and leave invalid UTF-8.
    std::string multi;
    for (int i = 0; i < 300; ++i) multi += "\u00e9";
    EXPECT_EQ(parse::snippet_of(multi).size(), 400u);
    EXPECT_EQ(parse::fallback_name(0, "application/pdf"), "attachment-1.pdf");
    // The index counts from 0 and the name from 1. A type with no known extension falls back to
    // .bin.
    EXPECT_EQ(parse::fallback_name(4, "text/x"), "attachment-5.bin");
}

TEST(HtmlScan, VisibleText) {
    // Tags and comments act as a space, so words on either side don't run together. Script,
    // comment or tag left open hides the rest of the input, while a > inside a quoted attribute
    // does not close its tag. Only some entities are decoded: &copy; and &#169; stay, and &amp;lt;
    // comes out as a plain <.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>one<br>two</p>", "one two"},
        {"a<!-- hidden -->b", "a b"},
        {"<style>p{}</style>word", "word"},
        {"x<script>never", "x"},
        {"x<!-- never", "x"},
        {"x< never", "x"},
        {"<img alt='a>b'>c", "c"},
        {"&amp; &nbsp;&lt; &amp;lt; &copy; &#169;", "& < < &copy; &#169;"},
    };
    for (const auto& [html, text] : cases) EXPECT_EQ(scan::visible_text(html), text) << html;
}

TEST(HtmlScan, LinksImagesAndDataUris) {
    // Of these tags four count as links. An anchor without href or with an empty one is left out,
    // abbr only starts with the same letter, and data-href must not be taken for href. The last
    // anchor is never closed, so its text runs to the end.
    auto links = scan::links("<a href='https://a.example/x'>First</a> <A HREF=http://b.example>Se<b>c</b>ond</A>"
                             "<a name=x>none</a><a href=\"\">empty</a><abbr>no</abbr>"
                             "<a data-href=\"x\" href=\"https://c.example\">third</a><a href=z>open");
    ASSERT_EQ(links.size(), 4u);
    EXPECT_EQ(links[0].href, "https://a.example/x");
    EXPECT_EQ(links[0].text, "First");
    EXPECT_EQ(links[1].href, "http://b.example");
    // The inner tags turn into spaces, as in the visible text, so "Second" comes out in three
    // pieces.
    EXPECT_EQ(links[1].text, "Se c ond");
    EXPECT_EQ(links[2].href, "https://c.example");
    EXPECT_EQ(links[3].text, "open");

    // There is one entry for each img tag, even without attributes, and the text keeps its case
    // and final slash. A tag whose name merely begins with img is skipped.
    EXPECT_EQ(scan::img_attrs("<img><IMG SRC=\"a.png\" Width=1/><imgx src=y>"),
              (std::vector<std::string>{"", "SRC=\"a.png\" Width=1/"}));

    // The data is cut from after the comma up to the closing quote or bracket, so the markup
    // around it and the type stay readable.
    EXPECT_EQ(scan::strip_data_uris("<img src=\"data:image/png;base64,AAAA\"> url(data:image/gif;base64,BBB)"),
              "<img src=\"data:image/png;base64,\"> url(data:image/gif;base64,)");
    // Left alone: a data: with no quote or bracket before it, one that is the tail of another
    // word, and one without a comma.
    for (std::string same : {"data:x,y", "adata:x,y\"", "\"data:nocomma\""})
        EXPECT_EQ(scan::strip_data_uris(same), same);
}

// Has each header the scorer would otherwise miss, so it can serve as the mail with no hits.
parse::ParsedMail clean_mail() {
    return parse::parse(crlf("From: Ada <ada@example.com>\nTo: bob@example.org\nSubject: Meeting notes\n"
                             "Date: Tue, 2 Jan 2024 10:00:00 +0000\nMessage-ID: <1@example.com>\n\nSee you then.\n"));
}

// Keeps the order of the hits, so comparing the ids checks the order in which the rules report as
// well.
std::vector<std::string> ids(const std::vector<spam::SpamHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
}

TEST(Spam, CleanMailScoresZeroAndMissingHeadersAddUp) {
    // The envelope host is a subdomain of the From host, which must not count as a mismatch.
    auto [score, hits] = spam::score(clean_mail(), "ada@mail.example.com", 1);
    EXPECT_EQ(score, 0.0);
    EXPECT_TRUE(hits.empty());

    auto bare = parse::parse(crlf("From: a@example.com\nTo: b@example.com\nSubject: hi\n\nbody\n"));
    auto [s2, h2] = spam::score(bare, "a@example.com", 1);
    // Two rules add up here: 0.5 for the missing id and 0.4 for the missing date.
    EXPECT_EQ(s2, 0.9);
    EXPECT_EQ(ids(h2), (std::vector<std::string>{"MISSING_MESSAGE_ID", "MISSING_DATE"}));
}

TEST(Spam, RulesFireOnWhatTheyLookFor) {
    struct Case {
        std::string headers, body, envelope;
        std::string rule;
        std::optional<std::string> detail;
    };
    // There is no Message-ID or Subject in the base, so most cases set off other rules too. The
    // loop therefore looks for the named rule among the hits and does not compare the whole list.
    const std::string base = "From: Ada <ada@example.com>\nTo: bob@example.org\n"
                             "Date: Tue, 2 Jan 2024 10:00:00 +0000\n";
    // A detail of nullopt means that the rule must report none, not that the detail is left
    // unchecked. The spam phrases are listed in one detail, lowercased and joined with commas.
    const std::vector<Case> cases = {
        {"Message-ID: abc\n", "x", "ada@example.com", "INVALID_MESSAGE_ID", "abc"},
        {"Subject: x\n", "x", "ada@other.test", "FROM_ENVELOPE_MISMATCH", "example.com vs other.test"},
        {"Subject: THREE BIG WORDS\n", "x", "ada@example.com", "SUBJECT_ALL_CAPS", std::nullopt},
        {"Subject: Wow!!\n", "x", "ada@example.com", "SUBJECT_EXCESSIVE_PUNCT", std::nullopt},
        {"Subject: RE: thing\n", "x", "ada@example.com", "SUBJECT_FAKE_REPLY", std::nullopt},
        {"Subject: x\nX-Priority: 1 (Highest)\n", "x", "ada@example.com", "PRIORITY_SHOUTING", "X-Priority"},
        {"Subject: x\nPrecedence: bulk\n", "x", "ada@example.com", "BULK_NO_UNSUBSCRIBE", std::nullopt},
        {"Subject: x\n", "Act now, click here: a winner", "ada@example.com", "SPAMMY_PHRASES",
         "act now, click here, winner"},
        {"Subject: x\n", "THIS IS A VERY LOUD BODY OF MANY LETTERS!!!!!", "ada@example.com", "BODY_SHOUTING",
         std::nullopt},
        {"Subject: x\n", "THIS IS A VERY LOUD BODY OF MANY LETTERS!!!!!", "ada@example.com",
         "BODY_EXCESSIVE_EXCLAMATION", std::nullopt},
    };
    for (const auto& c : cases) {
        auto mail = parse::parse(crlf(base + c.headers + "\n" + c.body + "\n"));
        auto [score, hits] = spam::score(mail, c.envelope, 1);
        bool found = false;
        for (const auto& h : hits)
            if (h.id == c.rule) {
                found = true;
                EXPECT_EQ(h.detail, c.detail) << c.rule;
            }
        EXPECT_TRUE(found) << c.rule;
    }
    // The same kind of "RE:" subject as in the cases above, but with a References header it passes
    // as a real reply.
    auto fine = parse::parse(crlf(base + "Message-ID: <1@example.com>\nSubject: RE: x\nReferences: <0@x>\n\nx\n"));
    EXPECT_EQ(ids(spam::score(fine, "ada@example.com", 1).second), std::vector<std::string>{});
    // The two hosts differ, but both belong to example.co.uk, so the mail counts as coming from
    // its own domain.
    auto co_uk = parse::parse(crlf("From: a@shop.example.co.uk\nTo: b@x\nSubject: x\n"
                                   "Date: Tue, 2 Jan 2024 10:00:00 +0000\nMessage-ID: <1@x>\n\nx\n"));
    EXPECT_TRUE(spam::score(co_uk, "bounce@mail.example.co.uk", 1).second.empty());
}

TEST(Spam, HtmlRulesAndRounding) {
    auto mail = parse::parse(crlf(
        "From: a@example.com\nTo: b@example.com\nSubject: x\nDate: Tue, 2 Jan 2024 10:00:00 +0000\n"
        "Message-ID: <1@example.com>\nContent-Type: text/html\n\n"
        "<img src=x width='1'><a href=\"http://10.0.0.1/x\">hi</a><a href=\"https://bit.ly/y\">s</a>"
        "<a href=\"https://evil.test/\">www.bank.example</a><a href=\"https://x.test/\">README.md</a>\n"));
    auto [score, hits] = spam::score(mail, "a@example.com", 1);
    // ASSERT is used because the lines below pick hits by position; with another list they would
    // read the wrong rule or past the end.
    ASSERT_EQ(ids(hits), (std::vector<std::string>{"HTML_ONLY", "TRACKING_PIXEL", "URL_IP_LITERAL", "URL_SHORTENER",
                                                   "LINK_TEXT_MISMATCH"}));
    EXPECT_EQ(hits[2].detail, "10.0.0.1");
    EXPECT_EQ(hits[4].detail, "bank.example -> evil.test");
    EXPECT_EQ(score, 7.0);
    // This mail lacks a date and a Message-ID, so further rules fire and only the presence of the
    // one under test is checked.
    auto image_only = parse::parse(crlf("From: a@example.com\nTo: b@example.com\nSubject: x\n"
                                        "Content-Type: text/html\n\n<img src=\"x.png\"><p>hi</p>\n"));
    auto image_ids = ids(spam::score(image_only, "a@example.com", 1).second);
    EXPECT_NE(std::find(image_ids.begin(), image_ids.end(), "HTML_IMAGE_ONLY"), image_ids.end());

    // 0.4 + 0.8 + 0.5 would print as 1.7000000000000002 without rounding.
    auto sum = parse::parse(crlf("From: a@example.com\nSubject: x\nMessage-ID: <1@example.com>\n\n \n"));
    auto [s2, h2] = spam::score(sum, "a@example.com", 1);
    EXPECT_EQ(ids(h2), (std::vector<std::string>{"MISSING_DATE", "MISSING_TO", "EMPTY_BODY"}));
    // The score is compared in its JSON form, where a leftover rounding error would show up as
    // extra digits.
    EXPECT_EQ(quorvy::common::json::Json(s2).dump(), "1.7");
}

TEST(Spam, ReportReadsStoredHitsLeniently) {
    // A stored hit may be an object or an array of id, points and detail in that order; unknown
    // keys are passed over.
    auto r = spam::report(1.5, R"([{"id":"A","points":1.0,"detail":null,"extra":1},["B",0.5,"d"]])");
    ASSERT_EQ(r.rules.size(), 2u);
    EXPECT_EQ(r.rules[1].detail, "d");
    EXPECT_EQ(r.threshold, 5.0);
    // An empty list, text that is no JSON, a key given twice and a hit without an id each give no
    // rules, and none of them throws.
    for (std::string bad : {"[]", "not json", R"([{"id":"A","id":"B","points":1}])", R"([{"points":1}])"})
        EXPECT_TRUE(spam::report(0, bad).rules.empty()) << bad;
    // The limit is 120 characters, and the ellipsis comes on top of it, so readers can tell that
    // the detail was cut.
    EXPECT_EQ(spam::clamp_detail(std::string(200, 'x')), std::string(120, 'x') + "\u2026");
    EXPECT_TRUE(spam::has_one_px("width=1", "width"));
    // The whole number is compared, so a width of 10 is not mistaken for 1 because it begins with
    // the same digit.
    EXPECT_FALSE(spam::has_one_px("width=10", "width"));
}

}  // namespace

namespace {

TEST(Parse, DeeplyNestedMultipartsDoNotExhaustTheStack) {
    std::string raw = "From: a@b\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
    constexpr int kDepth = 20000;
    // Each round opens the boundary announced by the one before and announces the next: for i = 1
    // the line is --b0 and the new boundary b1. The parts sit inside each other 20000 deep, and a
    // parser that calls itself once a level would run out of stack.
    for (int i = 1; i < kDepth; ++i)
        raw += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
               "\r\n\r\n";
    // The innermost part is plain text and no boundary is ever closed, so the parser also has to
    // cope with the input ending at full depth.
    raw += "--b" + std::to_string(kDepth - 1) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
    auto m = parse::parse(raw);
    // Getting here without a crash is the main point; the sender shows that the top headers are
    // still read.
    EXPECT_EQ(m.from, "a@b");
}

}  // namespace
