/*
 * Brings the staged remote writes of the vault into the local tables, with one commit for each
 * item that applies. The cycle hook takes the vault without waiting and then the database; the
 * loop below it reads each group, passes over a parked one until its retry time and hands the
 * others to the meta path or the item path. The item path folds the versions in staging order into
 * one view, then deletes, adopts, merges or only keeps the books, depending on the local row.
 * Failures travel as texts, and the text alone decides whether a group is parked or simply tried
 * again by the next drain.
 */
#include "vault_sync/drain.hpp"

#include <algorithm>

#include "common/json_compare.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/vault_parked.hpp"
#include "sync/engine/vault_records.hpp"
#include "vault/clock.hpp"
#include "vault/items.hpp"
#include "vault/lock.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/merge.hpp"
#include "vault_core/passkey_records.hpp"
#include "vault_core/time.hpp"
#include "vault_core/wire.hpp"
#include "vault_sync/drain_meta.hpp"
#include "vault_sync/rekey.hpp"
#include "vault_sync/row_merge.hpp"
#include "vault_sync/scope.hpp"

namespace quorvy::vault_sync {
namespace {

using Err = std::unexpected<std::string>;
using sync::vault_records::StagedChange;
namespace vr = sync::vault_records;

auto log() { return common::logger("quorvy::vault_sync"); }

// The folded remote state of one item.
struct RemoteView {
    // Set only while the view stems from one version, whose ciphertext can then be stored
    // untouched. Folding in a second version clears it, since no received ciphertext matches the
    // merged data.
    std::optional<std::pair<std::string, std::string>> wire;  // (n, c) of a single version
    Json data;
    Json envelope;
    std::int64_t updated_at = 0;
    // Sticks through the fold: one version opened under another epoch than the current one is
    // enough to have the result queued again, unless a later deletion drops the view.
    bool older_key = false;
};

// A group of another vault: kept staged, counted as skipped, parked.
struct Foreign {};

using ItemResult = std::variant<GroupOutcome, Foreign>;

// The envelope's updatedAt is parsed to seconds and scaled to milliseconds, so 1700000000 becomes
// 1700000000000. A missing, empty, non-string or unparsable stamp falls back to staged_at, which
// must be in milliseconds too, because the merges compare both kinds.
std::int64_t version_time(const Json& envelope, std::int64_t staged_at) {
    if (envelope.is_object())
        if (auto it = envelope.find("updatedAt"); it != envelope.end() && it->is_string() &&
                                                  !it->get_ref<const std::string&>().empty())
            if (auto secs = vault_core::time::unix_from_iso8601(it->get_ref<const std::string&>())) return *secs * 1000;
    return staged_at;
}

std::string type_of(const Json& envelope, std::string_view fallback) {
    if (envelope.is_object())
        if (auto it = envelope.find("type"); it != envelope.end() && it->is_string()) return it->get<std::string>();
    return std::string(fallback);
}

// Keeps the staging order, because a parked group is recognised by comparing the two lists element
// by element.
std::vector<std::int64_t> seqs_of(const std::vector<StagedChange>& group) {
    std::vector<std::int64_t> out;
    for (const auto& c : group) out.push_back(c.seq);
    return out;
}

// Checks the key, the meta row and the local ciphertext before it opens a staged version. Each
// path that applies something ends in a single commit_drain call, and the error returns of the
// checks and the fold come before it, so a failed group keeps its staged rows.
std::expected<ItemResult, std::string> drain_item(vault::Connection& conn, std::string_view scope, const Dek* key,
                                                  const std::string& id, const std::vector<StagedChange>& group) {
    if (group.empty()) return Err(std::string(kEmptyGroup));
    if (!key) return Err(std::string(vault::kVaultLocked));
    auto meta = vault::get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string("vault_not_migrated"));
    const std::string vault_id = (*meta)->vault_id;
    auto local = vault::get_item_row(conn, scope, id);
    if (!local) return Err(local.error());
    auto aad = vault_core::aad::item_aad(vault_id, id);
    if (!aad) return Err(aad.error());
    std::optional<Json> local_data;
    // A deleted local row has nothing to open and is dealt with after the fold. A live row without
    // nonce or data ends the drain of this item, since merging without it would lose the local
    // side.
    if (*local && !(*local)->deleted) {
        if (!(*local)->nonce || !(*local)->data) return Err(std::string("item row missing ciphertext"));
        auto opened = vault_core::item::decrypt_blob(key->bytes(), *aad, *(*local)->nonce, *(*local)->data);
        if (!opened) return Err(opened.error());
        local_data = std::move(*opened);
    }
    // One foreign row holds back the whole group before any version is opened. A row that names no
    // vault passes here and is still opened with this vault's id.
    for (const auto& c : group)
        if (c.vault_id && *c.vault_id != vault_id) {
            log()->warn("vault-sync: staged blob for {} belongs to another vault \u2014 kept", id);
            return ItemResult(Foreign{});
        }
    auto ring = rekey::local_ring(conn, scope, *key);
    if (!ring) return Err(ring.error());
    // The first ring entry counts as the current epoch. front() requires that a ring returned
    // without an error holds at least one entry.
    const std::uint64_t current_epoch = ring->entries.front().first;

