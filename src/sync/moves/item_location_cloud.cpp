// A device item into the personal cloud scope: every row goes to the service
// in one atomic push, and only an answer that shows the whole batch applied
// re-homes the local rows, with follow-up ops for edits made meanwhile.
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <utility>

#include "command/command_table.hpp"
#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "sync/moves/item_location.hpp"
#include "sync/moves/moves_commands.hpp"
#include "sync/records/notify.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync {
namespace item_location {
namespace {

// The first match wins if the service lists an id twice. The pointer refers into `results` and is
// valid only while that vector is unchanged; null means the service said nothing about the row.
const PushAckWire* first_ack(const std::vector<PushAckWire>& results, std::string_view id) {
    for (const auto& ack : results)
        if (ack.entity_id == id) return &ack;
    return nullptr;
}

// Null means the row was not part of the batch that was pushed.
const ItemRow* snapshot_row(const std::vector<ItemRow>& snapshot, std::string_view id) {
    for (const auto& row : snapshot)
        if (row.id == id) return &row;
    return nullptr;
}

// The row goes out whole in "set", so "unset" is always an empty list.
Json upsert_fields(std::string_view extension_id, const ItemRow& row) {
    Json fields = Json::object();
    fields["set"] = records::outbox_set(extension_id, record_input(row));
    fields["unset"] = Json::array();
    return fields;
}

// Versions the service gave rows whose move it applied, by personal scope and
// row id, kept in the account database until the local commit succeeds: a
// retry (also after a restart) sends them as base versions, so the service sees
// an update of the record it holds rather than a second creation of it.
std::expected<void, std::string> remember_applied(Connection& conn, std::string_view scope,
                                                  const std::vector<ItemRow>& snapshot,
                                                  const std::vector<PushAckWire>& results) {
    auto st = Statement::prepare(conn, "INSERT OR REPLACE INTO applied_moves (workspace_id, entity_id, version) "
                                       "VALUES (?1, ?2, ?3)");
    if (!st) return std::unexpected(st.error());
    for (const auto& row : snapshot) {
        const auto* ack = first_ack(results, row.id);
        // A row acknowledged without a version writes no entry, so a retry has nothing new to use
        // as its base.
        if (!ack || !ack->version) continue;
        std::expected<void, std::string> r;
        if (!(r = st->reset()) || !(r = st->bind(1, scope)) || !(r = st->bind(2, row.id)) ||
            !(r = st->bind(3, *ack->version)) || !(r = st->run()))
            return r;
    }
    return {};
}

// Changes only the mutations that have a remembered version. It has to run before the wire ops are
// built, because they are made from these mutations.
std::expected<void, std::string> apply_remembered(Connection& conn, std::string_view scope,
                                                  std::vector<Mutation>& mutations) {
    auto st = Statement::prepare(conn, "SELECT version FROM applied_moves WHERE workspace_id = ?1 AND entity_id = ?2");
    if (!st) return std::unexpected(st.error());
    for (auto& m : mutations) {
        std::expected<void, std::string> r;
        if (!(r = st->reset()) || !(r = st->bind(1, scope)) || !(r = st->bind(2, m.entity_id))) return r;
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        // If an earlier attempt was applied as version 3 for "n1" but failed to commit here, the
        // retry sends "n1" with base version 3.
        if (*row) m.base_version = st->column_int(0);
    }
    return {};
}

// Meant to run in the same transaction as the local move, so the remembered versions disappear
// only if the rows really change scope.
std::expected<void, std::string> forget_applied(Connection& conn, std::string_view scope,
                                                const std::vector<ItemRow>& snapshot) {
    auto st = Statement::prepare(conn, "DELETE FROM applied_moves WHERE workspace_id = ?1 AND entity_id = ?2");
    if (!st) return std::unexpected(st.error());
    for (const auto& row : snapshot) {
        std::expected<void, std::string> r;
        if (!(r = st->reset()) || !(r = st->bind(1, scope)) || !(r = st->bind(2, row.id)) || !(r = st->run())) return r;
    }
    return {};
}

// Gives the text that follows "server:" in the command's error. Only a rejection carries a status,
// and an auth error is named without its text.
std::string debug_form(const TargetError& e) {
    switch (e.kind) {
        case TargetError::Kind::Offline: return "Offline(" + common::debug_quoted(e.text) + ")";
        case TargetError::Kind::Auth: return "Auth";
        case TargetError::Kind::Server: return "Server(" + common::debug_quoted(e.text) + ")";
        case TargetError::Kind::Rejected:
            return "Rejected { status: " + std::to_string(e.status) + ", message: " + common::debug_quoted(e.text) + " }";
    }
    // Reached only by a kind that has no case above; it is reported as a server error.
    return "Server(" + common::debug_quoted(e.text) + ")";
}

}  // namespace

std::vector<Mutation> cloud_mutations(std::string_view user_id, std::string_view extension_id,
                                      const std::vector<ItemRow>& rows, std::int64_t stamp) {
    const std::string personal = cloud_scope(user_id);
    std::vector<Mutation> out;
    out.reserve(rows.size());
    // The row's own version and updated_at are not carried over; each op is dated with the shared
    // `stamp`.
    for (const auto& row : rows)
        out.push_back(Mutation{std::nullopt, personal, std::string(kEntityType), row.id, "upsert",
                               upsert_fields(extension_id, row), 0, stamp});
    return out;
}

std::expected<void, std::string> accepted_atomically(const std::vector<ItemRow>& snapshot,
                                                     std::optional<bool> atomic_rejected,
                                                     const std::vector<PushAckWire>& results) {
    // An absent flag is different from false: a service that does not report on atomicity has not
    // shown that it applied the batch as one.
    if (!atomic_rejected) return std::unexpected(std::string(kServerWithoutAtomic));
    if (*atomic_rejected) {
        // In a refused batch, rows can carry "atomic_batch_rejected" merely because another row
        // failed. The loop looks for the first other error, so errors "atomic_batch_rejected" and
        // "bad_parent" give "refused:bad_parent". If there is no other error, the reason is
        // "rejected".
        for (const auto& ack : results)
            if (ack.error && *ack.error != "atomic_batch_rejected") return std::unexpected("refused:" + *ack.error);
        return std::unexpected(std::string("refused:rejected"));
    }
    // A flag of false is not enough on its own: each pushed row also needs its own acknowledgement
    // with status "ok".
    for (const auto& row : snapshot) {
        const auto* ack = first_ack(results, row.id);
        if (!ack) return std::unexpected("missing_ack:" + row.id);
        if (ack->status != "ok") return std::unexpected("refused:" + ack->error.value_or("rejected"));
    }
    return {};
}

std::expected<std::int64_t, std::string> commit_move_to_cloud(Connection& conn, std::string_view user_id,
                                                              std::string_view extension_id,
                                                              std::string_view root_id,
                                                              const std::vector<ItemRow>& snapshot,
                                                              const std::vector<PushAckWire>& results) {
    const std::string personal = cloud_scope(user_id);
    const std::string device = device_scope(user_id);
    // The item is read again, because it may have been edited since the snapshot. Tombstones are
    // included this time, so a record deleted during the push is noticed and does not stay behind
    // in the device scope.
    auto now = collect_item_rows(conn, device, extension_id, root_id, true);
    if (!now) return std::unexpected(now.error());
    auto rehome = Statement::prepare(conn,
                                     "UPDATE extension_documents SET workspace_id = ?1, version = ?2, "
                                     "server_seq = ?3 WHERE id = ?4 AND workspace_id = ?5");
    if (!rehome) return std::unexpected(rehome.error());
    // Ops still queued in the personal scope for these ids were queued before the item left for this device
    // (the delete of the move to the device, edits not yet pushed): the batch the service just applied
    // supersedes them, and the delete would otherwise remove the item from the cloud again.
    auto superseded = Statement::prepare(
        conn, "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3");
    if (!superseded) return std::unexpected(superseded.error());

    std::int64_t count = 0;
    for (const auto& row : *now) {
        const ItemRow* before = snapshot_row(snapshot, row.id);
        const PushAckWire* ack = first_ack(results, row.id);
        // Version and updated_at must both match the snapshot; a row that is new or deleted since
        // then never counts as unchanged.
        const bool unchanged =
            before && !row.deleted && row.version == before->version && row.updated_at == before->updated_at;
        // Fields the service kept as newer than this copy: the row differs from the service's, whose copy
        // the pull then brings.
        const bool merged = ack && ack->merged_fields && ack->merged_fields->is_object() &&
                            !ack->merged_fields->empty();
        // Suppose the service acknowledged version 7 with sequence 42. An untouched row gets 7 and
        // 42; one edited since gets 7 and no sequence; one created since gets version 1 and no
        // sequence.
        const std::int64_t version = before && ack && ack->version ? *ack->version : 1;
        // The sequence number is stored only when the local row matches what the service holds.
        // Otherwise it is set to NULL, so the row does not pass for a synced copy.
        const std::optional<std::int64_t> seq = unchanged && ack && !merged ? ack->server_seq : std::nullopt;

        std::expected<void, std::string> b;
        if (!(b = rehome->reset()) || !(b = rehome->bind_all(personal, version, seq, row.id, device)))
            return std::unexpected(b.error());
        if (auto r = rehome->step(); !r) return std::unexpected(r.error());
        // Must be read before the next statement runs: sqlite3_changes reports the latest insert,
        // update or delete on the connection, and the outbox delete below would replace the
        // number.
        count += sqlite3_changes(conn.handle());
        // Has to precede append_outbox below, or it would delete the follow-up op just queued for
        // the same row.
        if (!(b = superseded->reset()) || !(b = superseded->bind_all(personal, kEntityType, row.id)) ||
            !(b = superseded->run()))
            return std::unexpected(b.error());

        // Compares the row with the snapshot to choose the follow-up. Deleted since: a delete
        // based on the acknowledged version. Edited since: an upsert on that version. Created
        // since: an upsert with no base version. An unchanged row needs no op, and neither does a
        // tombstone the snapshot lacks, because this push never sent it.
        std::expected<records::WriteStatus, std::string> queued = records::WriteStatus::unchanged();
        if (before && row.deleted)
            queued = records::append_outbox(conn, personal, row.id, "delete", Json(nullptr), version);
        else if (before && !unchanged)
            queued = records::append_outbox(conn, personal, row.id, "upsert",
                                            records::outbox_set(extension_id, record_input(row)), version);
        else if (!before && !row.deleted)
            queued = records::append_outbox(conn, personal, row.id, "upsert",
                                            records::outbox_set(extension_id, record_input(row)), std::nullopt);
        if (!queued) return std::unexpected(queued.error());
    }
    return count;
}

}  // namespace item_location

