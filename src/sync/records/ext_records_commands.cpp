/*
 * Adapts front-end commands to the record, chat cache and projects home functions. A call arrives
 * through the command table with its arguments already typed, runs one store function on a
 * connection borrowed from the shared database state, and goes back as a value or an error string.
 * Record writes wake the sync task once the database call has succeeded; reads and chat cache
 * commands do not. Chat commands tied to an account get their connection through
 * with_account_conn, the rest through with_conn.
 */
#include "sync/records/ext_records_commands.hpp"

#include "framework/app_handle.hpp"
#include "command/command_table.hpp"
#include "sync/records/chat_cache.hpp"
#include "sync/db/db.hpp"
#include "sync/records/ext_records.hpp"
#include "sync/records/notify.hpp"
#include "sync/records/projects_home.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::records {
namespace {

using Db = command::State<SyncDb>;
using Answer = std::expected<Json, std::string>;

// The result borrows from text, so the string must outlive every use of the view. An absent value
// stays distinct from an empty string: nullopt gives nullopt, while "" gives a view of length
// zero.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// Starts from an explicit array so that an empty list goes out as [] and not as null, which is
// what a default Json would hold.
Json array_of(std::vector<Json> items) {
    Json out = Json::array();
    for (auto& i : items) out.push_back(std::move(i));
    return out;
}

// The lambda captures the arguments by reference and passes views of them on, which works because
// they live in this frame until with_conn has returned.
Answer list_cmd(Db db, std::string ws, std::string ext, std::optional<std::string> record_type,
                std::optional<std::string> scope_id, std::optional<std::vector<std::string>> fields) {
    return db.value.with_conn([&](Connection& conn) -> Answer {
        auto listed = list_records(conn, ws, ext, view(record_type), view(scope_id));
        if (!listed) return std::unexpected(listed.error());
        // Projection depends on whether fields was given, not on its length: an empty list still
        // goes through project_fields, and only an absent one returns the records whole.
        if (fields) return array_of(project_fields(std::move(*listed), *fields));
        return array_of(std::move(*listed));
    });
}

// Follows the same path as list_cmd but has no field selection, since list_meta_in decides what
// each entry holds.
Answer list_meta_cmd(Db db, std::string ws, std::string ext, std::optional<std::string> record_type,
                     std::optional<std::string> scope_id) {
    return db.value.with_conn([&](Connection& conn) -> Answer {
        auto listed = list_meta_in(conn, ws, ext, view(record_type), view(scope_id));
        if (!listed) return std::unexpected(listed.error());
        return array_of(std::move(*listed));
    });
}

// The wake-up comes after with_conn has returned, so it is not sent from inside the database call,
// and a failed write returns before it. Unlike sync_scope_cmd, a success here wakes the sync task
// without looking at whether anything changed.
Answer upsert_cmd(framework::AppHandle* app, Db db, std::string ws, std::string ext, RecordInput record) {
    auto status = db.value.with_conn([&](Connection& conn) { return upsert_record(conn, ws, ext, record); });
    if (!status) return std::unexpected(status.error());
    engine::notify_outbox(*app, ws);
    return status->to_json();
}

// expected_rev is handed on as it came, absent included, so cas_upsert_in alone decides what the
// comparison means. Its result is returned unaltered, which lets the caller use the new rev for
// its next write or see the error text.
std::expected<std::string, std::string> cas_upsert_cmd(framework::AppHandle* app, Db db, std::string ws,
                                                       std::string ext, RecordInput record,
                                                       std::optional<std::string> expected_rev) {
    auto rev =
        db.value.with_conn([&](Connection& conn) { return cas_upsert_in(conn, ws, ext, record, expected_rev); });
    if (rev) engine::notify_outbox(*app, ws);
    return rev;
}

// The removal goes through a tombstone and the outbox is notified as for an upsert, because a
// deletion has to reach the sync task too.
std::expected<void, std::string> delete_cmd(framework::AppHandle* app, Db db, std::string ws, std::string ext,
                                            std::string record_id) {
    auto done = db.value.with_conn(
        [&](Connection& conn) { return tombstone_extension_record(conn, ws, ext, record_id); });
    if (done) engine::notify_outbox(*app, ws);
    return done;
}

Answer sync_scope_cmd(framework::AppHandle* app, Db db, std::string ws, std::string ext, std::string scope_id,
                      std::vector<RecordInput> records) {
    auto report =
        db.value.with_conn([&](Connection& conn) { return sync_scope_in(conn, ws, ext, scope_id, records); });
    if (!report) return std::unexpected(report.error());
    // A report with no changes leaves the sync task asleep, so a front end that sends the same
    // records again causes no needless wake-up. The report is returned either way.
    if (report->changed > 0) engine::notify_outbox(*app, ws);
    return report->to_json();
}

// The clock is read once, before the connection is requested, and passed in, so the whole load
// works with a single moment. Queries use acc, the account as with_account_conn hands it to the
// callback, and not the raw argument.
Answer chat_load_cmd(Db db, std::string account, std::string channel, std::uint64_t limit) {
    const auto now = store::now_ms();
    return chat_cache::with_account_conn(db.value, account, [&](Connection& conn, const std::string& acc) -> Answer {
        auto messages = chat_cache::load(conn, acc, channel, limit, now);
        if (!messages) return std::unexpected(messages.error());
        // The list is wrapped in an object under "messages", so the front end must read that
        // member and not expect a bare array.
        Json out = Json::object();
        out["messages"] = array_of(std::move(*messages));
        return out;
    });
}

std::expected<void, std::string> chat_reconcile_cmd(Db db, std::string account, std::string channel,
                                                    std::vector<chat_cache::CachedMessageIn> messages,
                                                    std::optional<bool> reaches_tip,
                                                    std::optional<std::int64_t> known_tip,
                                                    std::optional<std::vector<std::string>> exempt) {
    const auto now = store::now_ms();
    std::optional<std::int64_t> tip;
    // known_tip counts only when reaches_tip is true. With reaches_tip true and known_tip 50 the
    // tip is 50; true with no known_tip gives 0; false or absent leaves the tip empty even if
    // known_tip is 50. Empty and 0 are therefore different inputs to reconcile.
    if (reaches_tip.value_or(false)) tip = known_tip.value_or(0);
    // An absent exempt list is treated as an empty one, so reconcile has a single form to handle.
    const std::vector<std::string> exempt_uids = exempt.value_or(std::vector<std::string>{});
    return chat_cache::with_account_conn(db.value, account, [&](Connection& conn, const std::string& acc) {
        return chat_cache::reconcile(conn, acc, channel, messages, now, tip, exempt_uids);
    });
}

std::expected<void, std::string> chat_delete_cmd(Db db, std::string account, std::string channel, std::int64_t id) {
    return chat_cache::with_account_conn(
        db.value, account, [&](Connection& conn, const std::string& acc) -> std::expected<void, std::string> {
            auto n = chat_cache::delete_by_id(conn, acc, channel, id);
            // The value from delete_by_id is dropped on success, so the caller learns only whether
            // the call failed.
            if (!n) return std::unexpected(n.error());
            return {};
        });
}

// An absent channel is passed on as absent and is not turned into an empty name, so clear can tell
// the two apart.
std::expected<void, std::string> chat_clear_cmd(Db db, std::string account, std::optional<std::string> channel) {
    return chat_cache::with_account_conn(db.value, account, [&](Connection& conn, const std::string& acc) {
        return chat_cache::clear(conn, acc, channel);
    });
}

// Takes no account, so it goes straight to with_conn; the time read here is the moment against
// which purge_expired judges the entries.
std::expected<std::uint64_t, std::string> chat_sweep_cmd(Db db) {
    const auto now = store::now_ms();
    return db.value.with_conn([&](Connection& conn) { return chat_cache::purge_expired(conn, now); });
}

Answer projects_home_cmd(Db db, std::vector<std::string> workspaces) {
    return db.value.with_conn([&](Connection& conn) { return projects_home::read_home(conn, workspaces); });
}

}  // namespace

