/*
 * Keeps a bounded window of chat messages per account and channel in SQLite and aligns it with the
 * pages handed in. Reconciling deletes the covered range, upserts the page, purges expired rows
 * and trims to the cap, in that order and under one transaction. Loading purges first, then reads
 * the newest rows. The callers pass in the current time, which must use the same unit as the
 * stored expiry.
 */
#include "sync/records/chat_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/json_canonical.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::chat_cache {
namespace {

// Returns the bare unexpected value, which converts to every expected type here that has a string
// error, whatever its success type.
std::unexpected<std::string> fail(std::string_view prefix, const std::string& error) {
    return std::unexpected(std::string(prefix) + error);
}

// Prepares, binds through `bind` and runs one statement; every failure gets `prefix`.
template <class Bind>
std::expected<std::uint64_t, std::string> run(Connection& conn, std::string_view prefix, std::string_view sql,
                                              Bind&& bind) {
    auto st = Statement::prepare(conn, sql);
    if (!st) return fail(prefix, st.error());
    if (auto b = bind(*st); !b) return fail(prefix, b.error());
    // One step completes these statements, since none of them returns rows.
    if (auto s = st->step(); !s) return fail(prefix, s.error());
    // The count belongs to the connection's latest INSERT, UPDATE or DELETE, so it has to be read
    // before another one runs.
    return static_cast<std::uint64_t>(sqlite3_changes64(conn.handle()));
}

}  // namespace

DbTarget account_target(std::string_view account_id) {
    if (account_id == kLocalAccountId) return DbTarget::local();
    return DbTarget::user(std::string(account_id));
}

// The bound is inclusive: with now = 1000, a row expiring at 1000 goes and one expiring at 1001
// stays. A row with a NULL expiry does not expire.
std::expected<std::uint64_t, std::string> purge_expired(Connection& conn, std::int64_t now) {
    return run(conn, "chat cache expiry purge failed: ",
               "DELETE FROM chat_message_cache WHERE expires_at IS NOT NULL AND expires_at <= ?1",
               [&](Statement& st) { return st.bind(1, now); });
}

std::expected<std::vector<Json>, std::string> load(Connection& conn, std::string_view account_id,
                                                   std::string_view channel_id, std::uint64_t limit,
                                                   std::int64_t now) {
    if (auto p = purge_expired(conn, now); !p) return std::unexpected(p.error());
    // Capping before the cast matters: a huge unsigned limit could turn negative, and SQLite
    // treats a negative LIMIT as no limit.
    const auto n = static_cast<std::int64_t>(std::min(limit, kChannelCap));
    auto st = Statement::prepare(conn,
                                 "SELECT data FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2 "
                                 "ORDER BY server_seq DESC LIMIT ?3");
    if (!st) return fail("chat cache load prepare failed: ", st.error());
    std::expected<void, std::string> b = st->bind_all(account_id, channel_id, n);
    if (!b) return fail("chat cache load failed: ", b.error());
    std::vector<Json> out;
    for (;;) {
        auto row = st->step();
        if (!row) return fail("chat cache row failed: ", row.error());
        if (!*row) break;
        // A row whose text does not parse is skipped, so the result can be shorter than the limit
        // even when the channel holds enough rows.
        if (auto v = common::json::read(st->column_text(0))) out.push_back(std::move(*v));
    }
    // The query has to sort descending for the limit to pick the newest rows. With sequences 1 to
    // 10 and a limit of 3 it reads 10, 9, 8, and the caller gets 8, 9, 10.
    std::reverse(out.begin(), out.end());
    return out;
}

