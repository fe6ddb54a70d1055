#pragma once
// What the front end knows about one team drive, and how a pass outcome
// becomes the team's next status.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "team_drive/run/guard.hpp"
#include "team_drive/run/pass.hpp"

namespace quorvy::team_drive::status {

inline constexpr std::string_view kEvent = "team_drive:status";
inline constexpr std::size_t kMaxFailed = 200;
inline constexpr std::size_t kMaxConflicts = 50;

struct Item {
    std::string path;
    std::string code;
    bool operator==(const Item&) const = default;
};

struct TeamStatus {
    std::string team_id;
    std::string state;
    std::uint64_t syncing = 0;
    std::optional<std::string> error;
    std::optional<guard::Hold> hold;
    std::vector<Item> problems;
    std::vector<Item> failed;
    std::uint64_t failed_more = 0;
    std::optional<std::string> stopped;
    std::optional<common::json::Json> access_loss;  // the report's JSON form, kept whole
    std::vector<std::string> unticked_kept;
    std::vector<std::string> conflicts;  // oldest first
    std::optional<std::int64_t> last_sync_ms;

    static TeamStatus make(std::string team_id, std::string state);
    // All thirteen keys, in their order; absent values are null.
    common::json::Json to_json() const;
    bool operator==(const TeamStatus&) const = default;
};

// The status after a pass, built from the team's previous one.
TeamStatus after_pass(const TeamStatus& previous, const pass::PassOutcome& outcome, std::int64_t now_ms);
// The busy signal: the transfer count, and "syncing" when it is not 0.
TeamStatus with_busy(TeamStatus status, std::uint64_t count);
// Milliseconds since 1970; 0 before it.
std::int64_t now_ms();

}  // namespace quorvy::team_drive::status
