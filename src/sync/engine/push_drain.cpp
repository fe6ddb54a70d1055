/*
 * Sends a scope's outbox in batches, looping until a read finds no rows or an outcome ends the
 * drain. Each round reads rows under the database access, pushes them with no database work open,
 * then returns to the database to settle the answer. A refusal of the whole push is classified
 * first and decides whether the loop goes on with another batch size, parks the rows, or ends.
 * Events about settled rows go out after the transaction has committed. The batch size is carried
 * from round to round, shrinking on splits and growing back on success.
 */
#include "sync/engine/push_drain.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/pull.hpp"
#include "sync/engine/remote_ack.hpp"
#include "sync/engine/remote_outbox.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::engine {
namespace {

using Json = common::json::Json;
using Err = std::unexpected<std::string>;

auto log() { return common::logger("quorvy::sync::push"); }

// Local database failures leave the drain as Server errors. They are returned directly and do not
// pass through classify_push_failure, so their text cannot be taken for a vault hold.
TargetError local_db(const std::string& text) { return TargetError::server(text); }

// The 409 counts only as a prefix, while the vault codes match anywhere in the text.
bool vault_hold_text(std::string_view text) {
    return text.starts_with("409") || text.find("vault_rekeyed") != std::string_view::npos ||
           text.find("vault_meta_first") != std::string_view::npos ||
           text.find("vault_epoch_jump") != std::string_view::npos ||
           text.find("vault_exists") != std::string_view::npos;
}

std::expected<void, std::string> delete_row(Connection& conn, std::int64_t seq) {
    auto stmt = conn.cached("DELETE FROM outbox WHERE seq = ?1");
    if (!stmt) return Err(stmt.error());
    if (auto b = (*stmt)->bind(1, seq); !b) return b;
    return (*stmt)->run();
}

}  // namespace

std::expected<void, std::string> SyncDbAccess::with_conn(const Work& work) {
    return db_.with_conn([&](Connection& conn) { return work(conn); });
}

void AppPushEvents::status(std::string_view scope_id, std::string_view state, std::int64_t pending) {
    emit_status(app_, scope_id, state, pending, std::nullopt);
}

void AppPushEvents::emit(const std::string& event, const Json& payload) { app_.emit(event, payload); }

// The order of the tests matters: 403 is held for vault and other scopes alike, and a batch that
// can still be halved is split before vault or parking is considered. For example, 5 rows refused
// with 413 give a new size of 2; a single row refused with 413 cannot be split, so it fails for a
// vault and is parked otherwise.
PushFailure classify_push_failure(const TargetError& error, bool vault, std::size_t batch_rows) {
    using K = PushFailure::Kind;
    auto of = [](K kind) { return PushFailure{kind, 0, 0, {}}; };
    if (error.is_rejected()) {
        if (error.status == 403) return of(K::Hold);
        if ((error.status == 413 || error.status == 422) && batch_rows >= 2)
            return PushFailure{K::Split, batch_rows / 2, 0, {}};
        if (vault) return of(K::Fail);
        return PushFailure{K::Park, 0, error.status, error.message()};
    }
    // A conflict text holds the drain only for a vault; elsewhere the same text is an ordinary
    // failure.
    if (error.is_server() && vault_hold_text(error.text)) return of(vault ? K::Hold : K::Fail);
    return of(K::Fail);
}

