#pragma once
// Opening a key block with whatever secret the user typed.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_core/dek.hpp"
#include "vault_core/keyblock.hpp"

namespace quorvy::vault_core::open {

struct OpenFailure {
  std::string token;  // for the front end
  std::vector<std::pair<std::string, std::string>> notes;  // (slot, note) for the log
};

struct Opened {
  dek::Dek dek;
  std::string slot;
};

// A text that looks like a recovery phrase tries "recovery" first, else "pass".
std::expected<Opened, OpenFailure> open_with_secret(std::string_view vault_id, const keyblock::VaultKdf& block,
                                                    std::string_view secret);

}  // namespace quorvy::vault_core::open
