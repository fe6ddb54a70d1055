/*
 * Supplies fixed keys, salts, nonces and JSON helpers, so that tests seal the same way on each run
 * without randomness. v1_block turns a key and two secrets into an epoch-1 block, and fresh_for
 * supplies what build_rekey needs to take such a block to the next epoch. Both draw their bytes
 * from dek_of and bytes_of, so tests keep their material apart by choosing fill values that lie
 * apart.
 */
#pragma once
// Shared fixtures of the vault core tests: cheap Argon2 costs and fixed keys.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_canonical.hpp"
#include "vault_core/vault_core.hpp"

namespace quorvy::vault_core::test {

using Json = nlohmann::ordered_json;

// Argon2 at the smallest costs a stored wrap may carry: tests stay fast.
inline constexpr KdfParams kCheap{8, 1, 1};

// Bytes count up from fill and wrap past 255: dek_of(10) holds 10 to 41. Neighbouring fills differ
// in every position, so dek_of(10) and dek_of(11) are different keys.
inline Dek dek_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(fill + i);
  return Dek(b);
}

template <std::size_t N>
std::array<std::uint8_t, N> bytes_of(std::uint8_t fill) {
  std::array<std::uint8_t, N> b;
  b.fill(fill);
  return b;
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Json keeps members in the order they were read, which the tests rely on when they compare
// compact text.
inline Json parse(std::string_view s) { return common::json::read(s).value(); }
inline std::string compact(const Json& v) { return common::json::write_compact(v).value(); }

// A version-1 block holding "pass" and "recovery" wraps of key.
inline VaultKdf v1_block(std::string_view vault_id, const Dek& key, std::string_view pass,
                         std::string_view recovery) {
  VaultKdf block;
  block.v = 1;
  // Made from the same vault id and key as the wraps below; opening compares the unwrapped key
  // with it.
  block.key_check = wrap::key_check(vault_id, key);
  block.epoch = 1;
  block.updated_at = "2024-01-01T00:00:00Z";
  auto p = wrap::seal_wrap_for(1, 1, vault_id, "pass", pass, key, kCheap, "2024-01-01T00:00:00Z",
                               bytes_of<16>(1), bytes_of<12>(2));
  auto r = wrap::seal_wrap_for(1, 1, vault_id, "recovery", recovery, key, kCheap, "2024-01-01T00:00:00Z",
                               bytes_of<16>(3), bytes_of<12>(4));
  (void)block.set_wrap("pass", p.value());
  (void)block.set_wrap("recovery", r.value());
  return block;
}

// Uses the six values seed to seed + 5, so calls in one test should choose seeds at least six
// apart.
inline RekeyFresh fresh_for(std::uint8_t seed, std::string now = "2024-06-01T00:00:00Z") {
  RekeyFresh f;
  f.now = std::move(now);
  f.new_key = dek_of(seed);
  f.pass_salt = bytes_of<16>(seed + 1);
  f.recovery_salt = bytes_of<16>(seed + 2);
  f.pass_nonce = bytes_of<12>(seed + 3);
  f.recovery_nonce = bytes_of<12>(seed + 4);
  f.prev_nonce = bytes_of<12>(seed + 5);
  return f;
}

}  // namespace quorvy::vault_core::test
