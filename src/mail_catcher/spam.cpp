/*
 * Scores one parsed mail for signs of spam, and turns the result into JSON and back. score wraps
 * score_unguarded, which fills one Ctx with shortened and lower-cased copies of the mail and then
 * runs the functions of kRules against it in order. A rule reads nothing but the Ctx, so rules do
 * not depend on each other; it returns either nothing or a RuleHit. Store::insert saves the text
 * from reasons_json beside the score, and report later rebuilds a SpamReport from those two values
 * without running the rules again. The link rules share host_of, which reduces a URL to a domain
 * or a normalised address.
 */
#include "mail_catcher/spam.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <set>

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "mail_catcher/text.hpp"

namespace quorvy::mail_catcher::spam {

namespace {

using Json = common::json::Json;

auto log() { return common::logger("quorvy::mail_catcher::spam"); }

// Holds the mail by reference, so a Ctx must not outlive the mail it was built from. text and html
// are empty when the mail has no such part. html, html_lower and visible are set together, so a
// rule that finds visible set knows there was an HTML part, even if its visible text is blank.
struct Ctx {
    const parse::ParsedMail& mail;
    std::string envelope_from;
    std::size_t recipient_count = 0;
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::optional<std::string> html_lower;
    std::optional<std::string> visible;
    std::vector<html_scan::Link> links;
    std::vector<std::string> images;
    std::string subject_lower;
};

// Empty points mean the default weight from kRules. Of the rules here, spammy_phrases alone sets
// its own.
struct RuleHit {
    std::optional<double> points;
    std::optional<std::string> detail;
};
using Outcome = std::optional<RuleHit>;

// Returns the first header of that name, ignoring ASCII case, or null. The pointer leads into the
// mail's own header list. When a header is repeated, the rules judge its first copy.
const std::pair<std::string, std::string>* header(const Ctx& c, std::string_view name) {
    for (const auto& h : c.mail.headers)
        if (text::ascii_iequals(h.first, name)) return &h;
    return nullptr;
}
std::optional<std::string> header_value(const Ctx& c, std::string_view name) {
    if (auto* h = header(c, name)) return std::string(text::trim(h->second));
    return std::nullopt;
}

RuleHit hit() { return RuleHit{}; }
RuleHit hit(std::string detail) { return RuleHit{std::nullopt, std::move(detail)}; }

// Takes the larger count, because blind copies appear in the envelope alone, while To and Cc may
// name people this delivery did not go to. With 3 envelope recipients, 8 in To and 4 in Cc the
// result is 12.
std::size_t recipients_n(const Ctx& c) {
    return std::max(c.recipient_count, c.mail.to.size() + c.mail.cc.size());
}

// ---- the rules, in table order --------------------------------------------------

Outcome missing_message_id(const Ctx& c) {
    if (!header(c, "Message-ID")) return hit();
    return std::nullopt;
}

// An absent header is left to missing_message_id, so the two rules cannot both hit. A header that
// is present but blank does hit here, with an empty detail. The length test refuses "<@>", which
// passes the other three tests.
Outcome invalid_message_id(const Ctx& c) {
    auto v = header_value(c, "Message-ID");
    if (!v) return std::nullopt;
    const bool valid = v->starts_with('<') && v->ends_with('>') && v->find('@') != std::string::npos && v->size() > 3;
    if (valid) return std::nullopt;
    return hit(*v);
}

Outcome missing_date(const Ctx& c) {
    if (!c.mail.date) return hit();
    return std::nullopt;
}

Outcome missing_from(const Ctx& c) {
    if (c.mail.from.empty()) return hit();
    return std::nullopt;
}

Outcome from_envelope_mismatch(const Ctx& c) {
    const auto a = domain_of(c.mail.from), b = domain_of(c.envelope_from);
    if (a.empty() || b.empty() || same_org(a, b)) return std::nullopt;
    return hit(a + " vs " + b);
}

// The raw header may hold display names or several addresses; domain_of then works on the last
// one.
Outcome reply_to_mismatch(const Ctx& c) {
    auto v = header_value(c, "Reply-To");
    if (!v) return std::nullopt;
    const auto r = domain_of(*v), f = domain_of(c.mail.from);
    if (r.empty() || f.empty() || same_org(r, f)) return std::nullopt;
    return hit(r + " vs " + f);
}

Outcome missing_to(const Ctx& c) {
    if (c.mail.to.empty()) return hit();
    return std::nullopt;
}

// A mail to 11 people that lacks List-Unsubscribe hits this rule and bulk_no_unsubscribe as well,
// for 1.0 + 1.0 points.
Outcome many_recipients(const Ctx& c) {
    const auto n = recipients_n(c);
    if (n >= 11) return hit(std::to_string(n));
    return std::nullopt;
}

// Three headers can ask for high priority, but the first match returns, so a mail that sets them
// all still scores once. X-Priority is tested by its first character because values such as "1
// (Highest)" are common.
Outcome priority_shouting(const Ctx& c) {
    if (auto v = header_value(c, "X-Priority"); v && v->starts_with('1')) return hit("X-Priority");
    if (auto v = header_value(c, "X-MSMail-Priority"); v && text::ascii_iequals(*v, "high"))
        return hit("X-MSMail-Priority");
    if (auto v = header_value(c, "Importance"); v && text::ascii_iequals(*v, "high")) return hit("Importance");
    return std::nullopt;
}

// Either the number of recipients or the Precedence value marks a mail as bulk. The value is
// compared whole after lower-casing, so "Bulk" counts. For List-Unsubscribe just its presence
// matters, not its content.
Outcome bulk_no_unsubscribe(const Ctx& c) {
    bool bulk = recipients_n(c) > 10;
    if (auto v = header_value(c, "Precedence")) {
        const auto p = text::ascii_lower(*v);
        bulk = bulk || p == "bulk" || p == "list" || p == "junk";
    }
    if (bulk && !header(c, "List-Unsubscribe")) return hit();
    return std::nullopt;
}

Outcome subject_missing(const Ctx& c) {
    if (text::trim(c.mail.subject).empty()) return hit();
    return std::nullopt;
}

// One lower-case letter anywhere clears the subject, so the scan can stop there. Digits,
// punctuation and letters without case are passed over: "SALE 50% OFF" has 7 capitals and does not
// hit, "LAST CHANCE TODAY" has 15 and does.
Outcome subject_all_caps(const Ctx& c) {
    std::size_t upper = 0, pos = 0;
    const auto& s = c.mail.subject;
    while (pos < s.size()) {
        // next_char moves pos past the character it returns; that is what ends this loop and the
        // similar ones below.
        const char32_t ch = text::next_char(s, pos);
        if ((ch >= 'a' && ch <= 'z') || text::is_lowercase(ch)) return std::nullopt;
        if ((ch >= 'A' && ch <= 'Z') || text::is_uppercase(ch)) ++upper;
    }
    if (upper >= 10) return hit();
    return std::nullopt;
}

// Counts each mark on its own: "Really?!" has one of each and does not hit, while "Win $$ now"
// does.
Outcome subject_excessive_punct(const Ctx& c) {
    const auto& s = c.mail.subject;
    for (char p : {'!', '?', '$'})
        if (std::count(s.begin(), s.end(), p) >= 2) return hit();
    return std::nullopt;
}

// A real reply names its predecessor in In-Reply-To or References, and either one clears the mail.
// "aw:" and "wg:" are the German forms of "re:" and "fwd:".
Outcome subject_fake_reply(const Ctx& c) {
    const auto s = text::trim_start(c.subject_lower);
    bool prefixed = false;
    for (std::string_view p : {"re:", "fw:", "fwd:", "aw:", "wg:"}) prefixed = prefixed || s.starts_with(p);
    if (prefixed && !header(c, "In-Reply-To") && !header(c, "References")) return hit();
    return std::nullopt;
}

Outcome html_only(const Ctx& c) {
    if (c.html && !c.text) return hit();
    return std::nullopt;
}

// Counts code points rather than bytes, so 19 accented letters stay below the limit of 20 although
// they take more than 20 bytes. The tag is looked up in html_lower so that its case does not
// matter.
Outcome html_image_only(const Ctx& c) {
    if (!c.visible || !c.html_lower) return std::nullopt;
    std::size_t non_ws = 0, pos = 0;
    while (pos < c.visible->size())
        if (!text::is_white_space(text::next_char(*c.visible, pos))) ++non_ws;
    if (non_ws < 20 && c.html_lower->find("<img") != std::string::npos) return hit();
    return std::nullopt;
}

// Either part with something other than white space clears the mail. A mail with HTML only, an
// image and blank visible text hits this rule, html_only and html_image_only: 0.5 + 1.0 + 1.5 =
// 3.0 points.
Outcome empty_body(const Ctx& c) {
    if (c.text && !text::trim(*c.text).empty()) return std::nullopt;
    if (c.visible && !text::trim(*c.visible).empty()) return std::nullopt;
    return hit();
}

// Brings the spellings of an attribute to one form so that tracking_pixel can use plain substring
// tests: WIDTH = "1" becomes width=1, and style="width: 1px" becomes style=width:1px.
std::string normalise_image(std::string_view attrs) {
    std::string lowered = text::lower(attrs);
    std::string no_quotes;
    for (char ch : lowered)
        if (ch != '"' && ch != '\'') no_quotes.push_back(ch);
    // Pieces between white-space runs; a run next to ":" or "=" (or at an end) vanishes.
    auto pieces = text::split_white_space(no_quotes);
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            // Other runs shrink to one space, which keeps neighbouring attributes apart, as in
            // "width=1 height=1". Calling front() requires that no piece is empty.
            const char prev = out.empty() ? 0 : out.back();
            const char next = pieces[i].front();
            if (prev != ':' && prev != '=' && next != ':' && next != '=') out.push_back(' ');
        }
        out.append(pieces[i]);
    }
    return out;
}

