// The snapshot taken before a merge and the row-by-row check after it.
#include <algorithm>

#include "common/json_canonical.hpp"
#include "common/json_compare.hpp"
#include "device_migration/device_migration.hpp"
#include "device_migration/sql_value.hpp"

namespace quorvy::device_migration {

using detail::Value;

namespace {

// Guards a merge of a signed-out file into an account database with a snapshot before it and a
// check after it. The snapshot lists the ids the account already holds and the local rows adopted
// or claimed earlier; the check needs it to tell those from the rows this merge brought. Both
// steps open the account, attach the local file under an alias of their own and read the adoption
// state through that alias. The check then walks each hand-off table and stops at the first lost
// or altered row, returning its description as the error.
Json json_or_null(const Value& v) {
    if (!v.is_text()) return nullptr;
    auto parsed = common::json::read(v.bytes);
    return parsed ? *parsed : Json(nullptr);
}

}  // namespace

// Must run before the merge: ids read afterwards would include the merged rows, and the later
// adoption state would make verify_merge skip the very rows it has to compare.
std::expected<PreMergeIds, std::string> snapshot_pre_merge_ids(const fs::path& account_db, const fs::path& local_db,
                                                               std::string_view user_id, std::string_view key_text) {
    auto conn = detail::open_account(account_db.native(), key_text);
    if (!conn) return std::unexpected(conn.error());
    PreMergeIds snap;
    for (std::string_view table : WORKSPACE_TABLES) {
        auto ids = detail::text_column(*conn, "SELECT id FROM " + std::string(table));
        if (!ids) return std::unexpected(ids.error());
        snap.existing_ids[std::string(table)] = {ids->begin(), ids->end()};
    }
    // Document ids go into a set of their own, which verify_merge picks for the extension
    // documents table; the other tables are looked up by name.
    auto docs = detail::text_column(*conn, "SELECT id FROM extension_documents");
    if (!docs) return std::unexpected(docs.error());
    snap.existing_document_ids = {docs->begin(), docs->end()};

    // The last argument says whether the account was opened with a key. The alias must match the
    // "local_pre." prefix passed to read_adoption_state below.
    if (auto a = detail::attach_local(*conn, local_db.native(), "local_pre", !key_text.empty()); !a)
        return std::unexpected(a.error());
    auto state = read_adoption_state(*conn, "local_pre.", &*conn, "", user_id);
    if (!state) return std::unexpected(state.error());
    snap.adopted = std::move(state->adopted);
    snap.claimed_rows = std::move(state->claimed_rows);
    (void)conn->exec("DETACH DATABASE local_pre");
    return snap;
}

// Checks in order: file integrity, survival of the earlier rows, then each local row against its
// copy. An empty result means that all of them passed.
std::expected<void, std::string> verify_merge(const fs::path& account_db, const fs::path& local_db,
                                              const PreMergeIds& snap, std::string_view user_id,
                                              std::string_view key_text) {
    auto conn = detail::open_account(account_db.native(), key_text);
    if (!conn) return std::unexpected(conn.error());
    {
        // SQLite answers with the single row "ok" for a sound database and with one row per
        // problem otherwise, so the first row decides. No row at all counts as a failure too.
        auto check = detail::text_column(*conn, "PRAGMA integrity_check");
        if (!check) return std::unexpected(check.error());
        const std::string first = check->empty() ? std::string() : check->front();
        if (first != "ok")
            return std::unexpected("verify_merge: post-merge integrity_check reported '" + first + "', not ok");
    }
    if (auto a = detail::attach_local(*conn, local_db.native(), "local_verify", !key_text.empty()); !a)
        return std::unexpected(a.error());
    auto state = read_adoption_state(*conn, "local_verify.", &*conn, "", user_id);
    if (!state) return std::unexpected(state.error());

    // Ids of all tables go into one map, since a reference or a JSON document can name a row of
    // another table. The js_claims come last and replace an entry already there for the same local
    // id.
    sync::records::IdRemap remap;
    for (const auto& [_, ids] : state->adopted)
        for (const auto& [local, adopted] : ids) remap.planned[local] = adopted;
    for (const auto& [local, adopted] : state->js_claims) remap.planned[local] = adopted;
    {
        // A pair whose ids both end in the companion suffix also yields the pair without it, one
        // level at a time. With S as the suffix, aSS -> bSS adds aS -> bS and a -> b. The pairs
        // are collected first because planned must not grow while it is being iterated.
        constexpr std::string_view body = sync::records::kCompanionSuffix;
        std::vector<std::pair<std::string, std::string>> owners;
        for (const auto& [local, adopted] : remap.planned) {
            std::string l = local, a = adopted;
            while (l.ends_with(body) && a.ends_with(body)) {
                l.resize(l.size() - body.size());
                a.resize(a.size() - body.size());
                owners.emplace_back(l, a);
            }
        }
        // emplace leaves an existing entry alone, so a mapping read from the adoption state wins
        // over one derived here.
        for (auto& [l, a] : owners) remap.planned.emplace(std::move(l), std::move(a));
    }
    const std::string personal = personal_scope(user_id);
    // An id without a mapping comes back unchanged: a reference to a row that was not re-keyed is
    // expected to stay as it was.
    const auto mapped = [&](const std::string& text) {
        auto it = remap.planned.find(text);
        return it == remap.planned.end() ? text : it->second;
    };

    for (std::string_view table_view : handoff_tables()) {
        const std::string table(table_view);
        const bool docs = table_view == kExtensionDocuments;
        // Stays null when the snapshot has no set for this table, and the survival check is then
        // skipped.
        const std::set<std::string>* existing = nullptr;
        if (docs) {
            existing = &snap.existing_document_ids;
        } else if (auto it = snap.existing_ids.find(table); it != snap.existing_ids.end()) {
            existing = &it->second;
        }
        if (existing) {
            // Only the presence of an earlier row is tested, not its content. The table name is
            // joined into the text because SQL parameters can stand for values but not for names.
            const std::string sql = "SELECT EXISTS(SELECT 1 FROM " + table + " WHERE id = ?1)";
            for (const auto& id : *existing) {
                auto hit = detail::exists(*conn, sql, id);
                if (!hit) return std::unexpected(hit.error());
                if (!*hit)
                    return std::unexpected("verify_merge: pre-existing destination row " + id + " in " + table +
                                           " vanished during merge");
            }
        }

        auto columns = detail::table_columns(*conn, table);
        if (!columns) return std::unexpected(columns.error());
        int id_index = -1;
        for (std::size_t i = 0; i < columns->size(); ++i)
            if ((*columns)[i] == "id") id_index = static_cast<int>(i);
        // Both queries use this one list, so index i means the same column in the local row, in
        // the copy and in columns.
        const std::string list = detail::join(*columns, ", ");
        const auto refs = reference_columns(table_view);
        // The prefix is needed to reach the local file: SQLite resolves a bare table name to the
        // main database, here the account, before any attached one.
        auto local_rows = detail::Stmt::prepare(*conn, "SELECT " + list + " FROM local_verify." + table);
        if (!local_rows) return std::unexpected(local_rows.error());
        if (id_index < 0) return std::unexpected("verify_merge: " + table + " has no id column");
        auto copy = detail::Stmt::prepare(*conn, "SELECT " + list + " FROM " + table + " WHERE id = ?1");
        if (!copy) return std::unexpected(copy.error());

        const auto adopted_here = state->adopted.find(table);
        const auto was_adopted = snap.adopted.find(table);
        const auto was_claimed = snap.claimed_rows.find(table);
        for (;;) {
            auto row = local_rows->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            const Value id = local_rows->column(id_index);
            if (!id.is_text()) return std::unexpected("verify_merge: " + table + " has a non-text id " + id.describe());
            // Rows settled before this merge are passed over. This has to come before the lookup
            // of the new id, or a row that was only claimed would be reported as dropped.
            if ((was_adopted != snap.adopted.end() && was_adopted->second.contains(id.bytes)) ||
                (was_claimed != snap.claimed_rows.end() && was_claimed->second.contains(id.bytes)))
                continue;
            const std::string* new_id = nullptr;
            if (adopted_here != state->adopted.end())
                if (auto it = adopted_here->second.find(id.bytes); it != adopted_here->second.end())
                    new_id = &it->second;
            if (!new_id)
                return std::unexpected("verify_merge: local's " + table + " row " + id.bytes +
                                       " was neither adopted by this merge nor already held \u2014 it would have "
                                       "been silently dropped");
            // SQLite refuses to bind to a statement that has been stepped and not reset, so the
            // reset comes before the bind.
            copy->reset();
            if (auto b = copy->bind_text(1, *new_id); !b) return std::unexpected(b.error());
            auto found = copy->step();
            if (!found || !*found)
                return std::unexpected("verify_merge: adopted " + table + " row " + id.bytes +
                                       " is missing from the destination under its new id " + *new_id + ": " +
                                       (found ? std::string("Query returned no rows") : found.error()));
            for (std::size_t i = 0; i < columns->size(); ++i) {
                const std::string& c = (*columns)[i];
                // These two columns may differ between the copies and are left out of the
                // comparison.
                if (c == "version" || c == "server_seq") continue;
                const Value mine = local_rows->column(static_cast<int>(i));
                const Value theirs = copy->column(static_cast<int>(i));
                bool same;
                // Compared as JSON values rather than bytes, after the local ids inside have been
                // replaced by the adopted ones.
                if (c == "data") {
                    same = common::json::deep_equal(sync::records::rewrite_json_ids(json_or_null(mine), remap),
                                                    json_or_null(theirs));
                } else if (c == "id" || std::find(refs.begin(), refs.end(), c) != refs.end()) {
                    if (!mine.is_text()) {
                        // The copy writes a reference that is not text as NULL.
                        same = theirs == (c == "id" ? mine : Value::null());
                    } else {
                        // For a local w1 adopted as w9, a reference to w1 must read w9 in the
                        // copy. A document in the local personal scope must instead have moved to
                        // the personal scope of this user.
                        const std::string expected = docs && c == "workspace_id" &&
                                                             mine.bytes == sync::records::kLocalPersonalScope
                                                         ? personal
                                                         : mapped(mine.bytes);
                        same = theirs == Value::text(expected);
                    }
                } else {
                    // The storage class counts as well: Integer(1) and Text("1") are a difference.
                    same = theirs == mine;
                }
                if (!same)
                    return std::unexpected("verify_merge: adopted " + table + " row " + id.bytes +
                                           " differs from local's copy by more than the re-key (column " + c + ")");
            }
            copy->reset();
        }
    }
    return {};
}

}  // namespace quorvy::device_migration
