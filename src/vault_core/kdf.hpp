#pragma once
// Argon2id cost parameters and the derivation of a key-encryption key.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "common/secret.hpp"
#include "vault_core/wrap_error.hpp"

namespace quorvy::vault_core::kdf {

struct KdfParams {
  std::uint32_t m_cost_kib = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  bool operator==(const KdfParams&) const = default;
};

// The sidecar form {"m_cost_kib","t_cost","p_cost"}.
nlohmann::ordered_json to_json(const KdfParams& params);
std::expected<KdfParams, std::string> params_from_json(const nlohmann::ordered_json& value);

constexpr std::size_t kKekSize = 32;

// Argon2id v0x13 of the (already normalised) secret; 32 bytes in wiped memory.
// Fails only with WrapError::Unsupported.
std::expected<common::SecretBytes, keyblock::WrapError> derive_kek(std::span<const std::uint8_t> secret,
                                                                   std::span<const std::uint8_t> salt,
                                                                   const KdfParams& params);

}  // namespace quorvy::vault_core::kdf
