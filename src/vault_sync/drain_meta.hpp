#pragma once
// The staged meta row ("__meta__") carries the key block and the synced
// settings. Its drain refuses a remote deletion, keeps a newer build's
// payload staged, judges the remote key block before anything of it is taken
// and merges the synced settings by their own stamps.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sync/engine/vault_records.hpp"
#include "vault/rows.hpp"

namespace quorvy::vault_sync {

using common::json::Json;
using vault::Connection;
using Dek = vault_core::dek::Dek;

enum class GroupOutcome { adopted, merged, tombstoned, unchanged };

inline constexpr std::string_view kEmptyGroup = "empty staging group";
inline constexpr std::string_view kAeadFailed = "aead decrypt failed";
inline constexpr std::string_view kKdfMismatch = "vault_kdf_mismatch";
inline constexpr std::string_view kKdfRefused = "vault_kdf_refused: ";
inline constexpr std::string_view kRekeyedElsewhere = "vault_rekeyed_elsewhere";
inline constexpr std::string_view kRekeyUnverified = "vault_rekey_unverified";

std::expected<GroupOutcome, std::string> drain_meta(Connection& conn, std::string_view scope, const Dek* key,
                                                    const std::vector<sync::vault_records::StagedChange>& group);
// Nothing when the remote key block may replace the local one; else why not.
std::optional<std::string> usable_kdf_block(const Json& remote, const Json& local, std::string_view vault_id,
                                            const Dek& key);
// The local row with the remote key block (when given) and the synced
// settings merged with the remote ones by their stamps; one revision on.
std::expected<vault::VaultMetaRow, std::string> merged_with_remote_settings(const vault::VaultMetaRow& row,
                                                                          const std::optional<Json>& kdf,
                                                                          const Json& remote_settings,
                                                                          std::int64_t remote_updated_at);
// "vault_update_required" unchanged, anything else as "vault_kdf_refused: <reason>".
std::string kdf_refused(std::string_view refusal);

}  // namespace quorvy::vault_sync
