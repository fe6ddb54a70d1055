/*
 * Tries one typed secret on both slots of a key block and returns the first key that opens, with
 * the name of its slot. The look of the secret only sets the order of the tries. Absent wraps and
 * wrong secrets are passed over silently, while unreadable or refused wraps leave a note and
 * decide the failure token.
 */
#include "vault_core/open.hpp"

#include <optional>

#include "vault_core/normalize.hpp"
#include "vault_core/words.hpp"
#include "vault_core/wrap.hpp"

namespace quorvy::vault_core::open {

using keyblock::WrapError;

std::expected<Opened, OpenFailure> open_with_secret(std::string_view vault_id, const keyblock::VaultKdf& block,
                                                    std::string_view secret) {
  bool recovery_first;
  {
    // The normalised copy serves only this guess and ends with the block; open_block_wrap gets the
    // secret as typed.
    common::SecretBytes normalized = normalize::normalize_phrase(secret);
    recovery_first = words::looks_like_recovery_phrase(normalized.view());
  }
  const std::string_view order[2] = {recovery_first ? "recovery" : "pass", recovery_first ? "pass" : "recovery"};
  OpenFailure failure;
  std::optional<WrapError> remembered;
  for (std::string_view slot : order) {
    auto wrap = block.wrap(slot);
    if (!wrap) {
      failure.notes.emplace_back(std::string(slot),
                                 "wrap " + std::string(slot) + " unreadable (" + wrap.error().text() + ")");
      // The first such error wins, even if the other slot then merely reports a wrong secret.
      if (!remembered) remembered = wrap.error();
      continue;
    }
    if (!*wrap) continue;
    auto key = wrap::open_block_wrap(vault_id, slot, block, **wrap, secret);
    if (key) return Opened{std::move(*key), std::string(slot)};
    if (key.error().kind() == WrapError::Kind::BadPassphrase) continue;
    failure.notes.emplace_back(std::string(slot),
                               "wrap " + std::string(slot) + " refused (" + key.error().text() + ")");
    if (!remembered) remembered = key.error();
  }
  failure.token = remembered ? remembered->to_unlock_token() : "bad_passphrase";
  return std::unexpected(std::move(failure));
}

}  // namespace quorvy::vault_core::open
