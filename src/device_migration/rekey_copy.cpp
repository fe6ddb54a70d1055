// Copies planned signed-out rows into the account database under their new
// ids, with references, ids inside data and the sync bookkeeping rewritten.
#include "common/json_canonical.hpp"
#include "device_migration/device_migration.hpp"
#include "device_migration/sql_value.hpp"

namespace quorvy::device_migration {

using detail::Value;

// Names the columns whose values copy_rekeyed_rows passes through the id remap. Workspaces have
// none, as such a row is its own scope. A new column that holds an id must be listed here, or it
// is copied with the old id in it.
std::vector<std::string_view> reference_columns(std::string_view table) {
    if (table == "workspaces") return {};
    if (table == "requests") return {"workspace_id", "collection_id"};
    if (table == kExtensionDocuments) return {"workspace_id", "parent_id"};
    return {"workspace_id"};
}

namespace {

// Relies on columns and values running in parallel. A missing column, a NULL and a value that is
// not text all come back as an empty string.
std::string text_of(const std::vector<std::string>& columns, const std::vector<Value>& values, std::string_view name) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) return values[i].is_text() ? values[i].bytes : std::string();
    return {};
}

void put_member(Json& set, const std::string& key, Json value) { set[key] = std::move(value); }

// Builds the members to upload from the rewritten values. A workspace sends only its name, and a
// variable scope sends its data whole under "variables". For the other tables the members of data
// are spread over the top level, and data that is not an object adds nothing.
Json field_set(std::string_view table, const std::vector<std::string>& columns, const std::vector<Value>& values,
               const Json& data) {
    Json set = Json::object();
    if (table == "workspaces") {
        set["name"] = text_of(columns, values, "name");
        return set;
    }
    if (table == "variable_scopes") {
        set["variables"] = data;
        set["scope"] = text_of(columns, values, "scope");
        return set;
    }
    if (data.is_object())
        for (auto it = data.begin(); it != data.end(); ++it) set[it.key()] = it.value();
    // Written after the members of data, so the column values win where a name occurs in both.
    if (table == kExtensionDocuments) {
        put_member(set, "extension_id", text_of(columns, values, "extension_id"));
        put_member(set, "record_type", text_of(columns, values, "record_type"));
        // parent_uid is left out entirely when the row has no parent, whereas the members set
        // through text_of fall back to an empty string.
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (columns[i] == "parent_id" && values[i].is_text()) put_member(set, "parent_uid", values[i].bytes);
        put_member(set, "sort_key", text_of(columns, values, "sort_key"));
    }
    return set;
}

}  // namespace

