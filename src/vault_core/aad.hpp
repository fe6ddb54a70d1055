#pragma once
// Associated data that binds each ciphertext to its vault, item and role,
// and the canonical JSON the settings are bound to.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::vault_core::aad {

using Bytes = std::vector<std::uint8_t>;

// Ids containing the 0x1F separator are refused, so two items never share AD.
std::expected<Bytes, std::string> item_aad(std::string_view vault_id, std::string_view item_id);
std::expected<Bytes, std::string> meta_aad(std::string_view vault_id, std::string_view item_id);
// key_block is the "kdf" JSON exactly as it travels in the meta payload;
// never a re-serialised VaultKdf, whose unknown members may differ.
std::expected<Bytes, std::string> settings_aad(std::string_view vault_id, const nlohmann::ordered_json& key_block);

// Members sorted by raw UTF-8 bytes at every depth, no whitespace, number
// lexemes as they arrived.
std::expected<std::string, std::string> canonical_json(const nlohmann::ordered_json& value);

}  // namespace quorvy::vault_core::aad