    std::optional<RemoteView> view;
    std::optional<Json> remote_data;
    bool deletion = false;
    // The order of the rows matters: a deletion wipes what came before it, and a later version
    // starts afresh. Version A, a deletion and version B leave B alone with its ciphertext; A and
    // B without the deletion leave a merge that has no ciphertext yet.
    for (std::size_t i = 0; i < group.size(); ++i) {
        const StagedChange& row = group[i];
        if (row.deleted) {
            view.reset();
            remote_data.reset();
            deletion = true;
            continue;
        }
        auto payload = vault_core::wire::parse_item_payload(row.data);
        if (!payload) return Err(payload.error());
        // parks_group matches this text and the next one word for word; another wording here would
        // have the group retried on every drain instead of parked.
        if (!payload->n || !payload->c) return Err(std::string("staged payload carries no ciphertext"));
        if (!payload->mn || !payload->mc) return Err(std::string("staged payload carries no envelope"));
        auto opened =
            vault_core::rekey::open_with_ring(*ring, vault_id, id, *payload->n, *payload->c, *payload->mn, *payload->mc);
        if (!opened) {
            // An unopenable version is passed over only when another row follows it. The last row
            // is the state the group ends in, so failing to open it fails the whole group.
            if (i + 1 == group.size()) return Err(std::string(kNoKeyOpens));
            log()->warn("vault-sync: a superseded staged version of {} opens under no held key \u2014 skipped", id);
            continue;
        }
        const bool passkey = opened->envelope.is_object() && opened->envelope.contains("type") &&
                             opened->envelope["type"] == "passkey";
        // The type is known only from the opened envelope, so this check has to follow the
        // opening. Passkey items may carry a payload version other than 1.
        if (payload->v != 1 && !passkey) return Err(std::string("staged item's payload version does not fit its type"));
        const std::int64_t at = version_time(opened->envelope, row.updated_at);
        const bool older = opened->epoch != current_epoch;
        // A copy, because the view may take opened->data by move just below. It stays the newest
        // remote version alone, against which the requeue checks compare the final data.
        remote_data = opened->data;
        if (!view) {
            view = RemoteView{std::pair(*payload->n, *payload->c), std::move(opened->data), std::move(opened->envelope),
                              at, older};
        } else {
            auto data = vault_core::passkey_records::merge_item_data(type_of(opened->envelope, "custom"), view->data,
                                                                     opened->data, view->updated_at, at);
            if (!data) return Err(data.error());
            Json envelope = vault_core::merge::merge_envelope(view->envelope, opened->envelope, view->updated_at, at,
                                                              vault::iso8601_now());
            // Both merges read the old view, so it is replaced only after them. The later stamp is
            // kept: versions at 5000 and then 3000 leave 5000, so an older edit staged late does
            // not make the view look older.
            view = RemoteView{std::nullopt, std::move(*data), std::move(envelope), std::max(view->updated_at, at),
                              view->older_key || older};
        }
        deletion = false;
    }

    const StagedChange& newest = group.back();
    const auto seqs = seqs_of(group);
    if (deletion) {
        // The commit tells whether the tombstone changed anything; false is reported as unchanged
        // and moves no counter.
        auto changed = commit_drain(conn, id, seqs, newest, DeletionStep{std::string(scope)});
        if (!changed) return Err(changed.error());
        return ItemResult(*changed ? GroupOutcome::tombstoned : GroupOutcome::unchanged);
    }
    // The last row has either set the deletion flag or left a view, so this only backs up the
    // dereferences below.
    if (!view) return Err(std::string(kEmptyGroup));

