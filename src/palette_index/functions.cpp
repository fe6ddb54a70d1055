/*
 * Folds text for matching and tidies labels, URLs and search terms. norm is the centre: title
 * prefixes, terms and the indexed text pass through it, so after a change to the folding the
 * stored rows no longer match new terms until they are rebuilt. Text is scanned as UTF-8, one
 * character at a time, and plain ASCII takes a shortcut past ICU. The functions share no mutable
 * state.
 */
#include "palette_index/functions.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace quorvy::palette_index::functions {

namespace {

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Letters that decomposition leaves whole but a reader expects spelled out.
const char* folded_letter(UChar32 c) {
    switch (c) {
        case 0x00C6: case 0x00E6: return "ae";
        case 0x00D8: case 0x00F8: return "o";
        case 0x00DF: return "ss";
        case 0x0110: case 0x0111: return "dj";
        case 0x0141: case 0x0142: return "l";
        case 0x0152: case 0x0153: return "oe";
        default: return nullptr;
    }
}

bool is_combining_mark(UChar32 c) {
    const auto type = u_charType(c);
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

bool is_white_space(UChar32 c) { return u_isUWhiteSpace(c); }

// Where a character starts and ends; an ill-formed byte counts as one character.
struct Char {
    // Length in bytes, by which the scanning loops advance.
    std::size_t length;
    char32_t code_point;
    bool valid;
};
Char char_at(std::string_view text, std::size_t at) {
    const auto step = common::utf8_step(text, at);
    return {step.length, step.code_point, step.kind == common::Utf8Step::Kind::Valid};
}

// Lower-case pieces that mark a parameter name as secret. They must stay lower case, since the
// name is lowered before the search.
const std::array<std::string_view, 16> kSecretFragments = {
    "pass", "pwd", "secret", "token", "key", "auth", "bearer", "credential",
    "session", "cookie", "signature", "sig", "otp", "jwt", "code", "nonce"};

}  // namespace

// Decomposes the text, drops the accents and lowers the rest: "É" becomes "e" plus a combining
// mark, and the mark is skipped. "Straße" becomes "strasse", so the result can have more
// characters than the input. If ICU reports a failure, only ASCII letters are lowered.
std::string norm(std::string_view text) {
    if (is_ascii(text)) return common::ascii_lower(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return common::ascii_lower(text);
    const icu::UnicodeString decomposed =
        nfkd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                        status);
    if (U_FAILURE(status)) return common::ascii_lower(text);
    std::string out;
    out.reserve(text.size());
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Moves by whole code points, so a character stored as a surrogate pair is not split.
        i = decomposed.moveIndex32(i, 1);
        if (c < 0x80) {
            out += common::ascii_lower(static_cast<char>(c));
            continue;
        }
        if (is_combining_mark(c)) continue;
        if (const char* spelled = folded_letter(c)) {
            out += spelled;
            continue;
        }
        // After the decomposition the simple lower-case mapping equals the
        // full one: the only unconditional multi-character lower-casing
        // (U+0130) has been decomposed already.
        common::append_utf8(out, static_cast<char32_t>(u_tolower(c)));
    }
    return out;
}

// Gives the same result as norm, but for ASCII it reuses the memory out already holds, which helps
// a caller that folds many strings in a row.
void norm_into(std::string& out, std::string_view text) {
    if (!is_ascii(text)) {
        out = norm(text);
        return;
    }
    out.assign(text);
    for (char& c : out) c = common::ascii_lower(c);
}

// Cuts after folding, so the 16 characters are counted in the folded text, where "ß" already takes
// two. Stepping by character keeps a multi-byte one whole.
std::string title_prefix(std::string_view title) {
    std::string folded = norm(title);
    std::size_t at = 0;
    for (int n = 0; n < 16 && at < folded.size(); ++n) at += char_at(folded, at).length;
    folded.resize(std::min(at, folded.size()));
    return folded;
}

// Returns a view into the argument, which must outlive it. White space follows Unicode, so a
// no-break space is trimmed too; an ill-formed byte counts as content and stays.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto ch = char_at(text, begin);
        if (!ch.valid || !is_white_space(static_cast<UChar32>(ch.code_point))) break;
        begin += ch.length;
    }
    // Scans forwards and remembers the end of the last visible character, as UTF-8 is awkward to
    // decode backwards. For " a b " end moves to 2 and then 4, which leaves "a b".
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const auto ch = char_at(text, at);
        at += ch.length;
        if (!ch.valid || !is_white_space(static_cast<UChar32>(ch.code_point))) end = at;
    }
    return text.substr(begin, end - begin);
}

