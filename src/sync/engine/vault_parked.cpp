/*
 * Keeps groups of staged vault rows that are set aside per item, each with a reason, an attempt
 * count and a time for the next try. The whole list is one JSON object under kParkedKey, so a
 * change reads all entries, edits them in memory and writes them all back through store_all. Most
 * readers go through live, which checks the seqs against vault_incoming. Nothing here compares
 * retry_at with the clock; that is left to the caller. discard_parked opens its own transaction,
 * while park_group and unpark_group open none here.
 */
#include "sync/engine/vault_parked.hpp"

#include <algorithm>

#include "common/json_canonical.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::vault_records {
namespace {

using Err = std::unexpected<std::string>;

std::int64_t int_member(const Json& obj, std::string_view key, std::int64_t fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    return common::json::as_i64(*it).value_or(fallback);
}

// The stored entries; a value that does not read is no entry at all.
std::expected<std::vector<ParkedGroup>, std::string> stored(Connection& conn) {
    auto text = device_get(conn, kParkedKey);
    if (!text) return Err(text.error());
    std::vector<ParkedGroup> out;
    if (!*text) return out;
    auto value = common::json::read(**text);
    // Text that does not parse gives an empty list, not an error, so the next park_group writes a
    // fresh object over it.
    if (!value || !value->is_object()) return out;
    for (const auto& [id, entry] : value->items()) {
        if (!entry.is_object()) continue;
        ParkedGroup g;
        g.item_id = id;
        if (auto s = entry.find("seqs"); s != entry.end() && s->is_array())
            for (const auto& seq : *s)
                if (auto n = common::json::as_i64(seq)) g.seqs.push_back(*n);
        if (auto r = entry.find("reason"); r != entry.end() && r->is_string()) g.reason = r->get<std::string>();
        g.parked_at = int_member(entry, "parkedAt", 0);
        // At least 1, whatever was stored, so the count can go straight into park_backoff_ms.
        g.attempts = std::max<std::int64_t>(1, int_member(entry, "attempts", 1));
        g.retry_at = int_member(entry, "retryAt", 0);
        if (!g.seqs.empty()) out.push_back(std::move(g));
    }
    return out;
}

std::expected<void, std::string> store_all(Connection& conn, const std::vector<ParkedGroup>& groups) {
    // An empty list removes the key instead of storing an empty object.
    if (groups.empty()) {
        auto stmt = Statement::prepare(conn, "DELETE FROM vault_device WHERE key = ?1");
        if (!stmt) return Err(stmt.error());
        if (auto b = stmt->bind(1, kParkedKey); !b) return b;
        return stmt->run();
    }
    Json all = Json::object();
    for (const auto& g : groups) {
        Json e = Json::object();
        e["seqs"] = g.seqs;
        e["reason"] = g.reason;
        e["parkedAt"] = g.parked_at;
        e["attempts"] = g.attempts;
        e["retryAt"] = g.retry_at;
        all[g.item_id] = std::move(e);
    }
    auto text = common::json::write_compact(all);
    if (!text) return Err(text.error());
    return device_set(conn, kParkedKey, *text);
}

std::expected<bool, std::string> is_staged(Connection& conn, std::int64_t seq) {
    auto stmt = Statement::prepare(conn, "SELECT EXISTS(SELECT 1 FROM vault_incoming WHERE seq = ?1)");
    if (!stmt) return Err(stmt.error());
    if (auto b = stmt->bind(1, seq); !b) return Err(b.error());
    auto row = stmt->step();
    if (!row) return Err(row.error());
    return *row && stmt->column_int(0) != 0;
}

// The entries with the seqs that are still staged; entries left without one go.
std::expected<std::vector<ParkedGroup>, std::string> live(Connection& conn) {
    // Prunes in memory only; the stored object keeps the stale seqs until park_group or
    // discard_parked writes the list back.
    auto all = stored(conn);
    if (!all) return all;
    std::vector<ParkedGroup> out;
    for (auto& g : *all) {
        std::vector<std::int64_t> kept;
        for (auto seq : g.seqs) {
            auto staged = is_staged(conn, seq);
            if (!staged) return Err(staged.error());
            if (*staged) kept.push_back(seq);
        }
        if (kept.empty()) continue;
        g.seqs = std::move(kept);
        out.push_back(std::move(g));
    }
    return out;
}

}  // namespace

std::int64_t park_backoff_ms(std::int64_t attempts) {
    std::int64_t delay = kParkFirstRetryMs;
    // Doubles once for each attempt after the first: attempts = 3 gives four times the first
    // delay, unless the maximum is lower. Stopping at the maximum also keeps a huge attempt count
    // from overflowing the delay.
    for (std::int64_t i = 1; i < attempts && delay < kParkMaxRetryMs; ++i) delay *= 2;
    return std::min(delay, kParkMaxRetryMs);
}

std::expected<std::vector<ParkedGroup>, std::string> parked_groups(Connection& conn) { return live(conn); }