    if (!*local) {
        // A single version sealed under the current key is stored as it came;
        // one under an older key is sealed anew, so that this device reads it
        // with its current key and queues a payload that opens under one key.
        std::pair<std::string, std::string> sealed;
        if (view->wire && !view->older_key) {
            sealed = *view->wire;
        } else {
            auto fresh = vault::encrypt_data(*key, std::span<const std::uint8_t>(*aad), view->data);
            if (!fresh) return Err(fresh.error());
            sealed = std::move(*fresh);
        }
        // The remote side already holds the newest version, so the row goes out again only if
        // folding changed its data or an older key sealed it. A single version under the current
        // key compares equal and gets a null key, which leaves it unqueued.
        const bool requeue = !common::json::deep_equal(view->data, *remote_data) || view->older_key;
        VaultItemRow row = adopted_row(id, scope, vault_id, view->envelope, view->data, std::move(sealed.first),
                                       std::move(sealed.second));
        auto done = commit_drain(conn, id, seqs, newest, UpsertStep{std::move(row), requeue ? key : nullptr});
        if (!done) return Err(done.error());
        return ItemResult(GroupOutcome::adopted);
    }
    // A local deletion outlasts a remote version: the staged rows are settled by bookkeeping alone
    // and the item is not revived.
    if ((*local)->deleted) {
        auto done = commit_drain(conn, id, seqs, newest, BookkeepingStep{});
        if (!done) return Err(done.error());
        return ItemResult(GroupOutcome::unchanged);
    }
    if (!local_data) return Err(std::string("item has no data"));
    // The local row's type steers this merge, unlike the fold above, which goes by the incoming
    // envelope.
    auto data = vault_core::passkey_records::merge_item_data((*local)->item_type, *local_data, view->data,
                                                             (*local)->updated_at, view->updated_at);
    if (!data) return Err(data.error());
    const Json envelope = vault_core::merge::merge_envelope(row_envelope(**local), view->envelope, (*local)->updated_at,
                                                            view->updated_at, vault::iso8601_now());
    auto row = merged_row(vault_id, *key, **local, envelope, *data);
    if (!row) return Err(row.error());
    // Compared with the newest remote version and not with the folded view, so anything added by
    // the local row or by an earlier staged version is sent back.
    const bool requeue = !common::json::deep_equal(*data, *remote_data) || view->older_key;
    auto done = commit_drain(conn, id, seqs, newest, UpsertStep{std::move(*row), requeue ? key : nullptr});
    if (!done) return Err(done.error());
    return ItemResult(GroupOutcome::merged);
}

// unchanged moves no counter, so a drain that only settled such groups equals a default report and
// the cycle hook logs nothing for it.
void count(DrainReport& report, GroupOutcome outcome) {
    switch (outcome) {
        case GroupOutcome::adopted: ++report.adopted; break;
        case GroupOutcome::merged: ++report.merged; break;
        case GroupOutcome::tombstoned: ++report.tombstoned; break;
        case GroupOutcome::unchanged: break;
    }
}

// A failure to park is only logged; the group is then tried again on the next drain. The delay is
// shown in whole seconds, so a retry_at 90500 ms after now reads as 90 s.
void park(vault::Connection& conn, const std::string& id, const std::vector<std::int64_t>& seqs,
          std::string_view reason, std::int64_t now) {
    auto parked = vr::park_group(conn, id, seqs, reason, now);
    if (!parked) {
        log()->warn("vault-sync: could not park the staged rows of {} ({})", id, parked.error());
        return;
    }
    log()->warn("vault-sync: staged rows of {} parked ({}); try {} again in {} s", id, reason, parked->attempts + 1,
                (parked->retry_at - now) / 1000);
}

}  // namespace

Json DrainReport::to_json() const {
    Json o = Json::object();
    o["adopted"] = adopted;
    o["merged"] = merged;
    o["tombstoned"] = tombstoned;
    o["skipped"] = skipped;
    return o;
}

std::string DrainReport::log_form() const {
    return "DrainReport{adopted: " + std::to_string(adopted) + ", merged: " + std::to_string(merged) +
           ", tombstoned: " + std::to_string(tombstoned) + ", skipped: " + std::to_string(skipped) + "}";
}

// Whole texts are matched first, then three prefixes whose endings vary. "vault_kdf_refused:
// remote kdf is absent" therefore parks, while vault_update_required and vault_rekeyed_elsewhere
// match nothing and are retried on every drain.
bool parks_group(std::string_view error) {
    static constexpr std::string_view kExact[] = {
        kNoKeyOpens,
        kForeignVault,
        kAeadFailed,
        kKdfMismatch,
        "staged payload carries no ciphertext",
        "staged payload carries no envelope",
        "staged item's payload version does not fit its type",
        "vault payload version unsupported",
    };
    if (std::ranges::find(kExact, error) != std::end(kExact)) return true;
    return error.starts_with(kKdfRefused) || error.starts_with("vault payload corrupt: ") ||
           error.starts_with("vault meta payload ");
}

