#pragma once
// The front-end commands over workspace snapshots: save, import and load,
// device preferences, the wipe, the git target's outbox mark, the external
// snapshot apply and the one-time legacy import.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/db/db.hpp"

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::sync::records {

using Json = common::json::Json;

struct SaveOptions {
    bool skip_empty_arrays = false;
};

// Answers null, or {"tooLarge": [...]} naming the ops dropped for their size.
std::expected<Json, std::string> save_snapshot(SyncDb& db, std::string_view workspace_id, const Json& snapshot,
                                               const std::optional<SaveOptions>& options);
std::expected<void, std::string> import_snapshot(SyncDb& db, std::string_view workspace_id, const Json& snapshot);
std::expected<Json, std::string> load_snapshot(SyncDb& db, std::string_view workspace_id);
std::expected<std::optional<std::string>, std::string> get_pref(SyncDb& db, std::string_view workspace_id,
                                                                std::string_view key);
std::expected<void, std::string> set_pref(SyncDb& db, std::string_view workspace_id, std::string_view key,
                                          const std::optional<std::string>& value);
std::expected<void, std::string> wipe(SyncDb& db, std::string_view workspace_id);
std::expected<std::int64_t, std::string> outbox_max_seq(SyncDb& db, std::string_view workspace_id);
std::expected<void, std::string> git_ack(SyncDb& db, std::string_view workspace_id, std::int64_t up_to);
// As save_snapshot's answer; a full rebuild queues nothing and answers null.
std::expected<Json, std::string> apply_external_snapshot(SyncDb& db, std::string_view workspace_id,
                                                         const Json& snapshot, bool full_rebuild);
std::expected<bool, std::string> is_migrated(SyncDb& db, std::string_view workspace_id);

// The legacy import. `data_root` is the application's data folder, the only
// place a backupSource may lie. `before_backup` runs after the owner was read
// (a seam for tests).
std::expected<std::optional<std::string>, std::string> migrate_import(
    SyncDb& db, const std::filesystem::path& data_root, std::string_view workspace_id, const Json& snapshot,
    const std::optional<std::string>& backup_source, const std::function<void()>& before_backup = {});

// Binds the nine workspace_db_* commands and workspace_db_get_pref.
void register_records_commands(command::CommandTable& table);

}  // namespace quorvy::sync::records
