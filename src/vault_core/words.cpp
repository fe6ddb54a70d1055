/*
 * Splits the built-in word text into a list once, on first use, and builds the lookup set from
 * that list. Both hold views into the text rather than copies, and the phrase check needs only the
 * set.
 */
#include "vault_core/words.hpp"

#include "vault_core/detail.hpp"

namespace quorvy::vault_core::words {

namespace {
// Blank lines and a carriage return at a line's end are dropped, so LF and CRLF text give the same
// list. The views need text to outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}
}  // namespace

const std::vector<std::string_view>& word_list() {
  static const std::vector<std::string_view> list = lines(wordlist::WORDS);
  return list;
}

const std::unordered_set<std::string_view>& word_set() {
  static const std::unordered_set<std::string_view> set(word_list().begin(), word_list().end());
  return set;
}

bool looks_like_recovery_phrase(std::string_view text) {
  const auto pieces = detail::split_white_space(text);
  if (pieces.size() != 12) return false;
  const auto& set = word_set();
  for (auto p : pieces)
    if (!set.contains(p)) return false;
  return true;
}

}  // namespace quorvy::vault_core::words
