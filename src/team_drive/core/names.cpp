/*
 * Judges names by their bytes alone: whether to skip an entry, whether a target system can store
 * it, and what remains of a label once unfit characters are dropped. Tests that ignore case rely
 * on one root-locale lower-casing, which spares ASCII text the trip through ICU. Nothing is kept
 * between calls, so their order is free.
 */
#include "team_drive/core/names.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "common/text.hpp"

namespace quorvy::team_drive::names {

namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

constexpr std::array<std::string_view, 5> kIgnoredPrefixes = {"~$", ".~lock", ".sb-", ".goutputstream-", ".#"};
constexpr std::array<std::string_view, 6> kIgnoredNames = {"icon\r",     ".quorvy",     ".ds_store",
                                                           "thumbs.db", "desktop.ini", "ehthumbs.db"};
constexpr std::array<std::string_view, 5> kIgnoredSuffixes = {".tmp", ".swp", ".swx", ".quorvy-tmp", ".crdownload"};

// Expects a lower-cased stem without its extension; com1 to com9 and lpt1 to lpt9 match, com0 and
// com10 do not.
bool is_windows_reserved(std::string_view stem) {
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
           stem[3] <= '9';
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    if (is_ascii(text)) return common::ascii_lower(text);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_ignored(std::string_view name) {
    for (auto prefix : kIgnoredPrefixes)
        if (name.starts_with(prefix)) return true;
    if (name.ends_with('~')) return true;
    // ASCII names are compared in place; others through their lower case.
    std::string lowered;
    std::string_view lower = name;
    // Lower-casing can turn a non-ASCII letter into an ASCII one: the Kelvin sign becomes k, so
    // desktop.ini spelt with it is still caught.
    if (!is_ascii(name)) {
        lowered = unicode_lower(name);
        lower = lowered;
    }
    for (auto n : kIgnoredNames)
        if (common::ascii_iequals(lower, n)) return true;
    for (auto suffix : kIgnoredSuffixes)
        if (lower.size() >= suffix.size() && common::ascii_iequals(lower.substr(lower.size() - suffix.size()), suffix))
            return true;
    return false;
}

bool path_is_ignored(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Empty pieces from a leading, doubled or trailing slash are skipped; in docs/~$a.docx the
        // second piece starts at 5 and matches.
        if (!piece.empty() && is_ignored(piece)) return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

std::optional<std::string_view> invalid_on(TargetOs target, std::string_view name) {
    if (name.empty() || name == "." || name == "..") return kEmptyOrDot;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return kBadChar;
    switch (target) {
        case TargetOs::Mac:
            if (name.find(':') != std::string_view::npos) return kBadChar;
            return std::nullopt;
        case TargetOs::Windows:
            break;
        default:
            return std::nullopt;
    }
    for (unsigned char c : name)
        if (c < 0x20 || std::string_view("<>:\\|?*\"").find(static_cast<char>(c)) != std::string_view::npos)
            return kBadChar;
    if (name.back() == ' ' || name.back() == '.') return kTrailingDotOrSpace;
    // Cut at the first dot, so nul.tar.gz is tested as nul. "CON .txt" gives con once the space
    // after it is gone, while a leading space stays and prevents a match.
    std::string_view stem = name.substr(0, name.find('.'));
    const std::string_view trimmed = common::trim_unicode_space(stem);
    // Only the end is trimmed: keep what lies before the trimmed part.
    stem = stem.substr(0, static_cast<std::size_t>(trimmed.data() - stem.data()) + trimmed.size());
    if (trimmed.empty()) stem = {};
    if (is_windows_reserved(unicode_lower(stem))) return kReservedName;
    return std::nullopt;
}

std::string safe_label(std::string_view label) {
    std::string kept;
    std::size_t count = 0;
    // The limit of 40 counts kept code points, not bytes; dropped characters use up none of it, a
    // malformed sequence costs one.
    for (std::size_t at = 0; at < label.size() && count < 40;) {
        const common::Utf8Step step = common::utf8_step(label, at);
        const std::string_view bytes = label.substr(at, step.length);
        at += step.length;
        if (step.kind != common::Utf8Step::Kind::Valid) {
            common::append_utf8(kept, 0xFFFD);
            ++count;
            continue;
        }
        const char32_t c = step.code_point;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        // The range check comes first because the cast keeps only the low byte: U+012A would
        // otherwise pass for an asterisk.
        if (c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) continue;
        kept.append(bytes);
        ++count;
    }
    // Trimming follows the cut at 40, which can itself leave a space at the end; if nothing
    // remains, the default label is used.
    std::string_view out = common::trim_unicode_space(kept);
    while (!out.empty() && out.back() == '.') out.remove_suffix(1);
    if (out.empty()) return std::string(kDefaultLabel);
    return std::string(out);
}

}  // namespace quorvy::team_drive::names