std::expected<PushAckOutcome, std::string> apply_push_answer(Connection& conn, std::string_view scope_id,
                                                             const CloudTarget& target,
                                                             const std::vector<Mutation>& batch,
                                                             const PushResponse& answer) {
    auto tx = store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    // Batch positions are queued per entity because one batch can hold several ops for the same
    // entity. Results for that entity take them in batch order. With A at seq 4, B at 5 and A at
    // 6, two results for A settle 4 and then 6, and B keeps its row.
    std::map<std::string, std::deque<std::size_t>, std::less<>> rows_of;
    for (std::size_t i = 0; i < batch.size(); ++i) rows_of[batch[i].entity_id].push_back(i);

    PushAckOutcome out;
    std::int64_t acked = 0;
    for (const auto& result : answer.results) {
        const std::string id = target.ack_entity_id(result.entity_id, batch);
        auto it = rows_of.find(id);
        // An empty queue means the entity had more results than rows; the surplus is ignored like
        // an unknown id and does not count as matched.
        if (it == rows_of.end() || it->second.empty()) {
            log()->warn("sync: ack for unknown entity {} ignored", id);
            continue;
        }
        const Mutation& row = batch[it->second.front()];
        it->second.pop_front();
        // The row goes whether the op was accepted or refused, so a refused op is not sent again
        // from this row.
        if (auto r = delete_row(conn, row.seq); !r) return Err(r.error());
        // The largest settled seq is kept, so the order of the results does not affect the stored
        // mark.
        acked = std::max(acked, row.seq);
        ++out.matched;
        if (result.status != "ok") {
            log()->warn("sync: op rejected for {}: {}", id, result.error.value_or("unknown"));
            out.refused.push_back(rejection::RejectedOp::make(
                id, row.entity_type,
                result.error ? std::optional<std::string_view>(*result.error) : std::nullopt));
            // A result with no error text also compares unequal to read_only, so it takes the
            // stale-and-rewind path too.
            if (result.error != "read_only")
                if (auto r = remote::mark_stale_and_rewind(conn, scope_id, row.entity_type, id, row.base_version);
                    !r)
                    return Err(r.error());
        } else if (result.version) {
            // An ok result without a version skips this step: its row is deleted, but no
            // acknowledgement is applied to the entity.
            auto changed = remote::apply_ack(conn, scope_id, row.entity_type, id, row.base_version, *result.version,
                                             result.server_seq, result.merged_fields);
            if (!changed) return Err(changed.error());
            if (*changed) out.changed.push_back(id);
        }
    }
    if (out.matched > 0)
        if (auto r = remote::set_last_acked(conn, scope_id, remote::kCloudTarget, acked); !r) return Err(r.error());
    if (auto r = tx->commit(); !r) return Err(r.error());
    return out;
}