// Checks the account and the snapshot, pushes all rows as one batch, and touches the local rows
// only after the answer proves that the batch was applied. A refusal by the service is a normal
// answer with "moved" 0 and the reason in "refused"; other failures are returned as errors. The
// versions the service gave are stored between the push and the local commit, which is what makes
// repeating the command after a failed commit workable.
MoveAnswer records_move_to_cloud(framework::AppHandle* app, State<SyncDb> db, State<engine::EngineState> engine,
                                 std::string user_id, std::string extension_id, std::string root_id) {
    namespace il = item_location;
    auto auth = il::signed_in_as(engine.value, user_id);
    if (!auth) return std::unexpected(auth.error());

    // The snapshot is what the acknowledgements and later edits are compared with, so it is kept
    // unchanged to the end. The push runs outside with_conn, and the item can change locally in
    // the meantime.
    auto snapshot = db.value.with_conn([&](Connection& conn) {
        return il::collect_item_rows(conn, il::device_scope(user_id), extension_id, root_id, false);
    });
    if (!snapshot) return std::unexpected(snapshot.error());
    if (auto ok = il::require_top_level(*snapshot, root_id); !ok) return std::unexpected(ok.error());
    // The batch is never split, since separate pushes would not be atomic together. An item of 500
    // rows passes; 501 gives "too_many_records:501:500".
    if (snapshot->size() > il::kMaxAtomicRows)
        return std::unexpected("too_many_records:" + std::to_string(snapshot->size()) + ":" +
                               std::to_string(il::kMaxAtomicRows));

    const std::string personal = il::cloud_scope(user_id);
    // This device's copy goes as written now, whether the cloud still holds the copy the move to this device
    // left there or that move's delete already reached it: either way the outcome is the same.
    auto mutations = il::cloud_mutations(user_id, extension_id, *snapshot, store::now_ms());
    // The limit applies to the fields of each op, not to the batch: 250000 bytes pass and 250001
    // do not. Fields that cannot be written as JSON give the same "too_large" error.
    for (const auto& m : mutations) {
        auto text = common::json::write_compact(m.fields);
        if (!text || text->size() > il::kMaxFieldsBytes) return std::unexpected("too_large:" + m.entity_id);
    }
    if (auto r = db.value.with_conn([&](Connection& conn) { return il::apply_remembered(conn, personal, mutations); });
        !r)
        return std::unexpected(r.error());

    const CloudTarget target = CloudTarget::new_personal(std::move(*auth));
    std::vector<Json> ops;
    ops.reserve(mutations.size());
    for (const auto& m : mutations) ops.push_back(target.to_wire_op(m));
    // A failure here returns with the rows still in the device scope, so a repeat starts from the
    // item as it stands locally.
    auto answer = target.push_atomic(ops, true);
    if (!answer) {
        if (answer.error().is_offline()) return std::unexpected(std::string(il::kOffline));
        return std::unexpected("server:" + il::debug_form(answer.error()));
    }

    if (auto ok = il::accepted_atomically(*snapshot, answer->atomic_rejected, answer->results); !ok) {
        // Only reasons starting with "refused:" become an answer; "server_without_atomic" and
        // "missing_ack:<id>" are returned as errors. The prefix is removed as often as it occurs,
        // so a service error that already begins with it, as in "refused:refused:x", is shown as
        // "x". The view points into `ok`, so it is copied into the answer before `ok` goes away.
        std::string_view reason = ok.error();
        if (!reason.starts_with("refused:")) return std::unexpected(ok.error());
        while (reason.starts_with("refused:")) reason.remove_prefix(8);
        Json refused = Json::object();
        refused["moved"] = 0;
        refused["refused"] = std::string(reason);
        return refused;
    }

    // Kept before the commit is tried, so that a failed commit or a crash leaves them behind.
    if (auto r = db.value.with_conn(
            [&](Connection& conn) { return il::remember_applied(conn, personal, *snapshot, answer->results); });
        !r)
        common::logger("quorvy::sync::moves")->warn("sync: the versions the service applied were not kept: {}", r.error());
    // Re-homing the rows, queueing the follow-ups and forgetting the versions share one
    // transaction. Each early return leaves before commit(), so none of these steps is committed
    // without the others.
    auto moved = db.value.with_conn([&](Connection& conn) -> std::expected<std::int64_t, std::string> {
        auto tx = store::Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        auto n = il::commit_move_to_cloud(conn, user_id, extension_id, root_id, *snapshot, answer->results);
        if (!n) return n;
        if (auto f = il::forget_applied(conn, personal, *snapshot); !f) return std::unexpected(f.error());
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
        return n;
    });
    // By now the cloud has the item, so this gets its own error code instead of a general failure.
    // The message asks for a repeat, which picks up the remembered versions through
    // apply_remembered.
    if (!moved) {
        common::logger("quorvy::sync::moves")
            ->error("sync: the service applied the move of {} into {} but the local commit failed: {}", root_id,
                    personal, moved.error());
        return std::unexpected(std::string(il::kCloudHoldsItem) +
                               ": the cloud now holds the item, but this device could not record the move (" +
                               moved.error() + "); repeat the move to finish it");
    }
    // Sent only after the commit, when any follow-up ops are visible in the personal scope's
    // outbox.
    engine::notify_outbox(*app, personal);
    Json out = Json::object();
    // Counts the rows re-homed at commit time, tombstones included, so it can differ from the
    // number of rows pushed.
    out["moved"] = *moved;
    return out;
}

}  // namespace quorvy::sync
