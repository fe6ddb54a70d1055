// The first hand-off (the signed-out file becomes the account's database) and
// its resumption at start-up.
#include <sqlite3.h>

#include "common/log.hpp"
#include "device_migration/device_migration.hpp"
#include "framework/app_handle.hpp"
#include "sync/db/startup.hpp"
#include "sync/engine/engine_tasks.hpp"

namespace quorvy::device_migration {

namespace {

auto log() { return common::logger("quorvy::device_migration"); }

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The signed-out records move into the account's personal scope in one
// transaction on the connection the SyncDb lends.
std::expected<void, std::string> restamp(Connection& conn, std::string_view user_id) {
    if (auto r = conn.exec("BEGIN DEFERRED"); !r) return r;
    std::expected<void, std::string> out;
    if (auto moved = sync::records::personal_migrate_local_scope_in(conn, personal_scope(user_id)); !moved)
        out = std::unexpected(moved.error());
    else
        out = conn.exec("COMMIT");
    if (!out && sqlite3_get_autocommit(conn.handle()) == 0) (void)conn.exec("ROLLBACK");
    return out;
}

std::expected<void, std::string> restamp_in(sync::SyncDb& db, std::string_view user_id) {
    return db.with_conn([&](Connection& conn) { return restamp(conn, user_id); });
}

}  // namespace

std::expected<void, std::string> run_first_handoff(framework::AppHandle& app, std::string_view user_id) {
    // 1. Quiesce.
    if (auto q = sync::engine::quiesce_and_checkpoint(app); !q) return q;
    // 2. Locate and look.
    auto root = sync::app_local_data_dir(app);
    if (!root) return std::unexpected(root.error());
    auto db = sync::account_db(app);
    if (!db) return std::unexpected(db.error());
    const sync::DbTarget target = sync::DbTarget::user(std::string(user_id));
    const fs::path folder = sync::account_root_for_id(*root, user_id);
    const fs::path destination = sync::path_for_target(*root, target);
    const fs::path source = sync::path_for_target(*root, sync::DbTarget::local());
    auto empty = (*db)->with_conn([&](Connection& conn) { return dest_is_empty(conn, user_id); });
    if (!empty) return std::unexpected(empty.error());
    if (!*empty || !is_file(source)) {
        if (auto s = (*db)->switch_to(target, destination); !s) return s;
        return restamp_in(**db, user_id);
    }
    // 3. Prepare.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    auto marker = HandoffMarkerGuard::write(folder / kMarkerName);
    if (!marker) return std::unexpected(marker.error());
    if (auto c = (*db)->close_current(); !c) return c;
    if (is_file(destination)) {
        fs::remove(destination, ec);
        if (ec) return std::unexpected(ec.message());
    }
    remove_quietly(sidecar(destination, "-wal"));
    remove_quietly(sidecar(destination, "-shm"));
    // 4. Move.
    if (auto moved = rename_or_copy(source, destination); !moved) {
        sync::discard_partial_copy(destination);
        if (auto reopened = (*db)->switch_to(target, destination); !reopened)
            log()->error("device_migration: run_first_handoff could not restore a working SyncDb connection after a "
                         "step-4 failure ({}); reopen also failed: {} \u2014 with_conn calls will report \"sync db "
                         "unavailable\" until the app restarts",
                         moved.error(), reopened.error());
        return moved;
    }
    // 5. Reopen.
    if (auto first = (*db)->switch_to(target, destination); !first) {
        if (auto retry = (*db)->switch_to(target, destination); !retry) {
            log()->error("device_migration: run_first_handoff's switch_to failed twice ({}, retry: {}) \u2014 sync db "
                         "left unavailable until a fresh local_handoff_accept call recovers it or the app restarts",
                         first.error(), retry.error());
            return first;
        }
    }
    // 6. Re-scope.
    if (auto r = restamp_in(**db, user_id); !r) return r;
    // 7. Finish.
    if (auto w = sync::write_device_json(*root, std::string(user_id)); !w)
        log()->warn("device_migration: device.json write failed after first handoff (continuing \u2014 it is a hint, "
                    "not a source of truth): {}",
                    w.error());
    marker->finish();
    return {};
}

std::expected<void, std::string> resume_if_marked(framework::AppHandle& app, const sync::DbTarget& target) {
    if (target.is_local()) return {};
    auto root = sync::app_local_data_dir(app);
    if (!root) return std::unexpected(root.error());
    const fs::path path = sync::account_root_for_id(*root, target.user_id()) / kMarkerName;
    if (!is_file(path)) return {};
    auto marker = HandoffMarkerGuard::write(path);
    if (!marker) return std::unexpected(marker.error());
    auto db = sync::account_db(app);
    if (!db) return std::unexpected(db.error());
    if (auto r = restamp_in(**db, target.user_id()); !r) return r;
    if (auto w = sync::write_device_json(*root, target.user_id()); !w) return w;
    marker->finish();
    return {};
}

}  // namespace quorvy::device_migration
