#pragma once
// The master passphrase policy: fixed minimum rules plus a blocklist.

#include <optional>
#include <string_view>
#include <unordered_set>

namespace quorvy::vault_core::passphrase {

namespace blocklist {
extern const std::string_view TEXT;
// Loaded once per process, read-only afterwards.
const std::unordered_set<std::string_view>& SET();
}  // namespace blocklist

constexpr std::string_view kProductWord = "quorvy";
constexpr std::size_t kMaxBytes = 1024;

// The first rule the passphrase breaks, as its fixed reason text; none when it passes.
std::optional<std::string_view> weakness(std::string_view passphrase,
                                         std::optional<std::string_view> email_local_part = std::nullopt);

}  // namespace quorvy::vault_core::passphrase
