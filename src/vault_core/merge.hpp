#pragma once
// Merge rules for a vault row changed on two devices.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::vault_core::merge {

using Json = nlohmann::ordered_json;

// Item data, embedded passkeys credential by credential.
std::expected<Json, std::string> merge_data(const Json& local, const Json& remote, std::int64_t local_stamp,
                                            std::int64_t remote_stamp);
// The surviving version of two entries of one credential.
Json resolve_collision(const Json& first, const Json& second);
// updatedAtMs, else a strict createdAt in milliseconds, else INT64_MIN.
std::int64_t passkey_updated_at_ms(const Json& entry);

Json merge_envelope(const Json& local, const Json& remote, std::int64_t local_stamp, std::int64_t remote_stamp,
                    std::string_view now_text);
// The envelope's createdAt when it is a string.
std::optional<std::string> envelope_created(const Json& envelope);

enum class KdfDecision : int { KeepLocal = 0, AdoptRemote = 1, Mismatch = 2 };
KdfDecision kdf_decision(const Json& local_block, const Json& remote_block, std::string_view held_key_check);

Json merge_settings(const Json& local, const Json& remote, std::int64_t local_stamp, std::int64_t remote_stamp);

bool sync_is_on(std::optional<std::string_view> item_mode, std::string_view vault_default);

}  // namespace quorvy::vault_core::merge