std::expected<DrainReport, std::string> drain_incoming(vault::Connection& conn, const vault::VaultState& state) {
    DrainReport report;
    auto ids = vr::staged_item_ids(conn);
    if (!ids) return Err(ids.error());
    if (ids->empty()) return report;
    const std::string scope = scope_of(conn);
    // Points into the caller's state, which has to stay held and unchanged until the loop ends.
    // Null means that the vault is locked.
    const Dek* key = state.dek ? &*state.dek : nullptr;
    // Read once, so that every group is judged and parked by the same instant.
    const std::int64_t now = vault::now_unix_millis();
    for (const auto& id : *ids) {
        auto group = vr::staged_for(conn, id);
        if (!group) return Err(group.error());
        const auto seqs = seqs_of(*group);
        auto parked = vr::parked_group(conn, id);
        if (!parked) return Err(parked.error());
        // A park covers exactly the rows it was made for. If 4 and 5 were parked and 6 is staged
        // since, the lists differ and the group is tried at once, whatever its retry time.
        if (*parked && (*parked)->seqs == seqs && now < (*parked)->retry_at) {
            log()->debug("vault-sync: staged rows of {} stay parked ({})", id, (*parked)->reason);
            ++report.skipped;
            continue;
        }

        std::expected<GroupOutcome, std::string> outcome = Err(std::string(kEmptyGroup));
        if (id == vr::kMetaItemId) {
            outcome = drain_meta(conn, scope, key, *group);
        } else {
            auto item = drain_item(conn, scope, key, id, *group);
            if (!item)
                outcome = Err(item.error());
            else if (std::holds_alternative<Foreign>(*item))
                outcome = Err(std::string(kForeignVault));
            else
                outcome = std::get<GroupOutcome>(*item);
        }
        if (outcome) {
            count(report, *outcome);
            // The item's own commit already stands here, so a failure to remove the old park entry
            // is logged and does not turn the outcome into an error.
            if (*parked)
                if (auto u = vr::unpark_group(conn, id); !u) log()->warn("vault-sync: unpark of {} failed ({})", id, u.error());
            continue;
        }
        ++report.skipped;
        // drain_item has already logged a foreign group, which would otherwise be reported twice.
        if (outcome.error() != kForeignVault)
            log()->warn("vault-sync: drain of {} failed ({}) \u2014 staging row kept", id, outcome.error());
        if (parks_group(outcome.error())) park(conn, id, seqs, outcome.error(), now);
    }
    return report;
}

void drain_on_engine_cycle(framework::AppHandle& app) {
    auto* db = app.try_state<sync::SyncDb>();
    vault::SharedVault* shared = vault::vault_of(app);
    if (!db || !shared) return;
    // Not waiting keeps the engine's cycle from hanging on a held vault. The guard lives to the
    // end of the function, so the state and the key inside it stay valid through the drain.
    auto guard = shared->try_lock();
    if (!guard) {
        log()->debug("vault-sync: vault busy, drain deferred to the next cycle");
        return;
    }
    const vault::VaultState& state = **guard;
    if (!state.unlocked()) return;

    auto report = db->with_conn([&](vault::Connection& conn) { return drain_incoming(conn, state); });
    if (!report) {
        log()->warn("vault-sync: engine drain skipped ({})", report.error());
    } else if (*report != DrainReport{}) {
        log()->info("vault-sync: engine drained {}", report->log_form());
        // A report with skipped groups alone is logged, but it raises no event because no row
        // changed.
        if (report->applied()) {
            Json payload = Json::object();
            payload["op"] = "sync";
            // The rows are committed by now. An exception let through would end the hook before
            // the newer-build check below.
            try {
                app.emit(std::string(vault::kChangedEvent), payload);
            } catch (...) {
            }
        }
    }

    auto required = db->with_conn([](vault::Connection& conn) -> std::expected<bool, std::string> {
        auto meta = vault::get_vault_meta(conn, scope_of(conn));
        if (!meta) return Err(meta.error());
        return needs_newer_build(conn, *meta ? &**meta : nullptr);
    });
    const bool now_required = required.value_or(false);
    // exchange stores the new state and yields the old one in a single step, so only a change is
    // announced. Cycles that find false, true, true, false raise the event at the second and the
    // fourth.
    if (UPDATE_REQUIRED_ANNOUNCED.exchange(now_required) != now_required) {
        Json payload = Json::object();
        payload["required"] = now_required;
        try {
            app.emit(std::string(kUpdateRequiredEvent), payload);
        } catch (...) {
        }
    }
}

}  // namespace quorvy::vault_sync