std::string upper(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps keys the same on every machine; under Turkish rules "i" would become a
    // dotted capital.
    s.toUpper(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Matches anywhere in the name and ignores ASCII case, so "api_key" is caught by "key", and so is
// "monkey".
bool is_secret_param(std::string_view name) {
    const std::string lower = common::ascii_lower(name);
    return std::any_of(kSecretFragments.begin(), kSecretFragments.end(),
                       [&](std::string_view fragment) { return lower.find(fragment) != std::string::npos; });
}

// Rebuilds the URL without user info and without the values of secret-looking parameters; the
// query "token=1&q=2" becomes "token=&q=2". The text is split by hand, so incomplete URLs without
// a scheme are handled too.
std::string url_safe(std::string_view url) {
    url = trim(url);
    std::string_view main = url;
    std::optional<std::string_view> fragment;
    // The fragment is split off before the query, because a "?" behind the "#" belongs to the
    // fragment.
    if (auto hash = url.find('#'); hash != std::string_view::npos) {
        main = url.substr(0, hash);
        fragment = url.substr(hash + 1);
    }
    std::string_view base = main;
    std::optional<std::string_view> query;
    if (auto q = main.find('?'); q != std::string_view::npos) {
        base = main.substr(0, q);
        query = main.substr(q + 1);
    }
    std::string_view scheme;
    std::string_view rest = base;
    if (auto sep = base.find("://"); sep != std::string_view::npos) {
        scheme = base.substr(0, sep + 3);
        rest = base.substr(sep + 3);
    }
    std::string_view authority = rest;
    std::string_view path;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        path = rest.substr(slash);
    }
    // Searches for the last "@", so user info that itself contains one is removed in full.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string out;
    out.reserve(url.size());
    out.append(scheme).append(authority).append(path);
    if (query) {
        out += '?';
        std::size_t start = 0;
        for (bool first = true;; first = false) {
            const auto amp = query->find('&', start);
            const auto piece = query->substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            if (!first) out += '&';
            const auto eq = piece.find('=');
            // The name and its "=" are kept so that the parameter remains visible. A piece without
            // "=" has no value to remove and is copied whole.
            if (eq != std::string_view::npos && is_secret_param(piece.substr(0, eq)))
                out.append(piece.substr(0, eq + 1));
            else
                out.append(piece);
            if (amp == std::string_view::npos) break;
            start = amp + 1;
        }
    }
    // A fragment with "=" may carry parameters of its own, so it is dropped entirely; a plain
    // anchor stays.
    if (fragment && fragment->find('=') == std::string_view::npos) out.append("#").append(*fragment);
    return out;
}

// " ab " with 12 gives "AB-12". A blank label or a number below 1 gives no key.
std::optional<std::string> task_key(std::string_view label, std::int64_t number) {
    const auto trimmed = trim(label);
    if (trimmed.empty() || number <= 0) return std::nullopt;
    return upper(trimmed) + "-" + std::to_string(number);
}

// Folds the buffer, reduces each run of white space to one space and appends the result unless it
// is empty or already listed: "  Foo   Bar " adds "foo bar". The buffer is emptied in every case,
// ready for the next term.
void push_term(std::vector<std::string>& terms, std::string& buffer) {
    const std::string folded = norm(trim(buffer));
    buffer.clear();
    std::string term;
    std::string word;
    auto flush_word = [&] {
        if (word.empty()) return;
        if (!term.empty()) term += ' ';
        term += word;
        word.clear();
    };
    for (std::size_t at = 0; at < folded.size();) {
        const auto ch = char_at(folded, at);
        if (ch.valid && is_white_space(static_cast<UChar32>(ch.code_point)))
            flush_word();
        else
            word.append(folded, at, ch.length);
        at += ch.length;
    }
    flush_word();
    if (term.empty() || std::find(terms.begin(), terms.end(), term) != terms.end()) return;
    terms.push_back(std::move(term));
}

std::string_view cut_to_bytes(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    // Backs up while the first byte to be cut is a continuation byte. "aé" has three bytes; a
    // limit of 2 would split the "é", so end drops to 1 and "a" remains.
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace quorvy::palette_index::functions
