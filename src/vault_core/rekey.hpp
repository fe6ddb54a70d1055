#pragma once
// The re-key chain: a new key epoch, the key ring of older keys, proofs
// against a remote block, re-sealing old rows and pruning old keys.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault_core/dek.hpp"
#include "vault_core/kdf.hpp"
#include "vault_core/keyblock.hpp"

namespace quorvy::vault_core::rekey {

using Bytes = std::vector<std::uint8_t>;
using keyblock::VaultKdf;

Bytes sep_join(std::initializer_list<std::span<const std::uint8_t>> parts);
std::expected<Bytes, std::string> prev_aad(std::string_view vault_id, std::uint64_t from, std::uint64_t to);
// HMAC-SHA256 under the older key, base64.
std::string proof_of(std::span<const std::uint8_t> key, std::string_view vault_id, std::uint64_t from,
                     std::uint64_t to, std::string_view key_check_text);

// Every random input of one re-key, drawn by the caller.
struct RekeyFresh {
  std::string now;
  dek::Dek new_key;
  std::array<std::uint8_t, 16> pass_salt{};
  std::array<std::uint8_t, 16> recovery_salt{};
  std::array<std::uint8_t, 12> pass_nonce{};
  std::array<std::uint8_t, 12> recovery_nonce{};
  std::array<std::uint8_t, 12> prev_nonce{};
};

struct Rekeyed {
  VaultKdf block;
  dek::Dek key;
};

std::expected<Rekeyed, std::string> build_rekey(std::string_view vault_id, const VaultKdf& block,
                                                const dek::Dek& old_key, std::string_view pass,
                                                std::string_view recovery, const kdf::KdfParams& params,
                                                const RekeyFresh& fresh);

// Keys a device can open, newest first; never empty.
struct KeyRing {
  std::vector<std::pair<std::uint64_t, dek::Dek>> entries;

  bool has_key_check(std::string_view vault_id, std::uint64_t epoch, std::string_view key_check_text) const;
  static KeyRing with_older(KeyRing ring, std::uint64_t epoch, dek::Dek key);
};

std::expected<KeyRing, std::string> key_ring(std::string_view vault_id, const VaultKdf& block, dek::Dek current);

bool direct_link_proven(std::string_view vault_id, std::span<const std::uint8_t> held_key, std::uint64_t held_epoch,
                        const VaultKdf& remote);
// sibling: the remote block is a competing re-key from this device's previous key.
std::expected<bool, std::string> verify_from_ring(std::string_view vault_id, const KeyRing& ring,
                                                  const VaultKdf& remote);
bool direct_link_from_held(std::string_view vault_id, std::span<const std::uint8_t> held_key,
                           std::uint64_t held_epoch, const VaultKdf& remote, std::span<const std::uint8_t> new_key);

struct RingOpened {
  nlohmann::ordered_json envelope;
  nlohmann::ordered_json data;
  std::uint64_t epoch = 0;
};
std::optional<RingOpened> open_with_ring(const KeyRing& ring, std::string_view vault_id, std::string_view item_id,
                                         std::string_view n, std::string_view c, std::string_view mn,
                                         std::string_view mc);

struct SweepRow {
  std::string item_id;
  std::string payload;
  std::array<std::uint8_t, 12> data_nonce{};
  std::array<std::uint8_t, 12> envelope_nonce{};
};
// One result per row: a new payload, or none when the row needs no change.
// All or nothing: any unreadable row fails the whole batch.
std::expected<std::vector<std::optional<std::string>>, std::string> sweep_batch(std::string_view vault_id,
                                                                                const KeyRing& ring,
                                                                                const std::vector<SweepRow>& rows);

// A copy without the PrevKey entries older than grace, or none when none is due.
std::optional<VaultKdf> prune_prev(const VaultKdf& block, std::int64_t now, std::int64_t grace,
                                   std::string_view now_text);

// The grace the re-key clean-up passes: 30 days.
constexpr std::int64_t kPruneGraceSeconds = 2592000;

}  // namespace quorvy::vault_core::rekey
