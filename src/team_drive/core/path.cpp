/*
 * Builds the key under which names are compared and uses it to pick a conflict-copy name.
 * Candidates reach the caller's test in folded form, but the one returned keeps its spelling. That
 * test must turn false at some point, since the search has no other end.
 */
#include "team_drive/core/path.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "team_drive/core/names.hpp"

namespace quorvy::team_drive::path {

std::string fold(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    // ASCII text is its own NFC form.
    if (ascii) return names::unicode_lower(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string composed;
    // If ICU cannot compose, the text is still lower-cased, just uncomposed; normally e plus a
    // combining acute becomes one code point.
    if (U_SUCCESS(status)) {
        icu::UnicodeString n = nfc->normalize(u, status);
        if (U_SUCCESS(status)) u = std::move(n);
    }
    u.toUTF8String(composed);
    return names::unicode_lower(composed);
}

std::string unique_conflict_name(std::string_view name, std::string_view label, std::string_view date,
                                 const std::function<bool(const std::string& folded)>& taken) {
    std::string_view stem = name;
    std::string_view ext;
    const std::size_t dot = name.rfind('.');
    // A leading dot starts no extension: .bashrc stays whole, while archive.tar.gz splits into
    // archive.tar and .gz.
    if (dot != std::string_view::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate(stem);
        candidate += " (conflict";
        if (n >= 2) candidate += " " + std::to_string(n);
        candidate += ", ";
        candidate += label;
        candidate += ", ";
        candidate += date;
        candidate += ")";
        candidate += ext;
        if (!taken(fold(candidate))) return candidate;
    }
}

}  // namespace quorvy::team_drive::path