// has_one_px covers the plain attributes, the substring tests cover inline styles. One tiny or
// hidden image is enough, and further ones add nothing.
Outcome tracking_pixel(const Ctx& c) {
    for (const auto& img : c.images) {
        const auto n = normalise_image(img);
        if (has_one_px(n, "width") || has_one_px(n, "height") || n.find("width:1px") != std::string::npos ||
            n.find("height:1px") != std::string::npos || n.find("display:none") != std::string::npos ||
            n.find("visibility:hidden") != std::string::npos)
            return hit();
    }
    return std::nullopt;
}

// Entries must be lower case, because they are searched in lower-cased text. The array size must
// equal the number of entries: a surplus slot would hold an empty view, which find reports as
// present in every text.
constexpr std::array<std::string_view, 23> kPhrases = {
    "free money", "act now",       "click here",   "winner",       "you have been selected", "100% free",
    "guarantee",  "risk-free",     "risk free",    "urgent",       "limited time",           "no obligation",
    "earn money", "make money",    "double your",  "casino",       "viagra",                 "dear friend",
    "congratulations", "claim your", "lowest price", "order now",  "buy now"};

Outcome spammy_phrases(const Ctx& c) {
    // The line breaks between subject, text part and visible HTML keep a phrase from forming
    // across two of them. A phrase counts once, however often and in however many parts it occurs.
    std::string hay = c.subject_lower + "\n" + (c.text ? text::lower(*c.text) : std::string()) + "\n" +
                      (c.visible ? text::lower(*c.visible) : std::string());
    std::string found;
    std::size_t n = 0;
    for (auto p : kPhrases) {
        if (hay.find(p) == std::string::npos) continue;
        if (n++) found += ", ";
        found += p;
    }
    if (n == 0) return std::nullopt;
    // The points grow by 0.5 for each phrase up to a cap: 3 phrases give 1.5, and 5 or more give
    // 2.5.
    return RuleHit{std::min(0.5 * static_cast<double>(n), 2.5), found};
}

