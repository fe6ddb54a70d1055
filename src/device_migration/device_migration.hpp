#pragma once
// The signed-out data hand-off: what the signed-out database can offer an
// account that signs in on this device, the move of the whole file into an
// empty account, the merge of its rows under new ids into an account that
// already holds data, the check of that merge, the adoption ledger that keeps
// rows from being offered twice, and the marker that lets an interrupted
// hand-off finish at the next start.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "sync/db/connection.hpp"
#include "sync/db/db.hpp"
#include "sync/moves/id_remap.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::device_migration {

namespace fs = std::filesystem;
using Json = common::json::Json;
using sync::Connection;

// ---- adoption ledger ------------------------------------------------------------

inline constexpr std::array<std::string_view, 7> WORKSPACE_TABLES = {
    "workspaces", "collections", "requests", "environments", "variable_scopes", "schema_folders", "schema_items"};
inline constexpr std::string_view kExtensionDocuments = "extension_documents";
// WORKSPACE_TABLES, then extension_documents: the order of every scan and of the merge.
const std::array<std::string_view, 8>& handoff_tables();

inline constexpr std::string_view kAdoptedPrefix = "local_handoff_adopted:";
inline constexpr std::string_view kClaimedPrefix = "local_handoff_js_claimed:";
inline constexpr std::string_view kDeclinedKey = "local_handoff_declined";

// "personal:" + user id: where an account's hand-off rows live in device_prefs.
std::string personal_scope(std::string_view user_id);

std::string adoption_pref_key(std::string_view table, std::string_view local_id);
std::string js_claim_pref_key(std::string_view local_workspace_id);

// table -> signed-out id -> id in the account
using Ledger = std::map<std::string, std::map<std::string, std::string>>;

struct AdoptionState {
    Ledger adopted;
    // claimed signed-out workspace id -> the id the front end gave it
    std::map<std::string, std::string> js_claims;
    // table -> signed-out ids of rows of the claimed workspaces
    std::map<std::string, std::set<std::string>> claimed_rows;

    bool is_taken(std::string_view table, const std::string& id) const;
    std::set<std::string> exclude_ids(std::string_view table) const;
};

// The schema prefix is "" for a connection of its own, or the attachment name
// and a dot; only fixed names are passed.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_pref_prefix(
    Connection& conn, std::string_view schema, std::string_view user_id, std::string_view key_prefix);
std::expected<Ledger, std::string> read_adoption_ledger_in(Connection& conn, std::string_view schema,
                                                           std::string_view user_id);
// Adoptions of both databases (the second's value wins); claims of the first only.
std::expected<AdoptionState, std::string> read_adoption_state(Connection& first, std::string_view first_schema,
                                                              Connection* second, std::string_view second_schema,
                                                              std::string_view user_id);

// ---- movable rows and the hand-off target ---------------------------------------

struct ScopeQuery {
    std::string table;
    std::string id_column = "id";
    std::string updated_column = "updated_at";
    std::optional<std::string> deleted_column = "deleted";
    std::optional<std::string> scope_column;
    std::optional<std::string> bind;
    std::set<std::string> exclude;
};

std::string scope_sql(std::string_view select_list, const ScopeQuery& query);
std::expected<std::vector<ScopeQuery>, std::string> wired_scope_queries(Connection& source, Connection& second,
                                                                        std::string_view user_id);
std::expected<std::map<std::string, std::int64_t>, std::string> scope_rows(Connection& conn, const ScopeQuery& query);
std::expected<bool, std::string> any_movable_rows(Connection& local, Connection& account, std::string_view user_id);
std::expected<std::uint64_t, std::string> count_movable_rows(Connection& local, Connection& account,
                                                             std::string_view user_id);
// Whether the account database holds nothing a user made, so that the
// signed-out file may replace it. Any workspace row, extension record, vault
// row, queued upload or device preference makes it not empty.
std::expected<bool, std::string> dest_is_empty(Connection& account, std::string_view user_id);
std::expected<bool, std::string> has_prior_adoption(Connection& local, Connection& account, std::string_view user_id);

struct HandoffAction {
    enum class Kind { First, Merge, Nothing };
    Kind kind = Kind::Nothing;
    std::string user_id;
    bool operator==(const HandoffAction&) const = default;
};
inline constexpr std::string_view kAcceptSignedOut = "local_handoff_accept called while not signed in";
std::expected<HandoffAction, std::string> handoff_target_action(const std::optional<std::string>& owner,
                                                                bool dest_empty, bool any_movable,
                                                                bool prior_adoption);
std::expected<bool, std::string> has_unrestamped_personal_local_docs(Connection& conn);

