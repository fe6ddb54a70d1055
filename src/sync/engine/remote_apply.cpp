// Remote apply: one pulled, broadcast, bootstrapped or replayed change into the
// local tables.
#include "sync/engine/remote_apply.hpp"

#include <utility>
#include <vector>

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/engine/remote_apply_sql.hpp"
#include "sync/engine/scope_takeover.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::remote {
namespace {

using Result = std::expected<ApplyOutcome, std::string>;

// Removes a member by moving the object's last member into its place.
void swap_remove(Json& obj, std::string_view key) {
    if (!obj.is_object() || !obj.contains(key)) return;
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(obj.size());
    std::size_t at = 0;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == key) at = members.size();
        // The values are moved out, so obj is hollow until the rebuilt object replaces it at the
        // end.
        members.emplace_back(it.key(), std::move(it.value()));
    }
    // From a, b, c, d the removal of b leaves a, d, c. When the key is already last, the guard
    // avoids moving the element onto itself before it is dropped.
    if (at + 1 != members.size()) members[at] = std::move(members.back());
    members.pop_back();
    Json out = Json::object();
    for (auto& [k, v] : members) out[k] = std::move(v);
    obj = std::move(out);
}

// The text of a string member, or none.
std::optional<std::string> string_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

using sql::integer;
using sql::opt_int;
using sql::opt_text;
using sql::owned_text;
using sql::Param;
using sql::text;

