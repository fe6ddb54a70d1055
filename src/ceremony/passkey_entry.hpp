#pragma once
// A passkey entry: one credential, embedded in a login's `passkeys` array or
// stored as a passkey record (the entry plus `loginId`). Its members, every
// one optional unless a record needs it; other members are carried unchanged:
//   credentialId      non-empty text, the credential id (base64url)
//   rpId              non-empty text, the relying party
//   userHandle        text, the user handle (base64url)
//   userName, userDisplayName, name (the passkey's display name): text
//   publicKeyAlgorithm integer (a COSE algorithm id)
//   publicKeyDer      text, the public key (base64)
//   privateKey        text, the private key (base64 PKCS#8)
//   prfSecret         text (base64)
//   signCount         non-negative integer
//   createdAt         ISO-8601 time stamp
//   lastUsedAt        ISO-8601 time stamp or null
//   updatedAtMs, lastUsedAtMs integer, unix milliseconds
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "vault_core/time.hpp"

namespace quorvy::ceremony {

using Json = common::json::Json;

// Unix seconds of a vault time stamp; none when it does not read.
using vault_core::time::unix_from_iso8601;

// One entry's members have their types; the error names the entry by label.
std::expected<void, std::string> check_entry(const Json& entry, std::string_view label);
// A login's `passkeys` member: null or an array of entries, no credential id twice.
std::expected<void, std::string> check_passkeys(const Json& passkeys);
// A stored passkey record: a valid record whose members have their types.
std::expected<void, std::string> check_record(const Json& record);

}  // namespace quorvy::ceremony