// Returns one entry per id in the order of ids, or an error; merge_into pairs the two lists by
// index. Rows inserted before an error are not undone here, so the caller must hold a transaction
// it can roll back.
std::expected<std::vector<RekeyedRow>, std::string> copy_rekeyed_rows(Connection& conn, std::string_view table,
                                                                      const std::vector<std::string>& ids,
                                                                      const sync::records::IdRemap& remap,
                                                                      std::string_view personal) {
    const std::string t(table);
    // One column list drives both the SELECT and the INSERT, which keeps positions aligned. A
    // listed column that the signed-out table lacks makes preparing the read fail before any row
    // is written.
    auto columns = detail::table_columns(conn, t);
    if (!columns) return std::unexpected(columns.error());
    if (columns->empty()) return std::unexpected("merge_into: table " + t + " has no columns");
    const std::string list = detail::join(*columns, ", ");
    std::vector<std::string> marks;
    // Three columns give "?1, ?2, ?3", numbered from 1 as SQLite counts parameters.
    for (std::size_t i = 1; i <= columns->size(); ++i) marks.push_back("?" + std::to_string(i));

    auto read = detail::Stmt::prepare(conn, "SELECT " + list + " FROM local_src." + t + " WHERE id = ?1");
    if (!read) return std::unexpected(read.error());
    auto insert = detail::Stmt::prepare(conn, "INSERT INTO " + t + " (" + list + ") VALUES (" +
                                                  detail::join(marks, ", ") + ")");
    if (!insert) return std::unexpected(insert.error());

    const auto refs = reference_columns(table);
    const auto is_ref = [&](const std::string& c) {
        for (auto r : refs)
            if (r == c) return true;
        return false;
    };

    std::vector<RekeyedRow> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
        auto planned = remap.planned.find(id);
        if (planned == remap.planned.end())
            return std::unexpected("merge_into: " + t + " row " + id + " was never planned");
        read->reset();
        if (auto b = read->bind_text(1, id); !b) return std::unexpected(b.error());
        auto row = read->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected("merge_into: " + t + " row " + id + ": Query returned no rows");

        RekeyedRow rekeyed;
        rekeyed.new_id = planned->second;
        // Starts as the row's own new id, which is right for a workspace, and is replaced below
        // once a textual workspace_id is met.
        rekeyed.scope = rekeyed.new_id;
        Json data = nullptr;
        std::vector<Value> values;
        values.reserve(columns->size());
        for (std::size_t i = 0; i < columns->size(); ++i) {
            const std::string& c = (*columns)[i];
            Value v = read->column(static_cast<int>(i));
            if (c == "id") {
                v = Value::text(rekeyed.new_id);
            } else if (c == "version") {
                // Version and server_seq start afresh, since the copy is a new record under its
                // new id. This agrees with the NULL base_version that merge_into queues.
                v = Value::of_int(1);
            } else if (c == "server_seq") {
                v = Value::null();
            } else if (c == "data") {
                // Text that does not parse as JSON is copied byte for byte. In that case data
                // stays null and contributes no members to the upload.
                if (v.is_text()) {
                    if (auto parsed = common::json::read(v.bytes)) {
                        Json rewritten = sync::records::rewrite_json_ids(*parsed, remap);
                        // Serialized again only if an id actually changed, so untouched data keeps
                        // its original spacing and number formatting.
                        if (rewritten != *parsed) {
                            auto text = common::json::write_compact(rewritten);
                            if (!text) return std::unexpected(text.error());
                            v = Value::text(std::move(*text));
                        }
                        data = std::move(rewritten);
                    }
                }
            } else if (is_ref(c)) {
                // A reference that is not text has no id to translate and is stored as NULL.
                if (!v.is_text()) {
                    v = Value::null();
                } else if (table == kExtensionDocuments && c == "workspace_id" &&
                           v.bytes == sync::records::kLocalPersonalScope) {
                    // The signed-out personal scope is a fixed name and not the id of a copied
                    // row, so it is swapped for the account's personal scope and kept away from
                    // the remap.
                    v = Value::text(std::string(personal));
                } else {
                    v = Value::text(*remap.remap_ref(v.bytes));
                }
                if (c == "workspace_id" && v.is_text()) rekeyed.scope = v.bytes;
            } else if (c == "deleted") {
                // The stored value is left alone; the flag only tells merge_into not to queue the
                // row.
                rekeyed.deleted = v.kind == Value::Kind::Integer && v.integer != 0;
            }
            values.push_back(std::move(v));
        }
        // Ends the read before the write starts. The values survive this because Stmt::column
        // returned copies.
        read->reset();

        insert->reset();
        for (std::size_t i = 0; i < values.size(); ++i)
            if (auto b = insert->bind(static_cast<int>(i + 1), values[i]); !b) return std::unexpected(b.error());
        if (auto r = insert->step(); !r) return std::unexpected("merge_into: " + t + " insert failed: " + r.error());

        // Built from the rewritten values, so the upload carries the same ids as the row just
        // stored.
        rekeyed.set = field_set(table, *columns, values, data);
        out.push_back(std::move(rekeyed));
    }
    return out;
}

}  // namespace quorvy::device_migration