// Drops the row count, so a statement that matches no row is a success like any other; only a
// failure to prepare, bind or run comes back.
std::expected<void, std::string> execute(Connection& conn, const std::string& statement,
                                         const std::vector<Param>& params) {
    auto r = sql::execute(conn, statement, params);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<std::string, std::string> compact(const Json& v) { return common::json::write_compact(v); }

// Types whose data write_generic stores whole, with only sort_key lifted into a column. A type
// added here needs a table with the columns written there and an entry in client_table_for.
bool is_generic(std::string_view type) {
    return type == "collections" || type == "environments" || type == "schema_folders" || type == "schema_items";
}

// The server_seq of the local row the change addresses; none for no row or NULL.
std::expected<std::optional<std::int64_t>, std::string> local_seq(Connection& conn, std::string_view table,
                                                                   std::string_view row_id,
                                                                   std::string_view scope_id) {
    // These two are found by id alone: a workspace row's id is the scope id itself, and vault rows
    // are looked up without a scope. The scope is then not bound, as SQLite refuses a parameter
    // number the statement does not have.
    const bool by_id_only = table == "workspaces" || table == "vault_items";
    std::string sql = "SELECT server_seq FROM " + sql_identifier(table) + " WHERE id = ?1";
    if (!by_id_only) sql += " AND workspace_id = ?2";
    auto s = Statement::prepare(conn, sql);
    if (!s) return std::unexpected(s.error());
    if (auto b = s->bind(1, row_id); !b) return std::unexpected(b.error());
    if (!by_id_only)
        if (auto b = s->bind(2, scope_id); !b) return std::unexpected(b.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || s->column_is_null(0)) return std::nullopt;
    return s->column_int(0);
}

Result write_workspace(Connection& conn, std::string_view scope_id, const RemoteChange& c, const Json& data) {
    auto name = string_member(data, "name");
    // The name is the one field taken from the data; without it nothing is written, not even
    // version and server_seq, yet the change counts as applied.
    if (!name) return ApplyOutcome::Applied;
    auto r = execute(conn,
                     "INSERT INTO workspaces (id, name, updated_at, version, deleted, server_seq) "
                     "VALUES (?1, ?2, ?3, ?4, 0, ?5) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                     "updated_at = excluded.updated_at, version = excluded.version, server_seq = excluded.server_seq",
                     {text(scope_id), text(*name), integer(c.updated_at), integer(c.version),
                      opt_int(c.server_seq)});
    if (!r) return std::unexpected(r.error());
    return ApplyOutcome::Applied;
}

Result write_generic(Connection& conn, std::string_view table, std::string_view scope_id, const RemoteChange& c,
                     Json data) {
    // The entity id overrules whatever id the data carries, so column and JSON agree. For entity
    // e1, {"id":"x","name":"N","sort_key":"Vk"} is stored as {"id":"e1","name":"N"} with "Vk" in
    // the sort_key column.
    if (data.is_object()) data["id"] = c.entity_id;
    std::string sort_key = take_sort_key(data);
    auto stored = compact(data);
    if (!stored) return std::unexpected(stored.error());
    data = Json();  // held as its text from here
    const std::string t = sql_identifier(table);
    // The WHERE on the conflict leaves a row of another workspace with the same id untouched; the
    // statement then changes no row and the result is still Applied. A tombstoned row of this
    // workspace comes back through deleted = 0.
    auto r = execute(conn,
                     "INSERT INTO " + t +
                         " (id, workspace_id, data, sort_key, updated_at, version, deleted, server_seq) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7) ON CONFLICT(id) DO UPDATE SET data = excluded.data, "
                         "sort_key = excluded.sort_key, updated_at = excluded.updated_at, version = excluded.version, "
                         "server_seq = excluded.server_seq, deleted = 0 WHERE " +
                         t + ".workspace_id = excluded.workspace_id",
                     {text(c.entity_id), text(scope_id), owned_text(std::move(*stored)), text(sort_key),
                      integer(c.updated_at), integer(c.version), opt_int(c.server_seq)});
    if (!r) return std::unexpected(r.error());
    return ApplyOutcome::Applied;
}

Result write_request(Connection& conn, std::string_view scope_id, const RemoteChange& c, Json data) {
    std::string collection_id;
    if (data.is_object()) {
        if (auto it = data.find("collection_id"); it != data.end()) {
            if (it->is_string()) {
                collection_id = it->get<std::string>();
            } else {
                // A value that is not a string is kept as its JSON text, so null becomes "null"
                // and 7 becomes "7"; an absent member leaves the column empty.
                auto t = compact(*it);
                if (!t) return std::unexpected(t.error());
                collection_id = *t;
            }
        }
        swap_remove(data, "collection_id");
        data["id"] = c.entity_id;
    }
    // collection_id and sort_key must both be out before the text is written, otherwise the row
    // would hold them twice, once as a column and once in the JSON.
    std::string sort_key = take_sort_key(data);
    auto stored = compact(data);
    if (!stored) return std::unexpected(stored.error());
    data = Json();  // held as its text from here
    auto r = execute(conn,
                     "INSERT INTO requests (id, workspace_id, collection_id, data, sort_key, updated_at, version, "
                     "deleted, server_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8) ON CONFLICT(id) DO UPDATE SET "
                     "collection_id = excluded.collection_id, data = excluded.data, sort_key = excluded.sort_key, "
                     "updated_at = excluded.updated_at, version = excluded.version, server_seq = excluded.server_seq, "
                     "deleted = 0 WHERE requests.workspace_id = excluded.workspace_id",
                     {text(c.entity_id), text(scope_id), text(collection_id), owned_text(std::move(*stored)),
                      text(sort_key), integer(c.updated_at), integer(c.version), opt_int(c.server_seq)});
    if (!r) return std::unexpected(r.error());
    return ApplyOutcome::Applied;
}

// Conflicts are decided by workspace and scope name rather than by id, so a change with a new
// entity id for an existing scope updates that row and leaves its id as it was. Only the variables
// member is stored, [] when it is absent; a missing scope name means "workspace".
Result write_variable_scope(Connection& conn, std::string_view scope_id, const RemoteChange& c, const Json& data) {
    std::string scope = string_member(data, "scope").value_or("workspace");
    Json variables = Json::array();
    if (data.is_object())
        if (auto it = data.find("variables"); it != data.end()) variables = *it;
    auto stored = compact(variables);
    if (!stored) return std::unexpected(stored.error());
    auto r = execute(conn,
                     "INSERT INTO variable_scopes (id, workspace_id, scope, data, updated_at, version, deleted, "
                     "server_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7) ON CONFLICT(workspace_id, scope) DO UPDATE "
                     "SET data = excluded.data, updated_at = excluded.updated_at, version = excluded.version, "
                     "server_seq = excluded.server_seq",
                     {text(c.entity_id), text(scope_id), text(scope), text(*stored),
                      integer(c.updated_at), integer(c.version), opt_int(c.server_seq)});
    if (!r) return std::unexpected(r.error());
    return ApplyOutcome::Applied;
}

Result write_extension_record(Connection& conn, std::string_view scope_id, RemoteChange& c, Json value) {
    // The takeover's stash keeps the whole change, its data included.
    c.data = std::move(value);
    // The takeover decides before the table is touched. A stashed change ends here as Skipped;
    // otherwise the data is taken back out of c for the write.
    auto decision = scope_takeover::before_upsert(conn, scope_id, c);
    if (!decision) return std::unexpected(decision.error());
    if (*decision == scope_takeover::Decision::Stashed) return ApplyOutcome::Skipped;
    Json data = std::move(c.data);

    // Members with a column of their own: parent_uid goes to parent_id and is NULL when missing,
    // the others get a default. They must be read before the loop below removes them.
    std::string extension_id = string_member(data, "extension_id").value_or("unknown");
    std::string record_type = string_member(data, "record_type").value_or("record");
    std::optional<std::string> parent_id = string_member(data, "parent_uid");
    std::string sort_key = string_member(data, "sort_key").value_or("V");
    if (data.is_object()) {
        data["id"] = c.entity_id;
        for (std::string_view k : {"extension_id", "record_type", "parent_uid", "sort_key"}) swap_remove(data, k);
    }
    auto stored = compact(data);
    if (!stored) return std::unexpected(stored.error());
    auto r = execute(conn,
                     "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, "
                     "sort_key, updated_at, version, deleted, server_seq) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10) ON CONFLICT(id) DO UPDATE SET "
                     "extension_id = excluded.extension_id, record_type = excluded.record_type, "
                     "parent_id = excluded.parent_id, data = excluded.data, sort_key = excluded.sort_key, "
                     "updated_at = excluded.updated_at, version = excluded.version, server_seq = excluded.server_seq, "
                     "deleted = 0 WHERE extension_documents.workspace_id = excluded.workspace_id",
                     {text(c.entity_id), text(scope_id), text(extension_id), text(record_type),
                      opt_text(parent_id), text(*stored), text(sort_key), integer(c.updated_at), integer(c.version),
                      opt_int(c.server_seq)});
    if (!r) return std::unexpected(r.error());
    return ApplyOutcome::Applied;
}

}  // namespace

