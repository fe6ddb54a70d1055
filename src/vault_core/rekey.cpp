/*
 * Replaces a vault's key with a new one and lets holders of the old key follow. Each rekey leaves
 * two links in the block: prev holds the old key sealed under the new one, and rekey_proof holds a
 * proof made with the old key. key_ring walks prev from the current key back to older ones and
 * checks each step against its proof; the resulting ring runs newest first, and the functions that
 * verify, open and sweep rely on that order. sweep_batch re-seals rows still under an older key,
 * and prune_prev drops prev links whose grace period is over.
 */
#include "vault_core/rekey.hpp"

#include <algorithm>

#include "common/base64.hpp"
#include "common/secret.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/detail.hpp"
#include "vault_core/envelope.hpp"
#include "vault_core/item.hpp"
#include "vault_core/time.hpp"
#include "vault_core/wire.hpp"
#include "vault_core/wrap.hpp"

namespace quorvy::vault_core::rekey {

namespace b64 = common::base64;
using detail::as_bytes;

namespace {
constexpr const char* kChainBroken = "vault_rekey_chain_broken";
constexpr const char* kUnverified = "vault_rekey_unverified";
}  // namespace

// Puts 0x1F between parts, never at the ends. This keeps neighbouring numbers apart: epochs 1 and
// 12 would otherwise read the same as 11 and 2.
Bytes sep_join(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  bool first = true;
  for (auto part : parts) {
    if (!first) out.push_back(0x1F);
    first = false;
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Ties a sealed old key to its vault and to one epoch step, so a ciphertext copied to another
// vault or step fails to open. Sealing and opening must build the same bytes.
std::expected<Bytes, std::string> prev_aad(std::string_view vault_id, std::uint64_t from, std::uint64_t to) {
  if (auto ok = detail::check_id(vault_id, "vault id"); !ok) return std::unexpected(ok.error());
  const std::string f = std::to_string(from), t = std::to_string(to);
  return sep_join({as_bytes("quorvy-vault-prev:v1"), as_bytes(vault_id), as_bytes(f), as_bytes(t)});
}

// An HMAC keyed with the old key over the step and the new key's check text. Making one takes the
// old key, so its holder can recognise a successor without having the new key.
std::string proof_of(std::span<const std::uint8_t> key, std::string_view vault_id, std::uint64_t from,
                     std::uint64_t to, std::string_view key_check_text) {
  const std::string f = std::to_string(from), t = std::to_string(to);
  const Bytes input =
      sep_join({as_bytes("quorvy-rekey:v1"), as_bytes(vault_id), as_bytes(f), as_bytes(t), as_bytes(key_check_text)});
  return b64::encode(detail::hmac_sha256(key, input));
}

std::expected<Rekeyed, std::string> build_rekey(std::string_view vault_id, const VaultKdf& block,
                                                const dek::Dek& old_key, std::string_view pass,
                                                std::string_view recovery, const kdf::KdfParams& params,
                                                const RekeyFresh& fresh) {
  // Comes first because everything below vouches for old_key; a key that is not the block's would
  // be sealed into prev and used for the proof.
  if (!common::ct_equal(wrap::key_check(vault_id, old_key), block.key_check))
    return std::unexpected(std::string("rekey_wrong_key"));
  dek::Dek new_key = fresh.new_key;
  if (new_key.equals(old_key) || new_key.is_all_zero()) return std::unexpected(std::string("rekey_bad_randomness"));
  const std::uint64_t old_epoch = block.effective_epoch();
  // Epoch 0 counts as 1, so the new epoch is at least 2: 0 gives 2, and 5 gives 6.
  const std::uint64_t new_epoch = (block.epoch == 0 ? 1 : block.epoch) + 1;
  const std::string new_check = wrap::key_check(vault_id, new_key);

  auto pass_wrap = wrap::seal_wrap_for(2, new_epoch, vault_id, "pass", pass, new_key, params, fresh.now,
                                       fresh.pass_salt, fresh.pass_nonce);
  if (!pass_wrap) return std::unexpected(pass_wrap.error());
  auto recovery_wrap = wrap::seal_wrap_for(2, new_epoch, vault_id, "recovery", recovery, new_key, params, fresh.now,
                                           fresh.recovery_salt, fresh.recovery_nonce);
  if (!recovery_wrap) return std::unexpected(recovery_wrap.error());

  auto aad = prev_aad(vault_id, old_epoch, new_epoch);
  if (!aad) return std::unexpected(aad.error());
  // prev_nonce is used under new_key. The caller must bring a new RekeyFresh for each rekey, since
  // sealing another old key with the same pair would reuse a GCM nonce.
  auto sealed_old = detail::gcm_seal(new_key.bytes(), fresh.prev_nonce, *aad, old_key.bytes());
  if (!sealed_old) {
    if (sealed_old.error().starts_with("cipher init failed: ")) return std::unexpected(sealed_old.error());
    return std::unexpected(std::string("prev encryption failed"));
  }

  VaultKdf next;
  next.v = 2;
  next.key_check = new_check;
  next.epoch = new_epoch;
  next.updated_at = fresh.now;
  next.wraps = keyblock::Json::object();
  if (auto ok = next.set_wrap("pass", *pass_wrap); !ok) return std::unexpected(ok.error());
  if (auto ok = next.set_wrap("recovery", *recovery_wrap); !ok) return std::unexpected(ok.error());
  // Earlier links are carried over before the new one is added; without them key_ring could not go
  // back further than one rekey.
  next.rekey_proof = block.rekey_proof;
  next.prev = block.prev;
  next.unknown = block.unknown;
  next.rekey_proof.push_back(
      {old_epoch, new_epoch, new_check, proof_of(old_key.bytes(), vault_id, old_epoch, new_epoch, new_check)});
  next.prev.push_back({old_epoch, new_epoch, b64::encode(fresh.prev_nonce), b64::encode(*sealed_old), fresh.now});
  return Rekeyed{std::move(next), std::move(new_key)};
}

// Both the epoch and the key must match in one entry. The loop does not stop at a match.
bool KeyRing::has_key_check(std::string_view vault_id, std::uint64_t epoch, std::string_view key_check_text) const {
  bool found = false;
  for (const auto& [e, key] : entries)
    if (e == epoch && common::ct_equal(wrap::key_check(vault_id, key), key_check_text)) found = true;
  return found;
}

// Sorts by falling epoch, since other functions take the front entry as the current key. The added
// key should have a lower epoch than the front; with an equal one it lands behind the entries
// already there.
KeyRing KeyRing::with_older(KeyRing ring, std::uint64_t epoch, dek::Dek key) {
  ring.entries.emplace_back(epoch, std::move(key));
  std::stable_sort(ring.entries.begin(), ring.entries.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  return ring;
}

// Takes over the current key and rebuilds the older ones. With the block at epoch 3 and prev links
// 2 to 3 and 1 to 2, the ring holds 3, 2, 1. A missing link simply ends the walk, as after
// prune_prev, whereas a link that fails a check discards the whole ring.
std::expected<KeyRing, std::string> key_ring(std::string_view vault_id, const VaultKdf& block, dek::Dek current) {
  if (!common::ct_equal(wrap::key_check(vault_id, current), block.key_check)) {
    current.wipe();
    return std::unexpected(std::string("rekey_wrong_key"));
  }
  KeyRing ring;
  ring.entries.emplace_back(block.effective_epoch(), std::move(current));
  while (true) {
    // These references point into the vector and are valid only until the emplace_back at the end
    // of the turn, which may reallocate it.
    const auto& [last_epoch, last_key] = ring.entries.back();
    const auto p = std::find_if(block.prev.begin(), block.prev.end(),
                                [&](const keyblock::PrevKey& k) { return k.to == last_epoch; });
    if (p == block.prev.end()) return ring;
    auto nonce = b64::decode(p->nonce);
    auto ct = b64::decode(p->ct);
    if (!nonce || !ct || nonce->size() != 12) return std::unexpected(std::string(kChainBroken));
    auto aad = prev_aad(vault_id, p->from, p->to);
    if (!aad) return std::unexpected(std::string(kChainBroken));
    auto plain = detail::gcm_open(last_key.bytes(), *nonce, *aad, *ct);
    if (!plain || plain->size() != 32) return std::unexpected(std::string(kChainBroken));
    // Epochs must fall at each step; this is also what ends the loop when links would form a
    // circle.
    if (p->from >= p->to) return std::unexpected(std::string(kChainBroken));
    const auto link = std::find_if(block.rekey_proof.begin(), block.rekey_proof.end(),
                                   [&](const keyblock::ChainLink& l) { return l.from == p->from && l.epoch == p->to; });
    if (link == block.rekey_proof.end()) return std::unexpected(std::string(kChainBroken));
    // The two tests cover both ends of the step: the newer key must match the check text in the
    // link, and the key just decrypted must reproduce the proof over that text.
    const bool check_ok = common::ct_equal(wrap::key_check(vault_id, last_key), link->key_check);
    const bool proof_ok =
        common::ct_equal(proof_of(plain->span(), vault_id, p->from, p->to, link->key_check), link->proof);
    if (!check_ok || !proof_ok) return std::unexpected(std::string(kChainBroken));
    // The length test above is what allows older to be dereferenced unchecked. It has to be built
    // before plain is wiped.
    auto older = dek::Dek::from_bytes(plain->span());
    plain->wipe();
    ring.entries.emplace_back(p->from, std::move(*older));
  }
}

// Accepts a single link from the held epoch straight to the remote's epoch and does not follow a
// chain. Holding epoch 2 with a remote at 4, the links 2 to 3 and 3 to 4 do not suffice.
bool direct_link_proven(std::string_view vault_id, std::span<const std::uint8_t> held_key, std::uint64_t held_epoch,
                        const VaultKdf& remote) {
  const std::uint64_t target = remote.effective_epoch();
  for (const auto& link : remote.rekey_proof) {
    if (link.from != held_epoch || link.epoch != target) continue;
    // Ties the link to the key this block announces; a valid proof for some other key at the same
    // epoch does not count.
    if (!common::ct_equal(link.key_check, remote.key_check)) continue;
    if (common::ct_equal(proof_of(held_key, vault_id, held_epoch, target, link.key_check), link.proof)) return true;
  }
  return false;
}

// False means the remote follows our current key; true means it replaced our previous key at the
// same epoch as ours, as when two devices rekey at once. With a ring of 3 and 2, a remote at 4
// proven from 3 gives false, and a different key at 3 proven from 2 gives true. Anything else is
// an error, so the bool alone does not tell success.
std::expected<bool, std::string> verify_from_ring(std::string_view vault_id, const KeyRing& ring,
                                                  const VaultKdf& remote) {
  if (remote.v < 2 || ring.entries.empty()) return std::unexpected(std::string(kUnverified));
  // A block whose key is already in the ring brings nothing new, and this also stops an older
  // block from being taken as a successor.
  for (const auto& [epoch, key] : ring.entries)
    if (common::ct_equal(wrap::key_check(vault_id, key), remote.key_check)) return std::unexpected(std::string(kUnverified));
  const auto& [r0_epoch, r0_key] = ring.entries.front();
  const std::uint64_t e = remote.epoch;
  if (e > r0_epoch && direct_link_proven(vault_id, r0_key.bytes(), r0_epoch, remote)) return false;
  if (e == r0_epoch && ring.entries.size() > 1) {
    const auto& [r1_epoch, r1_key] = ring.entries[1];
    if (r1_epoch < r0_epoch && direct_link_proven(vault_id, r1_key.bytes(), r1_epoch, remote)) return true;
  }
  return std::unexpected(std::string(kUnverified));
}

// Unlike direct_link_proven, this has the new key at hand. It recomputes the check text from that
// key and requires the block, the link and the proof all to agree with it.
bool direct_link_from_held(std::string_view vault_id, std::span<const std::uint8_t> held_key,
                           std::uint64_t held_epoch, const VaultKdf& remote, std::span<const std::uint8_t> new_key) {
  auto key = dek::Dek::from_bytes(new_key);
  if (!key) return false;
  const std::string check = wrap::key_check(vault_id, *key);
  if (!common::ct_equal(check, remote.key_check)) return false;
  const std::uint64_t target = remote.effective_epoch();
  for (const auto& link : remote.rekey_proof) {
    if (link.from != held_epoch || link.epoch != target) continue;
    if (!common::ct_equal(link.key_check, check)) continue;
    if (common::ct_equal(proof_of(held_key, vault_id, held_epoch, target, check), link.proof)) return true;
  }
  return false;
}

// Tries the keys newest first. Both halves must open under the same key; a row with its halves
// under two different keys counts as unreadable. The returned epoch tells sweep_batch whether the
// row is current.
std::optional<RingOpened> open_with_ring(const KeyRing& ring, std::string_view vault_id, std::string_view item_id,
                                         std::string_view n, std::string_view c, std::string_view mn,
                                         std::string_view mc) {
  auto meta = aad::meta_aad(vault_id, item_id);
  auto data_aad = aad::item_aad(vault_id, item_id);
  if (!meta || !data_aad) return std::nullopt;
  for (const auto& [epoch, key] : ring.entries) {
    auto envelope = item::decrypt_blob(key.bytes(), *meta, mn, mc);
    auto data = item::decrypt_blob(key.bytes(), *data_aad, n, c);
    if (envelope && data) return RingOpened{std::move(*envelope), std::move(*data), epoch};
  }
  return std::nullopt;
}

std::expected<std::vector<std::optional<std::string>>, std::string> sweep_batch(std::string_view vault_id,
                                                                                const KeyRing& ring,
                                                                                const std::vector<SweepRow>& rows) {
  // One slot per row, in the same order. An empty slot means there is nothing to write: the row
  // has no ciphertexts or already opens with the newest key. Any error ends the whole batch
  // without results, and sealing starts only after every row has been read.
  std::vector<std::optional<std::string>> results(rows.size());
  if (ring.entries.empty()) return std::unexpected(std::string(kUnverified));
  struct Pending {
    std::size_t row;
    RingOpened opened;
  };
  std::vector<Pending> pending;
  const auto unreadable = [](const SweepRow& r) { return std::unexpected("sweep_item_unreadable:" + r.item_id); };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SweepRow& row = rows[i];
    auto payload = wire::parse_item_payload(row.payload);
    if (!payload) return unreadable(row);
    if (!payload->has_ciphertexts()) continue;
    auto opened = open_with_ring(ring, vault_id, row.item_id, *payload->n, *payload->c, *payload->mn, *payload->mc);
    if (!opened) return unreadable(row);
    const auto type = opened->envelope.is_object() ? opened->envelope.find("type") : opened->envelope.end();
    const bool is_passkey = opened->envelope.is_object() && type != opened->envelope.end() && type->is_string() &&
                            type->get_ref<const std::string&>() == "passkey";
    // The type comes from the decrypted envelope. A payload version other than 1 is accepted for
    // passkeys only, and the test precedes the epoch check, so it also holds for rows that need no
    // sweep.
    if (payload->v != 1 && !is_passkey) return unreadable(row);
    if (opened->epoch == ring.entries.front().first) continue;
    pending.push_back({i, std::move(*opened)});
  }
  const dek::Dek& current = ring.entries.front().second;
  // Both halves are sealed under the same key: one nonce for both would reuse a GCM nonce.
  for (const auto& p : pending)
    if (rows[p.row].data_nonce == rows[p.row].envelope_nonce)
      return std::unexpected("sweep_nonce_reuse:" + rows[p.row].item_id);
  for (auto& p : pending) {
    const SweepRow& row = rows[p.row];
    auto data_aad = aad::item_aad(vault_id, row.item_id);
    auto meta = aad::meta_aad(vault_id, row.item_id);
    if (!data_aad) return std::unexpected(data_aad.error());
    if (!meta) return std::unexpected(meta.error());
    auto data = item::seal_json(current.bytes(), *data_aad, p.opened.data, row.data_nonce);
    if (!data) return std::unexpected(data.error());
    const auto summary = envelope::with_summary(p.opened.envelope, p.opened.data);
    auto env = item::seal_json(current.bytes(), *meta, summary, row.envelope_nonce);
    if (!env) return std::unexpected(env.error());
    // Used when the envelope has no type or one that is not a string.
    std::string type = "custom";
    if (const auto t = p.opened.envelope.find("type"); p.opened.envelope.is_object() && t != p.opened.envelope.end() && t->is_string())
      type = t->get<std::string>();
    results[p.row] = wire::ItemPayload{data->first, data->second, env->first, env->second}.encode(type);
  }
  return results;
}

// Removes only prev links and leaves rekey_proof, so a device on an older key can still verify its
// direct successor. A ring built from the pruned block stops at the gap, so rows still under a
// dropped key have to be swept beforehand. None means nothing was due and no write is needed.
std::optional<VaultKdf> prune_prev(const VaultKdf& block, std::int64_t now, std::int64_t grace,
                                   std::string_view now_text) {
  // A link without a stamp, or with an unreadable one, is never due and stays. The limit itself
  // counts: with now 1000 and grace 100, a stamp of 900 is due and 901 is not.
  const auto due = [&](const keyblock::PrevKey& p) {
    if (!p.at) return false;
    const auto at = time::unix_from_iso8601(*p.at);
    if (!at) return false;
    // Wide arithmetic: stamps come from other devices.
    return static_cast<__int128>(now) - *at >= grace;
  };
  if (std::none_of(block.prev.begin(), block.prev.end(), due)) return std::nullopt;
  VaultKdf out = block.clone();
  out.prev.clear();
  for (const auto& p : block.prev)
    if (!due(p)) out.prev.push_back(p);
  out.updated_at = std::string(now_text);
  return out;
}

}  // namespace quorvy::vault_core::rekey