std::expected<std::optional<ParkedGroup>, std::string> parked_group(Connection& conn, std::string_view item_id) {
    auto all = live(conn);
    if (!all) return Err(all.error());
    for (auto& g : *all)
        if (g.item_id == item_id) return std::optional(std::move(g));
    return std::optional<ParkedGroup>{};
}

std::expected<ParkedGroup, std::string> park_group(Connection& conn, std::string_view item_id,
                                                   const std::vector<std::int64_t>& seqs, std::string_view reason,
                                                   std::int64_t now_ms) {
    auto all = live(conn);
    if (!all) return Err(all.error());
    auto it = std::ranges::find(*all, item_id, &ParkedGroup::item_id);
    ParkedGroup g;
    g.item_id = std::string(item_id);
    g.seqs = seqs;
    g.reason = std::string(reason);
    g.parked_at = now_ms;
    // Only the same seqs in the same order count as another try, which keeps the first parked_at
    // and raises attempts. With [4, 5] parked at 2 attempts, parking [4, 5] again gives 3, while
    // [4, 5, 6] starts afresh. The comparison uses the pruned list, so if 4 is no longer staged,
    // [5] is the same group.
    if (it != all->end() && it->seqs == seqs) {
        g.parked_at = it->parked_at;
        g.attempts = it->attempts + 1;
    }
    // Counted from this attempt, not from the first parking.
    g.retry_at = now_ms + park_backoff_ms(g.attempts);
    if (it != all->end())
        *it = g;
    else
        all->push_back(g);
    if (auto w = store_all(conn, *all); !w) return Err(w.error());
    return g;
}

std::expected<void, std::string> unpark_group(Connection& conn, std::string_view item_id) {
    // Uses the stored list without the staging check, so an entry whose rows have all gone can
    // still be removed.
    auto all = stored(conn);
    if (!all) return Err(all.error());
    const auto before = all->size();
    std::erase_if(*all, [&](const ParkedGroup& g) { return g.item_id == item_id; });
    if (all->size() == before) return {};
    return store_all(conn, *all);
}

std::expected<std::int64_t, std::string> discard_parked(Connection& conn, std::string_view item_id) {
    // Deleting the staged rows and rewriting the list share one transaction, so that neither is
    // committed without the other.
    auto tx = store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    auto all = live(conn);
    if (!all) return Err(all.error());
    auto it = std::ranges::find(*all, item_id, &ParkedGroup::item_id);
    // Also the answer for an entry whose seqs are no longer staged, because live has dropped it.
    if (it == all->end()) return Err(std::string(kNotParked));
    // Copied because erasing the entry below would invalidate it, and the count is returned at the
    // end.
    const std::vector<std::int64_t> seqs = it->seqs;
    if (auto c = clear_staged(conn, seqs); !c) return Err(c.error());
    all->erase(it);
    if (auto w = store_all(conn, *all); !w) return Err(w.error());
    if (auto c = tx->commit(); !c) return Err(c.error());
    return static_cast<std::int64_t>(seqs.size());
}

std::expected<std::int64_t, std::string> waiting_count(Connection& conn) {
    auto staged = staged_count(conn);
    // Passes an error on as it is, and skips the parked list when nothing is staged.
    if (!staged || *staged == 0) return staged;
    auto all = live(conn);
    if (!all) return Err(all.error());
    std::int64_t parked = 0;
    for (const auto& g : *all) parked += static_cast<std::int64_t>(g.seqs.size());
    // With 7 rows staged and groups of 2 and 3 parked, 2 are waiting. The floor of 0 covers a seq
    // listed in more than one group, which is subtracted twice.
    return std::max<std::int64_t>(0, *staged - parked);
}

std::expected<std::vector<StagedChange>, std::string> waiting_for(Connection& conn, std::string_view item_id) {
    auto rows = staged_for(conn, item_id);
    if (!rows || rows->empty()) return rows;
    auto g = parked_group(conn, item_id);
    if (!g) return Err(g.error());
    // Only the parked seqs are taken out, so rows staged for the item after parking still count as
    // waiting: with 4, 5 and 6 staged and [4, 5] parked, 6 remains.
    if (*g)
        std::erase_if(*rows, [&](const StagedChange& c) { return std::ranges::find((*g)->seqs, c.seq) != (*g)->seqs.end(); });
    return rows;
}

// A form for reporting, not for storage: it gives the number of rows in place of the seqs, so
// stored could not read it back.
Json parked_to_json(const std::vector<ParkedGroup>& groups) {
    Json out = Json::array();
    for (const auto& g : groups) {
        Json e = Json::object();
        e["itemId"] = g.item_id;
        e["reason"] = g.reason;
        e["rows"] = g.seqs.size();
        e["parkedAt"] = g.parked_at;
        e["attempts"] = g.attempts;
        e["retryAt"] = g.retry_at;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace quorvy::sync::vault_records
