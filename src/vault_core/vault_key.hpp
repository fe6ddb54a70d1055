#pragma once
// Random bytes, the derivation timing probe, recovery words and passphrase
// validation: the process-facing side of the vault core.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/kdf.hpp"

namespace quorvy::vault_key {

// The probe's fixed cost: the unit of the status's unlock estimate.
inline constexpr vault_core::kdf::KdfParams kProbeParams{19456, 1, 1};

// Milliseconds of one derivation at kProbeParams, at least 1; 0 when it failed.
// Measured on the first call of the process, then kept.
std::uint32_t probe_ms();

// N bytes from the operating system's generator; "OS RNG failed: ..." on failure.
std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t n);
std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out);

// Twelve words drawn uniformly from the recovery word list.
std::expected<std::vector<std::string>, std::string> generate_recovery_words();

// "passphrase_weak" when the policy refuses it; the reason goes to the log only.
std::expected<void, std::string> validate_passphrase(std::string_view passphrase,
                                                     std::optional<std::string_view> email_local_part = std::nullopt);

// The status's estimate for a wrap's costs: probe × max(1, m×t ÷ 19456), capped.
std::uint32_t kdf_ms_estimate(std::uint32_t probe, std::uint32_t m_cost_kib, std::uint32_t t_cost);

}  // namespace quorvy::vault_key