std::string take_sort_key(Json& data) {
    if (!data.is_object()) return "V";
    auto it = data.find("sort_key");
    if (it == data.end()) return "V";
    // Copied out first, since swap_remove rebuilds the object and leaves `it` dangling. A sort_key
    // of another type is removed as well but yields "V".
    std::string key = it->is_string() ? it->get<std::string>() : std::string("V");
    swap_remove(data, "sort_key");
    return key;
}

std::string_view client_table_for(std::string_view entity_type) {
    static constexpr std::string_view kTables[] = {"workspaces",     "collections",    "requests",
                                                   "environments",   "variable_scopes", "schema_folders",
                                                   "schema_items",   "extension_documents"};
    // Returns the entry of the static array, not the argument, so the view outlives the caller's
    // string.
    for (auto t : kTables)
        if (t == entity_type) return t;
    if (entity_type == "vault_records") return "vault_items";
    common::logger("quorvy::sync")->error("sync: unwired entity type {} routed to collections", entity_type);
    return "collections";
}

std::expected<void, std::string> stage_incoming(Connection& conn, std::string_view item_id, std::string_view source,
                                                bool deleted, std::string_view data,
                                                const std::optional<std::string>& vault_id, std::int64_t version,
                                                std::optional<std::int64_t> server_seq, std::int64_t updated_at) {
    return execute(conn,
                   "INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, version, server_seq, "
                   "updated_at, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                   {text(item_id), text(source), integer(deleted ? 1 : 0),
                    text(data), opt_text(vault_id), integer(version), opt_int(server_seq),
                    integer(updated_at), integer(store::now_ms())});
}

std::expected<bool, std::string> entity_has_pending(Connection& conn, std::string_view scope_id,
                                                    std::string_view entity_type, std::string_view entity_id) {
    auto cached = conn.cached(
        "SELECT EXISTS(SELECT 1 FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3)");
    if (!cached) return std::unexpected(cached.error());
    Statement& s = **cached;
    if (auto b = s.bind_all(scope_id, entity_type, entity_id); !b) return std::unexpected(b.error());
    auto row = s.step();
    if (!row) return std::unexpected(row.error());
    // EXISTS gives one row holding 0 or 1. It is read before the reset, which ends the row; the
    // reset leaves the cached statement ready to be bound again.
    const bool pending = *row && s.column_int(0) != 0;
    (void)s.reset();
    return pending;
}

