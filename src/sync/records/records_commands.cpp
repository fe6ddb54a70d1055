/*
 * Exposes the record store to the front end as named commands. The command table calls a thin
 * *_cmd function, which unwraps the SyncDb and calls the public function of the same purpose; that
 * one checks its input and runs the store call inside with_conn. Saving also wakes the scope's
 * sync tasks once the connection is released. The legacy import is the one flow with several
 * database steps, tied together by the owner read at its start.
 */
#include "sync/records/records_commands.hpp"

#include "common/json_read.hpp"
#include "framework/app_handle.hpp"
#include "command/command_table.hpp"
#include "common/local_path.hpp"
#include "sync/db/backup.hpp"
#include "sync/db/debug_form.hpp"
#include "sync/records/external.hpp"
#include "sync/records/migrate.hpp"
#include "sync/records/notify.hpp"
#include "sync/records/store.hpp"

// Lets the command layer read SaveOptions from a JSON argument. A value that is not an object is a
// type error, and an empty skipEmptyArrays counts as false.
template <>
struct quorvy::common::FromJson<quorvy::sync::records::SaveOptions> {
    static constexpr std::string_view expecting = "struct SaveOptions";
    static Result<quorvy::sync::records::SaveOptions> read(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
        auto skip = read_field<std::optional<bool>>(v, "skipEmptyArrays");
        if (!skip) return std::unexpected(skip.error());
        return quorvy::sync::records::SaveOptions{skip->value_or(false)};
    }
};

