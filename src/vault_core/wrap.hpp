#pragma once
// Key wraps: their associated data, the key check, sealing and opening one wrap.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/dek.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/keyblock.hpp"

namespace quorvy::vault_core::wrap {

using Bytes = std::vector<std::uint8_t>;

// Ranges a stored wrap's costs must lie in (ends included).
constexpr std::uint32_t kMinMemKib = 8, kMaxMemKib = 262144;
constexpr std::uint32_t kMinTime = 1, kMaxTime = 24;
constexpr std::uint32_t kMinLanes = 1, kMaxLanes = 16;

// v1 tag without the epoch for versions 0 and 1, v2 tag with it above.
std::expected<Bytes, std::string> wrap_aad_for(std::uint32_t version, std::string_view vault_id, std::string_view slot,
                                               std::uint64_t epoch);

// Base64 of SHA-256("quorvy-vault-dek-check:v1" 0x1F vault id 0x1F key).
std::string key_check(std::string_view vault_id, const dek::Dek& key);

std::expected<Bytes, keyblock::WrapError> decode_exact(std::string_view text, std::string_view label,
                                                       std::size_t length);

std::expected<keyblock::Wrap, std::string> seal_wrap_for(std::uint32_t version, std::uint64_t epoch,
                                                         std::string_view vault_id, std::string_view slot,
                                                         std::string_view secret, const dek::Dek& key,
                                                         const kdf::KdfParams& params, std::string_view created_at,
                                                         std::span<const std::uint8_t> salt,
                                                         std::span<const std::uint8_t> nonce);

// Opens the sealed key; an authentication failure is BadPassphrase.
std::expected<dek::Dek, keyblock::WrapError> open_wrap_with_aad(std::span<const std::uint8_t> kek,
                                                                std::span<const std::uint8_t> nonce,
                                                                std::span<const std::uint8_t> sealed,
                                                                std::span<const std::uint8_t> aad);

std::expected<dek::Dek, keyblock::WrapError> open_block_wrap(std::string_view vault_id, std::string_view slot,
                                                             const keyblock::VaultKdf& block,
                                                             const keyblock::Wrap& wrap, std::string_view secret);

}  // namespace quorvy::vault_core::wrap
