// Items from the personal cloud scope to this device: a move queues a delete
// of each row for the service, a copy leaves the service's copy alone.
#include "sync/moves/item_location.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::item_location {
namespace {

using Ids = std::vector<std::string>;

// Shared path of the move and the copy of one item, which differ in delete_from_cloud alone.
// require_top_level must accept the collected rows before rescope_to_device_in starts writing, so
// a refused item keeps its scope and its outbox entries.
std::expected<Ids, std::string> item_to_device(Connection& conn, std::string_view user_id,
                                               std::string_view extension_id, std::string_view root_id,
                                               bool delete_from_cloud) {
    auto rows = collect_item_rows(conn, cloud_scope(user_id), extension_id, root_id, false);
    if (!rows) return std::unexpected(rows.error());
    if (auto ok = require_top_level(*rows, root_id); !ok) return std::unexpected(ok.error());
    return rescope_to_device_in(conn, user_id, *rows, delete_from_cloud);
}

}  // namespace

// Opens no transaction of its own: an error on a later row leaves the earlier ones already
// rescoped until the caller rolls back. An empty list writes nothing and returns no ids.
std::expected<Ids, std::string> rescope_to_device_in(Connection& conn, std::string_view user_id,
                                                     const std::vector<ItemRow>& rows, bool delete_from_cloud) {
    const std::string personal = cloud_scope(user_id);
    const std::string device = device_scope(user_id);
    const std::int64_t stamp = store::now_ms();

    // For each row this runs before the queue insert, because both use the same scope, type and
    // id: in the opposite order it would remove the new delete. A row with two unsent edits ends
    // up with one outbox entry after a move and none after a copy.
    auto drop = Statement::prepare(
        conn, "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3");
    if (!drop) return std::unexpected(drop.error());
    // base_version takes the version the row had in the personal scope. A row read at version 7
    // queues a delete based on 7, then is stored under the device scope as version 1 with no
    // server_seq.
    auto queue = Statement::prepare(conn,
                                    "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, "
                                    "base_version, created_at) VALUES (?1, ?2, ?3, 'delete', 'null', ?4, ?5)");
    if (!queue) return std::unexpected(queue.error());
    // Leaving the cloud is a write of each row as of now, like the delete it queues there.
    auto rehome = Statement::prepare(conn,
                                     "UPDATE extension_documents SET workspace_id = ?1, server_seq = NULL, "
                                     "version = 1, updated_at = ?2 WHERE id = ?3 AND workspace_id = ?4");
    if (!rehome) return std::unexpected(rehome.error());

    Ids ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) {
        std::expected<void, std::string> b;
        // The || skips bind_all when reset fails, so b holds the first error of the two.
        if (!(b = drop->reset()) || !(b = drop->bind_all(personal, kEntityType, row.id)))
            return std::unexpected(b.error());
        if (auto r = drop->step(); !r) return std::unexpected(r.error());
        if (delete_from_cloud) {
            if (!(b = queue->reset()) || !(b = queue->bind_all(personal, kEntityType, row.id, row.version, stamp)))
                return std::unexpected(b.error());
            if (auto r = queue->step(); !r) return std::unexpected(r.error());
        }
        if (!(b = rehome->reset()) || !(b = rehome->bind_all(device, stamp, row.id, personal)))
            return std::unexpected(b.error());
        if (auto r = rehome->step(); !r) return std::unexpected(r.error());
        ids.push_back(row.id);
    }
    return ids;
}

std::expected<Ids, std::string> move_to_device_in(Connection& conn, std::string_view user_id,
                                                  std::string_view extension_id, std::string_view root_id) {
    return item_to_device(conn, user_id, extension_id, root_id, true);
}

// No second local row appears: the same row changes scope as in a move, and its unsent outbox
// entries are dropped too.
std::expected<Ids, std::string> copy_to_device_in(Connection& conn, std::string_view user_id,
                                                  std::string_view extension_id, std::string_view root_id) {
    return item_to_device(conn, user_id, extension_id, root_id, false);
}

// Rows marked deleted are not selected and stay in the personal scope. Three documents rows and
// two task-manager rows give 5, a count of rows rather than of top-level items.
std::expected<std::int64_t, std::string> copy_cloud_scope_to_device_in(Connection& conn, std::string_view user_id) {
    const std::string personal = cloud_scope(user_id);
    auto stmt = Statement::prepare(conn,
                                   "SELECT id, record_type, parent_id, sort_key, data, version, updated_at, deleted "
                                   "FROM extension_documents WHERE workspace_id = ?1 AND extension_id = ?2 AND "
                                   "deleted = 0");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<ItemRow> rows;
    // Both extensions are read into memory before the first update, since rescoping changes
    // workspace_id, the column this query filters on.
    for (std::string_view extension : {"documents", "task-manager"}) {
        std::expected<void, std::string> b;
        if (!(b = stmt->reset()) || !(b = stmt->bind_all(personal, extension)))
            return std::unexpected(b.error());
        while (true) {
            auto more = stmt->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            rows.push_back(read_item_row(*stmt));
        }
    }
    auto ids = rescope_to_device_in(conn, user_id, rows, false);
    if (!ids) return std::unexpected(ids.error());
    return static_cast<std::int64_t>(ids->size());
}

}  // namespace quorvy::sync::item_location
