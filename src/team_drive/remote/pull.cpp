/*
 * Brings the stored tree forward in one of two ways. A pull applies each page with its cursor
 * before it asks for the next, so a later failure returns after earlier pages were applied. A
 * relisting collects nodes in memory from position 0 and writes only once the feed has ended. The
 * pull hands over to a relisting when forced, when the stored position is 0, when a page demands a
 * reset, or when the access revision has changed.
 */
#include "team_drive/remote/pull.hpp"

#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::pull {

namespace {

// On an existing row only access_rev changes, so the feed position stays. A new row starts with
// since 0, which makes the next pull relist.
constexpr std::string_view kStoreAccessRev =
    "INSERT INTO team_drive_cursor (team_id, since, access_rev) VALUES (?1, 0, ?2)\n"
    "         ON CONFLICT(team_id) DO UPDATE SET access_rev = excluded.access_rev";

std::expected<void, PullError> store_access_rev(sync::Connection& conn, std::string_view team, std::int64_t rev) {
    auto st = sync::Statement::prepare(conn, kStoreAccessRev);
    if (!st) return std::unexpected(PullError::of_db(st.error()));
    if (auto b = st->bind_all(team, rev); !b) return std::unexpected(PullError::of_db(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(PullError::of_db(r.error()));
    return {};
}

}  // namespace

std::string PullError::code() const {
    switch (kind) {
        case Kind::Remote: return remote.code();
        case Kind::Db: return "db";
        case Kind::FeedNeverEnded: return "protocol";
    }
    return "protocol";
}

std::string PullError::message() const {
    switch (kind) {
        case Kind::Remote: return remote.message();
        case Kind::Db: return db;
        case Kind::FeedNeverEnded: return std::string(kFeedNeverEnded);
    }
    return {};
}

std::expected<PullSummary, PullError> pull(sync::Connection& conn, std::string_view team, remote::DriveRemote& remote,
                                           bool force) {
    auto stored = state::cursor(conn, team);
    if (!stored) return std::unexpected(PullError::of_db(stored.error()));
    if (force || stored->since == 0) return relist_all(conn, team, remote);
    std::uint64_t since = stored->since;
    PullSummary summary;
    for (std::uint32_t pages = 0; pages < kMaxPages; ++pages) {
        auto page = remote.changes(since);
        if (!page) return std::unexpected(PullError::of_remote(std::move(page.error())));
        // Both revisions must be known to count as a change. The test comes before apply_changes,
        // so a page read under a different revision is dropped and not mixed into the stored tree.
        if (page->access_rev && stored->access_rev && *page->access_rev != *stored->access_rev)
            return relist_all(conn, team, remote);
        if (page->reset) return relist_all(conn, team, remote);
        if (auto r = state::apply_changes(conn, team, page->changes, page->cursor); !r)
            return std::unexpected(PullError::of_db(r.error()));
        // The first revision seen becomes the one that the remaining pages are compared with.
        if (page->access_rev && !stored->access_rev) {
            if (auto r = store_access_rev(conn, team, *page->access_rev); !r) return std::unexpected(r.error());
            stored->access_rev = page->access_rev;
        }
        summary.count += page->changes.size();
        if (!page->has_more) return summary;
        since = page->cursor;
    }
    // Reached only when the 400th page still announced more.
    return std::unexpected(PullError::never_ended());
}

std::expected<PullSummary, PullError> relist_all(sync::Connection& conn, std::string_view team,
                                                 remote::DriveRemote& remote) {
    std::vector<model::RemoteNode> listing;
    std::uint64_t position = 0;
    std::optional<std::int64_t> access_rev;
    std::uint32_t pages = 0;
    while (true) {
        auto page = remote.changes(position);
        if (!page) return std::unexpected(PullError::of_remote(std::move(page.error())));
        ++pages;
        // A reset discards what was gathered but not the page count, so a feed that keeps
        // resetting ends with an error at page 400.
        if (page->reset) {
            if (pages >= kMaxPages) return std::unexpected(PullError::never_ended());
            listing.clear();
            position = 0;
            continue;
        }
        if (page->access_rev) access_rev = page->access_rev;
        // Only nodes are kept; deletions and lost access have no place in a listing built from
        // nothing.
        for (auto& change : page->changes)
            if (auto* n = std::get_if<remote_tree::Node>(&change)) listing.push_back(std::move(n->node));
        position = page->cursor;
        if (!page->has_more) break;
        // A feed that ends on the 400th page has ended; only more after it is endless.
        if (pages >= kMaxPages) return std::unexpected(PullError::never_ended());
    }
    if (auto r = state::replace_listing(conn, team, listing, position); !r)
        return std::unexpected(PullError::of_db(r.error()));
    // Stored after the listing, with the last revision that any page carried.
    if (access_rev)
        if (auto r = store_access_rev(conn, team, *access_rev); !r) return std::unexpected(r.error());
    return PullSummary{true, listing.size()};
}

}  // namespace quorvy::team_drive::pull