// The checks that can turn a change away run first, then one of three writes: staging for vault
// records, a tombstone, or an upsert by type. The pending check comes before the order number, so
// a change that both would stop is Deferred, not Skipped.
std::expected<ApplyOutcome, std::string> apply_remote_change(Connection& conn, std::string_view scope_id,
                                                             RemoteChange change) {
    std::string type = change.entity_type;
    Json data = std::move(change.data);
    // One wire type covers two tables: kind "folder" goes to schema_folders, another or missing
    // kind to schema_items. This has to precede the checks below, as the outbox and the tables are
    // asked under the local type. The member is dropped because the table now tells it.
    if (type == "schema_nodes") {
        type = string_member(data, "kind") == std::optional<std::string>("folder") ? "schema_folders" : "schema_items";
        swap_remove(data, "kind");
    }

    // The workspace record travels under its cloud id, but this device keeps
    // it under the scope id: upserts, tombstones and the pending check all
    // address that row.
    const bool workspace_record = type == "workspaces";
    const std::string row_id = workspace_record ? std::string(scope_id) : change.entity_id;

    // Vault records pass by this check since they are only staged and do not overwrite the row a
    // queued op belongs to.
    if (type != "vault_records") {
        auto pending = entity_has_pending(conn, scope_id, type, row_id);
        if (!pending) return std::unexpected(pending.error());
        // Nothing of the change is stored here, so it has to be applied again once the queued op
        // is gone.
        if (*pending) return ApplyOutcome::Deferred;
    }

    std::optional<std::string_view> table_cache;
    // Looked up on first use and kept: client_table_for logs an error for an unknown type, and
    // this holds it to one line per change.
    auto table = [&] {
        if (!table_cache) table_cache = client_table_for(type);
        return *table_cache;
    };

    // A local 12 skips changes 11 and 12 and lets 13 in; a row marked stale with 0 lets any
    // positive number in. When the change or the row has no number there is no comparison, and the
    // change goes on to be written.
    if (change.server_seq) {
        auto seq = local_seq(conn, table(), row_id, scope_id);
        if (!seq) return std::unexpected(seq.error());
        if (*seq && **seq >= *change.server_seq) return ApplyOutcome::Skipped;
    }

    if (type == "vault_records") {
        auto r = stage_incoming(conn, change.entity_id, "pull", change.deleted,
                                string_member(data, "payload").value_or(""), string_member(data, "vault_id"),
                                change.version, change.server_seq, change.updated_at);
        if (!r) return std::unexpected(r.error());
        return ApplyOutcome::Applied;
    }

    // A deletion keeps the row and its data and sets the flag with the new version and order
    // number; that number, when given, keeps older numbered changes from reviving the row. A row
    // that does not exist is not created.
    if (change.deleted) {
        const std::string t = sql_identifier(table());
        std::string sql = "UPDATE " + t + " SET deleted = 1, version = ?1, server_seq = ?2, updated_at = ?3 WHERE id = ?4";
        std::vector<Param> params = {integer(change.version), opt_int(change.server_seq), integer(change.updated_at),
                                     text(row_id)};
        if (!workspace_record) {
            sql += " AND workspace_id = ?5";
            params.push_back(text(scope_id));
        }
        if (auto r = execute(conn, sql, params); !r) return std::unexpected(r.error());
        // The takeover hears of the deletion only once the row is marked. If it fails, the error
        // is returned although the mark may already be committed when the caller opened no
        // transaction.
        if (type == "extension_documents")
            if (auto r = scope_takeover::after_tombstone(conn, scope_id, change.entity_id); !r)
                return std::unexpected(r.error());
        return ApplyOutcome::Applied;
    }

    if (workspace_record) return write_workspace(conn, scope_id, change, data);
    if (type == "requests") return write_request(conn, scope_id, change, std::move(data));
    if (type == "variable_scopes") return write_variable_scope(conn, scope_id, change, data);
    if (is_generic(type)) return write_generic(conn, table(), scope_id, change, std::move(data));
    if (type == "extension_documents") return write_extension_record(conn, scope_id, change, std::move(data));
    // client_table_for may have fallen back to collections for the order check, but an upsert of
    // an unknown type is refused here with nothing written.
    return std::unexpected("unknown entity type from wire: " + type);
}

}  // namespace quorvy::sync::remote
