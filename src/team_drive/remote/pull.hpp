#pragma once
// Brings a team's stored remote tree and feed cursor up to date from the
// change feed, page by page, or lists the whole tree again when the stored
// state cannot be trusted.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sync/db/connection.hpp"
#include "team_drive/remote/remote.hpp"

namespace quorvy::team_drive::pull {

// Pages a pull reads before it gives the feed up as endless.
inline constexpr std::uint32_t kMaxPages = 400;
inline constexpr std::string_view kFeedNeverEnded = "changes feed never ended";

struct PullSummary {
    bool relisted = false;
    // Changes stored, or after a relisting the nodes listed.
    std::uint64_t count = 0;
};

struct PullError {
    enum class Kind { Remote, Db, FeedNeverEnded };
    Kind kind = Kind::Remote;
    remote::TransferError remote;  // Remote
    std::string db;                // Db

    static PullError of_remote(remote::TransferError e) { return {Kind::Remote, std::move(e), {}}; }
    static PullError of_db(std::string e) { return {Kind::Db, {}, std::move(e)}; }
    static PullError never_ended() { return {Kind::FeedNeverEnded, {}, {}}; }
    // The transfer error's code, "db" or "protocol".
    std::string code() const;
    std::string message() const;
};

std::expected<PullSummary, PullError> pull(sync::Connection& conn, std::string_view team, remote::DriveRemote& remote,
                                           bool force);
std::expected<PullSummary, PullError> relist_all(sync::Connection& conn, std::string_view team,
                                                 remote::DriveRemote& remote);

}  // namespace quorvy::team_drive::pull
