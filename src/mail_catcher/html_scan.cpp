#include "mail_catcher/html_scan.hpp"

#include <algorithm>

#include "mail_catcher/text.hpp"

namespace quorvy::mail_catcher::html_scan {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool ascii_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '-' || c == '/';
}

struct TagEnd {
    std::size_t end;  // just after the ">", or the end of the text
    bool closed;      // a ">" was found
};

// Walks to the first ">" outside quotes, from `from`.
TagEnd scan_tag_end(std::string_view s, std::size_t from) {
    bool in_quote = false;
    char quote = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (in_quote) {
            if (c == quote) in_quote = false;
        } else if (c == '"' || c == '\'') {
            in_quote = true;
            quote = c;
        } else if (c == '>') {
            return {i + 1, true};
        }
    }
    return {s.size(), false};
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// The value of the first attribute named href in the attribute text.
std::string href_of(std::string_view attrs) {
    const std::string lower = text::ascii_lower(attrs);
    std::size_t k = 0;
    while ((k = lower.find("href", k)) != npos) {
        const std::size_t at = k;
        k = at + 4;
        if (at > 0 && !ascii_ws(lower[at - 1])) continue;
        std::size_t e = at + 4;
        while (e < lower.size() && ascii_ws(lower[e])) ++e;
        if (e >= lower.size() || lower[e] != '=') continue;
        ++e;
        while (e < attrs.size() && ascii_ws(attrs[e])) ++e;
        if (e >= attrs.size()) return {};
        std::string_view value;
        if (attrs[e] == '"' || attrs[e] == '\'') {
            const std::size_t close = attrs.find(attrs[e], e + 1);
            value = attrs.substr(e + 1, close == npos ? npos : close - e - 1);
        } else {
            std::size_t end = e;
            while (end < attrs.size() && !ascii_ws(attrs[end])) ++end;
            value = attrs.substr(e, end - e);
        }
        return std::string(text::trim(value));
    }
    return {};
}

}  // namespace

std::string visible_text(std::string_view html) {
    const std::string lower = text::ascii_lower(html);
    std::string out;
    out.reserve(std::min<std::size_t>(html.size(), 4096));
    std::size_t p = 0;
    while (p < html.size()) {
        const std::size_t lt = html.find('<', p);
        if (lt == npos) {
            out.append(html.substr(p));
            break;
        }
        out.append(html.substr(p, lt - p));
        std::size_t t = lt + 1;
        while (t < lower.size() && token_char(lower[t])) ++t;
        const std::string_view token = std::string_view(lower).substr(lt + 1, t - lt - 1);
        std::size_t end = html.size();
        if (token.size() >= 3 && token.starts_with("!--")) {
            const std::size_t close = lower.find("-->", lt);
            end = close == npos ? html.size() : close + 3;
        } else if (token == "style" || token == "script") {
            const std::size_t close = lower.find(token == "style" ? "</style" : "</script", lt);
            end = close == npos ? html.size() : scan_tag_end(html, close).end;
        } else {
            end = scan_tag_end(html, lt + 1).end;
        }
        out.push_back(' ');
        p = end;
    }
    if (out.find('&') != std::string::npos) {
        replace_all(out, "&nbsp;", " ");
        replace_all(out, "&amp;", "&");
        replace_all(out, "&lt;", "<");
        replace_all(out, "&gt;", ">");
        replace_all(out, "&quot;", "\"");
        replace_all(out, "&#39;", "'");
    }
    return text::collapse_white_space(out);
}

std::vector<Link> links(std::string_view html) {
    std::vector<Link> out;
    if (html.empty()) return out;
    const std::string lower = text::ascii_lower(html);
    std::size_t g = 0;
    while (html.size() - g >= 2) {
        const std::size_t a = lower.find("<a", g);
        if (a == npos) break;
        const std::size_t j = a + 2;
        if (j >= html.size()) break;
        if (!ascii_ws(html[j]) && html[j] != '/' && html[j] != '>') {
            g = j;
            continue;
        }
        const TagEnd open = scan_tag_end(html, a + 1);
        const std::size_t m = open.end;
        const std::size_t attrs_end = open.closed ? m - 1 : m;
        const std::string_view attrs = html.substr(j, attrs_end > j ? attrs_end - j : 0);
        std::size_t u = html.size();
        if (html.size() - m >= 3) {
            const std::size_t close = lower.find("</a", m);
            if (close != npos) u = close;
        }
        std::string href = href_of(attrs);
        if (!href.empty()) out.push_back(Link{std::move(href), visible_text(html.substr(m, u - m))});
        if (u == html.size()) break;
        const TagEnd close = scan_tag_end(html, u + 1);
        if (!close.closed) break;
        g = close.end;
    }
    return out;
}

std::vector<std::string> img_attrs(std::string_view html) {
    std::vector<std::string> out;
    if (html.empty()) return out;
    const std::string lower = text::ascii_lower(html);
    std::size_t pos = 0;
    while (html.size() - pos >= 4) {
        const std::size_t i = lower.find("<img", pos);
        if (i == npos) break;
        const std::size_t e = i + 4;
        if (e == html.size() || ascii_ws(html[e]) || html[e] == '/' || html[e] == '>') {
            const TagEnd tag = scan_tag_end(html, i + 1);
            const std::size_t attrs_end = tag.closed ? tag.end - 1 : tag.end;
            out.emplace_back(text::trim(html.substr(e, attrs_end > e ? attrs_end - e : 0)));
            pos = tag.end;
        } else {
            pos = e;
        }
    }
    return out;
}

std::string strip_data_uris(std::string_view html) {
    if (html.size() < 5) return std::string(html);
    const std::string lower = text::ascii_lower(html);
    std::string out;
    bool dropped = false;
    std::size_t c = 0, s = 0;
    while (html.size() - s >= 5) {
        const std::size_t d = lower.find("data:", s);
        if (d == npos) break;
        if (d == 0) {
            s = d + 5;
            continue;
        }
        std::string_view terminators;
        const char before = html[d - 1];
        if (before == '"') terminators = "\"";
        else if (before == '\'') terminators = "'";
        else if (before == '(') terminators = ")";
        else {
            std::size_t k = d;
            while (k > 0 && ascii_ws(html[k - 1])) --k;
            if (k > 0 && html[k - 1] == '=') {
                terminators = std::string_view(" \t\r\n>", 5);
            } else {
                s = d + 5;
                continue;
            }
        }
        const std::size_t t = html.find_first_of(terminators, d);
        if (t == npos) break;
        const std::size_t comma = html.substr(0, t).find(',', d);
        if (comma != npos) {
            out.append(html.substr(c, comma + 1 - c));
            c = t;
            dropped = true;
        }
        s = t;
    }
    if (!dropped) return std::string(html);
    out.append(html.substr(c));
    return out;
}

}  // namespace quorvy::mail_catcher::html_scan
