#include "sync/engine/engine_cycle.hpp"

#include <optional>

#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "sync/engine/access_reconcile.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine_tasks.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/pull.hpp"
#include "sync/engine/push_drain.hpp"
#include "sync/engine/vault_records.hpp"

namespace quorvy::sync::engine {

namespace {

auto log() { return common::logger("quorvy::sync::engine"); }

// Staged remote vault rows; a failed count reads as 0.
std::int64_t staged_rows(framework::AppHandle& app) {
    auto n = engine_db(app).with_conn([](Connection& conn) { return vault_records::staged_count(conn); });
    return n ? *n : 0;
}

void emit_incoming(framework::AppHandle& app, std::string_view scope_id, std::int64_t staged) {
    Json payload = Json::object();
    payload["scopeId"] = std::string(scope_id);
    payload["staged"] = staged;
    try {
        app.emit("vault:incoming", payload);
    } catch (...) {
    }
}

// A non-negative JSON integer equal to `want`.
bool epoch_matches(const Json& epoch, std::uint64_t want) {
    if (epoch.is_number_unsigned()) return epoch.get<std::uint64_t>() == want;
    if (epoch.is_number_integer()) return epoch.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(epoch.get<std::int64_t>()) == want;
    return false;
}

}  // namespace

bool vault_sweep_run(framework::AppHandle& app, CloudTarget& target) {
    auto ready = neighbours::sweep_ready(app);
    if (!ready) return false;
    auto listed = target.fetch_stale();
    if (!listed) {
        log()->debug("vault-sweep: listing failed ({}); next cycle", listed.error().display());
        return false;
    }
    const Json& answer = *listed;
    if (!answer.is_object() || !answer.contains("epoch") || !epoch_matches(answer["epoch"], ready->key_epoch))
        return false;
    std::vector<Json> rows;
    if (auto it = answer.find("rows"); it != answer.end() && it->is_array()) rows.assign(it->begin(), it->end());
    if (!rows.empty()) {
        auto queued = neighbours::sweep_queue(app, ready->vault_scope, rows);
        if (!queued) {
            log()->warn("vault-sweep: skipped ({})", queued.error());
            return false;
        }
        if (*queued <= 0) return false;
        log()->info("vault-sweep: queued {} item(s) for re-encryption under key epoch {}", *queued, ready->key_epoch);
        return true;
    }
    const bool cleaned = neighbours::sweep_cleanup(app, ready->vault_scope);
    neighbours::sweep_mark_done(app, ready->vault_scope, ready->key_epoch, neighbours::now_unix_millis() / 1000);
    return cleaned;
}

TargetResult<bool> cycle(framework::AppHandle& app, std::string_view scope_id, CloudTarget& target, bool vault) {
    bool changed = false;
    const std::uint32_t batch_limit = vault ? kVaultPushBatchLimit : kPushBatchLimit;
    std::int64_t staged_before = 0;

    if (vault) {
        auto opening = pull_to_head(app, scope_id, target);
        if (!opening) return std::unexpected(opening.error());
        changed = changed || opening->applied;
        if (staged_rows(app) > 0) neighbours::drain_on_engine_cycle(app);
        neighbours::passkeys_move_on_engine_cycle(app);
        staged_before = staged_rows(app);
    }

    auto drained = drain_outbox(app, target, scope_id, batch_limit, vault);
    if (!drained) return std::unexpected(drained.error());
    const std::optional<TargetError> deferred = drained->deferred;
    changed = changed || drained->pushed;

    auto pulled = pull_to_head(app, scope_id, target);
    if (!pulled) return std::unexpected(pulled.error());
    changed = changed || pulled->applied;
    PullOutcome latest = *pulled;

    for (int passes = 1;; ++passes) {
        auto access = access_reconcile::reconcile(app, scope_id, target, latest);
        if (!access) return std::unexpected(access.error());
        if (*access == access_reconcile::ReconcileOutcome::Changed) {
            changed = true;
            break;
        }
        if (*access == access_reconcile::ReconcileOutcome::Unchanged) break;
        auto again = pull_to_head(app, scope_id, target);
        if (!again) return std::unexpected(again.error());
        changed = changed || again->applied;
        latest = *again;
        if (passes >= kMaxAccessPasses) break;
    }

    if (vault) {
        changed = vault_sweep_run(app, target) || changed;
        std::int64_t staged = staged_rows(app);
        if (staged > staged_before) {
            neighbours::drain_on_engine_cycle(app);
            staged = staged_rows(app);
            if (staged > staged_before) emit_incoming(app, scope_id, staged);
        }
    }

    if (deferred) return std::unexpected(*deferred);
    return changed;
}

}  // namespace quorvy::sync::engine
