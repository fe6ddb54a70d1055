// The merge of the signed-out rows into an account database that already
// holds data: one transaction on a connection of its own.
#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "device_migration/device_migration.hpp"
#include "device_migration/sql_value.hpp"
#include "sync/db/backup.hpp"

namespace quorvy::device_migration {

namespace {

auto log() { return common::logger("quorvy::device_migration"); }

// {s} marks where a schema prefix goes, so one statement serves both copies of the adoption
// record: the destination's and the one in the attached signed-out database. The upsert lets a key
// that is already present take the new value instead of failing on the conflict.
constexpr std::string_view kUpsertPref =
    "INSERT INTO {s}device_prefs (workspace_id, key, value) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(workspace_id, key) DO UPDATE SET value = excluded.value";

// The schema is spliced into the text because SQL parameters cannot stand for a schema name. With
// "local_src." the three characters of {s} give way to it and the statement starts "INSERT INTO
// local_src.device_prefs"; the dot has to be part of the argument.
std::string upsert_pref_sql(std::string_view schema) {
    std::string sql(kUpsertPref);
    sql.replace(sql.find("{s}"), 3, schema);
    return sql;
}

// One finished claim, held in memory while the transaction runs so that merge_into can repeat it
// in the signed-out database after the commit.
struct Adopted {
    std::string table;
    std::string local_id;
    std::string new_id;
};

// Abandons the transaction unless it was committed.
struct Rollback {
    Connection& conn;
    bool done = false;
    ~Rollback() {
        if (!done) (void)conn.exec("ROLLBACK");
    }
};

// Sends one copied row through the shared outbox statement. Success covers both a queued row and
// one skipped for its size; an error makes merge_into give up the whole transaction.
std::expected<void, std::string> queue_upload(detail::Stmt& outbox, std::string_view table, const RekeyedRow& row) {
    Json fields = Json::object();
    fields["set"] = row.set;
    fields["unset"] = Json::array();
    auto text = common::json::write_compact(fields);
    if (!text) return std::unexpected(text.error());
    // The cap applies to the bytes of the serialized text, and a row exactly at the cap is still
    // queued. Returning an error here instead would roll back every other row of the merge because
    // of one large one.
    if (text->size() > kOutboxFieldCap) {
        log()->error("device_migration: merge outbox row {}/{}/{} is {} bytes, over the {}-byte per-op cap \u2014 not "
                     "queued. The merged local row is unaffected; the rest of this scope's outbox keeps draining.",
                     row.scope, table, row.new_id, text->size(), kOutboxFieldCap);
        return {};
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and the
    // previous row left it in that state.
    outbox.reset();
    std::expected<void, std::string> b = outbox.bind_text(1, row.scope);
    if (b) b = outbox.bind_text(2, table);
    if (b) b = outbox.bind_text(3, row.new_id);
    if (b) b = outbox.bind_text(4, *text);
    if (b) b = outbox.bind(5, detail::Value::of_int(sync::backup::now_ms()));
    if (!b) return b;
    if (auto r = outbox.step(); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace

Json to_json(const MergeReport& r) {
    Json out = Json::object();
    out["workspace_rows_merged"] = r.workspace_rows_merged;
    out["personal_docs_merged"] = r.personal_docs_merged;
    out["id_collisions_rekeyed"] = r.id_collisions_rekeyed;
    out["vault_left_orphaned_in_local"] = r.vault_left_orphaned_in_local;
    return out;
}

// Works in strict order: choose the rows, fix all new ids, copy, queue and claim, commit, then
// record the claims on the signed-out side. Any error up to the commit leaves the account as it
// was. After the commit, failures are only logged and the report is still returned, because the
// data has already landed.
std::expected<MergeReport, std::string> merge_into(const fs::path& account_db, const fs::path& local_db,
                                                   std::string_view user_id, std::string_view key_text) {
    auto conn = detail::open_account_with_local(account_db.native(), local_db.native(), "local_src", key_text);
    if (!conn) return std::unexpected(conn.error());
    const std::string personal = personal_scope(user_id);
    MergeReport report;
    std::vector<Adopted> ledger;
    {
        // Taken as a writer from the start: a deferred transaction that read
        // first fails at once when another connection wrote meanwhile.
        if (auto r = conn->exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
        // Created only once BEGIN has succeeded, so each early return below undoes the work. The
        // statements prepared later in this block are destroyed before it, and are therefore
        // finalized by the time ROLLBACK runs.
        Rollback rollback{*conn};

        // Read inside the write transaction, so no other connection can change the account's
        // claims between this check and the inserts.
        auto state = read_adoption_state(*conn, "local_src.", &*conn, "", user_id);
        if (!state) return std::unexpected(state.error());

        // Holds, per table, the ids that are not yet taken. The order given by handoff_tables is
        // kept and is also the order of the inserts.
        std::vector<std::pair<std::string_view, std::vector<std::string>>> plan;
        for (std::string_view table : handoff_tables()) {
            auto ids = detail::text_column(*conn, "SELECT id FROM local_src." + std::string(table));
            if (!ids) return std::unexpected(ids.error());
            std::vector<std::string> kept;
            for (auto& id : *ids)
                if (!state->is_taken(table, id)) kept.push_back(std::move(id));
            plan.emplace_back(table, std::move(kept));
        }

        // Earlier claims are loaded next to the new ones so that references to rows adopted before
        // still resolve. If collection c1 was adopted earlier as x9, a request copied now that
        // points at c1 has to point at x9.
        sync::records::IdRemap remap;
        for (const auto& [local, adopted] : state->js_claims) {
            remap.planned[local] = adopted;
            remap.migrating.insert(local);
        }
        // These entries are assigned after the js_claims, so where both name the same local id,
        // this one wins.
        for (const auto& [_, ids] : state->adopted)
            for (const auto& [local, adopted] : ids) {
                remap.planned[local] = adopted;
                remap.migrating.insert(local);
            }
        // Every id gets its replacement before the first row is copied, since a row may refer to
        // one that is copied later. The returned id is checked only for failure; copy_rekeyed_rows
        // takes it from remap.planned and rejects an id with no entry there.
        for (const auto& [_, ids] : plan)
            for (const auto& id : ids) {
                if (auto fresh = sync::records::allocate_migrated_id(id, remap); !fresh)
                    return std::unexpected(fresh.error());
                remap.migrating.insert(id);
            }

        // Only counts, and changes no plan: each row gets its id from the remap whether or not it
        // collides. With w1 and w2 planned and w1 already in the account, the report says 1. It
        // runs ahead of the inserts, so rows added by this merge cannot be counted.
        for (const auto& [table, ids] : plan) {
            const std::string sql = "SELECT EXISTS(SELECT 1 FROM " + std::string(table) + " WHERE id = ?1)";
            for (const auto& id : ids) {
                auto hit = detail::exists(*conn, sql, id);
                if (!hit) return std::unexpected(hit.error());
                if (*hit) ++report.id_collisions_rekeyed;
            }
        }

        auto outbox = detail::Stmt::prepare(*conn,
                                            "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, "
                                            "base_version, created_at) VALUES (?1, ?2, ?3, 'upsert', ?4, NULL, ?5)");
        if (!outbox) return std::unexpected(outbox.error());
        auto pref = detail::Stmt::prepare(*conn, upsert_pref_sql(""));
        if (!pref) return std::unexpected(pref.error());

        // Copies, queues and claims one table at a time within the one transaction, so an account
        // never holds a copied row without its claim.
        for (const auto& [table, ids] : plan) {
            auto rows = copy_rekeyed_rows(*conn, table, ids, remap, personal);
            if (!rows) return std::unexpected(rows.error());
            for (const auto& row : *rows) {
                // A tombstone has never reached the service under its new id;
                // queued as an upsert it would come back to life there.
                if (row.deleted) continue;
                if (auto q = queue_upload(*outbox, table, row); !q) return std::unexpected(q.error());
            }
            // Runs over the ids and not over the queued rows, so tombstones and rows too large for
            // the outbox are claimed as well. Index i fits both lists because copy_rekeyed_rows
            // returns exactly one row per id, in the same order.
            for (std::size_t i = 0; i < ids.size(); ++i) {
                pref->reset();
                std::expected<void, std::string> b = pref->bind_text(1, personal);
                if (b) b = pref->bind_text(2, adoption_pref_key(table, ids[i]));
                if (b) b = pref->bind_text(3, (*rows)[i].new_id);
                if (!b) return std::unexpected(b.error());
                if (auto r = pref->step(); !r) return std::unexpected(r.error());
                ledger.push_back({std::string(table), ids[i], (*rows)[i].new_id});
            }
            (table == kExtensionDocuments ? report.personal_docs_merged : report.workspace_rows_merged) +=
                rows->size();
        }

        // The answer only sets a flag in the report. The query still sits before the commit, so
        // its failure rolls the merge back.
        auto vault = conn->query_int(
            "SELECT EXISTS(SELECT 1 FROM local_src.vault_meta WHERE workspace_id = 'vault:local')");
        if (!vault) return std::unexpected(vault.error());
        report.vault_left_orphaned_in_local = *vault != 0;

        // A failed COMMIT returns with done still false, which lets the guard issue the ROLLBACK.
        if (auto r = conn->exec("COMMIT"); !r) return std::unexpected(r.error());
        rollback.done = true;
    }

    // Waiting for the commit means the signed-out database never records a claim for a merge that
    // was rolled back. Each write here stands alone, so entries written before a failure remain.
    if (auto pref = detail::Stmt::prepare(*conn, upsert_pref_sql("local_src.")); !pref) {
        if (!ledger.empty())
            log()->warn("device_migration: could not record {}/{} in _local's adoption ledger ({}). The merge itself "
                        "is committed; the destination's own copy still prevents a re-offer until this account "
                        "signs out.",
                        ledger.front().table, ledger.front().local_id, pref.error());
    } else {
        for (const auto& entry : ledger) {
            pref->reset();
            std::expected<void, std::string> b = pref->bind_text(1, personal);
            if (b) b = pref->bind_text(2, adoption_pref_key(entry.table, entry.local_id));
            if (b) b = pref->bind_text(3, entry.new_id);
            // A step error is folded into b so that bind and step failures share one warning. The
            // loop then stops at the first failure, leaving the later entries unrecorded too.
            if (b) {
                if (auto r = pref->step(); !r) b = std::unexpected(r.error());
            }
            if (!b) {
                log()->warn("device_migration: could not record {}/{} in _local's adoption ledger ({}). The merge "
                            "itself is committed; the destination's own copy still prevents a re-offer until this "
                            "account signs out.",
                            entry.table, entry.local_id, b.error());
                break;
            }
        }
    }
    (void)conn->exec("DETACH DATABASE local_src");
    return report;
}

}  // namespace quorvy::device_migration
