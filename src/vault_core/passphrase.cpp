#include "vault_core/passphrase.hpp"

#include <unordered_set>

#include "vault_core/detail.hpp"
#include "vault_core/normalize.hpp"

namespace quorvy::vault_core::passphrase {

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
  const auto cps = detail::code_points(pass);
  if (cps.size() < 12) return "under the character floor";
  if (detail::trim_white_space(pass).size() != pass.size()) return "leading or trailing whitespace";
  if (std::unordered_set<char32_t>(cps.begin(), cps.end()).size() < 5) return "too few distinct characters";
  const common::SecretBytes lower = normalize::lower_case(pass);
  if (blocklist::SET().contains(lower.view())) return "on the blocklist";
  if (lower.view().find(kProductWord) != std::string_view::npos) return "contains the product name";
  if (local_part && !local_part->empty() && local_part->size() == pass.size()) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    bool equal = true;
    for (std::size_t i = 0; i < pass.size(); ++i)
      if (fold(pass[i]) != fold((*local_part)[i])) equal = false;
    if (equal) return "equals the account email local part";
  }
  return std::nullopt;
}

}  // namespace quorvy::vault_core::passphrase
