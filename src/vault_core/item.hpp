#pragma once
// Sealing a JSON value under the data key and opening it again.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvy::vault_core::item {

// (nonce text, ciphertext text), both standard base64.
using Sealed = std::pair<std::string, std::string>;

std::expected<Sealed, std::string> seal_json(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                                             const nlohmann::ordered_json& value,
                                             std::span<const std::uint8_t> nonce);

std::expected<nlohmann::ordered_json, std::string> decrypt_blob(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t> aad,
                                                                std::string_view nonce_text,
                                                                std::string_view ciphertext_text);

// Removes privateKey and prfSecret from every object of data.passkeys.
void strip_passkey_secrets(nlohmann::ordered_json& data);

}  // namespace quorvy::vault_core::item
