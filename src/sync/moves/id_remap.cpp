/*
 * Plans fresh ids for stored records, rewrites references to them, and uses such a plan to carry
 * the rows of "personal:local" into an account's scope. The migration reads all rows first and
 * fills one IdRemap, and only then updates rows, scope roots and queued ops, so a reference
 * resolves whatever order the rows were read in. The updates run in a fixed order, because later
 * statements select by ids and scopes that earlier ones set or leave in place. A failure midway
 * returns with the earlier updates already made, so the caller must roll back its transaction.
 */
#include "sync/moves/id_remap.hpp"

#include <cassert>
#include <vector>

#include "common/uuid.hpp"

namespace quorvy::sync::records {

using Json = common::json::Json;

std::optional<std::string> IdRemap::remap_ref(const std::optional<std::string>& id) const {
    if (!id) return std::nullopt;
    // An id can be planned without migrating. If only "a::body" is collected, its owner "a" gets a
    // planned id too, but a reference to "a" stays "a", because no row will carry the new id.
    if (!migrating.contains(*id)) return id;
    auto it = planned.find(*id);
    // Where assertions are compiled out, a migrating id without a plan falls through to the next
    // line and is kept unchanged.
    assert(it != planned.end() && "every migrating id is planned");
    return it == planned.end() ? id : std::optional<std::string>(it->second);
}

std::expected<std::string, std::string> allocate_migrated_id(std::string_view old_id, IdRemap& remap) {
    // Looking in the plan first makes the result independent of order: owner and companion agree
    // whichever of them is asked for first.
    if (auto it = remap.planned.find(std::string(old_id)); it != remap.planned.end()) return it->second;
    std::string fresh;
    if (old_id.ends_with(kCompanionSuffix)) {
        // The owner is planned by the same function: "a::body" first plans "a" as X, then becomes
        // "X::body", and a later call for "a" finds X. Each call strips one suffix, so the
        // recursion ends.
        auto owner = allocate_migrated_id(old_id.substr(0, old_id.size() - kCompanionSuffix.size()), remap);
        if (!owner) return owner;
        fresh = *owner + std::string(kCompanionSuffix);
    } else {
        auto id = common::uuid_v4();
        if (!id) return id;
        fresh = std::move(*id);
    }
    remap.planned.emplace(std::string(old_id), fresh);
    return fresh;
}

// Builds a new value and recurses through arrays and objects. Only a string that equals an old id
// as a whole is replaced; an id inside longer text is kept. It consults `planned` and not
// `migrating`, so unlike remap_ref it also replaces an owner id that was planned just for a
// companion.
Json rewrite_json_ids(const Json& value, const IdRemap& remap) {
    if (value.is_string()) {
        auto it = remap.planned.find(value.get_ref<const std::string&>());
        return it == remap.planned.end() ? value : Json(it->second);
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& e : value) out.push_back(rewrite_json_ids(e, remap));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = rewrite_json_ids(it.value(), remap);
        return out;
    }
    return value;
}

bool is_personal_account_scope(std::string_view scope) {
    constexpr std::string_view prefix = "personal:";
    // The size check refuses a bare "personal:" with no id after it.
    return scope.starts_with(prefix) && scope.size() > prefix.size() && scope != kLocalPersonalScope;
}

namespace {

// A row's references as they stood before the move, all in old ids; the later passes look these up
// in the plan.
struct Collected {
    std::string id;
    std::optional<std::string> parent_id;
    std::optional<std::string> scope_root;
};

// Rewrites one member inside queued fields wherever it equals `old_id`. The path is joined into
// the SQL text and not bound, so it must be a fixed JSON path without quotes, as both callers
// pass. Where the member is absent, json_extract gives NULL, the comparison is not true, and the
// op is left alone.
std::expected<void, std::string> repoint_member(Connection& conn, std::string_view path, std::string_view new_id,
                                                std::string_view old_id) {
    const std::string p(path);
    auto st = Statement::prepare(conn, "UPDATE outbox SET fields = json_set(fields, '" + p +
                                           "', ?1) WHERE workspace_id = 'personal:local' AND entity_type = "
                                           "'extension_documents' AND json_valid(fields) AND json_extract(fields, '" +
                                           p + "') = ?2");
    if (!st) return std::unexpected(st.error());
    std::expected<void, std::string> b = st->bind_all(new_id, old_id);
    if (!b) return b;
    return st->run();
}

}  // namespace

