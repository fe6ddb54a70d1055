/*
 * Declares the purge of one account's folder and database, and the data shapes that report what
 * exists only on this device. purge_account_root_keeping_all is the outer call: it uses the
 * signout_mirrors functions for the mirror folders and clear_non_vault_tables for a plain
 * database, which takes its row conditions from the signout functions. A std::expected result
 * carries its error as text.
 */
#pragma once
// Sign-out: the purge of an account's folder and database, and the summary
// of what exists only on this device before it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "sync/db/connection.hpp"

namespace quorvy::sync {

namespace fs = std::filesystem;

// KeepLocalOnly honours the keep lists and the keep set, and Everything ignores them. The vault
// tables stay in both modes.
enum class PurgeMode { Everything, KeepLocalOnly };
std::string_view purge_mode_name(PurgeMode mode);

std::expected<void, std::string> purge_account_root_keeping_all(const fs::path& root, std::string_view user_id,
                                                                PurgeMode mode,
                                                                const std::vector<std::string>& keep_mirror_ids,
                                                                const std::vector<std::string>& keep_scope_mirrors,
                                                                bool remove_local_histories);

// Opens the database without a key, so it works on a plain one only, and it commits its deletes
// before it compacts the file.
std::expected<void, std::string> clear_non_vault_tables(const fs::path& db_path, bool keep_local_only);

std::expected<bool, std::string> table_exists(Connection& conn, std::string_view name);
std::expected<bool, std::string> has_column(Connection& conn, std::string_view table, std::string_view column);

namespace signout {

std::expected<std::vector<std::string>, std::string> keep_scope_ids(Connection& conn);
// Call this first, then run the deletes that use keep_filter's conditions on the same connection,
// and call drop_keep_set last.
std::expected<void, std::string> prepare_keep_set(Connection& conn);
void drop_keep_set(Connection& conn);
std::expected<std::optional<std::string>, std::string> keep_filter(Connection& conn, std::string_view table);

// The name is optional, so a scope without one can be told from a scope whose name is empty.
struct KeptScope {
    std::string scope_id;
    std::string kind;
    std::optional<std::string> name;
    std::int64_t collections = 0;
    std::int64_t requests = 0;
    std::int64_t environments = 0;
    std::int64_t records = 0;
    std::int64_t queued_changes = 0;
};

// The counts start at zero and the flag at false, so a default value reports nothing local.
struct LocalOnlySummary {
    std::int64_t device_boards = 0;
    std::int64_t device_documents = 0;
    std::int64_t device_other = 0;
    std::int64_t unsynced_changes = 0;
    std::int64_t refused_changes = 0;
    std::vector<KeptScope> kept_scopes;
    bool database_kept_whole = false;
};
nlohmann::ordered_json to_json(const LocalOnlySummary& summary);

std::expected<LocalOnlySummary, std::string> local_only_summary(Connection& conn);
std::expected<std::int64_t, std::string> count(Connection& conn, std::string_view sql);
std::expected<std::int64_t, std::string> count_in(Connection& conn, std::string_view table, std::string_view scope_id,
                                                  std::string_view extra_condition);

}  // namespace signout

namespace signout_mirrors {

std::expected<void, std::string> validate_keep_mirror_ids(const std::vector<std::string>& ids);
const std::vector<std::string>& kept_in(std::string_view mirror_folder, const std::vector<std::string>& keep_mirror_ids,
                                        const std::vector<std::string>& keep_scope_mirrors);
bool is_repo(const fs::path& folder);
std::vector<std::string> repos_in(const fs::path& folder);
// The result names the folders that stayed, whether they were listed in keep or found to be git
// repositories.
std::expected<std::vector<std::string>, std::string> purge_mirror_dir_keeping_repos(const fs::path& folder,
                                                                                    const std::vector<std::string>& keep);
std::expected<void, std::string> purge_mirror_dir_keeping(const fs::path& folder, const std::vector<std::string>& keep);
void strip_secret_sidecars(const fs::path& folder);

}  // namespace signout_mirrors

}  // namespace quorvy::sync
