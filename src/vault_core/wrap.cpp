/*
 * Seals the data key under a key derived from a typed secret, and opens such wraps again. Both
 * directions build the same associated data, normalise the secret and derive the wrapping key
 * before using GCM, so a different vault id, slot, secret or cost makes the open fail.
 * open_block_wrap runs its cheap checks first, then derives, opens and compares the result with
 * the block's key check.
 */
#include "vault_core/wrap.hpp"

#include "common/base64.hpp"
#include "vault_core/detail.hpp"
#include "vault_core/normalize.hpp"
#include "vault_core/passphrase.hpp"

namespace quorvy::vault_core::wrap {

using keyblock::WrapError;
namespace b64 = common::base64;

// Binds a wrap to its vault and slot, and from version 2 to its epoch too, so a wrap copied to
// another slot or epoch no longer authenticates. Versions 0 and 1 share the v1 form, which leaves
// the epoch out.
std::expected<Bytes, std::string> wrap_aad_for(std::uint32_t version, std::string_view vault_id, std::string_view slot,
                                               std::uint64_t epoch) {
  if (auto ok = detail::check_id(vault_id, "vault id"); !ok) return std::unexpected(ok.error());
  if (version <= 1) return detail::sep_join({"quorvy-vault-kek-wrap:v1", vault_id, slot});
  const std::string e = std::to_string(epoch);
  return detail::sep_join({"quorvy-vault-kek-wrap:v2", vault_id, slot, e});
}

std::string key_check(std::string_view vault_id, const dek::Dek& key) {
  Bytes input = detail::sep_join({"quorvy-vault-dek-check:v1", vault_id, ""});
  input.insert(input.end(), key.bytes().begin(), key.bytes().end());
  const auto digest = detail::sha256(input);
  // The buffer now holds a copy of the raw key, so it is cleared once hashed.
  common::wipe(input.data(), input.size());
  return b64::encode(digest);
}

std::expected<Bytes, WrapError> decode_exact(std::string_view text, std::string_view label, std::size_t length) {
  auto bytes = b64::decode(text);
  if (!bytes) return std::unexpected(WrapError::corrupt(std::string(label) + " not base64: " + bytes.error()));
  if (bytes->size() != length)
    return std::unexpected(WrapError::corrupt(std::string(label) + " is " + std::to_string(bytes->size()) +
                                              " bytes, expected " + std::to_string(length)));
  return std::move(*bytes);
}

// Callers must pass a 16-byte salt, a 12-byte nonce and costs within open_block_wrap's limits, or
// the wrap cannot be opened there. version and epoch must be those of the block that will hold the
// wrap, since opening rebuilds the associated data from them.
std::expected<keyblock::Wrap, std::string> seal_wrap_for(std::uint32_t version, std::uint64_t epoch,
                                                         std::string_view vault_id, std::string_view slot,
                                                         std::string_view secret, const dek::Dek& key,
                                                         const kdf::KdfParams& params, std::string_view created_at,
                                                         std::span<const std::uint8_t> salt,
                                                         std::span<const std::uint8_t> nonce) {
  auto aad = wrap_aad_for(version, vault_id, slot, epoch);
  if (!aad) return std::unexpected(aad.error());
  // The rule's name is stored in the wrap, and opening goes by that name rather than by the slot.
  const std::string norm = slot == "recovery" ? "words" : "nfc";
  auto normalized = normalize::normalize_for(norm, secret);
  if (!normalized) return std::unexpected(normalized.error().text());
  auto kek = kdf::derive_kek(normalized->span(), salt, params);
  normalized->wipe();
  if (!kek) return std::unexpected(kek.error().text());
  auto sealed = detail::gcm_seal(kek->span(), nonce, *aad, key.bytes());
  // The derived key is cleared before the result is looked at, so success and failure both pass
  // through the wipe.
  kek->wipe();
  if (!sealed) {
    if (sealed.error().starts_with("cipher init failed: ")) return std::unexpected(sealed.error());
    return std::unexpected(std::string("wrap encryption failed"));
  }
  keyblock::Wrap w;
  w.alg = "argon2id";
  w.m_cost_kib = params.m_cost_kib;
  w.t_cost = params.t_cost;
  w.p_cost = params.p_cost;
  w.norm = norm;
  w.salt = b64::encode(salt);
  w.nonce = b64::encode(nonce);
  w.ct = b64::encode(*sealed);
  w.created_at = std::string(created_at);
  return w;
}

std::expected<dek::Dek, WrapError> open_wrap_with_aad(std::span<const std::uint8_t> kek,
                                                      std::span<const std::uint8_t> nonce,
                                                      std::span<const std::uint8_t> sealed,
                                                      std::span<const std::uint8_t> aad) {
  auto plain = detail::gcm_open(kek, nonce, aad, sealed);
  if (!plain) {
    if (plain.error().kind == detail::GcmOpenError::key_length)
      return std::unexpected(WrapError::corrupt("cipher init failed: " + plain.error().message));
    // GCM cannot tell a wrong secret from altered bytes or different associated data, so all of
    // these read as a bad passphrase.
    return std::unexpected(WrapError::bad_passphrase());
  }
  auto key = dek::Dek::from_bytes(plain->span());
  if (!key)
    return std::unexpected(
        WrapError::corrupt("wrapped key is " + std::to_string(plain->size()) + " bytes, expected 32"));
  return std::move(*key);
}

std::expected<dek::Dek, WrapError> open_block_wrap(std::string_view vault_id, std::string_view slot,
                                                   const keyblock::VaultKdf& block, const keyblock::Wrap& wrap,
                                                   std::string_view secret) {
  auto aad = wrap_aad_for(block.v, vault_id, slot, block.epoch);
  if (!aad) return std::unexpected(WrapError::corrupt(aad.error()));
  // An over-long secret is answered like a wrong one, before any normalising or derivation.
  if (secret.size() > passphrase::kMaxBytes) return std::unexpected(WrapError::bad_passphrase());
  if (wrap.alg != "argon2id")
    return std::unexpected(WrapError::unsupported("wrap alg " + detail::quoted(wrap.alg) + " unsupported"));
  // The costs come from the block being opened, so these limits cap the memory and time its
  // derivation can ask for.
  if (wrap.m_cost_kib < kMinMemKib || wrap.m_cost_kib > kMaxMemKib || wrap.t_cost < kMinTime ||
      wrap.t_cost > kMaxTime || wrap.p_cost < kMinLanes || wrap.p_cost > kMaxLanes)
    return std::unexpected(WrapError::unsupported("wrap cost out of range (m=" + std::to_string(wrap.m_cost_kib) +
                                                  " t=" + std::to_string(wrap.t_cost) +
                                                  " p=" + std::to_string(wrap.p_cost) + ")"));
  auto normalized = normalize::normalize_for(wrap.norm, secret);
  if (!normalized) return std::unexpected(normalized.error());
  auto salt = decode_exact(wrap.salt, "wrap salt", 16);
  if (!salt) return std::unexpected(salt.error());
  auto nonce = decode_exact(wrap.nonce, "wrap nonce", 12);
  if (!nonce) return std::unexpected(nonce.error());
  // The 32-byte key plus the 16-byte GCM tag makes 48 bytes.
  auto ct = decode_exact(wrap.ct, "wrap ciphertext", 48);
  if (!ct) return std::unexpected(ct.error());
  auto kek = kdf::derive_kek(normalized->span(), *salt, {wrap.m_cost_kib, wrap.t_cost, wrap.p_cost});
  normalized->wipe();
  if (!kek) return std::unexpected(kek.error());
  auto key = open_wrap_with_aad(kek->span(), *nonce, *ct, *aad);
  kek->wipe();
  if (!key) return std::unexpected(key.error());
  // The GCM tag shows that the secret fits this wrap; the key check shows that the key inside
  // belongs to this block. A mismatch is therefore reported as corrupt and not as a bad
  // passphrase.
  if (!common::ct_equal(key_check(vault_id, *key), block.key_check))
    return std::unexpected(WrapError::corrupt("unwrapped key does not match keyCheck"));
  return std::move(*key);
}

}  // namespace quorvy::vault_core::wrap