namespace quorvy::sync::records {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotAnObject = "snapshot must be a JSON object";

// Turns the drops collected during a write into the command's answer. A non-null answer is still a
// success: it names each op that was not queued, with its size and the cap in bytes.
Json report_answer(const store::WriteReport& report) {
    if (report.dropped.empty()) return Json(nullptr);
    Json list = Json::array();
    for (const auto& d : report.dropped) {
        Json entry = Json::object();
        entry["entityType"] = d.entity_type;
        entry["entityId"] = d.entity_id;
        entry["bytes"] = d.bytes;
        entry["cap"] = store::kOutboxOpCap;
        list.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["tooLarge"] = std::move(list);
    return out;
}

// Whether `path` lies inside `root` once both are resolved.
bool inside(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    // weakly_canonical follows symbolic links and removes ".." in what exists of the path, so a
    // link under root that leads elsewhere is judged by its target. A path that cannot be resolved
    // counts as outside.
    const fs::path r = fs::weakly_canonical(root, ec);
    if (ec) return false;
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    auto ri = r.begin();
    auto pi = p.begin();
    // Whole components are compared, not characters: with root /data, /data/a is inside and
    // /database/a is not. Root itself counts as inside.
    for (; ri != r.end(); ++ri, ++pi) {
        // A root written as /data/ ends in an empty component, which would not match the "a" of
        // /data/a.
        if (ri->empty() && std::next(ri) == r.end()) break;  // trailing separator
        if (pi == p.end() || *ri != *pi) return false;
    }
    return true;
}

}  // namespace

std::expected<Json, std::string> save_snapshot(SyncDb& db, std::string_view workspace_id, const Json& snapshot,
                                               const std::optional<SaveOptions>& options) {
    // Checked before the connection is taken, so a rejected snapshot touches no rows.
    if (!snapshot.is_object()) return std::unexpected(std::string(kNotAnObject));
    // Without options, empty arrays are not skipped.
    const bool skip = options && options->skip_empty_arrays;
    return db.with_conn([&](Connection& conn) -> std::expected<Json, std::string> {
        store::WriteReport report;
        if (auto r = store::write_snapshot(conn, workspace_id, snapshot, skip, true, &report); !r)
            return std::unexpected(r.error());
        return report_answer(report);
    });
}

// Takes the rebuild path instead of write_snapshot; nothing is queued there, so there is no report
// of dropped ops to return.
std::expected<void, std::string> import_snapshot(SyncDb& db, std::string_view workspace_id, const Json& snapshot) {
    if (!snapshot.is_object()) return std::unexpected(std::string(kNotAnObject));
    return db.with_conn(
        [&](Connection& conn) { return store::rebuild_from_snapshot(conn, workspace_id, snapshot); });
}

std::expected<Json, std::string> load_snapshot(SyncDb& db, std::string_view workspace_id) {
    return db.with_conn([&](Connection& conn) { return store::assemble_snapshot(conn, workspace_id); });
}

// Three outcomes stay apart: an error, nullopt for a preference that is not set, and its text.
std::expected<std::optional<std::string>, std::string> get_pref(SyncDb& db, std::string_view workspace_id,
                                                                std::string_view key) {
    return db.with_conn([&](Connection& conn) { return store::get_device_pref(conn, workspace_id, key); });
}

std::expected<void, std::string> set_pref(SyncDb& db, std::string_view workspace_id, std::string_view key,
                                          const std::optional<std::string>& value) {
    return db.with_conn([&](Connection& conn) { return store::set_device_pref(conn, workspace_id, key, value); });
}

std::expected<void, std::string> wipe(SyncDb& db, std::string_view workspace_id) {
    // The refusal comes before any database access and looks at the prefix alone,
    // case-sensitively: "vault:a" is refused, "my-vault:a" is not.
    if (workspace_id.starts_with("vault:")) return std::unexpected(std::string("refusing to wipe a vault scope"));
    return db.with_conn([&](Connection& conn) { return store::wipe_workspace_rows(conn, workspace_id, true); });
}

std::expected<std::int64_t, std::string> outbox_max_seq(SyncDb& db, std::string_view workspace_id) {
    return db.with_conn([&](Connection& conn) { return external::outbox_max_seq(conn, workspace_id); });
}

// up_to is an outbox sequence number, the same unit that outbox_max_seq returns.
std::expected<void, std::string> git_ack(SyncDb& db, std::string_view workspace_id, std::int64_t up_to) {
    return db.with_conn([&](Connection& conn) { return external::git_ack_into(conn, workspace_id, up_to); });
}

std::expected<Json, std::string> apply_external_snapshot(SyncDb& db, std::string_view workspace_id,
                                                         const Json& snapshot, bool full_rebuild) {
    if (!snapshot.is_object()) return std::unexpected(std::string(kNotAnObject));
    return db.with_conn([&](Connection& conn) -> std::expected<Json, std::string> {
        // The rebuild returns early because it queues no ops and so has nothing to report.
        if (full_rebuild) {
            if (auto r = store::rebuild_from_snapshot(conn, workspace_id, snapshot); !r)
                return std::unexpected(r.error());
            return Json(nullptr);
        }
        store::WriteReport report;
        // The false stands where save_snapshot passes its option, so empty arrays in an external
        // snapshot are not skipped.
        if (auto r = store::write_snapshot(conn, workspace_id, snapshot, false, true, &report); !r)
            return std::unexpected(r.error());
        return report_answer(report);
    });
}

// Takes and releases the connection by itself; migrate_import relies on it for its early exit.
std::expected<bool, std::string> is_migrated(SyncDb& db, std::string_view workspace_id) {
    return db.with_conn([&](Connection& conn) { return migrate::is_workspace_migrated(conn, workspace_id); });
}

// Validates the arguments, looks for the marker, fixes the owner, then backs up, imports and
// verifies through backup_migrate_verify, and sets the marker last. An error at any step returns
// before the marker is set, so a later call does the import again. nullopt means the workspace was
// already migrated; a text is the path of the backup folder.
std::expected<std::optional<std::string>, std::string> migrate_import(SyncDb& db, const fs::path& data_root,
                                                                      std::string_view workspace_id,
                                                                      const Json& snapshot,
                                                                      const std::optional<std::string>& backup_source,
                                                                      const std::function<void()>& before_backup) {
    if (!snapshot.is_object()) return std::unexpected(std::string(kNotAnObject));
    // The id names the backup folder.
    if (!is_plain_path_segment(workspace_id))
        return std::unexpected("refusing a workspaceId that is not one plain path segment: " +
                               debug_form(workspace_id));
    // Without a backup_source the path stays empty, and the location check below is skipped.
    const fs::path source = backup_source ? fs::path(*backup_source) : fs::path();
    // A relative path is refused outright, since it would depend on the process's working
    // directory.
    if (!source.empty() && (source.is_relative() || !inside(data_root, source)))
        return std::unexpected("refusing a backupSource outside the application's data folder: " +
                               debug_form(source));

    auto marked = is_migrated(db, workspace_id);
    if (!marked) return std::unexpected(marked.error());
    // A marked workspace leaves here, before any backup or write, so repeating the call does not
    // replace newer rows with the legacy snapshot.
    if (*marked) return std::optional<std::string>();

    // Owner and path are read in one call so that they belong together. Every later database step
    // passes this owner to with_conn_if_owner, which ties it to the database whose folder holds
    // the backup.
    auto owner_and_path = db.current_owner_and_path();
    if (!owner_and_path) return std::unexpected(owner_and_path.error());
    const DbTarget owner = owner_and_path->first;
    const fs::path db_path = owner_and_path->second;
    if (!db_path.has_parent_path()) return std::unexpected(std::string("sync db path has no parent"));
    // Backups lie beside the database: /x/sync.db gives /x/backups/pre-sync.
    const fs::path root = db_path.parent_path() / "backups" / "pre-sync";
    if (before_backup) before_backup();

    const std::string ws(workspace_id);
    // Import and verification are handed over as callbacks, each taking the connection for itself,
    // so it is not held by this function while files are copied.
    auto folder = backup::backup_migrate_verify(
        source, root, ws,
        [&]() {
            return db.with_conn_if_owner(
                owner, [&](Connection& conn) { return migrate::import_legacy_snapshot(conn, ws, snapshot); });
        },
        [&]() {
            return db.with_conn_if_owner(
                owner, [&](Connection& conn) { return migrate::verify_legacy_snapshot(conn, ws, snapshot); });
        });
    if (!folder) return std::unexpected(folder.error());
    // The marker is written only once the backup, import and verification have reported success;
    // setting it earlier would make a failed import look finished.
    if (auto r = db.with_conn_if_owner(
            owner, [&](Connection& conn) { return migrate::mark_workspace_migrated(conn, ws); });
        !r)
        return std::unexpected(r.error());
    // The path becomes text for the JSON answer, and bytes that do not form valid UTF-8 may not
    // survive the conversion.
    return std::optional<std::string>(lossy_utf8(folder->native()));
}

namespace {

std::expected<Json, std::string> save_cmd(framework::AppHandle* app, command::State<SyncDb> db, std::string workspace_id,
                                          Json snapshot, std::optional<SaveOptions> options) {
    auto r = save_snapshot(db.value, workspace_id, snapshot, options);
    // with_conn has returned by now, so a woken task can take the connection. A failed save wakes
    // nothing, while a save that dropped oversized ops still does.
    if (r) engine::notify_outbox(*app, workspace_id);
    return r;
}
std::expected<void, std::string> import_cmd(command::State<SyncDb> db, std::string workspace_id, Json snapshot) {
    return import_snapshot(db.value, workspace_id, snapshot);
}
std::expected<Json, std::string> load_cmd(command::State<SyncDb> db, std::string workspace_id) {
    return load_snapshot(db.value, workspace_id);
}
// Keeps absence visible in JSON: nullopt becomes null, and a present text stays a string even at
// length zero.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::expected<Json, std::string> get_pref_cmd(command::State<SyncDb> db, std::string workspace_id, std::string key) {
    auto r = get_pref(db.value, workspace_id, key);
    if (!r) return std::unexpected(r.error());
    return text_or_null(*r);
}
// A missing value is passed on as nullopt, which deletes the preference.
std::expected<void, std::string> set_pref_cmd(command::State<SyncDb> db, std::string workspace_id, std::string key,
                                              std::optional<std::string> value) {
    return set_pref(db.value, workspace_id, key, value);
}
std::expected<void, std::string> wipe_cmd(command::State<SyncDb> db, std::string workspace_id) {
    return wipe(db.value, workspace_id);
}
std::expected<std::int64_t, std::string> max_seq_cmd(command::State<SyncDb> db, std::string workspace_id) {
    return outbox_max_seq(db.value, workspace_id);
}
std::expected<void, std::string> git_ack_cmd(command::State<SyncDb> db, std::string workspace_id, std::int64_t up_to) {
    return git_ack(db.value, workspace_id, up_to);
}
std::expected<Json, std::string> apply_cmd(command::State<SyncDb> db, std::string workspace_id, Json snapshot,
                                           bool full_rebuild) {
    return apply_external_snapshot(db.value, workspace_id, snapshot, full_rebuild);
}
std::expected<bool, std::string> is_migrated_cmd(command::State<SyncDb> db, std::string workspace_id) {
    return is_migrated(db.value, workspace_id);
}
std::expected<Json, std::string> migrate_cmd(framework::AppHandle* app, command::State<SyncDb> db, std::string workspace_id,
                                             Json snapshot, std::optional<common::LocalPath> backup_source) {
    // The folder that bounds backupSource comes from the application's own paths, not from the
    // command's arguments. before_backup keeps its empty default here.
    auto r = migrate_import(db.value, app->paths().app_data, workspace_id, snapshot, backup_source);
    if (!r) return std::unexpected(r.error());
    return text_or_null(*r);
}

}  // namespace

