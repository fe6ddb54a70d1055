// The four hand-off commands the front end calls after a sign-in.
#include <sys/stat.h>

#include <mutex>

#include "command/command_table.hpp"
#include "common/log.hpp"
#include "device_migration/device_migration.hpp"
#include "framework/app_handle.hpp"
#include "sync/db/backup.hpp"
#include "sync/db/crypto.hpp"
#include "sync/db/open.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/engine_tasks.hpp"

namespace quorvy::device_migration {

namespace {

auto log() { return common::logger("quorvy::device_migration"); }

Json state_of(std::string_view name) {
    Json out = Json::object();
    out["state"] = name;
    return out;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

// The signed-in user, or none for the signed-out account or no database.
std::expected<std::optional<std::string>, std::string> signed_in_user(sync::SyncDb& db) {
    auto owner = db.current_owner();
    if (!owner) return std::unexpected(owner.error());
    if (!*owner || (*owner)->is_local()) return std::optional<std::string>();
    return std::optional<std::string>((*owner)->user_id());
}

// Backups hold the user's whole account folder: private to the user.
std::expected<void, std::string> private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return {};
}

bool crypto_enabled_for(const fs::path& root, const std::string& user_id) {
    return sync::crypto::encryption_enabled(sync::path_for_target(root, sync::DbTarget::user(user_id)));
}

void make_backups_private(const fs::path& backup_root) {
    std::error_code ec;
    for (fs::directory_iterator it(backup_root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().starts_with("pre-merge-")) ::chmod(it->path().c_str(), 0700);
}

std::expected<Json, std::string> merge(framework::AppHandle& app, sync::SyncDb& db, const std::string& user_id,
                                       const common::SecretBytes& key_text) {
    if (auto q = sync::engine::quiesce_and_checkpoint(app); !q) return std::unexpected(q.error());
    auto root = sync::app_local_data_dir(app);
    if (!root) return std::unexpected(root.error());
    const sync::DbTarget target = sync::DbTarget::user(user_id);
    const fs::path folder = sync::account_root_for_id(*root, user_id);
    const fs::path account = sync::path_for_target(*root, target);
    const fs::path local = sync::path_for_target(*root, sync::DbTarget::local());
    const fs::path backups = *root / "backups" / user_id / "local-handoff";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    auto marker = HandoffMarkerGuard::write(folder / kMarkerName);
    if (!marker) return std::unexpected(marker.error());
    for (const fs::path& f : {*root / "backups", *root / "backups" / user_id, backups})
        if (auto p = private_folder(f); !p) return std::unexpected(p.error());

    const std::string_view key = key_text.view();
    auto snapshot = snapshot_pre_merge_ids(account, local, user_id, key);
    if (!snapshot) return std::unexpected(snapshot.error());
    MergeReport report;
    auto backed = sync::backup::backup_migrate_verify(
        folder, backups, "pre-merge",
        [&]() -> std::expected<void, std::string> {
            auto merged = merge_into(account, local, user_id, key);
            if (!merged) return std::unexpected(merged.error());
            report = *merged;
            return {};
        },
        [&]() { return verify_merge(account, local, *snapshot, user_id, key); });
    make_backups_private(backups);
    if (!backed) return std::unexpected(backed.error());
    if (auto s = db.switch_to(target, account); !s) return std::unexpected(s.error());
    if (!key_text.view().empty()) {
        // An encrypted file reopens locked; hand it back the key it was open with.
        if (auto guard = db.db.lock("sync db"); guard && **guard && !(**guard)->conn) {
            if (auto reopened = sync::open_sync_db(account, key_text.view())) {
                (**guard)->conn = std::move(*reopened);
                (**guard)->key_text = key_text;
            }
        }
    }
    if (auto w = sync::write_device_json(*root, user_id); !w)
        log()->warn("device_migration: device.json write failed after merge handoff (continuing \u2014 it is a hint, "
                    "not a source of truth): {}",
                    w.error());
    marker->finish();
    return to_json(report);
}

}  // namespace

std::expected<Json, std::string> local_handoff_status(framework::AppHandle& app) {
    auto db = sync::account_db(app);
    if (!db) return std::unexpected(db.error());
    auto user = signed_in_user(**db);
    if (!user) return std::unexpected(user.error());
    if (!*user) return state_of("NotSignedIn");
    auto declined = (*db)->with_conn([&](Connection& conn) -> std::expected<bool, std::string> {
        auto st = sync::Statement::prepare(conn, "SELECT value FROM device_prefs WHERE workspace_id = ?1 AND key = ?2");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(personal_scope(**user), kDeclinedKey); !b) return std::unexpected(b.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        return *row && !st->column_is_null(0) && st->column_text(0) == "1";
    });
    if (!declined) return std::unexpected(declined.error());
    if (*declined) return state_of("Declined");
    auto root = sync::app_local_data_dir(app);
    if (!root) return std::unexpected(root.error());
    const fs::path local_path = sync::path_for_target(*root, sync::DbTarget::local());
    if (!is_file(local_path)) return state_of("NothingToOffer");
    auto local = sync::open_sync_db(local_path);
    if (!local) return std::unexpected(local.error());
    auto count = (*db)->with_conn([&](Connection& account) { return count_movable_rows(*local, account, **user); });
    if (!count) return std::unexpected(count.error());
    if (*count == 0) return state_of("NothingToOffer");
    Json out = state_of("Offered");
    out["local_only_count"] = *count;
    return out;
}

std::expected<Json, std::string> local_handoff_accept(framework::AppHandle& app) {
    auto* engine = app.try_state<sync::engine::EngineState>();
    if (!engine) return std::unexpected(std::string(sync::kUnavailableOrLocked));
    std::unique_lock switching(engine->switch_lock);

    auto db = sync::account_db(app);
    if (!db) return std::unexpected(db.error());
    auto user = signed_in_user(**db);
    if (!user) return std::unexpected(user.error());
    auto root = sync::app_local_data_dir(app);
    if (!root) return std::unexpected(root.error());
    const fs::path local_path = sync::path_for_target(*root, sync::DbTarget::local());
    const Json zero = to_json(MergeReport{});

    if (!is_file(local_path)) {
        if (!*user) return zero;
        auto left = (*db)->with_conn([](Connection& conn) { return has_unrestamped_personal_local_docs(conn); });
        if (!left) return std::unexpected(left.error());
        if (*left)
            if (auto r = run_first_handoff(app, **user); !r) return std::unexpected(r.error());
        return zero;
    }

    auto local = sync::open_sync_db(local_path);
    if (!local) return std::unexpected(local.error());
    bool empty = true, movable = false, prior = false;
    if (*user) {
        auto facts = (*db)->with_conn([&](Connection& account) -> std::expected<void, std::string> {
            auto e = dest_is_empty(account, **user);
            if (!e) return std::unexpected(e.error());
            auto m = any_movable_rows(*local, account, **user);
            if (!m) return std::unexpected(m.error());
            auto p = has_prior_adoption(*local, account, **user);
            if (!p) return std::unexpected(p.error());
            empty = *e;
            movable = *m;
            prior = *p;
            return {};
        });
        if (!facts) return std::unexpected(facts.error());
        // Replacing an encrypted account file with the plain signed-out one
        // would turn its encryption off; merging keeps it.
        if (crypto_enabled_for(*root, **user)) empty = false;
    }
    auto action = handoff_target_action(*user, empty, movable, prior);
    if (!action) return std::unexpected(action.error());
    switch (action->kind) {
        case HandoffAction::Kind::Nothing: return zero;
        case HandoffAction::Kind::First: {
            // Everything committed reaches the main file before it moves.
            if (auto r = local->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return std::unexpected(r.error());
            local->close();
            if (auto r = run_first_handoff(app, action->user_id); !r) return std::unexpected(r.error());
            return zero;
        }
        case HandoffAction::Kind::Merge: {
            auto key = (*db)->current_key_text();
            if (!key) return std::unexpected(key.error());
            return merge(app, **db, action->user_id, *key);
        }
    }
    return zero;
}

std::expected<void, std::string> local_handoff_decline(framework::AppHandle& app) {
    auto* engine = app.try_state<sync::engine::EngineState>();
    if (!engine) return std::unexpected(std::string(sync::kUnavailableOrLocked));
    std::unique_lock switching(engine->switch_lock);
    auto db = sync::account_db(app);
    if (!db) return std::unexpected(db.error());
    auto user = signed_in_user(**db);
    if (!user) return std::unexpected(user.error());
    if (!*user) return std::unexpected(std::string("local_handoff_decline called while not signed in"));
    return (*db)->with_conn([&](Connection& conn) -> std::expected<void, std::string> {
        auto st = sync::Statement::prepare(conn,
                                           "INSERT INTO device_prefs (workspace_id, key, value) VALUES (?1, ?2, '1') "
                                           "ON CONFLICT(workspace_id, key) DO UPDATE SET value = excluded.value");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(personal_scope(**user), kDeclinedKey); !b) return b;
        return st->run();
    });
}

std::expected<void, std::string> local_handoff_note_js_adoption(framework::AppHandle& app,
                                                                std::string_view local_workspace_id,
                                                                std::string_view adopted_as) {
    auto db = sync::account_db(app);
    if (!db) return std::unexpected(db.error());
    auto user = signed_in_user(**db);
    if (!user) return std::unexpected(user.error());
    if (!*user) return std::unexpected(std::string("local_handoff_note_js_adoption called while not signed in"));
    if (local_workspace_id.empty() || adopted_as.empty())
        return std::unexpected(std::string("local_handoff_note_js_adoption needs both ids"));
    auto root = sync::app_local_data_dir(app);
    if (!root) return std::unexpected(root.error());
    const fs::path local_path = sync::path_for_target(*root, sync::DbTarget::local());
    if (!is_file(local_path)) return {};
    auto local = sync::open_sync_db(local_path);
    if (!local) return std::unexpected(local.error());
    auto st = sync::Statement::prepare(*local,
                                       "INSERT INTO device_prefs (workspace_id, key, value) VALUES (?1, ?2, ?3) "
                                       "ON CONFLICT(workspace_id, key) DO UPDATE SET value = excluded.value");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(personal_scope(**user), js_claim_pref_key(local_workspace_id), adopted_as); !b) return b;
    return st->run();
}

namespace {

std::expected<Json, std::string> status_cmd(framework::AppHandle* app) { return local_handoff_status(*app); }
std::expected<Json, std::string> accept_cmd(framework::AppHandle* app) { return local_handoff_accept(*app); }
std::expected<void, std::string> decline_cmd(framework::AppHandle* app) { return local_handoff_decline(*app); }
std::expected<void, std::string> note_cmd(std::string local_workspace_id, std::string adopted_as,
                                          framework::AppHandle* app) {
    return local_handoff_note_js_adoption(*app, local_workspace_id, adopted_as);
}

}  // namespace

void register_commands(command::CommandTable& table) {
    table.bind_fn("local_handoff_status", &status_cmd, {"app"});
    table.bind_fn("local_handoff_accept", &accept_cmd, {"app"});
    table.bind_fn("local_handoff_decline", &decline_cmd, {"app"});
    table.bind_fn("local_handoff_note_js_adoption", &note_cmd, {"localWorkspaceId", "adoptedAs", "app"});
}

}  // namespace quorvy::device_migration
