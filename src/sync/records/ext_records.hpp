#pragma once
// Extension records: the generic records that front-end extensions keep in
// extension_documents, one table for all extensions. The input record, the
// write statuses, the listed form of a stored row, canonical JSON and the
// record revision, and the writes and reads over the table: upsert, tombstone
// delete, compare-and-set, the four listing forms and scope-root sync.
//
// Every write that changes a row of a synchronised scope appends its outbox
// row in the same transaction; "device:" scopes never get outbox rows.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::sync::records {

using Json = common::json::Json;

inline constexpr std::string_view kExtensionEntityType = "extension_documents";
// Per-op cap in bytes of the outbox payload text; the boundary itself is queued.
inline constexpr std::uint64_t kRecordOpCap = 250000;
// Stored when a new record gives no sort key.
inline constexpr std::string_view kDefaultSortKey = "V";
// The parent member of outbox field sets.
inline constexpr std::string_view kParentMember = "parent_uid";

// One record as the front end (or a scope move) writes it. Read from an object
// with the keys id, record_type, parent_id, sort_key, data, or from an array
// of those values in that order.
struct RecordInput {
    std::string id;
    std::string record_type;
    std::optional<std::string> parent_id;
    std::optional<std::string> sort_key;
    Json data;  // null when absent

    bool operator==(const RecordInput&) const = default;
};

// Result of one record write.
struct WriteStatus {
    enum class Kind { Queued, Unchanged, LocalOnly, TooLarge };
    Kind kind = Kind::Queued;
    std::uint64_t bytes = 0;  // TooLarge only
    std::uint64_t cap = 0;    // TooLarge only

    static WriteStatus queued() { return {Kind::Queued}; }
    static WriteStatus unchanged() { return {Kind::Unchanged}; }
    static WriteStatus local_only() { return {Kind::LocalOnly}; }
    static WriteStatus too_large(std::uint64_t bytes) { return {Kind::TooLarge, bytes, kRecordOpCap}; }

    // "queued", "unchanged", "local_only" or "too_large".
    std::string_view name() const;
    // {"status":...} and, for too_large, "bytes" and "cap".
    Json to_json() const;
    bool operator==(const WriteStatus&) const = default;
};

// Per-record entry of a scope sync: {"id":...,"status":...}.
struct RecordOutcome {
    std::string id;
    WriteStatus status;
    Json to_json() const;
    bool operator==(const RecordOutcome&) const = default;
};

// Answer of a scope sync: {"changed":n,"results":[...]}.
struct ScopeWriteReport {
    std::uint64_t changed = 0;
    std::vector<RecordOutcome> results;
    Json to_json() const;
};

// A stored row as the listing reads it.
struct RecordRow {
    std::string id;
    std::string record_type;
    std::string sort_key;
    std::optional<std::string> parent_id;
    std::string data;  // JSON text, possibly unreadable
};

// The listed form: the data's members (when data is an object), then id,
// record_type, parent_id (or null) and sort_key, which replace data members of
// the same name in place.
Json record_json(const RecordRow& row);

// The input a stored row would be written back with (unreadable data reads as null).
RecordInput record_input(const RecordRow& row);

namespace canonical_json {
// Appends the canonical text of `value` to `out`: object members sorted by the
// bytes of their names at every depth, no whitespace, numbers in their JSON form.
std::expected<void, std::string> write(const Json& value, std::string& out);
}  // namespace canonical_json

// The first 16 lowercase hex characters of SHA-256 over the canonical text.
std::expected<std::string, std::string> record_rev(const Json& data);

// Field set of a record without a stored row: the data's members (when an
// object), then extension_id, record_type, parent_uid (when given) and
// sort_key (when given), replacing data members of those names in place.
Json outbox_set(std::string_view extension_id, const RecordInput& record);

// Appends one outbox row for a record, inside the caller's transaction, or
// decides that none is written: LocalOnly for a "device:" scope, TooLarge
// (logged) for a payload over the cap. `fields` is ignored for "delete".
std::expected<WriteStatus, std::string> append_outbox(Connection& conn, std::string_view scope_id,
                                                      std::string_view entity_id, std::string_view op,
                                                      const Json& fields, std::optional<std::int64_t> base_version);

// Writes one record inside a transaction the caller opened; never begins,
// commits or rolls back. Refuses an id held by another scope, or by another
// extension of the same scope, with "scope_mismatch:<id>". Content equal to a
// tombstone revives it.
std::expected<WriteStatus, std::string> upsert_record_outcome(Connection& conn, std::string_view scope_id,
                                                              std::string_view extension_id,
                                                              const RecordInput& record);

// One upsert in its own transaction.
std::expected<WriteStatus, std::string> upsert_record(Connection& conn, std::string_view scope_id,
                                                      std::string_view extension_id, const RecordInput& record);

// Tombstones the live record in its own transaction, with a "delete" outbox
// row; a missing record, one of another scope or extension, or a tombstone
// is no error and writes nothing.
std::expected<void, std::string> tombstone_extension_record(Connection& conn, std::string_view scope_id,
                                                            std::string_view extension_id,
                                                            std::string_view record_id);

// Compare-and-set in its own transaction; answers the revision of the new
// data. "too_large:<bytes>:250000" when the full set is over the cap (checked
// first, nothing written); "conflict:" when a revision is expected but there
// is no live record or its data is unreadable; "conflict:<current rev>" when
// the stored revision differs.
std::expected<std::string, std::string> cas_upsert_in(Connection& conn, std::string_view scope_id,
                                                      std::string_view extension_id, const RecordInput& record,
                                                      const std::optional<std::string>& expected_rev);

// The filter text after "FROM extension_documents": ?1 scope, ?2 extension,
// then the record type, then the scope root id.
std::string records_where(bool with_record_type, bool with_scope_root);

std::expected<std::vector<Json>, std::string> list_records(Connection& conn, std::string_view scope_id,
                                                           std::string_view extension_id,
                                                           std::optional<std::string_view> record_type,
                                                           std::optional<std::string_view> scope_root);

// Keeps id, record_type, parent_id, sort_key and the named keys; "a.b" keeps
// only member b of each object element of the array under a.
std::vector<Json> project_fields(std::vector<Json> records, const std::vector<std::string>& fields);

// {"id","record_type","parent_id","sort_key","updated_at","rev"} per record;
// rev is "" when the stored data is unreadable.
std::expected<std::vector<Json>, std::string> list_meta_in(Connection& conn, std::string_view scope_id,
                                                           std::string_view extension_id,
                                                           std::optional<std::string_view> record_type,
                                                           std::optional<std::string_view> scope_root);

// Makes the live records of one scope root equal to `records` in one
// transaction: each is upserted in order, every other live member of the root
// becomes a tombstone.
std::expected<ScopeWriteReport, std::string> sync_scope_in(Connection& conn, std::string_view scope_id,
                                                           std::string_view extension_id,
                                                           std::string_view scope_root,
                                                           const std::vector<RecordInput>& records);

}  // namespace quorvy::sync::records

template <>
struct quorvy::common::FromJson<quorvy::sync::records::RecordInput> {
    static constexpr std::string_view expecting = "struct RecordInput";
    static Result<quorvy::sync::records::RecordInput> read(const Json& v);
};
