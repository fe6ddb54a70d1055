/*
 * Turns a JSON value into a base64 nonce and ciphertext pair and back again. seal_json writes
 * compact text and encrypts it; decrypt_blob decodes both texts, opens the ciphertext and parses
 * the plaintext. Opening needs the same key and associated data that sealing used. A failure at
 * any step returns an error string and no partial value.
 */
#include "vault_core/item.hpp"

#include "common/base64.hpp"
#include "common/json_canonical.hpp"
#include "vault_core/detail.hpp"

namespace quorvy::vault_core::item {

namespace b64 = common::base64;

std::expected<Sealed, std::string> seal_json(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                                             const nlohmann::ordered_json& value,
                                             std::span<const std::uint8_t> nonce) {
  auto text = common::json::write_compact(value);
  if (!text) return std::unexpected("data serialize failed: " + text.error());
  // The plaintext is wiped before its buffer is released, spare capacity included.
  auto sealed = detail::gcm_seal(key, nonce, aad, detail::as_bytes(*text));
  // The wipe comes before the check of the sealing result, so the plaintext is also cleared when
  // encryption fails.
  common::wipe(text->data(), text->capacity());
  if (!sealed) return std::unexpected(sealed.error());
  return Sealed{b64::encode(nonce), b64::encode(*sealed)};
}

std::expected<nlohmann::ordered_json, std::string> decrypt_blob(std::span<const std::uint8_t> key,
                                                                std::span<const std::uint8_t> aad,
                                                                std::string_view nonce_text,
                                                                std::string_view ciphertext_text) {
  auto nonce = b64::decode(nonce_text);
  if (!nonce) return std::unexpected("nonce corrupt: " + nonce.error());
  // gcm_open accepts other nonce lengths, so the 12-byte rule for stored items is enforced here.
  if (nonce->size() != 12) return std::unexpected(std::string("nonce corrupt: wrong length"));
  auto ct = b64::decode(ciphertext_text);
  if (!ct) return std::unexpected("ciphertext corrupt: " + ct.error());
  auto plain = detail::gcm_open(key, *nonce, aad, *ct);
  if (!plain) {
    if (plain.error().kind == detail::GcmOpenError::key_length)
      return std::unexpected("cipher init failed: " + plain.error().message);
    // A wrong key, mismatched associated data and altered ciphertext all give this one message,
    // since GCM cannot tell them apart.
    return std::unexpected(std::string("decryption failed"));
  }
  auto value = common::json::read(plain->view());
  if (!value) return std::unexpected("decrypted payload corrupt: " + value.error());
  return std::move(*value);
}

void strip_passkey_secrets(nlohmann::ordered_json& data) {
  // Data without a passkeys array is left unchanged, and entries that are not objects are skipped.
  if (!data.is_object()) return;
  const auto it = data.find("passkeys");
  if (it == data.end() || !it->is_array()) return;
  for (auto& entry : *it) {
    if (!entry.is_object()) continue;
    common::json::remove_member(entry, "privateKey");
    common::json::remove_member(entry, "prfSecret");
  }
}

}  // namespace quorvy::vault_core::item
