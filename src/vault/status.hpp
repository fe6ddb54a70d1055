#pragma once
// The vault's status as the unlock commands and vault_status answer it.
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"

namespace quorvy::vault {

struct VaultStatus {
    bool initialized = false;
    bool unlocked = false;
    std::uint32_t item_count = 0;
    bool is_protected = false;

    common::json::Json to_json() const;
};

// Never fails: an unreadable meta row reads as a scope without one.
VaultStatus status_of(const VaultState& state, Connection& conn, std::string_view scope);

}  // namespace quorvy::vault
