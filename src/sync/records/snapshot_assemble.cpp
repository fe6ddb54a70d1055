/*
 * Reads one workspace's rows back into a single JSON snapshot. Collections, environments, schema
 * folders and schema items come through load_family, while requests are read separately because
 * each one has to be put back inside its collection. The first statement that fails ends the
 * assembly with its error, but stored text that cannot be parsed only turns into null. The reads
 * are separate statements and no transaction is opened here, so a caller that needs them to agree
 * with each other has to hold one.
 */
#include <unordered_map>

#include "common/json_canonical.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::store {
namespace {

// A damaged row keeps its place as null instead of failing the whole snapshot, and repeated member
// names are accepted.
Json parse_or_null(const std::string& text) {
    auto v = common::json::read(text, {.refuse_duplicates = false});
    return v ? std::move(*v) : Json(nullptr);
}

// The first row's text column, or none without a row.
std::expected<std::optional<std::string>, std::string> first_text(Statement& stmt) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    // A null column is an error, unlike a missing row, which callers replace with a default.
    if (stmt.column_is_null(0)) return std::unexpected(std::string("Invalid column type Null at index: 0, name: value"));
    return stmt.column_text(0);
}

// No live row gives an empty array, while a row with unreadable text gives null, so the two cases
// stay distinguishable in the snapshot.
std::expected<Json, std::string> variable_scope(Connection& conn, std::string_view workspace_id,
                                                std::string_view scope) {
    auto stmt = Statement::prepare(conn, "SELECT data FROM variable_scopes WHERE workspace_id = ?1 AND scope = ?2 AND deleted = 0");
    if (!stmt) return std::unexpected(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(workspace_id, scope))) return std::unexpected(b.error());
    auto text = first_text(*stmt);
    if (!text) return std::unexpected(text.error());
    return *text ? parse_or_null(**text) : Json::array();
}

}  // namespace

std::expected<std::vector<Json>, std::string> load_family(Connection& conn, std::string_view table,
                                                          std::string_view workspace_id) {
    // SQL cannot bind a table name, so it is joined into the text and must be a name fixed in the
    // code; the workspace id is bound. Ordering by id after sort_key keeps rows with equal sort
    // keys in a stable order.
    auto stmt = Statement::prepare(
        conn, "SELECT data FROM " + std::string(table) + " WHERE workspace_id = ?1 AND deleted = 0 ORDER BY sort_key, id");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, workspace_id); !b) return std::unexpected(b.error());
    std::vector<Json> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(parse_or_null(stmt->column_text(0)));
    }
    return out;
}

std::expected<Json, std::string> assemble_snapshot(Connection& conn, std::string_view workspace_id) {
    // 1. Name, tombstoned or not.
    std::string name;
    {
        // Without a row the name stays empty, and write_snapshot ignores an empty workspaceName,
        // so such a snapshot does not blank a stored name.
        auto stmt = Statement::prepare(conn, "SELECT name FROM workspaces WHERE id = ?1");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind(1, workspace_id); !b) return std::unexpected(b.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (*row) name = stmt->column_text(0);
    }
    // 2. Requests grouped by collection id, in order.
    std::unordered_map<std::string, Json> requests;
    {
        auto stmt = Statement::prepare(conn,
                                       "SELECT collection_id, data FROM requests\n"
                                       "         WHERE workspace_id = ?1 AND deleted = 0 ORDER BY sort_key, id");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind(1, workspace_id); !b) return std::unexpected(b.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            // The array is made at the first request of a collection and later rows append to it,
            // so every list keeps the query's order. Rows (c1, a), (c2, b), (c1, c) give c1 the
            // list a, c and c2 the list b.
            auto [it, inserted] = requests.try_emplace(stmt->column_text(0), Json::array());
            it->second.push_back(parse_or_null(stmt->column_text(1)));
        }
    }
    // 3. Collections, each taking its requests once.
    auto collections = load_family(conn, "collections", workspace_id);
    if (!collections) return std::unexpected(collections.error());
    Json collection_array = Json::array();
    for (auto& collection : *collections) {
        // The match uses the id inside the collection's JSON. A numeric id is compared by its
        // text, so id 12 finds requests whose collection_id is "12"; without a string or number id
        // the lookup stays empty.
        std::string lookup;
        if (collection.is_object()) {
            auto id = collection.find("id");
            if (id != collection.end()) {
                if (id->is_string())
                    lookup = id->get<std::string>();
                else if (common::json::is_number(*id))
                    lookup = *common::json::number_lexeme(*id);
            }
            Json list = Json::array();
            if (auto it = requests.find(lookup); it != requests.end()) {
                list = std::move(it->second);
                // The entry is erased once its list is moved out, so a second collection with the
                // same id gets an empty array. Requests still in the map after the loop belong to
                // no listed collection and do not reach the snapshot.
                requests.erase(it);
            }
            collection["requests"] = std::move(list);
        }
        collection_array.push_back(std::move(collection));
    }
    // 4. Selected environment.
    std::string selected;
    {
        // With no stored preference the snapshot carries an empty string here, not null.
        auto stmt = Statement::prepare(conn, "SELECT value FROM device_prefs WHERE workspace_id = ?1 AND key = 'selectedEnvironmentId'");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind(1, workspace_id); !b) return std::unexpected(b.error());
        auto text = first_text(*stmt);
        if (!text) return std::unexpected(text.error());
        if (*text) selected = std::move(**text);
    }
    // 5. Variables.
    auto global = variable_scope(conn, workspace_id, "global");
    if (!global) return std::unexpected(global.error());
    auto local = variable_scope(conn, workspace_id, "workspace");
    if (!local) return std::unexpected(local.error());
    // 6, 7. Environments and schemas.
    auto environments = load_family(conn, "environments", workspace_id);
    if (!environments) return std::unexpected(environments.error());
    auto folders = load_family(conn, "schema_folders", workspace_id);
    if (!folders) return std::unexpected(folders.error());
    auto items = load_family(conn, "schema_items", workspace_id);
    if (!items) return std::unexpected(items.error());

    // Moves the elements out, so each vector can be used only once.
    auto array_of = [](std::vector<Json>& values) {
        Json a = Json::array();
        for (auto& v : values) a.push_back(std::move(v));
        return a;
    };
    Json snapshot = Json::object();
    snapshot["version"] = 1;
    snapshot["workspaceName"] = std::move(name);
    snapshot["collections"] = std::move(collection_array);
    snapshot["globalVariables"] = std::move(*global);
    snapshot["workspaceVariables"] = std::move(*local);
    snapshot["environments"] = array_of(*environments);
    snapshot["selectedEnvironmentId"] = std::move(selected);
    Json schemas = Json::object();
    schemas["folders"] = array_of(*folders);
    schemas["items"] = array_of(*items);
    snapshot["schemas"] = std::move(schemas);
    return snapshot;
}

}  // namespace quorvy::sync::store
