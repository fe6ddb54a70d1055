/*
 * Checks a passphrase against a fixed series of rules and returns the reason for the first one
 * broken. weakness looks at the bytes, then the code points, then the lower-cased text, so the
 * order of the checks decides which reason the user sees. The blocklist is parsed on first use and
 * kept for the life of the process.
 */
#include "vault_core/passphrase.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "vault_core/detail.hpp"
#include "vault_core/normalize.hpp"

namespace quorvy::vault_core::passphrase {

// The set holds views into TEXT, so TEXT must be initialised before the first call and never
// change. The language runs the initialiser once even when threads race.
const std::unordered_set<std::string_view>& blocklist::SET() {
  static const std::unordered_set<std::string_view> set = [] {
    std::unordered_set<std::string_view> out;
    std::size_t start = 0;
    const std::string_view text = TEXT;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view raw = text.substr(start, end - start);
      start = end + 1;
      // Entries are stored as they stand; trimming only drops ASCII or Unicode white space at the ends.
      const auto pieces = detail::trim_white_space(raw);
      // Blank lines and lines starting with '#' are not entries.
      if (pieces.empty() || pieces.front() == '#') continue;
      // trim_white_space copies; find the same bytes inside the embedded text to keep a view.
      const std::size_t at = raw.find(pieces);
      out.insert(raw.substr(at, pieces.size()));
    }
    return out;
  }();
  return set;
}

std::optional<std::string_view> weakness(std::string_view pass, std::optional<std::string_view> local_part) {
  if (pass.size() > kMaxBytes) return "over the byte cap";
  // Working copies of the passphrase are wiped before they are released.
  std::vector<char32_t> cps = detail::code_points(pass);
  // Has to run before each later return while cps still holds characters.
  const auto wipe_cps = [&] { common::wipe(cps.data(), cps.size() * sizeof(char32_t)); };
  // Counts code points, not bytes: twelve two-byte letters are 24 bytes and pass.
  if (cps.size() < 12) {
    wipe_cps();
    return "under the character floor";
  }
  std::string trimmed = detail::trim_white_space(pass);
  const bool padded = trimmed.size() != pass.size();
  common::wipe(trimmed.data(), trimmed.size());
  if (padded) {
    wipe_cps();
    return "leading or trailing whitespace";
  }
  // std::unique drops only adjacent repeats, hence the sort. "aaaabbbbcccc" is long enough but has
  // 3 distinct characters and fails.
  std::sort(cps.begin(), cps.end());
  const auto distinct = static_cast<std::size_t>(std::unique(cps.begin(), cps.end()) - cps.begin());
  wipe_cps();
  if (distinct < 5) return "too few distinct characters";
  const common::SecretBytes lower = normalize::lower_case(pass);
  // The text is already lower-cased here, so a blocklist entry with capitals would not match.
  if (blocklist::SET().contains(lower.view())) return "on the blocklist";
  if (lower.view().find(kProductWord) != std::string_view::npos) return "contains the product name";
  if (local_part && !local_part->empty() && local_part->size() == pass.size()) {
    // Folds ASCII letters only; other bytes must match exactly.
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    bool equal = true;
    for (std::size_t i = 0; i < pass.size(); ++i)
      if (fold(pass[i]) != fold((*local_part)[i])) equal = false;
    if (equal) return "equals the account email local part";
  }
  return std::nullopt;
}

}  // namespace quorvy::vault_core::passphrase
