// The text side of a search, without the database: the query's terms, the
// trigram expression, the snippet cut from a block's text, and the plain
// meta objects read without the JSON parser.
#include "palette_index/search.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "common/text.hpp"
#include "palette_index/functions.hpp"

namespace quorvy::palette_index::search {

namespace {

// Both lengths count code points of the block, not bytes or UTF-16 units. The window starts at the
// cut, so the context before the first match is part of its 140.
constexpr std::size_t kContextBefore = 40;
constexpr std::size_t kWindow = 140;
constexpr std::string_view kEllipsis = "\u2026";

// A malformed sequence becomes U+FFFD and each step moves at least one byte, so broken text cannot
// stall the loop. The byte count reserved is an upper bound on the characters.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto step = common::utf8_step(text, at);
        out.push_back(step.kind == common::Utf8Step::Kind::Valid ? step.code_point : U'\uFFFD');
        at += std::max<std::size_t>(step.length, 1);
    }
    return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); ++n) at += std::max<std::size_t>(common::utf8_step(text, at).length, 1);
    return n;
}

// A quote ends the current term and switches quoting, while white space ends one only outside
// quotes: foo "bar baz" foo gives the two terms foo and bar baz, since push_term drops the repeat.
// A quote left open runs to the end of the query.
std::vector<std::string> split_terms(std::string_view q) {
    std::vector<std::string> terms;
    std::string current;
    bool quoted = false;
    for (std::size_t at = 0; at < q.size();) {
        const auto step = common::utf8_step(q, at);
        const std::size_t length = std::max<std::size_t>(step.length, 1);
        const bool valid = step.kind == common::Utf8Step::Kind::Valid;
        if (valid && step.code_point == U'"') {
            functions::push_term(terms, current);
            quoted = !quoted;
        } else if (valid && !quoted && is_white_space(step.code_point)) {
            functions::push_term(terms, current);
        } else {
            current.append(q.substr(at, length));
        }
        at += length;
    }
    functions::push_term(terms, current);
    return terms;
}

// Gives a necessary condition, not a proof: a term of up to ten characters contributes all its
// trigrams, a longer one eight spread from its first to its last. Twelve characters have ten
// trigrams, and i * 9 / 7 picks 0, 1, 2, 3, 5, 6, 7 and 9. A term under three characters adds
// nothing, so a caller has to check the terms against the text itself.
std::optional<std::string> trigram_expr(const std::vector<std::string>& terms) {
    std::vector<std::string> listed;
    for (const auto& term : terms) {
        std::vector<std::size_t> starts;
        for (std::size_t at = 0; at < term.size();) {
            starts.push_back(at);
            at += std::max<std::size_t>(common::utf8_step(term, at).length, 1);
        }
        starts.push_back(term.size());
        const std::size_t chars = starts.size() - 1;
        if (chars < 3) continue;
        const std::size_t n = chars - 2;
        auto trigram = [&](std::size_t i) { return term.substr(starts[i], starts[i + 3] - starts[i]); };
        for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) {
            std::string t = n > 8 ? trigram(i * (n - 1) / 7) : trigram(i);
            if (std::find(listed.begin(), listed.end(), t) == listed.end()) listed.push_back(std::move(t));
        }
    }
    if (listed.empty()) return std::nullopt;
    std::string expr;
    for (const auto& t : listed) {
        if (!expr.empty()) expr += " AND ";
        expr += '"';
        for (char c : t) {
            // Inside an FTS5 string a quote is written twice; a single one would end the string
            // early.
            if (c == '"') expr += '"';
            expr += c;
        }
        expr += '"';
    }
    return expr;
}

