/*
 * Builds the associated data that ties a ciphertext to its place in the vault. Each builder
 * refuses ids that hold the separator, then joins its parts with 0x1F. Item data has one
 * separator, item metadata two and settings at least three, so one kind cannot pass for another.
 */
#include "vault_core/aad.hpp"

#include "common/json_canonical.hpp"
#include "vault_core/detail.hpp"

namespace quorvy::vault_core::aad {

std::expected<Bytes, std::string> item_aad(std::string_view vault_id, std::string_view item_id) {
  if (auto ok = detail::check_id(vault_id, "vault id"); !ok) return std::unexpected(ok.error());
  if (auto ok = detail::check_id(item_id, "item id"); !ok) return std::unexpected(ok.error());
  return detail::sep_join({vault_id, item_id});
}

std::expected<Bytes, std::string> meta_aad(std::string_view vault_id, std::string_view item_id) {
  // Both ids are checked inside item_aad. For "v1" and "i7" the result is v1, 0x1F, i7, 0x1F,
  // meta: 10 bytes.
  auto out = item_aad(vault_id, item_id);
  if (!out) return out;
  out->push_back(0x1F);
  for (char c : std::string_view("meta")) out->push_back(static_cast<std::uint8_t>(c));
  return out;
}

std::expected<Bytes, std::string> settings_aad(std::string_view vault_id, const nlohmann::ordered_json& key_block) {
  if (auto ok = detail::check_id(vault_id, "vault id"); !ok) return std::unexpected(ok.error());
  auto canonical = canonical_json(key_block);
  if (!canonical) return std::unexpected(canonical.error());
  return detail::sep_join({vault_id, "__meta__", "settings", *canonical});
}

std::expected<std::string, std::string> canonical_json(const nlohmann::ordered_json& value) {
  return common::json::write_canonical(value);
}

}  // namespace quorvy::vault_core::aad
