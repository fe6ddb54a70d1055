/*
 * Brings a workspace's rows in line with a JSON snapshot, one member at a time inside one
 * transaction. List members are turned into FamilyItem vectors and given to sync_family, while the
 * name and the two variable scopes are compared with their stored row and written only when they
 * differ. Any error returns before the commit, and the Transaction then rolls back what was
 * written. With skip_empty_arrays set, an empty list does not clear stored data, and with
 * record_outbox set, changes are queued along with the rows. rebuild_from_snapshot runs a wipe and
 * this write under one outer transaction.
 */
#include "common/json_canonical.hpp"
#include "common/json_compare.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::store {
namespace {

constexpr Family kCollections{"collections", "collections"};
constexpr Family kRequests{"requests", "requests"};
constexpr Family kEnvironments{"environments", "environments"};
constexpr Family kSchemaFolders{"schema_folders", "schema_folders"};
constexpr Family kSchemaItems{"schema_items", "schema_items"};

// Wraps one whole value as an outbox upsert: member "name" with value "Team" gives {"set":
// {"name": "Team"}, "unset": []}.
Json upsert_fields(std::string_view member, const Json& value) {
    Json set = Json::object();
    set[std::string(member)] = value;
    Json out = Json::object();
    out["set"] = std::move(set);
    out["unset"] = Json::array();
    return out;
}

// Inserts the workspace row or renames it, then queues the op with the version the rename started
// from. A newly inserted row has no such version, so base stays empty.
std::expected<void, std::string> write_workspace_name(Connection& conn, std::string_view workspace_id,
                                                      const std::string& name, bool record_outbox,
                                                      WriteReport* report) {
    auto stmt = Statement::prepare(conn, "SELECT name, version FROM workspaces WHERE id = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, workspace_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    std::optional<std::int64_t> base;
    if (!*row) {
        auto ins = Statement::prepare(conn, "INSERT INTO workspaces (id, name, updated_at) VALUES (?1, ?2, ?3)");
        if (!ins) return std::unexpected(ins.error());
        std::expected<void, std::string> b;
        if (!(b = ins->bind_all(workspace_id, name, now_ms())))
            return std::unexpected(b.error());
        if (auto r = ins->step(); !r) return std::unexpected(r.error());
    } else {
        // An equal name returns before the version is raised, so writing the same snapshot twice
        // queues nothing the second time.
        if (stmt->column_text(0) == name) return {};
        // Read before the update raises it: a row at version 4 becomes 5, and the op carries 4 as
        // its base.
        base = stmt->column_int(1);
        auto upd = Statement::prepare(conn, "UPDATE workspaces SET name = ?1, updated_at = ?2, version = version + 1 WHERE id = ?3");
        if (!upd) return std::unexpected(upd.error());
        std::expected<void, std::string> b;
        if (!(b = upd->bind_all(name, now_ms(), workspace_id)))
            return std::unexpected(b.error());
        if (auto r = upd->step(); !r) return std::unexpected(r.error());
    }
    if (!record_outbox) return {};
    return append_outbox(conn, workspace_id, "workspaces", workspace_id, "upsert", upsert_fields("name", name), base,
                         report);
}

// Copies each element and gives it its id.
std::expected<std::vector<FamilyItem>, std::string> items_of(const Json& list) {
    std::vector<FamilyItem> items;
    if (!list.is_array()) return items;
    items.reserve(list.size());
    for (const auto& element : list) {
        // The element is copied because entity_id may write a fresh id into it, and the snapshot
        // is const. The id is taken from the copy, so the stored JSON and the item's id agree.
        FamilyItem item{{}, element, std::nullopt};
        auto id = entity_id(item.data);
        if (!id) return std::unexpected(id.error());
        item.id = std::move(*id);
        items.push_back(std::move(item));
    }
    return items;
}

// Holds back an empty list only when the caller asked for that and live rows exist that it would
// clear.
bool skip_empty(bool skip_empty_arrays, const Json& list, std::int64_t live) {
    return skip_empty_arrays && list.empty() && live > 0;
}

// Splits nested collections into two flat lists, one of collections and one of requests that name
// their collection as parent, and syncs them in that order. assemble_snapshot does the reverse.
std::expected<void, std::string> write_collections(Connection& conn, std::string_view workspace_id,
                                                   const Json& collections, bool skip_empty_arrays,
                                                   bool record_outbox, WriteReport* report) {
    // Returning here leaves the requests untouched as well as the collections. With the flag off,
    // an empty array goes on to both sync calls.
    if (skip_empty_arrays && collections.empty()) {
        auto live = family_count(conn, "collections", workspace_id);
        if (!live) return std::unexpected(live.error());
        if (*live > 0) return {};
    }
    std::vector<FamilyItem> cols;
    std::vector<FamilyItem> reqs;
    cols.reserve(collections.size());
    for (const auto& element : collections) {
        FamilyItem col{{}, element, std::nullopt};
        Json requests;
        if (col.data.is_object()) {
            auto it = col.data.find("requests");
            if (it != col.data.end()) {
                // The requests are taken out and the member erased, so the collection row does not
                // store a second copy of them. A "requests" value that is not an array is dropped.
                requests = std::move(*it);
                col.data.erase(it);
            }
        }
        // The collection's id has to be settled before its requests are visited, as each of them
        // stores it as parent; this way a freshly made id reaches them too.
        auto id = entity_id(col.data);
        if (!id) return std::unexpected(id.error());
        col.id = std::move(*id);
        if (requests.is_array()) {
            for (auto& request : requests) {
                FamilyItem req{{}, std::move(request), col.id};
                auto rid = entity_id(req.data);
                if (!rid) return std::unexpected(rid.error());
                req.id = std::move(*rid);
                reqs.push_back(std::move(req));
            }
        }
        cols.push_back(std::move(col));
    }
    IdRemap moved;
    // Collections go first because sync_family may store one under a new id. If c1 was stored as
    // n1, moved maps c1 to n1 and the loop below points c1's requests at n1; without that they
    // would name a collection of another workspace.
    if (auto r = sync_family(conn, kCollections, workspace_id, cols, std::nullopt, record_outbox, report, &moved); !r)
        return r;
    if (!moved.empty())
        for (auto& req : reqs)
            if (auto it = moved.find(*req.parent); it != moved.end()) req.parent = it->second;
    // The requests of all collections go in one call, since the family is compared for the whole
    // workspace. A call per collection would make the requests of the others look absent.
    return sync_family(conn, kRequests, workspace_id, reqs, "collection_id", record_outbox, report);
}

}  // namespace

// Creates, updates or leaves alone the single row that holds one scope's variables. The whole
// value is stored and queued as one unit, so a change to one variable sends the full array.
std::expected<void, std::string> upsert_variable_scope(Connection& conn, std::string_view workspace_id,
                                                       std::string_view scope, const Json& value,
                                                       bool skip_empty_arrays, bool record_outbox,
                                                       WriteReport* report) {
    auto stmt = Statement::prepare(conn, "SELECT id, data, version FROM variable_scopes WHERE workspace_id = ?1 AND scope = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(workspace_id, scope))) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // Turned into text before any write, so a value that cannot be serialised changes nothing.
    auto text = common::json::write_compact(value);
    if (!text) return std::unexpected(text.error());
    const bool non_empty_array = value.is_array() && !value.empty();
    if (!*row) {
        // A missing row is created only for a non-empty array. Nothing is lost for an empty one,
        // because variable_scope already reads a missing row as an empty array.
        if (!non_empty_array) return {};
        // Built from scope and workspace, so the same pair gives the same id: scope global in
        // workspace w1 is stored as vs-global-w1.
        const std::string id = "vs-" + std::string(scope) + "-" + std::string(workspace_id);
        auto ins = Statement::prepare(conn,
                                      "INSERT INTO variable_scopes (id, workspace_id, scope, data, updated_at, version, "
                                      "deleted, server_seq) VALUES (?1, ?2, ?3, ?4, ?5, 1, 0, NULL)");
        if (!ins) return std::unexpected("variable_scopes insert failed: " + ins.error());
        if (!(b = ins->bind_all(id, workspace_id, scope, *text, now_ms())))
            return std::unexpected("variable_scopes insert failed: " + b.error());
        if (auto r = ins->step(); !r) return std::unexpected("variable_scopes insert failed: " + r.error());
        if (!record_outbox) return {};
        return append_outbox(conn, workspace_id, "variable_scopes", id, "upsert", upsert_fields("variables", value),
                             std::nullopt, report);
    }
    const std::string id = stmt->column_text(0);
    // Unreadable stored text counts as null. The skip test below then does not hold the write
    // back, and any value other than null replaces it.
    auto stored_read = common::json::read(stmt->column_text(1), {.refuse_duplicates = false});
    const Json stored = stored_read ? std::move(*stored_read) : Json(nullptr);
    const std::int64_t version = stmt->column_int(2);
    // With the flag on, an empty array, or a value that is no array at all, does not replace
    // stored variables. With stored [a] and new [], the row stays; with the flag off it becomes
    // [].
    if (skip_empty_arrays && !non_empty_array && stored.is_array() && !stored.empty()) return {};
    // Compared as parsed JSON, so a mere difference in the spacing of the stored text is not a
    // change and does not raise the version.
    if (common::json::deep_equal(stored, value)) return {};
    auto upd = Statement::prepare(conn, "UPDATE variable_scopes SET data = ?1, updated_at = ?2, version = version + 1 WHERE id = ?3");
    if (!upd) return std::unexpected("variable_scopes update failed: " + upd.error());
    if (!(b = upd->bind_all(*text, now_ms(), id)))
        return std::unexpected("variable_scopes update failed: " + b.error());
    if (auto r = upd->step(); !r) return std::unexpected("variable_scopes update failed: " + r.error());
    if (!record_outbox) return {};
    return append_outbox(conn, workspace_id, "variable_scopes", id, "upsert", upsert_fields("variables", value),
                         version, report);
}

std::expected<void, std::string> write_snapshot(Connection& conn, std::string_view workspace_id,
                                                const Json& snapshot, bool skip_empty_arrays, bool record_outbox,
                                                WriteReport* report) {
    // Anything but an object counts as success with nothing written.
    if (!snapshot.is_object()) return {};
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // The pointers lead into the caller's snapshot, so nothing is copied here; a null pointer
    // means the member is absent, which leaves the matching rows as they are.
    auto member = [&](std::string_view key) -> const Json* {
        auto it = snapshot.find(key);
        return it == snapshot.end() ? nullptr : &*it;
    };

    // An empty or non-string name is passed over, and then no workspace row is created either.
    if (const Json* name = member("workspaceName"); name && name->is_string() && !name->get_ref<const std::string&>().empty())
        if (auto r = write_workspace_name(conn, workspace_id, name->get<std::string>(), record_outbox, report); !r)
            return r;

    if (const Json* cols = member("collections"); cols && cols->is_array())
        if (auto r = write_collections(conn, workspace_id, *cols, skip_empty_arrays, record_outbox, report); !r) return r;

    if (const Json* envs = member("environments"); envs && envs->is_array()) {
        bool skip = false;
        // The live rows are counted only when the list is empty, as the count matters in no other
        // case.
        if (skip_empty_arrays && envs->empty()) {
            auto live = family_count(conn, "environments", workspace_id);
            if (!live) return std::unexpected(live.error());
            skip = skip_empty(true, *envs, *live);
        }
        if (!skip) {
            auto items = items_of(*envs);
            if (!items) return std::unexpected(items.error());
            if (auto r = sync_family(conn, kEnvironments, workspace_id, *items, std::nullopt, record_outbox, report); !r)
                return r;
        }
    }

    // No type check is made for either scope; upsert_variable_scope decides what to do with a
    // value that is not an array.
    if (const Json* g = member("globalVariables"))
        if (auto r = upsert_variable_scope(conn, workspace_id, "global", *g, skip_empty_arrays, record_outbox, report); !r)
            return r;
    if (const Json* w = member("workspaceVariables"))
        if (auto r = upsert_variable_scope(conn, workspace_id, "workspace", *w, skip_empty_arrays, record_outbox, report);
            !r)
            return r;

    if (const Json* schemas = member("schemas"); schemas && schemas->is_object()) {
        // Static, so the reference that list returns stays valid after the lambda ends. A missing
        // or non-array list is treated as empty.
        static const Json kEmpty = Json::array();
        auto list = [&](std::string_view key) -> const Json& {
            auto it = schemas->find(key);
            return it != schemas->end() && it->is_array() ? *it : kEmpty;
        };
        const Json& folders = list("folders");
        const Json& items = list("items");
        auto live_folders = family_count(conn, "schema_folders", workspace_id);
        if (!live_folders) return std::unexpected(live_folders.error());
        auto live_items = family_count(conn, "schema_items", workspace_id);
        if (!live_items) return std::unexpected(live_items.error());
        // Folders and items are judged together. With three live folders, empty folders and one
        // item in the snapshot, nothing is skipped and the folders are synced to an empty list;
        // only when both lists are empty are the stored rows kept.
        const bool skip = skip_empty_arrays && folders.empty() && items.empty() && *live_folders + *live_items > 0;
        if (!skip) {
            auto f = items_of(folders);
            if (!f) return std::unexpected(f.error());
            auto i = items_of(items);
            if (!i) return std::unexpected(i.error());
            if (auto r = sync_family(conn, kSchemaFolders, workspace_id, *f, std::nullopt, record_outbox, report); !r)
                return r;
            if (auto r = sync_family(conn, kSchemaItems, workspace_id, *i, std::nullopt, record_outbox, report); !r)
                return r;
        }
    }

    // Null leaves the stored selection alone, while an empty string is stored as such. Other types
    // are kept as their JSON text, so the number 7 becomes "7".
    if (const Json* sel = member("selectedEnvironmentId"); sel && !sel->is_null()) {
        std::string text;
        if (sel->is_string()) {
            text = sel->get<std::string>();
        } else {
            auto compact = common::json::write_compact(*sel);
            if (!compact) return std::unexpected(compact.error());
            text = std::move(*compact);
        }
        if (auto r = set_device_pref(conn, workspace_id, "selectedEnvironmentId", text); !r) return r;
    }

    return tx->commit();
}

std::expected<void, std::string> rebuild_from_snapshot(Connection& conn, std::string_view workspace_id,
                                                       const Json& snapshot) {
    // The wipe and the write each begin their own Transaction inside this one. If the write fails
    // after the wipe has committed its part, this outer one is not committed and brings the rows
    // back.
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = wipe_workspace_rows(conn, workspace_id, false); !r) return r;
    // Empty lists are not skipped, so the result follows the snapshot alone. As the wipe keeps
    // preferences, a snapshot without selectedEnvironmentId leaves the earlier selection in place.
    if (auto r = write_snapshot(conn, workspace_id, snapshot, false, false); !r) return r;
    return tx->commit();
}

}  // namespace quorvy::sync::store
