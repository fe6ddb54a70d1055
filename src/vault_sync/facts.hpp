#pragma once
// Device facts the status reads: when the vault last synced, and the key
// epoch and passphrase date of the scope's key block.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vault/rows.hpp"

namespace quorvy::vault_sync::facts {

struct KeyFacts {
    std::optional<std::uint64_t> key_epoch;
    std::optional<std::string> passphrase_set_at;
};

// The device value "last_synced_at" as a number; none when absent, unreadable
// or not a decimal number.
std::optional<std::int64_t> last_synced(vault::Connection& conn);
// Epoch 1 for a version-1 block; the "pass" wrap's createdAt. Both none
// without a row, a key block, or when the block does not parse.
KeyFacts key_facts(const vault::VaultMetaRow* row);
// Deletes "last_synced_at".
std::expected<void, std::string> forget(vault::Connection& conn);

// A signed decimal number: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parse_decimal(std::string_view text);

}  // namespace quorvy::vault_sync::facts
