// The scope takeover stash: upserts of extension records held while another
// cloud scope's live row keeps their id, replayed when that row goes.
#include "sync/engine/scope_takeover.hpp"

#include <utility>
#include <vector>

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/remote_apply.hpp"
#include "sync/engine/remote_apply_sql.hpp"

namespace quorvy::sync::scope_takeover {
namespace {

using Json = common::json::Json;
using remote::sql::integer;
using remote::sql::opt_int;
using remote::sql::text;

constexpr std::string_view kExtensionDocuments = "extension_documents";

// Keeps one entry per scope and entity, holding the whole change as JSON so that after_tombstone
// can replay it later.
std::expected<Decision, std::string> stash(Connection& conn, std::string_view scope_id, const RemoteChange& change) {
    std::string stored;
    try {
        auto t = common::json::write_compact(change.to_json());
        if (!t) return std::unexpected(t.error());
        stored = std::move(*t);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // An older change does not replace a newer one, and a missing server_seq counts as 0. With 12
    // stored, an incoming 9 or null writes nothing, while 12 or 13 replaces the entry.
    auto written = remote::sql::execute(
        conn,
        "INSERT INTO scope_takeover_stash (workspace_id, entity_id, server_seq, change, stashed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(workspace_id, entity_id) DO UPDATE SET "
        "server_seq = excluded.server_seq, change = excluded.change, stashed_at = excluded.stashed_at "
        "WHERE IFNULL(excluded.server_seq, 0) >= IFNULL(scope_takeover_stash.server_seq, 0)",
        {text(scope_id), text(change.entity_id), opt_int(change.server_seq), text(stored),
         integer(neighbours::now_unix_millis())});
    if (!written) return std::unexpected(written.error());
    if (*written > 0)
        common::logger("quorvy::sync")
            ->debug("scope_takeover: {} row {} held by another scope's live row; stashed", scope_id, change.entity_id);
    // Stashed is answered even when a newer entry was kept, since in both cases the caller must
    // not write this change to the row.
    return Decision::Stashed;
}

// Counts a tombstoned row as well, since `deleted` is not looked at.
std::expected<bool, std::string> row_in_scope(Connection& conn, std::string_view scope_id, std::string_view id) {
    auto s = Statement::prepare(conn, "SELECT EXISTS(SELECT 1 FROM extension_documents WHERE id = ?1 AND workspace_id = ?2)");
    if (!s) return std::unexpected(s.error());
    if (auto b = s->bind_all(id, scope_id); !b) return std::unexpected(b.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    return *row && s->column_int(0) != 0;
}

}  // namespace

bool is_cloud_scope(std::string_view scope_id) {
    return scope_id.starts_with("personal:") || scope_id.starts_with("team:");
}

std::expected<std::optional<Holder>, std::string> other_holder(Connection& conn, std::string_view scope_id,
                                                               std::string_view entity_id) {
    // Looks up by id alone, because one id has at most one row across all scopes.
    auto s = Statement::prepare(conn, "SELECT workspace_id, deleted FROM extension_documents WHERE id = ?1");
    if (!s) return std::unexpected(s.error());
    if (auto b = s->bind(1, entity_id); !b) return std::unexpected(b.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    std::string holder = s->column_text(0);
    // Empty covers three cases: no row, a row of the asking scope itself, and a row of a scope
    // that is not a cloud scope. A caller that needs to know which one must ask further, as
    // after_tombstone does with row_in_scope.
    if (holder == scope_id || !is_cloud_scope(holder)) return std::nullopt;
    return Holder{std::move(holder), s->column_int(1) != 0};
}

// Decides by the row's present holder: no other cloud holder means proceed, a live row means
// stash, and a tombstone is taken over unless its scope still has pending work for the record.
std::expected<Decision, std::string> before_upsert(Connection& conn, std::string_view scope_id,
                                                   const RemoteChange& change) {
    if (!is_cloud_scope(scope_id)) return Decision::Proceed;
    auto holder = other_holder(conn, scope_id, change.entity_id);
    if (!holder) return std::unexpected(holder.error());
    if (!*holder) return Decision::Proceed;
    if (!(*holder)->tombstone) return stash(conn, scope_id, change);

    auto pending = remote::entity_has_pending(conn, (*holder)->scope_id, kExtensionDocuments, change.entity_id);
    if (!pending) return std::unexpected(pending.error());
    if (*pending) return stash(conn, scope_id, change);

    // Moves the tombstone to the new scope and clears server_seq, so the number kept under the
    // former scope does not count in the new one. The deleted flag is left as it is; writing the
    // upsert is up to the caller after Proceed.
    auto moved = remote::sql::execute(
        conn, "UPDATE extension_documents SET workspace_id = ?1, server_seq = NULL WHERE id = ?2 AND workspace_id = ?3",
        {text(scope_id), text(change.entity_id), text((*holder)->scope_id)});
    if (!moved) return std::unexpected(moved.error());
    // The change in hand is about to be written, so an entry stashed earlier for this scope must
    // not be replayed over it.
    if (auto r = drop_entry(conn, scope_id, change.entity_id); !r) return std::unexpected(r.error());
    return Decision::Proceed;
}

std::expected<void, std::string> after_tombstone(Connection& conn, std::string_view scope_id,
                                                 std::string_view entity_id) {
    if (!is_cloud_scope(scope_id)) return {};
    if (auto r = drop_entry(conn, scope_id, entity_id); !r) return r;

    // Entries are collected first and the statement closed with its block, because the replay
    // below can write to the same stash table.
    std::vector<std::pair<std::string, std::string>> entries;
    {
        auto s = Statement::prepare(
            conn, "SELECT workspace_id, change FROM scope_takeover_stash WHERE entity_id = ?1 AND workspace_id <> ?2");
        if (!s) return std::unexpected(s.error());
        if (auto b = s->bind_all(entity_id, scope_id); !b) return b;
        for (;;) {
            auto row = s->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            entries.emplace_back(s->column_text(0), s->column_text(1));
        }
    }

    // An entry that cannot be read or applied ends the loop with an error, leaving it and the
    // later ones in the stash.
    for (const auto& [other, text_json] : entries) {
        auto parsed = common::json::read(text_json);
        if (!parsed) return std::unexpected(parsed.error());
        auto change = read_remote_change(*parsed);
        if (!change) return std::unexpected(change.error());
        if (auto applied = remote::apply_remote_change(conn, other, *change); !applied)
            return std::unexpected(applied.error());
        // The replay may not have placed the row. If team:b and team:c both wait and team:b's
        // replay takes the row, other_holder names team:b when team:c's turn comes, and team:c's
        // entry stays for a later tombstone.
        auto still = other_holder(conn, other, entity_id);
        if (!still) return std::unexpected(still.error());
        if (*still) continue;
        // No other holder does not yet mean success, as the row may be absent. The entry goes only
        // once the row stands in its scope.
        auto placed = row_in_scope(conn, other, entity_id);
        if (!placed) return std::unexpected(placed.error());
        if (*placed)
            if (auto r = drop_entry(conn, other, entity_id); !r) return r;
    }
    return {};
}

// Removing an entry that does not exist is a success, so callers need not check first.
std::expected<void, std::string> drop_entry(Connection& conn, std::string_view scope_id, std::string_view entity_id) {
    auto r = remote::sql::execute(conn, "DELETE FROM scope_takeover_stash WHERE workspace_id = ?1 AND entity_id = ?2",
                                  {text(scope_id), text(entity_id)});
    if (!r) return std::unexpected(r.error());
    return {};
}

// Clears what this scope was waiting for. Entries of other scopes that wait on a row held by it
// are untouched.
std::expected<void, std::string> drop_scope(Connection& conn, std::string_view scope_id) {
    auto r = remote::sql::execute(conn, "DELETE FROM scope_takeover_stash WHERE workspace_id = ?1", {text(scope_id)});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quorvy::sync::scope_takeover
