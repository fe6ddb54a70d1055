// What exists only on this device, shown before sign-out.
#include <algorithm>
#include <cctype>

#include "sync/db/signout.hpp"

namespace quorvy::sync::signout {

namespace {

// Shared by the three counts of device rows below, so that subtracting one from another works on
// the same set; rows flagged deleted are in none of them.
constexpr std::string_view kDeviceRows = "workspace_id LIKE 'device:%' AND deleted = 0";

// An empty string is blank too, since all_of is true for an empty range. The cast is needed
// because isspace is undefined for negative char values, which UTF-8 bytes can be.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::expected<std::int64_t, std::string> count(Connection& conn, std::string_view sql) { return conn.query_int(sql); }

// A table that does not exist counts as 0 rather than as an error. Only scope_id is bound:
// extra_condition is pasted straight after ?1, so it must be empty or start with a space and must
// be SQL fixed in the code, as in the two calls below.
std::expected<std::int64_t, std::string> count_in(Connection& conn, std::string_view table, std::string_view scope_id,
                                                  std::string_view extra_condition) {
    auto exists = table_exists(conn, table);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return 0;
    auto stmt = Statement::prepare(conn, "SELECT COUNT(*) FROM " + sql_identifier(table) + " WHERE workspace_id = ?1" +
                                             std::string(extra_condition));
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, scope_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row ? stmt->column_int(0) : 0;
}

// Each table is checked before it is queried, and a missing one leaves its fields at their initial
// values. The first failing query ends the whole summary, so a caller does not get totals that are
// only partly filled in. database_kept_whole is not set here.
std::expected<LocalOnlySummary, std::string> local_only_summary(Connection& conn) {
    LocalOnlySummary out;
    auto ext = table_exists(conn, "extension_documents");
    if (!ext) return std::unexpected(ext.error());
    if (*ext) {
        const std::string base = "SELECT COUNT(*) FROM extension_documents WHERE " + std::string(kDeviceRows);
        auto boards = count(conn, base + " AND record_type = 'board'");
        if (!boards) return std::unexpected(boards.error());
        auto documents = count(conn, base + " AND record_type = 'document'");
        if (!documents) return std::unexpected(documents.error());
        auto all = count(conn, base);
        if (!all) return std::unexpected(all.error());
        out.device_boards = *boards;
        out.device_documents = *documents;
        // With 7 live device rows, 2 of them boards and 4 documents, this gives 1. A row whose
        // record_type is NULL lands here as well, because it matches neither comparison.
        out.device_other = *all - *boards - *documents;
    }
    auto outbox = table_exists(conn, "outbox");
    if (!outbox) return std::unexpected(outbox.error());
    if (*outbox) {
        // Selects by exclusion, so queued changes of device scopes and of kept scopes are in this
        // total; the latter appear again in their scope's queued_changes.
        auto n = count(conn, "SELECT COUNT(*) FROM outbox WHERE workspace_id NOT LIKE 'vault:%'");
        if (!n) return std::unexpected(n.error());
        out.unsynced_changes = *n;
    }
    // The ids must come sorted in ascending order, because binary_search below gives wrong answers
    // on an unsorted list.
    auto keep = keep_scope_ids(conn);
    if (!keep) return std::unexpected(keep.error());
    auto parked = table_exists(conn, "outbox_parked");
    if (!parked) return std::unexpected(parked.error());
    if (*parked) {
        auto stmt = Statement::prepare(conn, "SELECT workspace_id FROM outbox_parked WHERE workspace_id NOT LIKE 'vault:%'");
        if (!stmt) return std::unexpected(stmt.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            // A parked change counts as refused only when its scope is not among the kept ones.
            if (!std::binary_search(keep->begin(), keep->end(), stmt->column_text(0))) ++out.refused_changes;
        }
    }
    auto workspaces = table_exists(conn, "workspaces");
    if (!workspaces) return std::unexpected(workspaces.error());
    for (const auto& id : *keep) {
        // Device scopes are covered by the device totals above.
        if (id.starts_with("device:")) continue;
        KeptScope scope;
        scope.scope_id = id;
        // An id with neither prefix is taken for a workspace, the one kind whose name is looked
        // up.
        scope.kind = id.starts_with("personal:") ? "personal" : id.starts_with("team:") ? "team" : "workspace";
        if (scope.kind == "workspace" && *workspaces) {
            auto stmt = Statement::prepare(conn, "SELECT name FROM workspaces WHERE id = ?1");
            if (!stmt) return std::unexpected(stmt.error());
            if (auto b = stmt->bind(1, id); !b) return std::unexpected(b.error());
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (*row && !stmt->column_is_null(0)) {
                std::string name = stmt->column_text(0);
                // A missing row, a NULL or a name of spaces only leaves name unset, which to_json
                // writes as null.
                if (!blank(name)) scope.name = std::move(name);
            }
        }
        // Pairs each table with the field its count goes into. The pointers refer to the local
        // scope, so the counts must be written before it is moved into kept_scopes.
        const std::pair<const char*, std::int64_t*> live[] = {{"collections", &scope.collections},
                                                              {"requests", &scope.requests},
                                                              {"environments", &scope.environments},
                                                              {"extension_documents", &scope.records}};
        for (const auto& [table, target] : live) {
            auto n = count_in(conn, table, id, " AND deleted = 0");
            if (!n) return std::unexpected(n.error());
            *target = *n;
        }
        // No deleted filter here: each outbox row of the scope counts.
        auto queued = count_in(conn, "outbox", id, "");
        if (!queued) return std::unexpected(queued.error());
        scope.queued_changes = *queued;
        out.kept_scopes.push_back(std::move(scope));
    }
    return out;
}

// ordered_json keeps keys in the order they are inserted, so the order of these assignments is the
// order in the output.
nlohmann::ordered_json to_json(const LocalOnlySummary& s) {
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto& k : s.kept_scopes) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["scopeId"] = k.scope_id;
        e["kind"] = k.kind;
        e["name"] = k.name ? nlohmann::ordered_json(*k.name) : nlohmann::ordered_json(nullptr);
        e["collections"] = k.collections;
        e["requests"] = k.requests;
        e["environments"] = k.environments;
        e["records"] = k.records;
        e["queuedChanges"] = k.queued_changes;
        kept.push_back(std::move(e));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["deviceBoards"] = s.device_boards;
    out["deviceDocuments"] = s.device_documents;
    out["deviceOther"] = s.device_other;
    out["unsyncedChanges"] = s.unsynced_changes;
    out["refusedChanges"] = s.refused_changes;
    out["keptScopes"] = std::move(kept);
    out["databaseKeptWhole"] = s.database_kept_whole;
    return out;
}

}  // namespace quorvy::sync::signout
