/*
 * Reads and writes the drive rows of one team at a time through the connection the caller passes
 * in. Loads run a cached SELECT and build values in memory; a failed step drops what was read so
 * far and returns the error. Single-row writes go through run_cached and open no transaction of
 * their own, while the writes that span several rows wrap their steps in in_transaction, so they
 * land together or not at all. Those must be called with no transaction open, because SQLite
 * refuses a nested BEGIN. Feed changes and listings store their cursor in the same transaction as
 * their rows.
 */
#include "team_drive/state/state.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace quorvy::team_drive::state {

namespace {

using sync::Statement;

// Hashes travel as hex text and are stored as BLOBs with unhex(), so nothing
// depends on how the statement helper binds bytes; they are read back as the
// stored bytes.
std::optional<std::string> hex_of(const std::optional<model::Hash>& h) {
    // No hash stays a SQL NULL all the way: unhex(NULL) is NULL, and hash_of_column turns that
    // back into none.
    if (!h) return std::nullopt;
    return common::to_hex(std::string_view(reinterpret_cast<const char*>(h->data()), h->size()));
}

// A stored hash: exactly 32 stored bytes, else none.
std::optional<model::Hash> hash_of_column(const Statement& st, int col) {
    // A blob of another length is treated like a missing hash, not as an error, so the entry still
    // loads and just carries no hash.
    if (st.column_is_null(col)) return std::nullopt;
    const std::string_view bytes = st.column_view(col);
    model::Hash out{};
    if (bytes.size() != out.size()) return std::nullopt;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Keeps NULL apart from empty text: a NULL parent or version comes back as none, an empty string
// as an empty string.
std::optional<std::string> opt_text(const Statement& st, int col) {
    if (st.column_is_null(col)) return std::nullopt;
    return st.column_text(col);
}

// The reverse of opt_i64: the cast restores the unsigned value from the signed one SQLite holds.
std::optional<std::uint64_t> opt_u64(const Statement& st, int col) {
    if (st.column_is_null(col)) return std::nullopt;
    return static_cast<std::uint64_t>(st.column_int(col));
}

// SQLite integers are signed 64-bit, so an id above 2^63-1 is stored as a negative number with the
// same bits. For example 18446744073709551615 is written as -1, and opt_u64 reads it back as
// 18446744073709551615.
std::optional<std::int64_t> opt_i64(const std::optional<std::uint64_t>& v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

// The stored text of a kind; the loads turn it back with model::kind_of, so the two must agree on
// each spelling.
std::string kind_str(model::Kind k) { return std::string(model::kind_text(k)); }

// A statement from the connection's cache, bound, run to its end.
template <class... V>
Result<void> run_cached(Connection& conn, std::string_view sql, const V&... values) {
    // Stops at the first of the three steps that fails. It opens no transaction, so outside one
    // each call commits by itself.
    auto st = conn.cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = (*st)->bind_all(values...); !b) return b;
    return (*st)->run();
}

// A statement prepared for this call only.
template <class... V>
Result<void> run_once(Connection& conn, std::string_view sql, const V&... values) {
    auto st = Statement::prepare(conn, sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(values...); !b) return b;
    return st->run();
}

// Runs body inside one transaction; the first failure rolls it back.
template <class F>
Result<void> in_transaction(Connection& conn, F&& body) {
    // When BEGIN fails the body never runs and there is nothing to roll back. This is also the
    // result when the caller already has a transaction open.
    if (auto r = conn.exec("BEGIN"); !r) return r;
    Result<void> r = body();
    if (r) r = conn.exec("COMMIT");
    // A failed COMMIT can leave the transaction open, while some errors make SQLite roll back by
    // itself. Autocommit reads 0 only while a transaction is still open, so ROLLBACK is sent just
    // then. Its own result is dropped so that the caller sees the first error.
    if (!r && sqlite3_get_autocommit(conn.handle()) == 0) (void)conn.exec("ROLLBACK");
    return r;
}

constexpr std::string_view kLoadBase =
    "SELECT node_id, parent_id, name, kind, version_id, size, mtime_ms, hash, file_id FROM team_drive_base "
    "WHERE team_id = ?1";
// REPLACE writes the whole row anew, so each column has to be given; one left out would fall back
// to its default. The hash arrives as hex text and unhex() makes the blob that hash_of_column
// expects.
constexpr std::string_view kPutBase =
    "INSERT OR REPLACE INTO team_drive_base (team_id, node_id, parent_id, name, kind, version_id, size, mtime_ms, "
    "hash, file_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, unhex(?9), ?10)";
constexpr std::string_view kForgetBase = "DELETE FROM team_drive_base WHERE team_id = ?1 AND node_id = ?2";
// Moves the direct children only: deeper rows name their own parent, whose id has not changed.
constexpr std::string_view kReparentBase = "UPDATE team_drive_base SET parent_id = ?3 WHERE team_id = ?1 AND parent_id = ?2";
constexpr std::string_view kLoadRemote =
    "SELECT node_id, parent_id, name, kind, version_id, size, can_edit FROM team_drive_remote WHERE team_id = ?1";
constexpr std::string_view kLoadGone = "SELECT node_id FROM team_drive_gone WHERE team_id = ?1";
constexpr std::string_view kUpsertRemote =
    "INSERT OR REPLACE INTO team_drive_remote (team_id, node_id, parent_id, name, kind, version_id, size, can_edit) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kUngone = "DELETE FROM team_drive_gone WHERE team_id = ?1 AND node_id = ?2";
constexpr std::string_view kDropRemote = "DELETE FROM team_drive_remote WHERE team_id = ?1 AND node_id = ?2";
// OR IGNORE lets a node that is already marked be marked again without failing the page.
constexpr std::string_view kMarkGone = "INSERT OR IGNORE INTO team_drive_gone (team_id, node_id) VALUES (?1, ?2)";
// The conflict branch updates `since` alone, so a stored access_rev survives. INSERT OR REPLACE
// would delete the row first and lose it.
constexpr std::string_view kSetCursor =
    "INSERT INTO team_drive_cursor (team_id, since) VALUES (?1, ?2) ON CONFLICT(team_id) DO UPDATE SET since = "
    "excluded.since";
constexpr std::string_view kCursor = "SELECT since, access_rev FROM team_drive_cursor WHERE team_id = ?1";
constexpr std::string_view kLoadLocal =
    "SELECT path, kind, size, mtime_ms, hash, file_id FROM team_drive_local WHERE team_id = ?1";
constexpr std::string_view kDeleteLocal = "DELETE FROM team_drive_local WHERE team_id = ?1 AND path = ?2";
constexpr std::string_view kPutLocal =
    "INSERT OR REPLACE INTO team_drive_local (team_id, path, kind, size, mtime_ms, hash, file_id) VALUES (?1, ?2, "
    "?3, ?4, ?5, unhex(?6), ?7)";

}  // namespace

// Column numbers below follow the order of the SELECT list in kLoadBase; a change to one needs the
// same change in the other.
Result<std::vector<BaseEntry>> load_base(Connection& conn, std::string_view team) {
    auto st = conn.cached(kLoadBase);
    if (!st) return std::unexpected(st.error());
    Statement& s = **st;
    if (auto b = s.bind_all(team); !b) return std::unexpected(b.error());
    std::vector<BaseEntry> out;
    while (true) {
        auto row = s.step();
        if (!row) return std::unexpected(row.error());
        // A step gives true for a row and false at the end, so a team without rows yields an empty
        // vector, not an error.
        if (!*row) break;
        out.push_back(BaseEntry{s.column_text(0), opt_text(s, 1), s.column_text(2), model::kind_of(s.column_view(3)),
                                opt_text(s, 4), static_cast<std::uint64_t>(s.column_int(5)), s.column_int(6),
                                hash_of_column(s, 7), opt_u64(s, 8)});
    }
    return out;
}

Result<void> put_base(Connection& conn, std::string_view team, const BaseEntry& e) {
    return run_cached(conn, kPutBase, team, e.node_id, e.parent_id, e.name, kind_str(e.kind), e.version_id,
                      static_cast<std::int64_t>(e.size), e.mtime_ms, hex_of(e.hash), opt_i64(e.file_id));
}

Result<void> forget_base(Connection& conn, std::string_view team, std::string_view node_id) {
    return run_cached(conn, kForgetBase, team, node_id);
}

// Used when an entry's id changes. With old id A and new id B, row A goes, rows with parent A get
// parent B, then row B is written. The delete has to come before the write: if both ids are the
// same, the reverse order would remove the entry just stored.
Result<void> replace_base(Connection& conn, std::string_view team, std::string_view old_id, const BaseEntry& e) {
    return in_transaction(conn, [&]() -> Result<void> {
        if (auto r = run_once(conn, kForgetBase, team, old_id); !r) return r;
        if (auto r = run_once(conn, kReparentBase, team, old_id, e.node_id); !r) return r;
        return run_once(conn, kPutBase, team, e.node_id, e.parent_id, e.name, kind_str(e.kind), e.version_id,
                        static_cast<std::int64_t>(e.size), e.mtime_ms, hex_of(e.hash), opt_i64(e.file_id));
    });
}

// Fills the tree from two queries, the nodes first and then the gone ids. If either fails, no
// partial tree is returned.
Result<RemoteTree> load_remote(Connection& conn, std::string_view team) {
    RemoteTree tree;
    {
        auto st = conn.cached(kLoadRemote);
        if (!st) return std::unexpected(st.error());
        Statement& s = **st;
        if (auto b = s.bind_all(team); !b) return std::unexpected(b.error());
        while (true) {
            auto row = s.step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            RemoteNode n{s.column_text(0), opt_text(s, 1), s.column_text(2), model::kind_of(s.column_view(3)),
                         opt_text(s, 4), static_cast<std::uint64_t>(s.column_int(5)), s.column_int(6) != 0};
            // Rows come in key order: each goes at the end.
            std::string key = n.node_id;
            // The end position is only a hint: a row out of order would still be placed correctly,
            // just more slowly. The key is copied out beforehand because n is moved from in this
            // call.
            tree.nodes.insert_or_assign(tree.nodes.end(), std::move(key), std::move(n));
        }
    }
    auto st = conn.cached(kLoadGone);
    if (!st) return std::unexpected(st.error());
    Statement& s = **st;
    if (auto b = s.bind_all(team); !b) return std::unexpected(b.error());
    while (true) {
        auto row = s.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        tree.gone.insert(s.column_text(0));
    }
    return tree;
}

// Two statements with no transaction of their own. apply_changes and replace_listing call it
// inside theirs; a caller that needs both steps to hold together must do the same.
Result<void> upsert_remote(Connection& conn, std::string_view team, const RemoteNode& n) {
    if (auto r = run_cached(conn, kUpsertRemote, team, n.node_id, n.parent_id, n.name, kind_str(n.kind), n.version_id,
                            static_cast<std::int64_t>(n.size), std::int64_t{n.can_edit ? 1 : 0});
        !r)
        return r;
    return run_cached(conn, kUngone, team, n.node_id);
}

Result<void> drop_remote_node(Connection& conn, std::string_view team, std::string_view node_id) {
    return run_cached(conn, kDropRemote, team, node_id);
}

Result<void> set_cursor_tx(Connection& conn, std::string_view team, std::uint64_t since) {
    return run_cached(conn, kSetCursor, team, static_cast<std::int64_t>(since));
}

// Changes are applied in the order given, so for a node named twice the last change decides. Since
// the cursor commits with the rows, a failure leaves both as they were and the same page can be
// applied again.
Result<void> apply_changes(Connection& conn, std::string_view team, const std::vector<remote_tree::Change>& changes,
                           std::uint64_t since) {
    return in_transaction(conn, [&]() -> Result<void> {
        for (const auto& change : changes) {
            Result<void> r;
            if (const auto* n = std::get_if<remote_tree::Node>(&change)) {
                r = upsert_remote(conn, team, n->node);
            } else if (const auto* d = std::get_if<remote_tree::Deleted>(&change)) {
                // A deletion removes only the row, whereas lost access below also leaves a gone
                // mark, which load_remote returns in the tree's gone set.
                r = run_cached(conn, kDropRemote, team, d->node_id);
            } else {
                const auto& lost = std::get<remote_tree::AccessLost>(change);
                r = run_cached(conn, kDropRemote, team, lost.node_id);
                if (r) r = run_cached(conn, kMarkGone, team, lost.node_id);
            }
            if (!r) return r;
        }
        // An empty page still moves the cursor, since the loop simply does nothing.
        return set_cursor_tx(conn, team, since);
    });
}

Result<void> replace_listing(Connection& conn, std::string_view team, const std::vector<RemoteNode>& listing,
                             std::uint64_t since) {
    // The merge happens in memory on the stored tree, because replace_with_listing needs the old
    // nodes and gone marks to work from. The transaction then only writes the result.
    auto tree = load_remote(conn, team);
    if (!tree) return std::unexpected(tree.error());
    tree->replace_with_listing(listing);
    return in_transaction(conn, [&]() -> Result<void> {
        // Both tables are emptied first, so a node missing from the merged tree leaves no row
        // behind.
        if (auto r = run_once(conn, "DELETE FROM team_drive_remote WHERE team_id = ?1", team); !r) return r;
        if (auto r = run_once(conn, "DELETE FROM team_drive_gone WHERE team_id = ?1", team); !r) return r;
        for (const auto& [id, node] : tree->nodes)
            if (auto r = upsert_remote(conn, team, node); !r) return r;
        // Gone ids are written after the nodes because upsert_remote clears the mark of each node
        // it writes. The other order would lose the mark of an id that is in both sets.
        if (!tree->gone.empty()) {
            auto st = Statement::prepare(conn, "INSERT INTO team_drive_gone (team_id, node_id) VALUES (?1, ?2)");
            if (!st) return std::unexpected(st.error());
            for (const auto& id : tree->gone) {
                if (auto b = st->bind_all(team, id); !b) return b;
                if (auto r = st->run(); !r) return r;
                // SQLite does not accept new bindings on a statement that has run until it is
                // reset, so each round ends with this.
                if (auto r = st->reset(); !r) return r;
            }
        }
        return set_cursor_tx(conn, team, since);
    });
}

Result<Cursor> cursor(Connection& conn, std::string_view team) {
    auto st = Statement::prepare(conn, kCursor);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(team); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // A team with no cursor row starts at position 0 with no access revision, the same as a
    // default Cursor.
    if (!*row) return Cursor{};
    Cursor c{static_cast<std::uint64_t>(st->column_int(0)), std::nullopt};
    if (!st->column_is_null(1)) c.access_rev = st->column_int(1);
    return c;
}

// The map is keyed by path, and each entry keeps its path as well, hence the copy before the move.
Result<std::map<std::string, LocalEntry>> load_local(Connection& conn, std::string_view team) {
    auto st = conn.cached(kLoadLocal);
    if (!st) return std::unexpected(st.error());
    Statement& s = **st;
    if (auto b = s.bind_all(team); !b) return std::unexpected(b.error());
    std::map<std::string, LocalEntry> out;
    while (true) {
        auto row = s.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        LocalEntry e{s.column_text(0), model::kind_of(s.column_view(1)), static_cast<std::uint64_t>(s.column_int(2)),
                     s.column_int(3), hash_of_column(s, 4), opt_u64(s, 5)};
        std::string key = e.path;
        out.insert_or_assign(out.end(), std::move(key), std::move(e));
    }
    return out;
}

Result<void> save_local(Connection& conn, std::string_view team, const std::vector<LocalEntry>& changed,
                        const std::vector<std::string>& removed) {
    return in_transaction(conn, [&]() -> Result<void> {
        // Removals run before writes, so a path in both lists ends up stored with its new entry.
        for (const auto& p : removed)
            if (auto r = run_cached(conn, kDeleteLocal, team, p); !r) return r;
        for (const auto& e : changed)
            if (auto r = run_cached(conn, kPutLocal, team, e.path, kind_str(e.kind), static_cast<std::int64_t>(e.size),
                                    e.mtime_ms, hex_of(e.hash), opt_i64(e.file_id));
                !r)
                return r;
        return {};
    });
}

Result<void> forget_team(Connection& conn, std::string_view team) {
    static constexpr std::array<std::string_view, 5> kTables = {"team_drive_base", "team_drive_remote", "team_drive_gone",
                                                                "team_drive_local", "team_drive_cursor"};
    return in_transaction(conn, [&]() -> Result<void> {
        // SQL parameters cannot stand for table names, so these are joined in from the fixed list
        // above; the team id is still bound. A new table keyed by team has to be added to that
        // list, or its rows outlive the team.
        for (auto table : kTables)
            if (auto r = run_once(conn, "DELETE FROM " + std::string(table) + " WHERE team_id = ?1", team); !r) return r;
        return {};
    });
}

}  // namespace quorvy::team_drive::state
