/*
 * Carries a workspace from a legacy snapshot into the database tables and records that it was
 * done. Import rebuilds the rows, verify assembles a snapshot from them and compares it with the
 * source, and mark stores the migrated flag. None of these calls checks that another has run, so
 * the caller has to import, verify and only then mark.
 */
#include "sync/records/migrate.hpp"

#include "common/json_canonical.hpp"
#include "common/json_compare.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::migrate {
namespace {

// Arrays are reduced to their length to keep the message short, so two different arrays of three
// both read "len 3". A member that is present but null prints as null, unlike "missing".
std::string describe(const Json* member) {
    if (!member) return "missing";
    if (member->is_array()) return "len " + std::to_string(member->size());
    if (member->is_object()) return "object";
    auto text = common::json::write_compact(*member);
    return text ? *text : "?";
}

// The pointer refers into doc and is valid only while doc lives unchanged. A doc that is not an
// object is treated as having no members.
const Json* member_of(const Json& doc, std::string_view key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

}  // namespace

// Any row for the workspace counts, whatever its schema_version.
std::expected<bool, std::string> is_workspace_migrated(Connection& conn, std::string_view workspace_id) {
    auto stmt = Statement::prepare(conn, "SELECT EXISTS(SELECT 1 FROM workspace_migrations WHERE workspace_id = ?1)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, workspace_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int(0) != 0;
}

std::expected<void, std::string> mark_workspace_migrated(Connection& conn, std::string_view workspace_id) {
    // OR REPLACE lets a workspace be marked again without failing on its existing row; migrated_at
    // then takes the new time.
    auto stmt = Statement::prepare(conn,
                                   "INSERT OR REPLACE INTO workspace_migrations (workspace_id, schema_version, migrated_at)\n"
                                   "             VALUES (?1, 1, ?2)");
    if (!stmt) return std::unexpected(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(workspace_id, store::now_ms()))) return std::unexpected(b.error());
    if (auto r = stmt->step(); !r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> import_legacy_snapshot(Connection& conn, std::string_view workspace_id,
                                                        const Json& snapshot) {
    return store::rebuild_from_snapshot(conn, workspace_id, snapshot);
}

std::expected<void, std::string> verify_legacy_snapshot(Connection& conn, std::string_view workspace_id,
                                                        const Json& snapshot) {
    auto actual = store::assemble_snapshot(conn, workspace_id);
    if (!actual) return std::unexpected(actual.error());
    // The summary is built only after the full comparison fails, so a matching snapshot costs no
    // text work.
    if (common::json::deep_equal(snapshot, *actual)) return {};
    return std::unexpected(diff_summary(snapshot, *actual));
}

std::string diff_summary(const Json& expected, const Json& actual) {
    std::string parts;
    // Only these top-level members are named in the message. A member absent on both sides is
    // skipped, while one present on a single side is reported as "missing" on the other.
    for (std::string_view key : {"workspaceName", "collections", "globalVariables", "workspaceVariables",
                                 "environments", "selectedEnvironmentId", "schemas", "version"}) {
        const Json* e = member_of(expected, key);
        const Json* a = member_of(actual, key);
        if (!e && !a) continue;
        if (e && a && common::json::deep_equal(*e, *a)) continue;
        if (!parts.empty()) parts += "; ";
        parts += std::string(key) + ": expected " + describe(e) + " != actual " + describe(a);
    }
    // Reached when the listed members all agree, for example when the difference lies in a member
    // outside the list; the message then still has a body.
    if (parts.empty()) parts = "snapshots differ (nested)";
    return "verify mismatch \u2014 " + parts;
}

}  // namespace quorvy::sync::migrate