// ---- re-keyed row copy ------------------------------------------------------------

struct RekeyedRow {
    std::string new_id;
    std::string scope;
    Json set = Json::object();
    // The copy is a tombstone: it is not queued as a live record.
    bool deleted = false;
};

std::vector<std::string_view> reference_columns(std::string_view table);
// Copies the rows of local_src.<table> with these ids into <table> under their
// new ids, inside the caller's transaction.
std::expected<std::vector<RekeyedRow>, std::string> copy_rekeyed_rows(Connection& conn, std::string_view table,
                                                                      const std::vector<std::string>& ids,
                                                                      const sync::records::IdRemap& remap,
                                                                      std::string_view personal_scope);

// ---- merge and its verification ---------------------------------------------------

struct MergeReport {
    std::uint64_t workspace_rows_merged = 0;
    std::uint64_t personal_docs_merged = 0;
    std::uint64_t id_collisions_rekeyed = 0;
    bool vault_left_orphaned_in_local = false;
    bool operator==(const MergeReport&) const = default;
};
Json to_json(const MergeReport& report);

// The largest outbox field text the merge queues.
inline constexpr std::size_t kOutboxFieldCap = 250000;

// key_text is the PRAGMA key of an account database encrypted at rest, empty
// for a plain one; the signed-out file is always plain.
std::expected<MergeReport, std::string> merge_into(const fs::path& account_db, const fs::path& local_db,
                                                   std::string_view user_id, std::string_view key_text = {});

struct PreMergeIds {
    std::map<std::string, std::set<std::string>> existing_ids;
    std::set<std::string> existing_document_ids;
    Ledger adopted;
    std::map<std::string, std::set<std::string>> claimed_rows;
};
std::expected<PreMergeIds, std::string> snapshot_pre_merge_ids(const fs::path& account_db, const fs::path& local_db,
                                                               std::string_view user_id,
                                                               std::string_view key_text = {});
std::expected<void, std::string> verify_merge(const fs::path& account_db, const fs::path& local_db,
                                              const PreMergeIds& snapshot, std::string_view user_id,
                                              std::string_view key_text = {});

// ---- the first hand-off: moving the file ------------------------------------------

// path with suffix appended ("quorvy.db" + "-wal").
fs::path sidecar(const fs::path& path, std::string_view suffix);
// Moves a database and its side files: a rename, or on another file system a
// copy that is flushed and size-checked before the source goes.
std::expected<void, std::string> rename_or_copy(const fs::path& source, const fs::path& destination);
// Process-wide; runs after a cross-volume copy and before its size check.
// Empty outside tests.
void set_copy_hook(std::function<void(const fs::path& destination)> hook);
// The steps (common::step) of a cross-volume copy where a crash leaves a state
// of its own: every copy flushed with the copying marker still there, and the
// marker gone with the source still there.
inline constexpr std::string_view kStepCopyFlushed = "handoff-copy.flushed";
inline constexpr std::string_view kStepCopyMarkerGone = "handoff-copy.marker-gone";

// Empty .handoff-in-progress file owned by one run; removed when the run
// ends without disarming it.
class HandoffMarkerGuard {
public:
    static std::expected<HandoffMarkerGuard, std::string> write(const fs::path& path);
    HandoffMarkerGuard(HandoffMarkerGuard&& other) noexcept;
    HandoffMarkerGuard& operator=(HandoffMarkerGuard&&) = delete;
    HandoffMarkerGuard(const HandoffMarkerGuard&) = delete;
    ~HandoffMarkerGuard();
    // Disarms and deletes the marker, ignoring a failed deletion.
    void finish();
    const fs::path& path() const { return path_; }

private:
    explicit HandoffMarkerGuard(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
    bool armed_ = true;
};
inline constexpr std::string_view kMarkerName = ".handoff-in-progress";

// The caller holds the account switch lock.
std::expected<void, std::string> run_first_handoff(framework::AppHandle& app, std::string_view user_id);
// Start-up: finishes a first hand-off interrupted in this account's folder.
std::expected<void, std::string> resume_if_marked(framework::AppHandle& app, const sync::DbTarget& target);

// ---- commands ---------------------------------------------------------------------

std::expected<Json, std::string> local_handoff_status(framework::AppHandle& app);
std::expected<Json, std::string> local_handoff_accept(framework::AppHandle& app);
std::expected<void, std::string> local_handoff_decline(framework::AppHandle& app);
std::expected<void, std::string> local_handoff_note_js_adoption(framework::AppHandle& app,
                                                                std::string_view local_workspace_id,
                                                                std::string_view adopted_as);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::device_migration
