/*
 * Builds the home view as one JSON tree by running, for each distinct workspace, a query for
 * document ids, a record listing per id, a ranked work-log query and a repository listing. The
 * first error from any of them ends the whole read, so a caller does not receive a partial tree.
 */
#include "sync/records/projects_home.hpp"

#include "sync/records/ext_records.hpp"

namespace quorvy::sync::projects_home {
namespace {

using Json = common::json::Json;

// json_extract gives SQL NULL both for a missing agentState and for a JSON null, so either leaves
// the document out. The order by sort_key, then id, fixes the order of the state_docs groups.
std::expected<std::vector<std::string>, std::string> state_doc_ids(Connection& conn, const std::string& ws) {
    auto st = Statement::prepare(conn,
                                 "SELECT id FROM extension_documents WHERE workspace_id = ?1 AND extension_id = "
                                 "'documents' AND record_type = 'document' AND deleted = 0 AND json_extract(data, "
                                 "'$.agentState') IS NOT NULL ORDER BY sort_key, id");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, std::string_view(ws)); !b) return std::unexpected(b.error());
    std::vector<std::string> ids;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        ids.push_back(st->column_text(0));
    }
    return ids;
}

// Entries are ranked within each scope_id from the latest $.at down, ties going to the smaller id,
// and ranks up to kWorkLogsPerProject are kept. Entries without a summary are filtered out before
// the ranking and take no place: of 14 entries with 3 lacking one, 11 are ranked and 10 returned.
// The result is then ordered by sort_key and id, not by time.
std::expected<Json, std::string> work_logs(Connection& conn, const std::string& ws) {
    auto st = Statement::prepare(
        conn,
        "SELECT id, record_type, parent_id, sort_key, data FROM ( SELECT id, record_type, parent_id, sort_key, data, "
        "ROW_NUMBER() OVER (PARTITION BY json_extract(data, '$.scope_id') ORDER BY json_extract(data, '$.at') DESC, "
        "id) AS n FROM extension_documents WHERE workspace_id = ?1 AND extension_id = 'projects' AND record_type = "
        "'work_log' AND deleted = 0 AND COALESCE(json_extract(data, '$.summary'), '') <> '' ) WHERE n <= ?2 ORDER BY "
        "sort_key, id");
    if (!st) return std::unexpected(st.error());
    std::expected<void, std::string> b = st->bind_all(ws, std::int64_t{kWorkLogsPerProject});
    if (!b) return std::unexpected(b.error());
    Json list = Json::array();
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        records::RecordRow r;
        r.id = st->column_text(0);
        r.record_type = st->column_text(1);
        // A NULL parent leaves parent_id unset, so it is not confused with an empty text.
        if (!st->column_is_null(2)) r.parent_id = st->column_text(2);
        r.sort_key = st->column_text(3);
        r.data = st->column_text(4);
        list.push_back(records::record_json(r));
    }
    return list;
}

Json as_array(std::vector<Json> items) {
    Json out = Json::array();
    for (auto& i : items) out.push_back(std::move(i));
    return out;
}

}  // namespace

std::expected<Json, std::string> read_home(Connection& conn, const std::vector<std::string>& workspaces) {
    Json scopes = Json::object();
    for (const auto& ws : workspaces) {
        // A repeated workspace id is not queried again.
        if (scopes.contains(ws)) continue;
        auto ids = state_doc_ids(conn, ws);
        if (!ids) return std::unexpected(ids.error());
        Json state_docs = Json::array();
        for (const auto& id : *ids) {
            auto listed = records::list_records(conn, ws, "documents", std::nullopt, std::string_view(id));
            if (!listed) return std::unexpected(listed.error());
            // One inner array is added per document id, even when its listing is empty.
            state_docs.push_back(as_array(std::move(*listed)));
        }
        auto logs = work_logs(conn, ws);
        if (!logs) return std::unexpected(logs.error());
        auto repos = records::list_records(conn, ws, "projects", std::string_view("repo"), std::nullopt);
        if (!repos) return std::unexpected(repos.error());
        Json entry = Json::object();
        entry["state_docs"] = std::move(state_docs);
        entry["work_logs"] = std::move(*logs);
        entry["repos"] = as_array(std::move(*repos));
        scopes[ws] = std::move(entry);
    }
    Json out = Json::object();
    out["scopes"] = std::move(scopes);
    return out;
}

}  // namespace quorvy::sync::projects_home
