#pragma once
// The recovery word list (BIP-39 English, without its checksum).

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvy::vault_core::words {

namespace wordlist {
// Newline-separated, in list order.
extern const std::string_view WORDS;
}  // namespace wordlist

// Loaded once per process, read-only afterwards.
const std::unordered_set<std::string_view>& word_set();
const std::vector<std::string_view>& word_list();

// Twelve white-space separated pieces, each a list word byte for byte.
bool looks_like_recovery_phrase(std::string_view text);

}  // namespace quorvy::vault_core::words
