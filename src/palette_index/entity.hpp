#pragma once
// What the palette indexes of one source row: a request, a collection, or a
// task, board, document, folder or event record of an extension. `load`
// builds the entity without touching the index; `reindex` replaces the row's
// entry and its trigram row inside the caller's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "palette_index/sql.hpp"

namespace quorvy::palette_index::entity {

struct Entity {
    std::string id;
    std::string scope;
    std::string title;
    std::optional<std::string> parent_id;
    std::optional<std::string> detail;
    std::optional<std::string> key_label;
    std::optional<std::string> method;
    std::optional<std::string> root_scope_id;
    std::optional<std::string> start_at;
    std::string kind;
    std::int64_t updated_at = 0;
};

struct Reindexed {
    std::optional<std::string> kind;
    std::optional<std::string> scope_before;
    std::optional<std::string> scope_after;
};

// "ext", "req" or "col" for the seven indexed kinds; none for any other.
std::optional<std::string_view> src_of_kind(std::string_view kind);

// The entity of one source row; none when the row is not indexable.
Result<std::optional<Entity>> load(sync::Connection& conn, std::string_view src, std::string_view id);

// Deletes the row's entry, inserts the new one, and queues the children of a
// board, folder or document whose title or detail changed.
Result<Reindexed> reindex(sync::Connection& conn, std::string_view src, std::string_view src_id);

// The compact `meta` object of an entry: k, m, rs, st when present, else "{}".
std::string meta_of(const Entity& entity);

// The value trimmed, or the empty text.
std::string str_of(const std::optional<std::string>& value);
// The trimmed, non-empty string elements of a JSON array text.
std::vector<std::string> json_strings(const std::optional<std::string>& value);

// An event that overrides another: present, not empty and not "null". The
// count check uses the same test, so the two never disagree over an event.
bool is_override(const std::optional<std::string>& override_of);

// The same test in SQL, over the alias `e`.
inline constexpr std::string_view kIsOverrideSql =
    "(typeof(json_extract(e.data, '$.override_of')) = 'text'\n"
    " AND json_extract(e.data, '$.override_of') NOT IN ('', 'null'))";

// The records that the title index takes, over the alias `e`.
inline constexpr std::string_view kIndexedRecords =
    "((e.extension_id = 'task-manager' AND e.record_type IN ('task', 'board'))\n"
    "OR (e.extension_id = 'documents' AND e.record_type IN ('document', 'folder'))\n"
    "OR (e.extension_id = 'calendar' AND e.record_type = 'event'))";

}  // namespace quorvy::palette_index::entity
