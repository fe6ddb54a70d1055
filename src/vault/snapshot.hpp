#pragma once
// The vault snapshot files beside the account database: vault.snapshot.json
// holds the current scope's meta row and item rows (key block and bodies
// sealed as stored), vault.snapshot.json.bak the copy before the last refresh.
// Files are written atomically with owner-only permissions.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "vault/rows.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault {

inline constexpr std::string_view kSnapshotFile = "vault.snapshot.json";
inline constexpr std::string_view kSnapshotBackupFile = "vault.snapshot.json.bak";

struct VaultSnapshot {
    VaultMetaRow meta;
    std::vector<VaultItemRow> items;
};

common::json::Json to_json(const VaultSnapshot& snapshot);
std::expected<VaultSnapshot, std::string> snapshot_from_json(const common::json::Json& value);
// The compact UTF-8 bytes of the file.
std::expected<std::string, std::string> snapshot_bytes(const VaultSnapshot& snapshot);

// vault.snapshot.json beside the open database file.
std::expected<std::filesystem::path, std::string> snapshot_path_for_conn(Connection& conn);
// None when the scope has no meta row.
std::expected<std::optional<VaultSnapshot>, std::string> build_snapshot(Connection& conn, std::string_view scope);
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);
// Keeps the previous file as .bak, then writes the new one; failures are logged only.
void refresh_snapshot_for_conn(Connection& conn, std::string_view scope);
bool snapshot_backup_exists(const framework::AppHandle& app);

}  // namespace quorvy::vault
