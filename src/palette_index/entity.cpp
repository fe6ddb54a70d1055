/*
 * Turns one source row into a search entry and keeps the palette tables in step with it. reindex
 * reads the old entry, deletes it with its full-text row, has load build the entity from the
 * source tables, writes both rows again and may queue dependent records. load picks a loader by
 * src, and the extension loader reads further rows for board keys and folder paths. Every step
 * uses the caller's connection and passes a database error straight back, so after a failed
 * reindex only a rollback by the caller restores the old entry.
 */
#include "palette_index/entity.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/json.hpp"
#include "palette_index/body_text.hpp"
#include "palette_index/functions.hpp"

namespace quorvy::palette_index::entity {

namespace {

using functions::trim;

// json_valid stands in the WHERE clause because json_extract raises an error on malformed JSON. A
// row with broken data is therefore treated like a deleted one: the query returns nothing and the
// row is not indexed.
constexpr std::string_view kRequestSql =
    "SELECT workspace_id, collection_id, updated_at, json_extract(data, '$.name'),\n"
    "json_extract(data, '$.method'), json_extract(data, '$.url')\n"
    "FROM requests WHERE id = ?1 AND deleted = 0 AND json_valid(data)";

constexpr std::string_view kCollectionSql =
    "SELECT workspace_id, updated_at, json_extract(data, '$.name')\n"
    "FROM collections WHERE id = ?1 AND deleted = 0 AND json_valid(data)";

// The columns are read by position through the Col enum further down, so one that is added,
// removed or moved here must change there too. The table needs the alias e because the shared
// kIndexedRecords condition, appended at the end, refers to it.
const std::string kExtensionSql = std::string(
    "SELECT e.workspace_id, e.extension_id, e.record_type, e.parent_id, e.updated_at,\n"
    "json_extract(e.data, '$.title'), json_extract(e.data, '$.name'),\n"
    "json_extract(e.data, '$.number'), json_extract(e.data, '$.scope_id'),\n"
    "json_extract(e.data, '$.tags'), json_extract(e.data, '$.location'),\n"
    "json_extract(e.data, '$.start'), json_extract(e.data, '$.start_date'),\n"
    "json_extract(e.data, '$.override_of'), json_extract(e.data, '$.scopeId'),\n"
    "json_extract(e.data, '$.keyPrefix'), json_extract(e.data, '$.keyPrefixAliases')\n"
    "FROM extension_documents e\n"
    "WHERE e.id = ?1 AND e.deleted = 0 AND json_valid(e.data) AND ") + std::string(kIndexedRecords);

constexpr std::string_view kBoardSql =
    "SELECT json_extract(data, '$.keyPrefix'), json_extract(data, '$.keyPrefixAliases')\n"
    "FROM extension_documents\n"
    "WHERE id = ?1 AND record_type = 'board' AND deleted = 0 AND json_valid(data)";

// Accepts any record type of the documents extension as an ancestor. record_type is selected so
// that the walk knows which field holds the display name.
constexpr std::string_view kAncestorSql =
    "SELECT parent_id, record_type, json_extract(data, '$.title'), json_extract(data, '$.name'),\n"
    "json_extract(data, '$.scopeId')\n"
    "FROM extension_documents\n"
    "WHERE id = ?1 AND extension_id = 'documents' AND deleted = 0 AND json_valid(data)";

constexpr std::string_view kExistingSql =
    "SELECT id, title, detail, scope, kind FROM palette_entries WHERE src = ?1 AND src_id = ?2";
constexpr std::string_view kDeleteFtsSql = "DELETE FROM palette_fts WHERE rowid = ?1";
constexpr std::string_view kDeleteEntrySql = "DELETE FROM palette_entries WHERE id = ?1";
constexpr std::string_view kInsertEntrySql =
    "INSERT INTO palette_entries (src, src_id, kind, scope, parent_id, title, detail, title_norm, updated_at, meta)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr std::string_view kInsertFtsSql = "INSERT INTO palette_fts (rowid, title, detail) VALUES (?1, ?2, ?3)";
// Finds the children through the index itself, by the parent_id stored in their entries, so a
// child without an entry is not queued. Such a child reads the parent's current data when it is
// first indexed.
constexpr std::string_view kRequeueChildrenSql =
    "INSERT INTO palette_queue (src, src_id)\n"
    "SELECT 'ext', src_id FROM palette_entries\n"
    "WHERE parent_id = ?1 AND kind IN ('task', 'document', 'folder') AND kind <> 'request'";

// Upper limit on the ancestors that one walk collects, and so on the number of names in a path.
constexpr std::size_t kMaxBreadcrumb = 32;

std::optional<std::string> non_empty(std::string value) {
    if (value.empty()) return std::nullopt;
    return value;
}

// The separator is added only once something has been written, so empty parts at the front leave
// no stray separator. An empty part later on would still get one; the callers here pass non-empty
// parts.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

// Keeps the order of first appearance, which matters because the first task key becomes the label.
// The linear search suits short lists.
void add_unique(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

Result<std::optional<Entity>> load_request(sync::Connection& conn, std::string_view id) {
    auto q = Query::cached(conn, kRequestSql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind(id); !b) return std::unexpected(b.error());
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    Entity e;
    e.id = std::string(id);
    e.scope = q->text(0).value_or("");
    e.parent_id = non_empty(q->text(1).value_or(""));
    e.updated_at = q->int_value(2);
    e.title = str_of(q->text_or_number(3));
    if (auto method = q->text(4)) {
        // A blank method, or one longer than 16 bytes once upper-cased, is left out, and the
        // detail then holds the URL alone. For example " get " becomes "GET".
        std::string upper = functions::upper(trim(*method));
        if (!upper.empty() && upper.size() <= 16) e.method = std::move(upper);
    }
    // The URL goes through url_safe before it reaches the detail, so the parts which that function
    // removes are neither stored nor searchable.
    std::optional<std::string> safe_url;
    if (auto url = q->text(5)) safe_url = non_empty(functions::url_safe(*url));
    if (e.method && safe_url) e.detail = *e.method + " " + *safe_url;
    else if (safe_url) e.detail = safe_url;
    else if (e.method) e.detail = e.method;
    e.kind = "request";
    return e;
}

Result<std::optional<Entity>> load_collection(sync::Connection& conn, std::string_view id) {
    auto q = Query::cached(conn, kCollectionSql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind(id); !b) return std::unexpected(b.error());
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    Entity e;
    e.id = std::string(id);
    e.scope = q->text(0).value_or("");
    e.updated_at = q->int_value(1);
    e.title = str_of(q->text_or_number(2));
    e.kind = "collection";
    return e;
}

// The columns of the extension statement, by position.
enum Col { Workspace, Extension, RecordType, Parent, Updated, Title, Name, Number, ScopeId, Tags, Location, Start,
           StartDate, OverrideOf, ScopeIdCamel, KeyPrefix, KeyPrefixAliases };

// Combines the task's number with the board's prefix and each alias. With number 7, prefix "ab"
// and aliases "old" and "AB", the label is "AB-7" and the detail "AB-7 OLD-7", so the task is also
// found under an earlier key. If the prefix is missing or blank, the first usable alias supplies
// the label. A missing or deleted board is not an error: the task is indexed without a key, and
// gets one when the board is indexed and queues its children.
Result<void> task_keys(sync::Connection& conn, Entity& e, std::int64_t number, const std::string& board_id) {
    auto q = Query::cached(conn, kBoardSql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind(board_id); !b) return std::unexpected(b.error());
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    std::vector<std::string> keys;
    if (auto prefix = q->text(0))
        if (auto key = functions::task_key(*prefix, number)) keys.push_back(std::move(*key));
    for (const auto& alias : json_strings(q->text(1)))
        if (auto key = functions::task_key(alias, number)) add_unique(keys, std::move(*key));
    if (!keys.empty()) {
        e.key_label = keys.front();
        e.detail = join(keys, " ");
    }
    return {};
}

// Result of a walk up the parents. root_scope can only be set when reached_root is true, and may
// still be empty if the topmost record has no scopeId.
struct Breadcrumb {
    std::string path;
    bool reached_root = false;
    std::optional<std::string> root_scope;
};

// Walks from the given parent towards the root, one query per level, then reverses the names so
// that the root comes first: a record in B, which lies in A, gets "A › B". A missing or deleted
// ancestor, a cycle or the length limit ends the walk early; the names found so far are kept, but
// reached_root stays false. Without a parent the path is empty and reached_root is false as well.
Result<Breadcrumb> breadcrumb(sync::Connection& conn, std::optional<std::string> current) {
    Breadcrumb out;
    std::vector<std::string> segments;
    std::unordered_set<std::string> visited;
    while (current) {
        if (segments.size() >= kMaxBreadcrumb) break;
        // insert reports false for an id met before, so records that are each other's ancestors
        // end the walk instead of repeating their names up to the limit.
        if (!visited.insert(*current).second) break;
        auto q = Query::cached(conn, kAncestorSql);
        if (!q) return std::unexpected(q.error());
        if (auto b = q->bind(*current); !b) return std::unexpected(b.error());
        auto row = q->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // Folders carry their display name in name, other records in title; these are columns 3
        // and 2 of the ancestor query.
        const bool folder = q->text(1) == "folder";
        std::string segment = str_of(q->text_or_number(folder ? 3 : 2));
        // An unnamed ancestor still takes a place in the path, so the depth stays visible and join
        // gets no empty part.
        segments.push_back(segment.empty() ? "\u2026" : std::move(segment));
        auto parent = q->text(0);
        if (!parent) {
            out.reached_root = true;
            out.root_scope = q->text(4);
            break;
        }
        current = std::move(parent);
    }
    std::reverse(segments.begin(), segments.end());
    out.path = join(segments, " \u203A ");
    return out;
}

// Reads the row and builds the entity by record type. Each branch copies the columns it needs out
// of the query before it runs a helper that issues statements of its own.
Result<std::optional<Entity>> load_extension(sync::Connection& conn, std::string_view id) {
    auto q = Query::cached(conn, kExtensionSql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind(id); !b) return std::unexpected(b.error());
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;

    Entity e;
    e.id = std::string(id);
    e.scope = q->text(Workspace).value_or("");
    e.updated_at = q->int_value(Updated);
    const std::string type = q->text(RecordType).value_or("");
    const auto row_parent = q->text(Parent);

    if (type == "task") {
        e.kind = "task";
        e.title = str_of(q->text_or_number(Title));
        // The board named in the data wins over the row's parent column. The chosen id is stored
        // as parent_id, even if no key can be built, because the requeue statement uses it to find
        // the board's tasks.
        auto board = q->text(ScopeId);
        if (!board) board = row_parent;
        e.parent_id = board;
        if (auto number = q->integer(Number); number && board) {
            // The board is read by a second statement; this row is done with.
            auto r = task_keys(conn, e, *number, *board);
            if (!r) return std::unexpected(r.error());
        }
        return e;
    }
    if (type == "board") {
        e.kind = "board";
        e.title = str_of(q->text_or_number(Name));
        // The detail lists the prefix and aliases in upper case without repeats: " ab " with
        // aliases "ab" and "old" gives "AB OLD". Since reindex compares details, a changed prefix
        // or alias also queues the board's tasks, whose keys depend on it.
        std::vector<std::string> keys;
        if (auto prefix = q->text(KeyPrefix)) {
            std::string key = functions::upper(trim(*prefix));
            if (!key.empty()) keys.push_back(std::move(key));
        }
        for (const auto& alias : json_strings(q->text(KeyPrefixAliases))) add_unique(keys, functions::upper(alias));
        if (!keys.empty()) e.detail = join(keys, " ");
        return e;
    }
    if (type == "event") {
        // Returning none here also removes an event that was indexed earlier and has since become
        // an override, because reindex has deleted the old entry by then.
        if (is_override(q->text(OverrideOf))) return std::nullopt;
        e.kind = "event";
        e.title = str_of(q->text_or_number(Title));
        if (auto location = q->text(Location)) e.detail = non_empty(std::string(trim(*location)));
        // start_date is consulted only when start yields no text. An empty value is left out, so
        // that meta_of writes no "st" field for it.
        auto start = q->text(Start);
        if (!start) start = q->text(StartDate);
        if (start && !start->empty()) e.start_at = std::move(start);
        return e;
    }
    if (type == "folder" || type == "document") {
        e.kind = type;
        e.title = str_of(q->text_or_number(type == "folder" ? Name : Title));
        e.parent_id = row_parent;
        auto tags = json_strings(q->text(Tags));
        auto own_scope = q->text(ScopeIdCamel);
        auto crumbs = breadcrumb(conn, row_parent);
        if (!crumbs) return std::unexpected(crumbs.error());
        // The scope of the topmost ancestor counts only if the walk really got there; after a
        // broken or cut-off walk the last name seen may not be the root. In that case, or when the
        // root has no scope or there is no parent, the record's own scopeId is used.
        auto root_scope = crumbs->reached_root && crumbs->root_scope ? crumbs->root_scope : own_scope;
        if (root_scope && !root_scope->empty()) e.root_scope_id = std::move(root_scope);
        std::string detail = crumbs->path;
        // Tags follow the path, each marked with "#": path "A › B" with tags x and y gives "A › B
        // · #x #y". Without a path the dot is left out, and with neither part the detail stays
        // unset.
        if (!tags.empty()) {
            for (auto& tag : tags) tag.insert(0, "#");
            if (!detail.empty()) detail += " \u00B7 ";
            detail += join(tags, " ");
        }
        e.detail = non_empty(std::move(detail));
        return e;
    }
    return std::nullopt;
}

// Copy of the old entry, taken before it is deleted. Its id addresses the two deletes, and the
// other fields serve the comparison and the result afterwards.
struct Indexed {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> detail;
    std::string scope;
    std::string kind;
};

}  // namespace

// The returned names are the src values that load accepts, so a kind added here needs a matching
// loader branch. The views point at string literals and stay valid for the whole run.
std::optional<std::string_view> src_of_kind(std::string_view kind) {
    if (kind == "task" || kind == "board" || kind == "event" || kind == "folder" || kind == "document") return "ext";
    if (kind == "request") return "req";
    if (kind == "collection") return "col";
    return std::nullopt;
}

std::string str_of(const std::optional<std::string>& value) {
    return value ? std::string(trim(*value)) : std::string();
}

// Lenient by design: absent text, invalid JSON or a value that is not an array gives an empty
// list, and elements that are not strings are skipped. For example [" a ", 3, ""] yields just "a".
std::vector<std::string> json_strings(const std::optional<std::string>& value) {
    std::vector<std::string> out;
    if (!value) return out;
    auto parsed = body_text::parse(*value);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& element : *parsed) {
        if (!element.is_string()) continue;
        std::string text(trim(element.get_ref<const std::string&>()));
        if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
}

bool is_override(const std::optional<std::string>& override_of) {
    return override_of && !override_of->empty() && *override_of != "null";
}

std::string meta_of(const Entity& e) {
    common::json::Json meta = common::json::Json::object();
    if (e.key_label) meta["k"] = *e.key_label;
    if (e.method) meta["m"] = *e.method;
    if (e.root_scope_id) meta["rs"] = *e.root_scope_id;
    if (e.start_at) meta["st"] = *e.start_at;
    // The replace handler substitutes invalid UTF-8 in a value; the default handler would throw an
    // exception out of the indexing run.
    return meta.dump(-1, ' ', false, common::json::Json::error_handler_t::replace);
}

Result<std::optional<Entity>> load(sync::Connection& conn, std::string_view src, std::string_view id) {
    if (src == "req") return load_request(conn, id);
    if (src == "col") return load_collection(conn, id);
    if (src == "ext") return load_extension(conn, id);
    return std::nullopt;
}

// Works for new, changed and vanished rows alike, since the old entry is removed first and a new
// one is written only if load finds something. An unknown src therefore just deletes.
Result<Reindexed> reindex(sync::Connection& conn, std::string_view src, std::string_view src_id) {
    std::optional<Indexed> before;
    {
        auto q = Query::cached(conn, kExistingSql);
        if (!q) return std::unexpected(q.error());
        if (auto b = q->bind(src, src_id); !b) return std::unexpected(b.error());
        auto row = q->next();
        if (!row) return std::unexpected(row.error());
        if (*row)
            before = Indexed{q->int_value(0), q->text_or_number(1).value_or(""), q->text_or_number(2),
                             q->text(3).value_or(""), q->text(4).value_or("")};
    }
    if (before) {
        // Both rows share one id, so the id read above removes the full-text row and the entry.
        for (auto sql : {kDeleteFtsSql, kDeleteEntrySql}) {
            auto q = Query::cached(conn, sql);
            if (!q) return std::unexpected(q.error());
            if (auto b = q->bind(before->id); !b) return std::unexpected(b.error());
            if (auto r = q->run(); !r) return std::unexpected(r.error());
        }
    }
    auto loaded = load(conn, src, src_id);
    if (!loaded) return std::unexpected(loaded.error());
    const auto& entity = *loaded;
    if (entity) {
        // The entry keeps the title as written for display, while the full-text row gets the
        // folded form: "Éclair" is stored as is but searched as "eclair". title_norm receives just
        // the folded beginning.
        const std::string folded = functions::norm(entity->title);
        const std::string prefix = functions::title_prefix(entity->title);
        {
            auto q = Query::cached(conn, kInsertEntrySql);
            if (!q) return std::unexpected(q.error());
            if (auto b = q->bind(src, entity->id, entity->kind, entity->scope, entity->parent_id, entity->title,
                                 entity->detail, prefix, entity->updated_at, meta_of(*entity));
                !b)
                return std::unexpected(b.error());
            if (auto r = q->run(); !r) return std::unexpected(r.error());
        }
        // Must be read before any further insert on this connection. The full-text row takes this
        // id as its rowid, and a later delete depends on the two being equal.
        const std::int64_t entry_id = last_insert_rowid(conn);
        std::optional<std::string> folded_detail;
        if (entity->detail) folded_detail = functions::norm(*entity->detail);
        auto q = Query::cached(conn, kInsertFtsSql);
        if (!q) return std::unexpected(q.error());
        if (auto b = q->bind(entry_id, folded, folded_detail); !b) return std::unexpected(b.error());
        if (auto r = q->run(); !r) return std::unexpected(r.error());
    }

    // Nothing was indexed and nothing is now, so the result stays empty and no children are
    // queued.
    if (!before && !entity) return Reindexed{};
    // An entry that appears or disappears counts as changed, because children show the parent's
    // name or key. Renaming a folder queues its direct children; when one of them is reindexed its
    // path differs, which queues the next level, so the change travels down step by step.
    const bool changed = !before || !entity || before->title != entity->title || before->detail != entity->detail;
    // When the row is gone the old kind decides, so deleting a folder still queues the children
    // that show its name.
    const std::string kind = entity ? entity->kind : before->kind;
    if (changed && src == "ext" && (kind == "board" || kind == "folder" || kind == "document")) {
        auto q = Query::cached(conn, kRequeueChildrenSql);
        if (!q) return std::unexpected(q.error());
        if (auto b = q->bind(src_id); !b) return std::unexpected(b.error());
        if (auto r = q->run(); !r) return std::unexpected(r.error());
    }
    // Both scopes are reported because a record may have moved: they differ after a move, and one
    // is unset when the entry is new or was removed.
    Reindexed out;
    out.kind = kind;
    if (before) out.scope_before = before->scope;
    if (entity) out.scope_after = entity->scope;
    return out;
}

}  // namespace quorvy::palette_index::entity