// Puts back the brackets that host_of removes from an IPv6 address, so that a detail shows the
// host as it stands in a URL.
std::string host_text(const Host& h) {
    return h.kind == Host::Kind::Ipv6 ? "[" + h.text + "]" : h.text;
}

// The detail is the normalised address, so a link to the host 0x7f.1 is reported as 127.0.0.1. The
// first such link ends the search.
Outcome url_ip_literal(const Ctx& c) {
    for (const auto& l : c.links)
        if (auto h = host_of(l.href); h && h->kind != Host::Kind::Domain) return hit(h->text);
    return std::nullopt;
}

constexpr std::array<std::string_view, 10> kShorteners = {"bit.ly", "tinyurl.com", "t.co",    "goo.gl",   "ow.ly",
                                                          "is.gd",  "buff.ly",     "rebrand.ly", "cutt.ly", "shorturl.at"};

Outcome url_shortener(const Ctx& c) {
    for (const auto& l : c.links) {
        auto h = host_of(l.href);
        if (!h || h->kind != Host::Kind::Domain) continue;
        const auto s = strip_www(h->text);
        if (std::find(kShorteners.begin(), kShorteners.end(), s) != kShorteners.end()) return hit(s);
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 29> kCommonLabels = {
    "com",  "net",  "org",   "info",   "biz",  "edu",  "gov",  "mil",   "int",     "app",
    "dev",  "io",   "co",    "me",     "cloud", "online", "shop", "site", "xyz",   "email",
    "mail", "tech", "ai",    "eu",     "test", "example", "invalid", "localhost", "local"};
constexpr std::array<std::string_view, 50> kFileExtensions = {
    "md",  "js",   "ts",   "rs",   "py",   "sh",   "pl",   "cs",  "go",   "rb",  "kt",  "cc",  "pm",
    "ps",  "ai",   "ps1",  "pdf",  "html", "htm",  "txt",  "json", "csv", "xml", "zip", "png", "jpg",
    "jpeg", "gif", "svg",  "webp", "doc",  "docx", "xls",  "xlsx", "ppt", "pptx", "css", "exe", "dmg",
    "pkg", "mp4",  "mp3",  "ics",  "eml",  "log",  "yml",  "yaml", "toml", "tar", "gz"};

// Decides whether plain link text is meant as a host or as a file name. The last label must
// consist of letters, be listed or two letters long, and not be a file extension. "README.md"
// fails because the extension list overrules the two-letter case; "ai" stands in both lists and so
// fails as well.
bool names_domain(const std::string& host) {
    const auto dot = host.rfind('.');
    if (dot == std::string::npos) return false;
    const auto label = text::ascii_lower(std::string_view(host).substr(dot + 1));
    if (label.empty()) return false;
    for (char ch : label)
        if (!((ch >= 'a' && ch <= 'z'))) return false;
    const bool common = std::find(kCommonLabels.begin(), kCommonLabels.end(), label) != kCommonLabels.end();
    if (!common && label.size() != 2) return false;
    return std::find(kFileExtensions.begin(), kFileExtensions.end(), label) == kFileExtensions.end();
}

Outcome link_text_mismatch(const Ctx& c) {
    for (const auto& l : c.links) {
        auto h = host_of(l.href);
        if (!h) continue;
        const std::string t(text::trim(l.text));
        if (t.empty()) continue;
        const std::string tl = text::ascii_lower(t);
        // Strong text is plainly a URL. Weak text merely has a dot and no white space, so a domain
        // found in it must also pass names_domain; otherwise "report.pdf" would be compared as a
        // host.
        const bool strong = t.find("://") != std::string::npos || tl.starts_with("www.");
        const bool weak = t.find('.') != std::string::npos && !text::contains_white_space(t) && t.size() < 254;
        if (!strong && !weak) continue;
        // host_of refuses text without a scheme, so one is put in front before parsing.
        const std::string u = t.find("://") != std::string::npos ? t : "http://" + t;
        auto ht = host_of(u);
        if (!ht) continue;
        if (ht->kind == Host::Kind::Domain && !strong && !names_domain(ht->text)) continue;
        const auto a = strip_www(host_text(*ht)), b = strip_www(host_text(*h));
        const bool ip = ht->kind != Host::Kind::Domain || h->kind != Host::Kind::Domain;
        if (ip ? a != b : !same_org(a, b)) return hit(a + " -> " + b);
    }
    return std::nullopt;
}

// Counts distinct URLs over both parts in one set, so a link that stands in the HTML and again in
// the text counts once. The 16th distinct URL is the first that gives a hit.
Outcome many_links(const Ctx& c) {
    std::set<std::string> urls;
    for (const auto& l : c.links)
        if (is_http(l.href)) urls.insert(std::string(text::trim(l.href)));
    if (c.text) {
        for (auto piece : text::split_white_space(*c.text)) {
            if (!is_http(piece)) continue;
            // Removes closing punctuation one character at a time, so a URL followed by ")." loses
            // both. Without this, a URL at the end of a sentence would differ from the same URL in
            // an href and count twice.
            while (!piece.empty() && std::string_view(",.\"');>").find(piece.back()) != std::string_view::npos)
                piece.remove_suffix(1);
            urls.insert(std::string(piece));
        }
    }
    if (urls.size() >= 16) return hit(std::to_string(urls.size()));
    return std::nullopt;
}

constexpr std::array<std::string_view, 17> kExecutableExtensions = {
    "js", "exe", "scr", "bat", "cmd", "com", "pif", "jse", "vbs", "vbe", "wsf", "msi", "jar", "ps1", "hta", "lnk", "dll"};
constexpr std::array<std::string_view, 7> kExecutableTypes = {
    "application/x-sh",          "application/x-bat",           "application/x-msdownload",
    "application/java-archive",  "application/x-ms-shortcut",   "application/x-msdos-program",
    "application/vnd.microsoft.portable-executable"};

// The file name is tested before the MIME type, and either is enough. The text after the last dot
// decides, so "invoice.pdf.exe" hits whatever type it declares.
Outcome executable_attachment(const Ctx& c) {
    for (const auto& a : c.mail.attachments) {
        if (a.is_inline) continue;
        if (auto dot = a.filename.rfind('.'); dot != std::string::npos) {
            const auto ext = text::ascii_lower(std::string_view(a.filename).substr(dot + 1));
            if (std::find(kExecutableExtensions.begin(), kExecutableExtensions.end(), ext) !=
                kExecutableExtensions.end())
                return hit(a.filename);
        }
        if (std::find(kExecutableTypes.begin(), kExecutableTypes.end(), a.mime) != kExecutableTypes.end())
            return hit(a.filename);
    }
    return std::nullopt;
}

// Prefers the text part even when it is blank, and falls back to the visible HTML text. Null means
// the mail has neither.
const std::string* body_of(const Ctx& c) {
    if (c.text) return &*c.text;
    if (c.visible) return &*c.visible;
    return nullptr;
}

// The minimum of 30 letters keeps a short "OK THANKS" from hitting. The test 2 * upper >= letters
// means at least half without a division: of 40 letters, 20 capitals hit and 19 do not.
Outcome body_shouting(const Ctx& c) {
    const auto* body = body_of(c);
    if (!body) return std::nullopt;
    std::size_t letters = 0, upper = 0, pos = 0;
    while (pos < body->size()) {
        const char32_t ch = text::next_char(*body, pos);
        // The bound of 128 comes first because std::isalpha is undefined for values outside the
        // range of unsigned char.
        if ((ch < 128 && std::isalpha(static_cast<int>(ch))) || text::is_alphabetic(ch)) ++letters;
        if ((ch >= 'A' && ch <= 'Z') || text::is_uppercase(ch)) ++upper;
    }
    if (letters >= 30 && 2 * upper >= letters) return hit();
    return std::nullopt;
}

Outcome body_excessive_exclamation(const Ctx& c) {
    const auto* body = body_of(c);
    if (body && std::count(body->begin(), body->end(), '!') >= 5) return hit();
    return std::nullopt;
}

// One row of the table. The id is stored with each hit, points is the default weight, and fn must
// not be null, since score_unguarded calls it untested.
struct Rule {
    std::string_view id;
    double points;
    Outcome (*fn)(const Ctx&);
};

// The row order is the order of the hits in a report. The array size must match the number of
// rows: a surplus slot would carry a null fn.
constexpr std::array<Rule, 26> kRules = {{
    {"MISSING_MESSAGE_ID", 0.5, missing_message_id},
    {"INVALID_MESSAGE_ID", 0.5, invalid_message_id},
    {"MISSING_DATE", 0.4, missing_date},
    {"MISSING_FROM", 1.5, missing_from},
    {"FROM_ENVELOPE_MISMATCH", 1.0, from_envelope_mismatch},
    {"REPLY_TO_MISMATCH", 1.0, reply_to_mismatch},
    {"MISSING_TO", 0.8, missing_to},
    {"MANY_RECIPIENTS", 1.0, many_recipients},
    {"PRIORITY_SHOUTING", 0.8, priority_shouting},
    {"BULK_NO_UNSUBSCRIBE", 1.0, bulk_no_unsubscribe},
    {"SUBJECT_MISSING", 0.5, subject_missing},
    {"SUBJECT_ALL_CAPS", 1.5, subject_all_caps},
    {"SUBJECT_EXCESSIVE_PUNCT", 1.0, subject_excessive_punct},
    {"SUBJECT_FAKE_REPLY", 1.5, subject_fake_reply},
    {"HTML_ONLY", 1.0, html_only},
    {"HTML_IMAGE_ONLY", 1.5, html_image_only},
    {"EMPTY_BODY", 0.5, empty_body},
    {"TRACKING_PIXEL", 1.0, tracking_pixel},
    {"SPAMMY_PHRASES", 0.5, spammy_phrases},
    {"URL_IP_LITERAL", 2.0, url_ip_literal},
    {"URL_SHORTENER", 1.0, url_shortener},
    {"LINK_TEXT_MISMATCH", 2.0, link_text_mismatch},
    {"MANY_LINKS", 0.8, many_links},
    {"EXECUTABLE_ATTACHMENT", 3.0, executable_attachment},
    {"BODY_SHOUTING", 1.0, body_shouting},
    {"BODY_EXCESSIVE_EXCLAMATION", 0.5, body_excessive_exclamation},
}};

std::pair<double, std::vector<SpamHit>> score_unguarded(const parse::ParsedMail& mail, std::string_view envelope_from,
                                                        std::size_t recipient_count) {
    // The values are positional and must follow the order of the fields in Ctx. The six empty
    // braces stand for text up to images, which are filled below if the mail has those parts.
    Ctx c{mail, std::string(envelope_from), recipient_count, {}, {}, {}, {}, {}, {}, text::lower(mail.subject)};
    if (mail.text) c.text = std::string(text::cut_bytes(*mail.text, kBodyCut));
    if (mail.html) {
        // Data URIs are removed before the cut; otherwise one large embedded image could use up
        // the kBodyCut bytes and push the text and links behind it out of reach. The views below
        // are made from the shortened copy, so the HTML rules judge the same content.
        const std::string stripped = html_scan::strip_data_uris(*mail.html);
        c.html = std::string(text::cut_bytes(stripped, kBodyCut));
        c.html_lower = text::ascii_lower(*c.html);
        c.visible = html_scan::visible_text(*c.html);
        c.links = html_scan::links(*c.html);
        c.images = html_scan::img_attrs(*c.html);
    }
    double total = 0;
    std::vector<SpamHit> hits;
    for (const auto& rule : kRules) {
        auto out = rule.fn(c);
        if (!out) continue;
        // Rounding before the addition makes the listed points add up to the total shown.
        const double points = round1(out->points.value_or(rule.points));
        total += points;
        std::optional<std::string> detail;
        if (out->detail) detail = clamp_detail(*out->detail);
        hits.push_back(SpamHit{std::string(rule.id), points, std::move(detail)});
    }
    // The sum is rounded once more because binary fractions drift: 0.4 + 0.8 comes out slightly
    // above 1.2.
    return {round1(total), std::move(hits)};
}

bool ends_in_number(std::string_view host) {
    auto parts = host;
    if (parts.ends_with('.')) parts.remove_suffix(1);
    auto dot = parts.rfind('.');
    auto last = dot == std::string_view::npos ? parts : parts.substr(dot + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
    return false;
}

// The URL Standard's IPv4 number forms: decimal, 0x hexadecimal, 0 octal.
std::optional<std::string> parse_ipv4(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        auto part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return std::nullopt;
        int base = 10;
        if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            base = 16;
            part.remove_prefix(2);
        } else if (part.size() >= 2 && part[0] == '0') {
            base = 8;
            part.remove_prefix(1);
        }
        std::uint64_t n = 0;
        for (char ch : part) {
            int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : 99;
            if (d >= base) return std::nullopt;
            n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
            // Tested after each digit, so n stays below 2^32 and the next multiplication cannot
            // overflow 64 bits, however long the number is.
            if (n > 0xFFFFFFFFull) return std::nullopt;
        }
        numbers.push_back(n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (numbers.size() > 4) return std::nullopt;
    std::uint64_t value = numbers.back();
    // The leading numbers fill one byte each from the top, and the last number supplies the low
    // end. For 1.2.3 the value starts as 3, gains 1 << 24 and 2 << 16, and reads 1.2.0.3.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
        value += numbers[i] << (8 * (3 - i));
    }
    if (numbers.size() < 4 && numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
    return std::to_string((value >> 24) & 255) + "." + std::to_string((value >> 16) & 255) + "." +
           std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

}  // namespace

// Rounds to one decimal, with halves going away from zero: 0.25 becomes 0.3.
double round1(double points) { return std::round(points * 10.0) / 10.0; }

// hit_of reads these keys back from stored rows. If id or points were renamed here alone, report
// would return newly stored messages without their rules.
Json to_json(const SpamHit& h) {
    Json j = Json::object();
    j["id"] = h.id;
    j["points"] = h.points;
    j["detail"] = h.detail ? Json(*h.detail) : Json(nullptr);
    return j;
}

Json to_json(const SpamReport& r) {
    Json j = Json::object();
    j["score"] = r.score;
    j["threshold"] = r.threshold;
    Json rules = Json::array();
    for (const auto& h : r.rules) rules.push_back(to_json(h));
    j["rules"] = std::move(rules);
    return j;
}

// If the writer fails, an empty array takes its place, so the row still gets valid JSON and the
// score stands without its reasons.
std::string reasons_json(const std::vector<SpamHit>& hits) {
    Json arr = Json::array();
    for (const auto& h : hits) arr.push_back(to_json(h));
    auto text = common::json::write_compact(arr);
    return text ? *text : std::string("[]");
}

// Store::insert calls this before it writes the row, so an exception that got out would cost the
// whole mail; caught here, it costs just the score.
std::pair<double, std::vector<SpamHit>> score(const parse::ParsedMail& mail, std::string_view envelope_from,
                                              std::size_t recipient_count) {
    try {
        return score_unguarded(mail, envelope_from, recipient_count);
    } catch (...) {
        log()->warn("mail catcher: spam scorer panicked; message stored unscored");
        return {0.0, {}};
    }
}

namespace {
// Accepts a native JSON number or one that number_lexeme supplies as text. std::stod throws for a
// value beyond the range of double, such as 1e999, and that becomes an empty result.
std::optional<double> number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (auto lexeme = common::json::number_lexeme(v)) {
        try {
            return std::stod(*lexeme);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Reads a hit as an object, the form to_json writes, or as an array of id, points and optional
// detail, such as ["MISSING_TO", 0.8]. An absent or null detail is accepted; any other wrong type
// rejects the hit. Further object keys are ignored.
std::optional<SpamHit> hit_of(const Json& v) {
    SpamHit h;
    const Json *id = nullptr, *points = nullptr, *detail = nullptr;
    if (v.is_object()) {
        if (auto it = v.find("id"); it != v.end()) id = &*it;
        if (auto it = v.find("points"); it != v.end()) points = &*it;
        if (auto it = v.find("detail"); it != v.end()) detail = &*it;
    } else if (v.is_array() && (v.size() == 2 || v.size() == 3)) {
        id = &v[0];
        points = &v[1];
        if (v.size() == 3) detail = &v[2];
    } else {
        return std::nullopt;
    }
    if (!id || !id->is_string() || !points) return std::nullopt;
    auto p = number_of(*points);
    if (!p) return std::nullopt;
    h.id = id->get<std::string>();
    h.points = *p;
    if (detail && !detail->is_null()) {
        if (!detail->is_string()) return std::nullopt;
        h.detail = detail->get<std::string>();
    }
    return h;
}
}  // namespace

// The stored score is returned even if the reasons cannot be read. Hits are collected apart from
// r, because one unreadable entry drops the whole list: a caller gets all the rules or none. The
// threshold is the present kThreshold, since none is passed in.
SpamReport report(double stored_score, std::string_view stored_reasons) {
    SpamReport r;
    r.score = stored_score;
    auto parsed = common::json::read(stored_reasons);
    if (!parsed || !parsed->is_array()) return r;
    std::vector<SpamHit> hits;
    for (const auto& v : *parsed) {
        auto h = hit_of(v);
        if (!h) return r;
        hits.push_back(std::move(*h));
    }
    r.rules = std::move(hits);
    return r;
}

// Length is counted in characters, not bytes. A longer detail comes out with 121 characters, 120
// of its own and the ellipsis.
std::string clamp_detail(std::string_view detail) {
    if (text::char_count(detail) <= 120) return std::string(detail);
    return std::string(text::take_chars(detail, 120)) + "\u2026";
}

// Looks inside the last pair of angle brackets, if there is one, and takes what follows the last @
// there, trimmed and lower-cased. An opening bracket without a later closing one is ignored.
// Without an @ the result is empty, which the callers treat as unknown.
std::string domain_of(std::string_view address) {
    std::string_view a = address;
    const auto lt = a.rfind('<');
    if (lt != std::string_view::npos) {
        const auto gt = a.rfind('>');
        if (gt != std::string_view::npos && gt > lt) a = a.substr(lt + 1, gt - lt - 1);
    }
    const auto at = a.rfind('@');
    if (at == std::string_view::npos) return {};
    return text::ascii_lower(text::trim(a.substr(at + 1)));
}

// Gives a host for http and https URLs alone. The flags are 0, so libcurl does not guess a scheme;
// relative links and bare host names yield nothing and drop out of the rules that use this.
std::optional<Host> host_of(std::string_view url) {
    const std::string input(text::trim(url));
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return std::nullopt;
    const std::string s = text::ascii_lower(scheme);
    // The string belongs to libcurl, so it is copied first and then released with curl_free. The
    // host below is handled the same way.
    curl_free(scheme);
    if (s != "http" && s != "https") return std::nullopt;
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return std::nullopt;
    std::string h = text::ascii_lower(host);
    curl_free(host);
    if (h.empty()) return std::nullopt;
    if (h.front() == '[') {
        std::string inner = h.substr(1, h.size() >= 2 ? h.size() - 2 : 0);
        // A zone id, the part from % on, is not part of the address, and inet_pton would refuse
        // it.
        if (auto pct = inner.find('%'); pct != std::string::npos) inner.resize(pct);
        in6_addr addr{};
        // Parsing and printing again leaves one spelling per address, so link_text_mismatch can
        // compare strings: 0:0:0:0:0:0:0:1 becomes ::1.
        if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
        char buf[INET6_ADDRSTRLEN];
        if (!inet_ntop(AF_INET6, &addr, buf, sizeof buf)) return std::nullopt;
        return Host{Host::Kind::Ipv6, buf};
    }
    if (ends_in_number(h)) {
        auto v4 = parse_ipv4(h);
        if (!v4) return std::nullopt;  // the URL Standard refuses such a host
        return Host{Host::Kind::Ipv4, *v4};
    }
    return Host{Host::Kind::Domain, h};
}

std::string strip_www(std::string_view host) {
    std::string h = text::ascii_lower(host);
    if (h.starts_with("www.")) h.erase(0, 4);
    return h;
}

// Looks at the prefix alone, so a match does not mean that host_of can read the URL.
bool is_http(std::string_view t) {
    const auto l = text::ascii_lower(text::trim(t));
    return l.starts_with("http://") || l.starts_with("https://");
}

// Estimates the registered domain by counting labels, without a public suffix list:
// a.b.example.com gives example.com.
std::string registrable_domain(std::string_view host) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    std::size_t keep = 2;
    // Under a two-letter ending with a known second level, three labels are kept: mail.shop.co.uk
    // gives shop.co.uk. With two labels all of unrelated co.uk hosts would look like one
    // organisation.
    if (labels.size() >= 3 && labels.back().size() == 2) {
        static constexpr std::array<std::string_view, 11> kSecond = {"com", "org", "net", "gov", "edu", "co",
                                                                     "ac",  "gv",  "or",  "ne",  "go"};
        const auto second = labels[labels.size() - 2];
        if (std::find(kSecond.begin(), kSecond.end(), second) != kSecond.end()) keep = 3;
    }
    // A single label such as localhost lowers keep to 1, so the subtraction below cannot wrap
    // around.
    keep = std::min(keep, labels.size());
    std::string out;
    for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) {
        if (!out.empty()) out.push_back('.');
        out.append(labels[i]);
    }
    return out;
}

// Compares byte by byte, so both hosts must already be in lower case; domain_of and strip_www see
// to that.
bool same_org(std::string_view a, std::string_view b) { return registrable_domain(a) == registrable_domain(b); }

// Looks for name=1 with no further digit behind it: width=1 and width=1px match, width=100 does
// not. The search goes on after a miss, so a later width=1 is still found.
bool has_one_px(std::string_view t, std::string_view name) {
    const std::string needle = std::string(name) + "=1";
    std::size_t pos = 0;
    while ((pos = t.find(needle, pos)) != std::string_view::npos) {
        const std::size_t after = pos + needle.size();
        if (after == t.size() || t[after] < '0' || t[after] > '9') return true;
        pos = after;
    }
    return false;
}

}  // namespace quorvy::mail_catcher::spam
