#pragma once
// How a typed secret is normalised before key derivation.

#include <expected>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "vault_core/wrap_error.hpp"

namespace quorvy::vault_core::normalize {

// Words split at white space, each character lower-cased on its own (full
// mapping), joined by single spaces.
common::SecretBytes normalize_phrase(std::string_view text);

// "words": normalize_phrase; "nfc": Normalization Form C; else Unsupported.
std::expected<common::SecretBytes, keyblock::WrapError> normalize_for(std::string_view name, std::string_view text);

// The text without the White_Space characters at both ends.
std::string trim_white_space(std::string_view text);

// The Unicode lower-case mapping of the whole text (used by the passphrase policy).
common::SecretBytes lower_case(std::string_view text);

}  // namespace quorvy::vault_core::normalize
