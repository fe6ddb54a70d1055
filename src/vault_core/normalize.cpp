/*
 * Turns typed text into the bytes that key derivation or a policy check works on, by way of ICU
 * strings, and hands it back as SecretBytes. normalize_for picks the rule by name, with
 * normalize_phrase behind "words". to_secret is the shared way out of ICU: it converts the text
 * and overwrites the ICU string it was given.
 */
#include "vault_core/normalize.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <vector>

#include "vault_core/detail.hpp"

namespace quorvy::vault_core::normalize {

using keyblock::WrapError;

namespace {

// Converts ICU text to UTF-8 in wiped memory and wipes the ICU buffer.
common::SecretBytes to_secret(icu::UnicodeString& text) {
  // The caller's string is consumed: getBuffer(-1) opens it for writing, the whole capacity is
  // overwritten, and releaseBuffer(0) closes it with length zero. Read anything still needed from
  // it first.
  std::string utf8;
  text.toUTF8String(utf8);
  common::SecretBytes out(utf8);
  common::wipe(utf8.data(), utf8.size());
  if (text.length() > 0) {
    char16_t* buffer = text.getBuffer(-1);
    if (buffer) {
      common::wipe(buffer, static_cast<std::size_t>(text.getCapacity()) * sizeof(char16_t));
      text.releaseBuffer(0);
    }
  }
  return out;
}

// The length goes through int32_t, so the text must be shorter than 2 GiB. Ill-formed UTF-8
// becomes U+FFFD rather than an error.
icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

common::SecretBytes normalize_phrase(std::string_view text) {
  std::string out;
  // Reserved up front so that growing never leaves a copy behind; a lower-case
  // mapping at most triples a character's UTF-8 length.
  out.reserve(text.size() * 3 + 1);
  bool first = true;
  for (std::string_view piece : detail::split_white_space(text)) {
    if (!first) out += ' ';
    first = false;
    std::vector<char32_t> cps = detail::code_points(piece);
    for (char32_t cp : cps) {
      // Each character on its own: no context rules such as the final sigma.
      icu::UnicodeString one(static_cast<UChar32>(cp));
      // The root locale keeps the result independent of the device's language; a Turkish locale
      // would map "I" to a dotless i and so change the derived key.
      one.toLower(icu::Locale::getRoot());
      std::string utf8;
      one.toUTF8String(utf8);
      out += utf8;
      common::wipe(utf8.data(), utf8.size());
    }
    common::wipe(cps.data(), cps.size() * sizeof(char32_t));
  }
  common::SecretBytes result(out);
  common::wipe(out.data(), out.size());
  return result;
}

std::expected<common::SecretBytes, WrapError> normalize_for(std::string_view name, std::string_view text) {
  if (name == "words") return normalize_phrase(text);
  if (name == "nfc") {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr)
      return std::unexpected(WrapError::unsupported(std::string("nfc normalizer unavailable: ") + u_errorName(status)));
    icu::UnicodeString source = from_utf8(text);
    icu::UnicodeString normalized = nfc->normalize(source, status);
    // Called only for its wiping. It stands before the status check so that the source is
    // overwritten on the failure path too.
    to_secret(source);
    if (U_FAILURE(status))
      return std::unexpected(WrapError::unsupported(std::string("nfc normalization failed: ") + u_errorName(status)));
    return to_secret(normalized);
  }
  // An unknown rule is an error, not a pass-through, because text left unnormalised would derive a
  // different key.
  return std::unexpected(WrapError::unsupported("wrap normalization " + detail::quoted(name) + " unsupported"));
}

std::string trim_white_space(std::string_view text) { return detail::trim_white_space(text); }

common::SecretBytes lower_case(std::string_view text) {
  icu::UnicodeString s = from_utf8(text);
  // Here the whole string is mapped at once, so context rules do apply: a capital sigma at the end
  // of a word becomes the final form, unlike in normalize_phrase.
  s.toLower(icu::Locale::getRoot());
  return to_secret(s);
}

}  // namespace quorvy::vault_core::normalize
