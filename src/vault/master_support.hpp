#pragma once
// Pieces the bootstrap and the master-passphrase flows share; not part of the
// module's interface.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace quorvy::vault::master_support {

// A typed passphrase in Normalization Form C, the form its wrap derives from.
std::expected<common::SecretBytes, std::string> nfc(std::string_view text);

// The policy first, then the confirmation, both on the normalised texts.
std::expected<common::SecretBytes, std::string> checked_passphrase(std::string_view passphrase,
                                                                   std::string_view confirm,
                                                                   std::optional<std::string_view> local_part);

// A quarter of the elapsed milliseconds, at least 1.
std::uint32_t kdf_ms_since(std::chrono::steady_clock::time_point start);

// The words joined by single spaces, in wiped memory.
common::SecretBytes joined_phrase(const std::vector<std::string>& words);

}  // namespace quorvy::vault::master_support