// Each name list follows the parameter order of its function, and its entries are the argument
// names the front end sends. They may differ from the C++ names: up_to arrives as upToOutboxSeq. A
// parameter added to a *_cmd function needs its name at the same position here.
void register_records_commands(command::CommandTable& table) {
    table.bind_fn("workspace_db_save_snapshot", &save_cmd, {"app", "db", "workspaceId", "snapshot", "options"});
    table.bind_fn("workspace_db_import_snapshot", &import_cmd, {"db", "workspaceId", "snapshot"});
    table.bind_fn("workspace_db_load_snapshot", &load_cmd, {"db", "workspaceId"});
    table.bind_fn("workspace_db_get_pref", &get_pref_cmd, {"db", "workspaceId", "key"});
    table.bind_fn("workspace_db_set_pref", &set_pref_cmd, {"db", "workspaceId", "key", "value"});
    table.bind_fn("workspace_db_wipe", &wipe_cmd, {"db", "workspaceId"});
    table.bind_fn("workspace_db_outbox_max_seq", &max_seq_cmd, {"db", "workspaceId"});
    table.bind_fn("workspace_db_git_ack", &git_ack_cmd, {"db", "workspaceId", "upToOutboxSeq"});
    table.bind_fn("workspace_db_apply_external_snapshot", &apply_cmd, {"db", "workspaceId", "snapshot", "fullRebuild"});
    table.bind_fn("workspace_db_is_migrated", &is_migrated_cmd, {"db", "workspaceId"});
    table.bind_fn("workspace_db_migrate_import", &migrate_cmd, {"app", "db", "workspaceId", "snapshot", "backupSource"});
}

}  // namespace quorvy::sync::records