// Function pointers carry no parameter names, so each name list must match its function's
// parameters in number and order. The strings are what the front end sends, and some differ from
// the C++ names, such as "exemptUids" for exempt, so renaming one breaks callers without a compile
// error.
void register_extension_records_commands(command::CommandTable& table) {
    table.bind_fn("extension_records_list", &list_cmd,
                  {"db", "workspaceId", "extensionId", "recordType", "scopeId", "fields"});
    table.bind_fn("extension_records_list_meta", &list_meta_cmd,
                  {"db", "workspaceId", "extensionId", "recordType", "scopeId"});
    table.bind_fn("extension_records_upsert", &upsert_cmd, {"app", "db", "workspaceId", "extensionId", "record"});
    table.bind_fn("extension_records_cas_upsert", &cas_upsert_cmd,
                  {"app", "db", "workspaceId", "extensionId", "record", "expectedRev"});
    table.bind_fn("extension_records_delete", &delete_cmd, {"app", "db", "workspaceId", "extensionId", "recordId"});
    table.bind_fn("extension_records_sync_scope", &sync_scope_cmd,
                  {"app", "db", "workspaceId", "extensionId", "scopeId", "records"});
    table.bind_fn("chat_cache_load", &chat_load_cmd, {"db", "accountId", "channelId", "limit"});
    table.bind_fn("chat_cache_reconcile", &chat_reconcile_cmd,
                  {"db", "accountId", "channelId", "messages", "reachesTip", "knownTip", "exemptUids"});
    table.bind_fn("chat_cache_delete", &chat_delete_cmd, {"db", "accountId", "channelId", "id"});
    table.bind_fn("chat_cache_clear", &chat_clear_cmd, {"db", "accountId", "channelId"});
    table.bind_fn("chat_cache_sweep", &chat_sweep_cmd, {"db"});
    table.bind_fn("projects_home_read", &projects_home_cmd, {"db", "workspaces"});
}

}  // namespace quorvy::sync::records