std::expected<void, std::string> reconcile(Connection& conn, std::string_view account_id,
                                           std::string_view channel_id, const std::vector<CachedMessageIn>& messages,
                                           std::int64_t now, std::optional<std::int64_t> tip,
                                           const std::vector<std::string>& exempt_uids) {
    auto tx = store::Transaction::begin(conn);
    if (!tx) return fail("chat cache txn failed: ", tx.error());

    std::vector<const CachedMessageIn*> page;
    // Messages without a sequence number neither widen the range nor get stored.
    for (const auto& m : messages)
        if (m.server_seq) page.push_back(&m);

    // With neither a numbered message nor a tip there is no known range, so nothing is replaced
    // and only the purge and the cap below apply.
    if (!page.empty() || tip) {
        // An empty page with a tip covers everything up to the tip: a tip of 15 removes each row
        // of the channel at or below 15 that is not exempt.
        std::int64_t lo = std::numeric_limits<std::int64_t>::min();
        std::optional<std::int64_t> hi;
        if (!page.empty()) {
            lo = std::numeric_limits<std::int64_t>::max();
            for (const auto* m : page) {
                lo = std::min(lo, *m->server_seq);
                hi = hi ? std::max(*hi, *m->server_seq) : *m->server_seq;
            }
        }
        // The tip can only extend the upper end. A page with 10 and 12 and a tip of 15 covers 10
        // to 15, so a cached 14 missing from the page is deleted while 9 stays. The upper end is
        // set on both ways into this block, which the dereference below relies on.
        if (tip) hi = hi ? std::max(*hi, *tip) : *tip;

        // The keep list travels as one JSON array, so its length is not bound
        // by the number of statement variables.
        common::json::Json keep = common::json::Json::array();
        // Holds views into the strings of messages and exempt_uids, which outlive it.
        std::unordered_set<std::string_view> seen;
        auto add = [&](std::string_view uid) {
            if (seen.insert(uid).second) keep.push_back(std::string(uid));
        };
        for (const auto* m : page) add(m->uid);
        // Exempt messages survive the delete although the page does not contain them, but they are
        // not written here.
        for (const auto& uid : exempt_uids) add(uid);
        auto keep_text = common::json::write_compact(keep);
        if (!keep_text) return fail("chat cache reconcile delete failed: ", keep_text.error());
        auto deleted = run(conn, "chat cache reconcile delete failed: ",
                           "DELETE FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2 AND "
                           "server_seq >= ?3 AND server_seq <= ?4 AND uid NOT IN (SELECT value FROM json_each(?5))",
                           [&](Statement& st) {
                               return st.bind_all(account_id, channel_id, lo, *hi, *keep_text);
                           });
        if (!deleted) return std::unexpected(deleted.error());

        // A uid that is already cached is overwritten in place, and if a page repeats a uid, the
        // later entry wins.
        for (const auto* m : page) {
            auto text = common::json::write_compact(m->data);
            if (!text) return fail("chat cache message not serializable: ", text.error());
            auto up = run(conn, "chat cache upsert failed: ",
                          "INSERT INTO chat_message_cache (account_id, channel_id, uid, id, server_seq, data, "
                          "expires_at, cached_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (account_id, "
                          "channel_id, uid) DO UPDATE SET id = excluded.id, server_seq = excluded.server_seq, data = "
                          "excluded.data, expires_at = excluded.expires_at, cached_at = excluded.cached_at",
                          [&](Statement& st) {
                              return st.bind_all(account_id, channel_id, m->uid, m->id, *m->server_seq, *text,
                                                 m->expires_at_ms, now);
                          });
            if (!up) return std::unexpected(up.error());
        }
    }

    // Runs after the upserts so that a page message that has already expired is removed again and
    // takes no place under the cap.
    if (auto p = purge_expired(conn, now); !p) return std::unexpected(p.error());
    // With sequences 1 to 503 cached, the inner query keeps 4 to 503 and rows 1 to 3 go. A channel
    // with 500 rows or fewer loses none.
    auto evicted = run(conn, "chat cache cap eviction failed: ",
                       "DELETE FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2 AND server_seq NOT "
                       "IN ( SELECT server_seq FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2 "
                       "ORDER BY server_seq DESC LIMIT ?3 )",
                       [&](Statement& st) {
                           return st.bind_all(account_id, channel_id, static_cast<std::int64_t>(kChannelCap));
                       });
    if (!evicted) return std::unexpected(evicted.error());
    if (auto c = tx->commit(); !c) return fail("chat cache commit failed: ", c.error());
    return {};
}

// Matches the numeric id and not the uid, so a row stored with a NULL id is never hit. The result
// is the number of rows removed, 0 when nothing matched.
std::expected<std::uint64_t, std::string> delete_by_id(Connection& conn, std::string_view account_id,
                                                       std::string_view channel_id, std::int64_t row_id) {
    return run(conn, "chat cache delete failed: ",
               "DELETE FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2 AND id = ?3",
               [&](Statement& st) {
                   return st.bind_all(account_id, channel_id, row_id);
               });
}

std::expected<void, std::string> clear(Connection& conn, std::string_view account_id,
                                       const std::optional<std::string>& channel_id) {
    // The presence of the channel decides, not its content: an empty string still filters by
    // channel. Clearing what is already empty succeeds.
    auto r = channel_id ? run(conn, "chat cache clear failed: ",
                              "DELETE FROM chat_message_cache WHERE account_id = ?1 AND channel_id = ?2",
                              [&](Statement& st) {
                                  return st.bind_all(account_id, *channel_id);
                              })
                        : run(conn, "chat cache clear failed: ", "DELETE FROM chat_message_cache WHERE account_id = ?1",
                              [&](Statement& st) { return st.bind(1, account_id); });
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quorvy::sync::chat_cache

using quorvy::common::Result;
using quorvy::sync::chat_cache::CachedMessageIn;

// Fields are checked in order and the first failure is returned, so a caller sees one error at a
// time.
Result<CachedMessageIn> quorvy::common::FromJson<CachedMessageIn>::read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    CachedMessageIn out;
    auto uid = read_field<std::string>(v, "uid");
    if (!uid) return std::unexpected(uid.error());
    auto id = read_field<std::optional<std::int64_t>>(v, "id");
    if (!id) return std::unexpected(id.error());
    auto seq = read_field<std::optional<std::int64_t>>(v, "serverSeq");
    if (!seq) return std::unexpected(seq.error());
    // The key must be present, but its value is taken as it is, null included, without a check of
    // its shape.
    auto data = v.find("data");
    if (data == v.end()) return std::unexpected(missing_field("data"));
    auto expires = read_field<std::optional<std::int64_t>>(v, "expiresAtMs");
    if (!expires) return std::unexpected(expires.error());
    out.uid = std::move(*uid);
    out.id = *id;
    out.server_seq = *seq;
    out.data = *data;
    out.expires_at_ms = *expires;
    return out;
}
