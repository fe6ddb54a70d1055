/*
 * Stores extension records in the extension_documents table and, for synchronised scopes, queues
 * each change as an outbox row for sending. Upserts go through upsert_record_outcome, which reads
 * the stored row and then inserts or updates; deletes go through tombstone, which marks the row
 * instead of removing it. Both end in append_outbox and rely on a transaction opened further up,
 * so the row and its outbox entry commit together. Listings share one filter builder and one
 * column order. Revisions are hashes of canonical JSON, which lets a caller list them and later
 * hand one back for a compare-and-set.
 */
#include "sync/records/ext_records.hpp"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <array>
#include <unordered_set>

#include "common/json_canonical.hpp"
#include "common/json_compare.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::records {
namespace {

namespace cj = common::json;

// The stored data text as JSON; unreadable text reads as none.
std::optional<Json> parse_data(std::string_view text) {
    auto v = cj::read(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// Row count of the latest finished INSERT, UPDATE or DELETE on the connection. It must be read
// before any other write runs, since the next one replaces the number.
std::int64_t changes(Connection& conn) { return sqlite3_changes64(conn.handle()); }

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::string_view WriteStatus::name() const {
    switch (kind) {
        case Kind::Queued: return "queued";
        case Kind::Unchanged: return "unchanged";
        case Kind::LocalOnly: return "local_only";
        case Kind::TooLarge: return "too_large";
    }
    // Reached only when kind holds a value outside the enumerators; the switch covers all four.
    return "queued";
}

Json WriteStatus::to_json() const {
    Json out = Json::object();
    out["status"] = std::string(name());
    if (kind == Kind::TooLarge) {
        out["bytes"] = bytes;
        out["cap"] = cap;
    }
    return out;
}

// The status members are copied in beside the id rather than nested, so an oversized record gives
// {"id":...,"status":"too_large","bytes":...,"cap":...}.
Json RecordOutcome::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    const Json fields = status.to_json();
    for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
    return out;
}

Json ScopeWriteReport::to_json() const {
    Json list = Json::array();
    for (const auto& r : results) list.push_back(r.to_json());
    Json out = Json::object();
    out["changed"] = changed;
    out["results"] = std::move(list);
    return out;
}

Json record_json(const RecordRow& row) {
    Json out = Json::object();
    // Data that is unreadable or not an object adds no members, and the result then holds just the
    // four columns set below. Those are assigned after the data, so a data member called "id"
    // cannot hide the real row id.
    if (auto data = parse_data(row.data); data && data->is_object()) out = std::move(*data);
    out["id"] = row.id;
    out["record_type"] = row.record_type;
    out["parent_id"] = row.parent_id ? Json(*row.parent_id) : Json(nullptr);
    out["sort_key"] = row.sort_key;
    return out;
}

RecordInput record_input(const RecordRow& row) {
    RecordInput in;
    in.id = row.id;
    in.record_type = row.record_type;
    in.parent_id = row.parent_id;
    // The sort key is always filled in here, so writing this input back compares and stores the
    // row's own key and never falls back to the default.
    in.sort_key = row.sort_key;
    in.data = parse_data(row.data).value_or(Json(nullptr));
    return in;
}

namespace canonical_json {
std::expected<void, std::string> write(const Json& value, std::string& out) {
    // The text is built completely before anything is appended, so on failure `out` keeps its
    // earlier content.
    auto text = cj::write_canonical(value);
    if (!text) return std::unexpected(text.error());
    out += *text;
    return {};
}
}  // namespace canonical_json

// Hashing the canonical text rather than the stored text makes the revision independent of member
// order: {"a":1,"b":2} and {"b":2,"a":1} give the same value. Only the data counts; type, parent
// and sort key do not affect the revision.
std::expected<std::string, std::string> record_rev(const Json& data) {
    std::string text;
    if (auto r = canonical_json::write(data, text); !r) return std::unexpected(r.error());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    // EVP_Digest answers 1 on success. The length check guards the 8 bytes read below, which
    // become the 16 hex characters.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len < 8)
        return fail("record revision: SHA-256 failed");
    return common::to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

Json outbox_set(std::string_view extension_id, const RecordInput& record) {
    // Starts from a copy of the data, or from an empty object when the data is something else,
    // because the assignments below need an object to write into.
    Json set = record.data.is_object() ? record.data : Json::object();
    set["extension_id"] = std::string(extension_id);
    set["record_type"] = record.record_type;
    // A record without a parent gets no parent member at all. An explicit null is used only by
    // changed_set, where it means that an existing parent was removed.
    if (record.parent_id) set[std::string(kParentMember)] = *record.parent_id;
    if (record.sort_key) set["sort_key"] = *record.sort_key;
    return set;
}

namespace {

Json upsert_payload(const Json& set) {
    Json payload = Json::object();
    payload["set"] = set;
    payload["unset"] = Json::array();
    return payload;
}

}  // namespace

// Expects to run in the transaction that changed the record, so that neither the row nor its
// outbox entry can be committed alone. The three non-error results all let the caller go on and
// commit; only a serialisation or database failure comes back as an error.
std::expected<WriteStatus, std::string> append_outbox(Connection& conn, std::string_view scope_id,
                                                      std::string_view entity_id, std::string_view op,
                                                      const Json& fields, std::optional<std::int64_t> base_version) {
    // Checked before the size, so an oversized record in a device scope reports local_only and not
    // too_large.
    if (scope_id.starts_with("device:")) return WriteStatus::local_only();
    // A delete carries the JSON text null, 4 bytes long, and so can never hit the cap.
    const Json payload = op == "delete" ? Json(nullptr) : upsert_payload(fields);
    auto text = cj::write_compact(payload);
    if (!text) return std::unexpected(text.error());
    const std::uint64_t bytes = text->size();
    // The comparison is strict: a payload of 250000 bytes is queued, one of 250001 is not.
    if (bytes > kRecordOpCap) {
        common::logger("quorvy::sync::records")
            ->error("sync: {}/{}/{} outbox op is {} bytes, over the {}-byte per-op cap \u2014 not queued. The local row "
                    "is unaffected; the rest of this workspace's outbox keeps draining.",
                    scope_id, kExtensionEntityType, entity_id, bytes, kRecordOpCap);
        // This is a status, not an error: callers still commit the local row, and the result tells
        // them that nothing was queued for it.
        return WriteStatus::too_large(bytes);
    }
    auto st = Statement::prepare(conn,
                                 "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, "
                                 "created_at) VALUES (?1, 'extension_documents', ?2, ?3, ?4, ?5, ?6)");
    if (!st) return std::unexpected(st.error());
    std::expected<void, std::string> b = st->bind_all(scope_id, entity_id, op, *text, base_version, store::now_ms());
    if (!b) return std::unexpected(b.error());
    if (auto s = st->step(); !s) return std::unexpected(s.error());
    return WriteStatus::queued();
}

namespace {

// The parts of a stored row that an update needs: the old values to compare against, the version
// to name as the base of the change, and whether the row is a tombstone.
struct StoredRow {
    std::string data;
    std::int64_t version = 0;
    std::optional<std::string> parent_id;
    std::string sort_key;
    bool deleted = false;
};

// Three outcomes: an error, an empty optional when no row matches, or the row. Tombstones are
// returned too, which is what lets an upsert revive them. An id held by another scope or extension
// reads as absent here, and insert_record then detects it.
std::expected<std::optional<StoredRow>, std::string> read_stored(Connection& conn, std::string_view scope_id,
                                                                 std::string_view extension_id, std::string_view id) {
    auto st = Statement::prepare(conn,
                                 "SELECT data, version, parent_id, sort_key, deleted FROM extension_documents "
                                 "WHERE id = ?1 AND workspace_id = ?2 AND extension_id = ?3");
    if (!st) return std::unexpected(st.error());
    std::expected<void, std::string> b = st->bind_all(id, scope_id, extension_id);
    if (!b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<StoredRow>();
    StoredRow out;
    out.data = st->column_text(0);
    out.version = st->column_int(1);
    if (!st->column_is_null(2)) out.parent_id = st->column_text(2);
    out.sort_key = st->column_text(3);
    out.deleted = st->column_int(4) != 0;
    return std::optional<StoredRow>(std::move(out));
}

std::expected<WriteStatus, std::string> insert_record(Connection& conn, std::string_view scope_id,
                                                      std::string_view extension_id, const RecordInput& record,
                                                      const std::string& data_text) {
    // The default "V" goes into the local row only. outbox_set looks at the record itself, so an
    // omitted sort key is also absent from the queued set.
    const std::string sort_key = record.sort_key.value_or(std::string(kDefaultSortKey));
    // The id is unique over the table: a row of another scope or another
    // extension keeps it, and the write is refused.
    auto st = Statement::prepare(conn,
                                 "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, "
                                 "parent_id, data, sort_key, updated_at, version, deleted, server_seq) VALUES (?1, "
                                 "?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, 0, NULL) ON CONFLICT(id) DO NOTHING");
    if (!st) return std::unexpected(st.error());
    std::expected<void, std::string> b = st->bind_all(record.id, scope_id, extension_id, record.record_type,
                                                      record.parent_id, data_text, sort_key, store::now_ms());
    if (!b) return std::unexpected(b.error());
    if (auto s = st->step(); !s) return std::unexpected(s.error());
    // Zero changed rows means the conflict clause skipped the insert because the id is already
    // taken. This has to come before append_outbox, whose own INSERT would overwrite the count.
    if (changes(conn) == 0) return fail("scope_mismatch:" + record.id);
    // A new record has no earlier version to build on, so it is queued with its full field set and
    // without a base version.
    return append_outbox(conn, scope_id, record.id, "upsert", outbox_set(extension_id, record), std::nullopt);
}

// Whether type, parent or the given sort key differ from the stored row.
std::expected<bool, std::string> structure_differs(Connection& conn, const RecordInput& record) {
    // IS NOT compares NULL as an ordinary value: two missing parents count as equal, and a missing
    // one against "p1" as different, where != would yield NULL. The sort key is compared only when
    // the record gives one, because an omitted key means keep the stored one. Filtering by id
    // alone is enough, as the caller has already matched scope and extension.
    auto st = Statement::prepare(conn,
                                 "SELECT (parent_id IS NOT ?1) OR (?2 IS NOT NULL AND sort_key != ?2) OR "
                                 "(record_type != ?3) FROM extension_documents WHERE id = ?4");
    if (!st) return std::unexpected(st.error());
    std::expected<void, std::string> b = st->bind_all(record.parent_id, record.sort_key, record.record_type, record.id);
    if (!b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // No row counts as no difference.
    return *row && st->column_int(0) != 0;
}

// Builds the field set for an update from the new or altered top-level members. With stored
// {"a":1,"b":2} and new {"a":1,"b":3,"c":4}, the set receives b and c, while a is left out as
// equal. Comparison is deep, but a nested object that differs anywhere is sent whole.
Json changed_set(const Json& stored, const StoredRow& row, const RecordInput& record) {
    Json set = Json::object();
    if (stored.is_object() && record.data.is_object()) {
        for (auto it = record.data.begin(); it != record.data.end(); ++it) {
            auto old = stored.find(it.key());
            if (old == stored.end() || !cj::deep_equal(*old, it.value())) set[it.key()] = it.value();
        }
    }
    // Sent on every update, even when the type is the same. The column values are assigned after
    // the data loop, so they win over data members of the same name.
    set["record_type"] = record.record_type;
    const std::string parent(kParentMember);
    // Three cases: a parent that was removed is sent as null, a new or different one as its id,
    // and an unchanged one is left out.
    if (!record.parent_id && row.parent_id)
        set[parent] = nullptr;
    else if (record.parent_id && (!row.parent_id || *row.parent_id != *record.parent_id))
        set[parent] = *record.parent_id;
    if (record.sort_key && *record.sort_key != row.sort_key) set["sort_key"] = *record.sort_key;
    return set;
}

std::expected<WriteStatus, std::string> update_record(Connection& conn, std::string_view scope_id,
                                                      const RecordInput& record, const StoredRow& row,
                                                      const std::string& data_text) {
    const Json stored = parse_data(row.data).value_or(Json(nullptr));
    // The data comparison is done on parsed values, so a stored text that differs only in
    // whitespace or member order still counts as equal. The extra query runs only in that case,
    // since different data already requires a write.
    if (cj::deep_equal(stored, record.data)) {
        auto differs = structure_differs(conn, record);
        if (!differs) return std::unexpected(differs.error());
        // Equal content over a tombstone still revives it.
        if (!*differs && !row.deleted) return WriteStatus::unchanged();
    }
    const Json set = changed_set(stored, row, record);
    // An omitted sort key keeps the stored one through COALESCE, whereas an omitted parent clears
    // the column. Setting deleted to 0 is what revives a tombstone.
    auto st = Statement::prepare(conn,
                                 "UPDATE extension_documents SET record_type = ?1, parent_id = ?2, data = ?3, "
                                 "sort_key = COALESCE(?4, sort_key), updated_at = ?5, version = version + 1, "
                                 "deleted = 0 WHERE id = ?6");
    if (!st) return std::unexpected(st.error());
    std::expected<void, std::string> b = st->bind_all(record.record_type, record.parent_id, data_text, record.sort_key,
                                                      store::now_ms(), record.id);
    if (!b) return std::unexpected(b.error());
    if (auto s = st->step(); !s) return std::unexpected(s.error());
    // The base is the version read before the UPDATE: a row at version 4 is now at 5, and the
    // outbox entry names 4 as the version the change was made on.
    return append_outbox(conn, scope_id, record.id, "upsert", set, row.version);
}

}  // namespace

std::expected<WriteStatus, std::string> upsert_record_outcome(Connection& conn, std::string_view scope_id,
                                                              std::string_view extension_id,
                                                              const RecordInput& record) {
    auto stored = read_stored(conn, scope_id, extension_id, record.id);
    if (!stored) return std::unexpected(stored.error());
    // Serialised before the branch, so data that cannot be written as text fails before either
    // path touches the table.
    auto data_text = cj::write_compact(record.data);
    if (!data_text) return std::unexpected(data_text.error());
    // An empty result means no row under this scope and extension, not that the id is free; the
    // insert settles that.
    if (!*stored) return insert_record(conn, scope_id, extension_id, record, *data_text);
    return update_record(conn, scope_id, record, **stored, *data_text);
}

// The commit is reached for every WriteStatus, including too_large and local_only, because the
// local row is kept in those cases. An error returns without committing.
std::expected<WriteStatus, std::string> upsert_record(Connection& conn, std::string_view scope_id,
                                                      std::string_view extension_id, const RecordInput& record) {
    auto tx = store::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto status = upsert_record_outcome(conn, scope_id, extension_id, record);
    if (!status) return status;
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return status;
}

namespace {

// Needs an open transaction and an id that the caller has already matched to the scope, since the
// UPDATE filters by id alone. `version` is the value before the delete: for a row at 7, the
// tombstone is stored at 8 and the outbox entry is based on 7.
std::expected<void, std::string> tombstone(Connection& conn, std::string_view scope_id, std::string_view id,
                                           std::int64_t version) {
    auto st = Statement::prepare(
        conn, "UPDATE extension_documents SET deleted = 1, updated_at = ?1, version = version + 1 WHERE id = ?2");
    if (!st) return std::unexpected(st.error());
    std::expected<void, std::string> b = st->bind_all(store::now_ms(), id);
    if (!b) return b;
    if (auto s = st->step(); !s) return std::unexpected(s.error());
    // Only an error matters here. In a device scope the answer is local_only, and the tombstone
    // stays without an outbox row.
    auto appended = append_outbox(conn, scope_id, id, "delete", Json(nullptr), version);
    if (!appended) return std::unexpected(appended.error());
    return {};
}

}  // namespace

std::expected<void, std::string> tombstone_extension_record(Connection& conn, std::string_view scope_id,
                                                            std::string_view extension_id,
                                                            std::string_view record_id) {
    // Opened before the version is read, so the read and the tombstone belong to the same
    // transaction.
    auto tx = store::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto st = Statement::prepare(conn,
                                 "SELECT version FROM extension_documents WHERE id = ?1 AND workspace_id = ?2 AND "
                                 "extension_id = ?3 AND deleted = 0");
    if (!st) return std::unexpected(st.error());
    std::expected<void, std::string> b = st->bind_all(record_id, scope_id, extension_id);
    if (!b) return b;
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // Without a live match nothing is written and the empty transaction is simply committed, so
    // repeating a delete succeeds and queues no second entry.
    if (*row) {
        const std::int64_t version = st->column_int(0);
        if (auto t = tombstone(conn, scope_id, record_id, version); !t) return t;
    }
    return tx->commit();
}

std::expected<std::string, std::string> cas_upsert_in(Connection& conn, std::string_view scope_id,
                                                      std::string_view extension_id, const RecordInput& record,
                                                      const std::optional<std::string>& expected_rev) {
    // Measures the full field set even if the row exists and an update would queue only the
    // altered members. Unlike append_outbox it also applies the cap to device scopes. A payload of
    // 250001 bytes fails with "too_large:250001:250000" before a transaction is opened.
    auto full = cj::write_compact(upsert_payload(outbox_set(extension_id, record)));
    if (!full) return std::unexpected(full.error());
    if (full->size() > kRecordOpCap)
        return fail("too_large:" + std::to_string(full->size()) + ":" + std::to_string(kRecordOpCap));
    // Computed up front, so a hashing failure also leaves the database untouched.
    auto new_rev = record_rev(record.data);
    if (!new_rev) return std::unexpected(new_rev.error());

    auto tx = store::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // Without an expected revision there is no comparison, and the record is written over whatever
    // this scope and extension hold under the id.
    if (expected_rev) {
        // Runs in the same transaction as the write below. Tombstones are filtered out, so
        // expecting a revision of a deleted record is a conflict and does not revive it.
        auto st = Statement::prepare(conn,
                                     "SELECT data FROM extension_documents WHERE id = ?1 AND workspace_id = ?2 AND "
                                     "extension_id = ?3 AND deleted = 0");
        if (!st) return std::unexpected(st.error());
        std::expected<void, std::string> b = st->bind_all(record.id, scope_id, extension_id);
        if (!b) return std::unexpected(b.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return fail("conflict:");
        auto stored = parse_data(st->column_text(0));
        if (!stored) return fail("conflict:");
        auto current = record_rev(*stored);
        if (!current) return fail("conflict:");
        // The current revision follows the colon, so the caller can tell a changed record from a
        // missing or unreadable one, where the text ends at the colon.
        if (*current != *expected_rev) return fail("conflict:" + *current);
    }
    if (auto s = upsert_record_outcome(conn, scope_id, extension_id, record); !s) return std::unexpected(s.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return *new_rev;
}

std::string records_where(bool with_record_type, bool with_scope_root) {
    if (!with_scope_root)
        return with_record_type
                   ? " WHERE workspace_id = ?1 AND extension_id = ?2 AND deleted = 0 AND record_type = ?3"
                   : " WHERE workspace_id = ?1 AND extension_id = ?2 AND deleted = 0";
    // The root's number depends on the record type: ?4 when a type is bound as ?3, otherwise ?3.
    // prepare_listing and sync_scope_in bind in this same order.
    const std::string root = with_record_type ? "?4" : "?3";
    // The unary plus keeps SQLite from using an index for those terms, which leaves the rowid list
    // to drive the lookup. The list holds the root record itself and the records whose data names
    // it in scope_id. The first subquery looks at the id alone, so the outer terms are still
    // needed to drop a root of another scope or extension.
    return std::string(" WHERE +workspace_id = ?1 AND +extension_id = ?2 AND +deleted = 0") +
           (with_record_type ? " AND +record_type = ?3" : "") +
           " AND rowid IN ( SELECT rowid FROM extension_documents WHERE id = " + root +
           " UNION ALL SELECT rowid FROM extension_documents WHERE workspace_id = ?1 AND extension_id = ?2 AND "
           "json_extract(data, '$.scope_id') = " +
           root + ")";
}

namespace {

std::expected<Statement, std::string> prepare_listing(Connection& conn, std::string_view columns,
                                                      std::string_view scope_id, std::string_view extension_id,
                                                      std::optional<std::string_view> record_type,
                                                      std::optional<std::string_view> scope_root) {
    // The column list is pasted into the SQL text, so it must stay a literal from the code; caller
    // values go through parameters. Ordering by id after sort_key gives a fixed order among
    // records with the same key, such as those left at the default.
    const std::string sql = "SELECT " + std::string(columns) + " FROM extension_documents" +
                            records_where(record_type.has_value(), scope_root.has_value()) + " ORDER BY sort_key, id";
    auto st = Statement::prepare(conn, sql);
    if (!st) return std::unexpected(st.error());
    std::expected<void, std::string> b = st->bind_all(scope_id, extension_id);
    // Parameters 1 and 2 are taken. With both filters the type gets 3 and the root 4; with the
    // root alone it gets 3, matching records_where.
    int next = 3;
    if (b && record_type) b = st->bind(next++, *record_type);
    if (b && scope_root) b = st->bind(next, *scope_root);
    if (!b) return std::unexpected(b.error());
    return st;
}

// Both listings must select id, record_type, parent_id and sort_key as columns 0 to 3. Only the
// position of the data varies: 4 for list_records, 5 for list_meta_in, which places updated_at
// before it.
RecordRow read_row(const Statement& st, int data_column) {
    RecordRow row;
    row.id = st.column_text(0);
    row.record_type = st.column_text(1);
    if (!st.column_is_null(2)) row.parent_id = st.column_text(2);
    row.sort_key = st.column_text(3);
    row.data = st.column_text(data_column);
    return row;
}

}  // namespace

std::expected<std::vector<Json>, std::string> list_records(Connection& conn, std::string_view scope_id,
                                                           std::string_view extension_id,
                                                           std::optional<std::string_view> record_type,
                                                           std::optional<std::string_view> scope_root) {
    auto st = prepare_listing(conn, "id, record_type, parent_id, sort_key, data", scope_id, extension_id,
                              record_type, scope_root);
    if (!st) return std::unexpected(st.error());
    std::vector<Json> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(record_json(read_row(*st, 4)));
    }
    return out;
}

// Sorts the names into whole keys and per-array member lists, then rebuilds each record by moving
// values out of it. For "title", "items.id" and "items.name", the record keeps title, and each
// object in items is cut down to id and name.
std::vector<Json> project_fields(std::vector<Json> records, const std::vector<std::string>& fields) {
    std::vector<std::string> top = {"id", "record_type", "parent_id", "sort_key"};
    std::vector<std::pair<std::string, std::vector<std::string>>> nested;
    for (const auto& name : fields) {
        const auto dot = name.find('.');
        if (dot == std::string::npos) {
            top.push_back(name);
            continue;
        }
        // Only the first dot splits: "a.b.c" looks in the elements of a for a member literally
        // named "b.c".
        const std::string prefix = name.substr(0, dot);
        // Names with the same prefix are gathered in one entry, because the array is moved out and
        // erased the first time it is handled.
        auto it = std::find_if(nested.begin(), nested.end(), [&](const auto& p) { return p.first == prefix; });
        if (it == nested.end()) {
            nested.emplace_back(prefix, std::vector<std::string>{});
            it = std::prev(nested.end());
        }
        it->second.push_back(name.substr(dot + 1));
    }
    for (auto& record : records) {
        // A record that is not an object is returned as it came.
        if (!record.is_object()) continue;
        Json out = Json::object();
        for (const auto& key : top) {
            auto it = record.find(key);
            if (it == record.end()) continue;
            out[key] = std::move(*it);
            // Erasing the moved member makes a repeated name harmless: the second lookup finds
            // nothing and cannot overwrite the kept value with a moved-from one. It also means
            // that asking for both "items" and "items.id" keeps the whole array.
            record.erase(it);
        }
        for (const auto& [prefix, inner] : nested) {
            auto it = record.find(prefix);
            // A dotted name applies to arrays only; if the member is anything else, it is left out
            // of the result.
            if (it == record.end() || !it->is_array()) continue;
            Json list = Json::array();
            for (auto& element : *it) {
                // Elements that are not objects have no members to select, so they are kept whole
                // and the array keeps its length and order.
                if (!element.is_object()) {
                    list.push_back(std::move(element));
                    continue;
                }
                Json reduced = Json::object();
                for (const auto& key : inner) {
                    auto m = element.find(key);
                    // The second test covers an inner name given twice: its value has already been
                    // moved out and must not replace the one kept.
                    if (m == element.end() || reduced.contains(key)) continue;
                    reduced[key] = std::move(*m);
                }
                list.push_back(std::move(reduced));
            }
            out[prefix] = std::move(list);
            record.erase(it);
        }
        record = std::move(out);
    }
    return records;
}

// Reads the data of every row only to hash it; the data itself is not returned. The revision comes
// from the same record_rev over the stored data that cas_upsert_in compares with, so a listed
// value can serve as its expected revision.
std::expected<std::vector<Json>, std::string> list_meta_in(Connection& conn, std::string_view scope_id,
                                                           std::string_view extension_id,
                                                           std::optional<std::string_view> record_type,
                                                           std::optional<std::string_view> scope_root) {
    auto st = prepare_listing(conn, "id, record_type, parent_id, sort_key, updated_at, data", scope_id,
                              extension_id, record_type, scope_root);
    if (!st) return std::unexpected(st.error());
    std::vector<Json> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        const RecordRow r = read_row(*st, 5);
        // Stays empty if the data cannot be read or hashed, so one bad row does not make the whole
        // listing fail.
        std::string rev;
        if (auto data = parse_data(r.data))
            if (auto computed = record_rev(*data)) rev = std::move(*computed);
        Json meta = Json::object();
        meta["id"] = r.id;
        meta["record_type"] = r.record_type;
        meta["parent_id"] = r.parent_id ? Json(*r.parent_id) : Json(nullptr);
        meta["sort_key"] = r.sort_key;
        meta["updated_at"] = st->column_int(4);
        meta["rev"] = std::move(rev);
        out.push_back(std::move(meta));
    }
    return out;
}

// Works in two passes inside one transaction: first upsert the given records, then list the root's
// live members and tombstone those not given. The first error ends the call before the commit.
std::expected<ScopeWriteReport, std::string> sync_scope_in(Connection& conn, std::string_view scope_id,
                                                           std::string_view extension_id,
                                                           std::string_view scope_root,
                                                           const std::vector<RecordInput>& records) {
    auto tx = store::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    ScopeWriteReport report;
    std::unordered_set<std::string> kept;
    for (const auto& record : records) {
        // Recorded before the status is known, so unchanged records are also protected from the
        // tombstone pass.
        kept.insert(record.id);
        auto status = upsert_record_outcome(conn, scope_id, extension_id, record);
        if (!status) return std::unexpected(status.error());
        if (status->kind == WriteStatus::Kind::Unchanged) continue;
        // Every status but unchanged counts, including local_only and too_large, since the local
        // row was written in those cases too.
        ++report.changed;
        report.results.push_back(RecordOutcome{record.id, *status});
    }

    // The members are collected first and the statement goes out of scope with the block, so no
    // SELECT is still walking the table while tombstones modify it.
    std::vector<std::pair<std::string, std::int64_t>> live;
    {
        // The filter includes the root record itself, so a root that is absent from `records` is
        // tombstoned like any other member.
        auto st = Statement::prepare(conn, "SELECT id, version FROM extension_documents" + records_where(false, true));
        if (!st) return std::unexpected(st.error());
        std::expected<void, std::string> b = st->bind_all(scope_id, extension_id, scope_root);
        if (!b) return std::unexpected(b.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            live.emplace_back(st->column_text(0), st->column_int(1));
        }
    }
    for (const auto& [id, version] : live) {
        if (kept.contains(id)) continue;
        if (auto t = tombstone(conn, scope_id, id, version); !t) return std::unexpected(t.error());
        // Deletions raise the count but add no result entry: two written, one unchanged and three
        // removed records give changed = 5 with two results.
        ++report.changed;
    }
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return report;
}

}  // namespace quorvy::sync::records

using quorvy::common::Result;
using quorvy::sync::records::RecordInput;

// Accepts the positional array form or the object form and stops at the first value that does not
// fit.
Result<RecordInput> quorvy::common::FromJson<RecordInput>::read(const Json& v) {
    RecordInput out;
    if (v.is_array()) {
        // Only id and record_type are required, so two to five elements pass. An array of one
        // gives "invalid length 1, expected struct RecordInput with 5 elements".
        if (v.size() < 2 || v.size() > 5)
            return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " +
                                   std::string(expecting) + " with 5 elements");
        auto id = FromJson<std::string>::read(v[0]);
        if (!id) return std::unexpected(id.error());
        auto type = FromJson<std::string>::read(v[1]);
        if (!type) return std::unexpected(type.error());
        out.id = std::move(*id);
        out.record_type = std::move(*type);
        // Elements missing at the end leave their field at its default: no parent, no sort key,
        // null data.
        if (v.size() > 2) {
            auto parent = FromJson<std::optional<std::string>>::read(v[2]);
            if (!parent) return std::unexpected(parent.error());
            out.parent_id = std::move(*parent);
        }
        if (v.size() > 3) {
            auto sort = FromJson<std::optional<std::string>>::read(v[3]);
            if (!sort) return std::unexpected(sort.error());
            out.sort_key = std::move(*sort);
        }
        if (v.size() > 4) out.data = v[4];
        return out;
    }
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    auto id = read_field<std::string>(v, "id");
    if (!id) return std::unexpected(id.error());
    auto type = read_field<std::string>(v, "record_type");
    if (!type) return std::unexpected(type.error());
    auto parent = read_field<std::optional<std::string>>(v, "parent_id");
    if (!parent) return std::unexpected(parent.error());
    auto sort = read_field<std::optional<std::string>>(v, "sort_key");
    if (!sort) return std::unexpected(sort.error());
    out.id = std::move(*id);
    out.record_type = std::move(*type);
    out.parent_id = std::move(*parent);
    out.sort_key = std::move(*sort);
    // Any JSON value is taken as data without a type check; later steps treat non-object data as
    // having no members.
    if (auto it = v.find("data"); it != v.end()) out.data = *it;
    return out;
}