TargetResult<DrainOutcome> drain_outbox(ConnAccess& db, const CloudTarget& target, std::string_view scope_id,
                                        PushEvents& events, std::uint32_t batch_limit, bool vault) {
    // A limit of 0 becomes 1, so every read asks for at least one row.
    const std::uint32_t limit = std::max<std::uint32_t>(batch_limit, 1);
    std::uint32_t size = limit;
    DrainOutcome outcome;
    for (;;) {
        // The exclusion list is JSON text; the empty array excludes nothing, which is what a scope
        // without a vault passes.
        std::string excluded = "[]";
        if (vault) {
            neighbours::PushHold hold;
            // The hold is read again before every batch, so a hold that appears during a long
            // drain takes effect at the next round.
            auto r = db.with_conn([&](Connection& conn) -> std::expected<void, std::string> {
                auto h = neighbours::push_hold(conn);
                if (!h) return Err(h.error());
                hold = std::move(*h);
                return {};
            });
            if (!r) return std::unexpected(local_db(r.error()));
            if (hold.everything) {
                log()->warn("vault-sync: a newer keyblock is waiting \u2014 nothing is pushed until Quorvy is updated");
                return outcome;
            }
            if (!hold.item_ids.empty()) {
                log()->warn("vault-sync: {} item(s) held until Quorvy is updated", hold.item_ids.size());
                Json ids = Json::array();
                for (const auto& id : hold.item_ids) ids.push_back(id);
                excluded = *common::json::write_compact(ids);
            }
        }

        std::vector<Mutation> batch;
        // Reading the rows and carrying their pull members share one unit of work, so both see the
        // database under the same lock.
        if (auto r = db.with_conn([&](Connection& conn) -> std::expected<void, std::string> {
                auto rows = remote::pending_outbox_except(conn, scope_id, size, excluded);
                if (!rows) return Err(rows.error());
                batch = std::move(*rows);
                return remote::carry_pull_members(conn, batch);
            });
            !r)
            return std::unexpected(local_db(r.error()));
        if (batch.empty()) return outcome;

        // Set before the request, so it records an attempt: it stays true even when the push is
        // then held.
        outcome.pushed = true;
        // The number reported is the size of this batch, not of the whole outbox.
        events.status(scope_id, "pushing", static_cast<std::int64_t>(batch.size()));
        std::vector<Json> ops;
        ops.reserve(batch.size());
        for (const auto& m : batch) ops.push_back(target.to_wire_op(m));

        auto answer = target.push_atomic(ops, false);
        if (!answer) {
            const TargetError& error = answer.error();
            const PushFailure failure = classify_push_failure(error, vault, batch.size());
            switch (failure.kind) {
                case PushFailure::Kind::Split:
                    log()->warn("sync: {} push of {} op(s) refused as a batch ({}); retrying {}", scope_id,
                                batch.size(), error.display(), failure.new_size);
                    // The smaller size applies to the next read, which selects rows afresh. It
                    // never reaches 0, since a split needs at least two rows.
                    size = static_cast<std::uint32_t>(failure.new_size);
                    continue;
                case PushFailure::Kind::Park: {
                    std::vector<rejection::RejectedOp> refused;
                    if (auto r = db.with_conn([&](Connection& conn) -> std::expected<void, std::string> {
                            auto p = remote::park_outbox_batch(conn, batch, failure.status, failure.message);
                            if (!p) return Err(p.error());
                            refused = std::move(*p);
                            return {};
                        });
                        !r)
                        return std::unexpected(local_db(r.error()));
                    log()->warn("sync: {} push rejected terminally ({}), parked {} op(s): {}", scope_id,
                                failure.status, batch.size(), failure.message);
                    Json payload = rejection::event_payload(scope_id, refused);
                    payload["httpStatus"] = failure.status;
                    events.emit("sync:rejected", payload);
                    // Parking ends the search for the refused op, so the next read returns to full
                    // size. With a limit of 200 and every batch refused, the sizes run 100, 50,
                    // 25, 12, 6, 3, 1, and then 200 again.
                    size = limit;
                    continue;
                }
                case PushFailure::Kind::Hold:
                    log()->warn("sync: {} push refused ({}); ops stay queued, retrying later", scope_id,
                                error.display());
                    // The refusal is noted for a vault before returning; the next accepted vault
                    // push clears the note.
                    if (vault)
                        if (auto r = db.with_conn([&](Connection& conn) {
                                return neighbours::push_block_note_refused(conn, error.display());
                            });
                            !r)
                            return std::unexpected(local_db(r.error()));
                    // A hold comes back as a successful outcome carrying the error, so the caller
                    // must check deferred as well as the result itself.
                    outcome.deferred = error;
                    return outcome;
                case PushFailure::Kind::Fail:
                    return std::unexpected(error);
            }
        }

        // Growth is gradual after a split: at limit 200, a size of 50 becomes 100 after one
        // accepted push and 200 after the next.
        size = std::min(limit, size * 2);
        if (vault)
            if (auto r = db.with_conn([](Connection& conn) { return neighbours::push_block_clear(conn); }); !r)
                return std::unexpected(local_db(r.error()));

        // Only the largest skew among the ok results is reported, so a batch raises at most one
        // skew event. Values of 500 and 9000 give 9000.
        std::optional<std::int64_t> skew;
        for (const auto& result : answer->results)
            if (result.status == "ok" && result.clock_skew_ms && (!skew || *result.clock_skew_ms > *skew))
                skew = result.clock_skew_ms;
        if (skew) {
            log()->warn(
                "sync: {} clock skew reported by server: {}ms \u2014 this device's clock may be wrong, which can "
                "cause it to lose legitimate LWW conflicts against correctly-clocked peers.",
                scope_id, *skew);
            Json payload = Json::object();
            payload["workspaceId"] = std::string(scope_id);
            payload["clockSkewMs"] = *skew;
            events.emit("sync:clock-skew", payload);
        }

        PushAckOutcome acks;
        if (auto r = db.with_conn([&](Connection& conn) -> std::expected<void, std::string> {
                auto a = apply_push_answer(conn, scope_id, target, batch, *answer);
                if (!a) return Err(a.error());
                acks = std::move(*a);
                return {};
            });
            !r)
            return std::unexpected(local_db(r.error()));
        // Without a settled row the next read could return the same batch, and the loop would keep
        // sending it.
        if (acks.matched == 0)
            return std::unexpected(
                TargetError::server("push answer acknowledged none of " + std::to_string(batch.size()) + " ops"));
        if (!acks.changed.empty()) {
            Json payload = Json::object();
            payload["workspaceId"] = std::string(scope_id);
            payload["entityIds"] = acks.changed;
            events.emit("sync:remote-applied", payload);
        }
        if (!acks.refused.empty()) events.emit("sync:rejected", rejection::event_payload(scope_id, acks.refused));
    }
}

TargetResult<DrainOutcome> drain_outbox(framework::AppHandle& app, const CloudTarget& target,
                                        std::string_view scope_id, std::uint32_t batch_limit, bool vault) {
    // The adapters are locals passed by reference, which works because the drain runs to its end
    // before this function returns.
    auto db = account_db(app);
    if (!db) return std::unexpected(TargetError::server(db.error()));
    SyncDbAccess access(**db);
    AppPushEvents events(app);
    return drain_outbox(access, target, scope_id, events, batch_limit, vault);
}

}  // namespace quorvy::sync::engine