// Every non-empty term has to occur in the folded block, or there is no snippet. Matching runs on
// the folded characters, cutting on the original ones, and the ranges count UTF-16 units of the
// cut text.
std::optional<Snippet> cut_snippet(std::string_view block, const std::vector<std::string>& terms) {
    const std::vector<char32_t> c = code_points(block);
    const std::size_t n = c.size();

    // The normalised view, each character remembering the block character it came from.
    std::vector<char32_t> folded;
    std::vector<std::size_t> origin;
    folded.reserve(n);
    origin.reserve(n);
    std::string one;
    for (std::size_t i = 0; i < n; ++i) {
        if (c[i] < 0x80) {
            folded.push_back(static_cast<char32_t>(common::ascii_lower(static_cast<char>(c[i]))));
            origin.push_back(i);
            continue;
        }
        one.clear();
        common::append_utf8(one, c[i]);
        // Folding can yield several characters or none: æ gives a and e, both with the origin i,
        // so a match on either one marks the whole æ.
        for (char32_t f : code_points(functions::norm(one))) {
            folded.push_back(f);
            origin.push_back(i);
        }
    }

    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const auto& term_text : terms) {
        const std::vector<char32_t> term = code_points(term_text);
        const std::size_t k = term.size();
        if (k == 0) continue;
        if (folded.size() < k) return std::nullopt;
        bool any = false;
        for (std::size_t p = 0; p + k <= folded.size();) {
            if (std::equal(term.begin(), term.end(), folded.begin() + static_cast<std::ptrdiff_t>(p))) {
                found.emplace_back(origin[p], origin[p + k - 1] + 1);
                any = true;
                p += k;
            } else {
                ++p;
            }
        }
        if (!any) return std::nullopt;
    }
    if (found.empty()) return std::nullopt;

    std::sort(found.begin(), found.end());
    const std::size_t first = found.front().first;
    std::size_t s = 0;
    // With the first match at 100 the cut starts at 60 and moves to just after the first white
    // space in 60 to 99; without any it stays at 60, inside a word.
    if (first > kContextBefore) {
        s = first - kContextBefore;
        for (std::size_t j = first - kContextBefore; j < first; ++j)
            if (is_white_space(c[j])) {
                s = j + 1;
                break;
            }
    }
    std::size_t e = n;
    if (s + kWindow < n) {
        e = s + kWindow;
        // Looks back from the window's last character for white space to end at, but not past the
        // start of the first match, which would be cut away. The test on w + 1 also ends the loop
        // when w wraps below zero.
        for (std::size_t w = s + kWindow - 1; w + 1 > std::max(s, first); --w)
            if (is_white_space(c[w])) {
                if (w > first) e = w;
                break;
            }
    }

    // UTF-16 lengths of every prefix of the block.
    std::vector<std::uint32_t> units(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) units[i + 1] = units[i] + (c[i] > 0xFFFF ? 2 : 1);

    Snippet out;
    if (s > 0) out.text += kEllipsis;
    for (std::size_t i = s; i < e; ++i) common::append_utf8(out.text, c[i]);
    if (e < n) out.text += kEllipsis;
    // The leading ellipsis is one UTF-16 unit: with a cut at 60, an ASCII match at 100 to 103
    // becomes the range 41 to 44.
    const std::uint32_t lead = s > 0 ? 1 : 0;
    for (const auto& [start, end] : found) {
        if (start < s || end > e) continue;
        const std::uint32_t u = lead + units[start] - units[s];
        const std::uint32_t v = u + units[end] - units[start];
        if (!out.ranges.empty() && out.ranges.back().end >= u)
            out.ranges.back().end = std::max(out.ranges.back().end, v);
        else
            out.ranges.push_back({u, v});
    }
    return out;
}

// None means only that the text is not an object of this plain form, not that it is broken JSON:
// nesting, numbers, escapes, bytes outside printable ASCII and repeated keys are all refused. The
// views point into the text, which has to outlive them.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> flat_string_members(std::string_view text) {
    std::size_t at = 0;
    auto blank = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    };
    auto eat = [&](char c) {
        blank();
        if (at == text.size() || text[at] != c) return false;
        ++at;
        return true;
    };
    auto string = [&]() -> std::optional<std::string_view> {
        if (!eat('"')) return std::nullopt;
        const std::size_t start = at;
        for (; at < text.size() && text[at] != '"'; ++at)
            if (text[at] < 0x20 || text[at] > 0x7E || text[at] == '\\') return std::nullopt;
        if (at == text.size()) return std::nullopt;
        return text.substr(start, at++ - start);
    };
    std::vector<std::pair<std::string_view, std::string_view>> out;
    if (!eat('{')) return std::nullopt;
    if (!eat('}')) {
        do {
            auto key = string();
            if (!key || !eat(':')) return std::nullopt;
            auto value = string();
            if (!value) return std::nullopt;
            for (const auto& member : out)
                if (member.first == *key) return std::nullopt;
            out.emplace_back(*key, *value);
        } while (eat(','));
        if (!eat('}')) return std::nullopt;
    }
    blank();
    if (at != text.size()) return std::nullopt;
    return out;
}

}  // namespace quorvy::palette_index::search
