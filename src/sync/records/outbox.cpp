/*
 * Holds the shared building blocks of a record write: a clock, the insert into the outbox table,
 * id assignment, a member-by-member diff and a transaction guard. Failures travel as strings in
 * std::expected. The guard rolls back on destruction unless commit() succeeded, so an early return
 * on an error undoes the work done under it.
 */
#include <sqlite3.h>

#include <chrono>
#include <utility>

#include "common/json_canonical.hpp"
#include "common/json_compare.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::store {

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 yields 0, not a negative time.
    return ms < 0 ? 0 : ms;
}

std::expected<void, std::string> append_outbox(Connection& conn, std::string_view workspace_id,
                                               std::string_view entity_type, std::string_view entity_id,
                                               std::string_view op, const Json& fields,
                                               std::optional<std::int64_t> base_version, WriteReport* report) {
    auto text = common::json::write_compact(fields);
    if (!text) return std::unexpected(text.error());
    // The size is that of the compact JSON in bytes; a text of exactly kOutboxOpCap bytes is still
    // queued.
    if (text->size() > kOutboxOpCap) {
        common::logger("quorvy::sync::store")
            ->error(
                "sync: {}/{}/{} outbox op is {} bytes, over the {}-byte per-op cap \u2014 not queued. The local row "
                "is unaffected; the rest of this workspace's outbox keeps draining.",
                workspace_id, entity_type, entity_id, text->size(), kOutboxOpCap);
        if (report)
            report->dropped.push_back(
                {std::string(workspace_id), std::string(entity_type), std::string(entity_id), text->size()});
        // Reported as success so that one oversized op does not abort the caller's write; the drop
        // shows in the log and, if given, in report.
        return {};
    }
    const std::int64_t created_at = now_ms();
    auto fail = [](const std::string& e) { return std::unexpected("outbox append failed: " + e); };
    auto stmt = Statement::prepare(conn,
                                   "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, "
                                   "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!stmt) return fail(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(workspace_id, entity_type, entity_id, op, *text, base_version, created_at)))
        return fail(b.error());
    if (auto r = stmt->step(); !r) return fail(r.error());
    return {};
}

std::expected<std::string, std::string> entity_id(Json& item) {
    if (item.is_object()) {
        auto it = item.find("id");
        if (it != item.end()) {
            if (common::json::is_number(*it)) return *common::json::number_lexeme(*it);
            if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
        }
    }
    auto id = common::uuid_v7();
    if (!id) return std::unexpected(id.error());
    // The new id is written back into item, so the record and the returned id agree. An id that is
    // empty or neither number nor string is overwritten; a non-object stays unchanged.
    if (item.is_object()) item["id"] = *id;
    return *id;
}

Json field_diff(const Json* old, const Json& updated) {
    Json out = Json::object();
    // A value without members is wrapped whole: 5 gives {"set":{"__value":5},"unset":[]}.
    if (!updated.is_object()) {
        Json set = Json::object();
        set["__value"] = updated;
        out["set"] = std::move(set);
        out["unset"] = Json::array();
        return out;
    }
    if (!old || !old->is_object()) {
        out["set"] = updated;
        out["unset"] = Json::array();
        return out;
    }
    Json set = Json::object();
    // From {"a":1,"b":2} to {"a":1,"c":3}, set is {"c":3} and unset is ["b"]. A member changed to
    // null belongs to set.
    for (auto it = updated.begin(); it != updated.end(); ++it) {
        auto before = old->find(it.key());
        if (before == old->end() || !common::json::deep_equal(*before, it.value())) set[it.key()] = it.value();
    }
    Json unset = Json::array();
    for (auto it = old->begin(); it != old->end(); ++it)
        if (!updated.contains(it.key())) unset.push_back(it.key());
    out["set"] = std::move(set);
    out["unset"] = std::move(unset);
    return out;
}

std::expected<Transaction, std::string> Transaction::begin(Connection& conn) {
    // SQLite switches autocommit off inside a transaction and rejects a second BEGIN there, so a
    // nested call opens a savepoint.
    const bool nested = sqlite3_get_autocommit(conn.handle()) == 0;
    if (auto r = conn.exec(nested ? "SAVEPOINT records_store" : "BEGIN DEFERRED"); !r)
        return std::unexpected(r.error());
    return Transaction(conn, nested);
}

// The source is marked closed, so its destructor does not roll back the moved transaction.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(other.conn_), nested_(other.nested_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
    if (!open_) return;
    // ROLLBACK TO leaves the savepoint on the stack; RELEASE removes it while the outer
    // transaction stays open.
    if (nested_)
        (void)conn_->exec("ROLLBACK TO records_store; RELEASE records_store");
    else
        (void)conn_->exec("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
    auto r = conn_->exec(nested_ ? "RELEASE records_store" : "COMMIT");
    // After a failed commit open_ stays true and the destructor rolls back.
    if (r) open_ = false;
    return r;
}

}  // namespace quorvy::sync::store
