/*
 * Reads the highest outbox sequence of a workspace and stores how far the git target has
 * acknowledged it. The two calls are linked only by the number the caller carries between them:
 * git_ack_into stores the seq it is given and does not compare it with the outbox.
 */
#include "sync/records/external.hpp"

#include "sync/records/store.hpp"

namespace quorvy::sync::external {

std::expected<std::int64_t, std::string> outbox_max_seq(Connection& conn, std::string_view workspace_id) {
    auto fail = [](const std::string& e) { return std::unexpected("outbox max seq failed: " + e); };
    auto stmt = Statement::prepare(conn, "SELECT COALESCE(MAX(seq), 0) FROM outbox WHERE workspace_id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind(1, workspace_id); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // COALESCE turns the NULL that MAX yields over no rows into 0, so an empty outbox reads as 0
    // and not as an error.
    return *row ? stmt->column_int(0) : 0;
}

std::expected<void, std::string> git_ack_into(Connection& conn, std::string_view workspace_id, std::int64_t seq) {
    auto fail = [](const std::string& e) { return std::unexpected("git ack failed: " + e); };
    // The first acknowledgement inserts the row and later ones update it. Taking MAX inside the
    // statement keeps a late, older acknowledgement from moving the mark back: with 12 stored, a
    // call with 9 leaves 12.
    auto stmt = Statement::prepare(conn,
                                   "INSERT INTO sync_state (workspace_id, target, last_acked_outbox_seq, last_push_at)\n"
                                   "VALUES (?1, 'git', ?2, ?3)\n"
                                   "ON CONFLICT(workspace_id, target) DO UPDATE SET\n"
                                   "last_acked_outbox_seq = MAX(sync_state.last_acked_outbox_seq, "
                                   "excluded.last_acked_outbox_seq),\n"
                                   "last_push_at = excluded.last_push_at");
    if (!stmt) return fail(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(workspace_id, seq, store::now_ms())))
        return fail(b.error());
    if (auto r = stmt->step(); !r) return fail(r.error());
    return {};
}

}  // namespace quorvy::sync::external