std::expected<std::uint64_t, std::string> personal_migrate_local_scope_in(Connection& conn,
                                                                          std::string_view to_scope) {
    // Tested before the scope check, which would otherwise refuse "personal:local" with an error.
    if (to_scope == kLocalPersonalScope) return 0;
    if (!is_personal_account_scope(to_scope)) return std::unexpected(std::string(kNotPersonalTarget));

    std::vector<Collected> rows;
    {
        // The inner block ends the select before the rows it walks are updated. The query has no
        // filter on `deleted`, which is how tombstones come along, and it gives NULL for a scope
        // root that is missing, not text, or in invalid JSON.
        auto st = Statement::prepare(conn,
                                     "SELECT id, parent_id, CASE WHEN json_valid(data) AND json_type(data, "
                                     "'$.scope_id') = 'text' THEN json_extract(data, '$.scope_id') END FROM "
                                     "extension_documents WHERE workspace_id = 'personal:local'");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            Collected c;
            c.id = st->column_text(0);
            if (!st->column_is_null(1)) c.parent_id = st->column_text(1);
            if (!st->column_is_null(2)) c.scope_root = st->column_text(2);
            rows.push_back(std::move(c));
        }
    }

    if (!rows.empty()) {
        IdRemap remap;
        // Every id is planned before any row is updated, since a child may be read before its
        // parent.
        for (const auto& r : rows) {
            if (auto id = allocate_migrated_id(r.id, remap); !id) return std::unexpected(id.error());
            remap.migrating.insert(r.id);
        }
        // at() throws for an unplanned id, so this may only be given collected ids or ids found in
        // `migrating`.
        const auto new_id = [&](const std::string& old) -> const std::string& { return remap.planned.at(old); };

        // Under its fresh id the row starts over as a new record: the sequence number is cleared
        // and the version goes back to 1.
        auto move = Statement::prepare(conn,
                                       "UPDATE extension_documents SET id = ?1, parent_id = ?2, workspace_id = ?3, "
                                       "server_seq = NULL, version = 1 WHERE id = ?4 AND workspace_id = "
                                       "'personal:local'");
        if (!move) return std::unexpected(move.error());
        for (const auto& r : rows) {
            const auto parent = remap.remap_ref(r.parent_id);
            std::expected<void, std::string> b = move->reset();
            if (b) b = move->bind_all(new_id(r.id), parent, to_scope, r.id);
            if (b) b = move->run();
            if (!b) return std::unexpected(b.error());
        }

        // Runs after the ids have changed, so it finds rows by their new id. With "a" planned as X
        // and "b" as Y, a row "b" whose scope_id was "a" is now Y and gets scope_id X. A recorded
        // scope root implies valid JSON, so json_set has an object to work on.
        auto root = Statement::prepare(
            conn, "UPDATE extension_documents SET data = json_set(data, '$.scope_id', ?1) WHERE id = ?2");
        if (!root) return std::unexpected(root.error());
        for (const auto& r : rows) {
            // A scope root that is not among the moved rows keeps its old id.
            if (!r.scope_root || !remap.migrating.contains(*r.scope_root)) continue;
            std::expected<void, std::string> b = root->reset();
            if (b) b = root->bind(1, std::string_view(new_id(*r.scope_root)));
            if (b) b = root->bind(2, std::string_view(new_id(r.id)));
            if (b) b = root->run();
            if (!b) return std::unexpected(b.error());
        }

        // Field references first: they select by the signed-out scope, which
        // the entity pass below changes.
        for (const auto& r : rows) {
            if (auto b = repoint_member(conn, "$.set.parent_uid", new_id(r.id), r.id); !b)
                return std::unexpected(b.error());
            if (auto b = repoint_member(conn, "$.set.scope_id", new_id(r.id), r.id); !b)
                return std::unexpected(b.error());
        }
        // Sets the new id and the new scope in one update, so all queued ops of a record move
        // together.
        auto entity = Statement::prepare(
            conn, "UPDATE outbox SET entity_id = ?1, workspace_id = ?2 WHERE workspace_id = 'personal:local' AND "
                  "entity_id = ?3");
        if (!entity) return std::unexpected(entity.error());
        for (const auto& r : rows) {
            std::expected<void, std::string> b = entity->reset();
            if (b) b = entity->bind(1, std::string_view(new_id(r.id)));
            if (b) b = entity->bind(2, to_scope);
            if (b) b = entity->bind(3, std::string_view(r.id));
            if (b) b = entity->run();
            if (!b) return std::unexpected(b.error());
        }
    }

    // Also runs when no rows were collected: ops whose record has no row in the scope keep their
    // entity id and change scope only.
    auto rest = Statement::prepare(conn, "UPDATE outbox SET workspace_id = ?1 WHERE workspace_id = 'personal:local'");
    if (!rest) return std::unexpected(rest.error());
    if (auto b = rest->bind(1, to_scope); !b) return std::unexpected(b.error());
    if (auto b = rest->run(); !b) return std::unexpected(b.error());
    return rows.size();
}

}  // namespace quorvy::sync::records
