/*
 * Turns the outcome of a pass into a team's status record, and that record into JSON. after_pass
 * copies the previous status and overwrites what the outcome decides, so earlier conflicts and an
 * earlier access-loss report outlive a pass that brings none. with_busy lays a transfer count over
 * a status. No state is kept here: the caller holds the latest status and passes it in again.
 */
#include "team_drive/host/status.hpp"

#include <algorithm>
#include <chrono>

namespace quorvy::team_drive::status {

using common::json::Json;

TeamStatus TeamStatus::make(std::string team_id, std::string state) {
    TeamStatus s;
    s.team_id = std::move(team_id);
    s.state = std::move(state);
    return s;
}

namespace {

Json items_json(const std::vector<Item>& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back(Json{{"path", i.path}, {"code", i.code}});
    return out;
}

template <class T>
Json or_null(const std::optional<T>& v) {
    // Presence decides, not the value: a time of 0 stays 0 and an empty text stays a text; null
    // means unset.
    return v ? Json(*v) : Json(nullptr);
}

// Yields the same two forms as Problem::code(), so a change to one has to be made in both to keep
// them equal.
Item problem_item(const std::string& path, const actions::Problem& p) {
    if (p.kind == actions::Problem::Kind::ReadOnly) return {path, "read_only"};
    return {path, "cant_sync_here:" + p.reason};
}

}  // namespace

Json TeamStatus::to_json() const {
    Json out = Json::object();
    out["teamId"] = team_id;
    out["state"] = state;
    out["syncing"] = syncing;
    out["error"] = or_null(error);
    out["hold"] = hold ? hold->to_json() : Json(nullptr);
    out["problems"] = items_json(problems);
    out["failed"] = items_json(failed);
    out["failedMore"] = failed_more;
    out["stopped"] = or_null(stopped);
    out["accessLoss"] = access_loss ? *access_loss : Json(nullptr);
    out["untickedKept"] = unticked_kept;
    out["conflicts"] = conflicts;
    out["lastSyncMs"] = or_null(last_sync_ms);
    return out;
}

TeamStatus after_pass(const TeamStatus& previous, const pass::PassOutcome& outcome, std::int64_t now) {
    TeamStatus s = previous;
    s.syncing = 0;
    if (!outcome) {
        const auto code = outcome.error().code();
        // A changed root reads as its whole text: the folder and what to do.
        s.error = outcome.error().kind == pass::PassError::Kind::RootChanged ? outcome.error().message() : code;
        // Any earlier hold is dropped first, so after a failed pass a hold exists only for
        // root_missing. The problems, conflicts, kept paths, access loss and last sync time stay
        // as they were, since a failed pass brings no report to replace them.
        s.hold.reset();
        if (code == "root_missing") {
            guard::Hold hold;
            hold.reason = guard::HoldReason::RootMissing;
            hold.token = std::string(guard::kRootMissingToken);
            s.hold = std::move(hold);
        }
        s.failed.clear();
        s.failed_more = 0;
        s.stopped.reset();
        s.state = code == "root_missing" ? "problem" : "error";
        return s;
    }

    const auto& result = *outcome;
    const auto& report = result.report;
    s.error.reset();
    s.hold = result.hold;
    s.problems.clear();
    for (const auto& [path, problem] : report.problems) s.problems.push_back(problem_item(path, problem));
    s.failed.clear();
    for (const auto& [action, code] : report.failed) {
        // Entries with this code are passed over before the cap is tested, so they take none of
        // the 200 places.
        if (code == actions::kStopped) continue;
        if (s.failed.size() == kMaxFailed) break;
        s.failed.push_back({std::string(actions::reported_path(action)), code});
    }
    s.failed_more = report.failed.size() > kMaxFailed ? report.failed.size() - kMaxFailed : 0;
    s.stopped = report.stop;
    if (report.access_loss) {
        // A lost-access folder that is not UTF-8 leaves the earlier report standing.
        if (auto loss = report.access_loss->to_json()) s.access_loss = std::move(*loss);
    }
    s.unticked_kept = result.kept;
    for (const auto& action : report.done) {
        const auto* keep = action.as<actions::Action::KeepBoth>();
        if (!keep) continue;
        // An aside path already listed keeps its place, so the list has no new repeats and stays
        // ordered by first appearance.
        if (std::ranges::find(s.conflicts, keep->aside) == s.conflicts.end()) s.conflicts.push_back(keep->aside);
    }
    // Drops from the front, where the oldest are: 48 kept plus 5 new make 53, so the first 3 go.
    if (s.conflicts.size() > kMaxConflicts)
        s.conflicts.erase(s.conflicts.begin(), s.conflicts.begin() + static_cast<std::ptrdiff_t>(s.conflicts.size() - kMaxConflicts));
    s.last_sync_ms = now;
    // The order ranks the states: having left wins over a hold, a stop or a failure. Entries in
    // problems alone still give "up_to_date".
    if (result.left)
        s.state = "left";
    else if (s.hold || s.stopped || !s.failed.empty())
        s.state = "problem";
    else
        s.state = "up_to_date";
    return s;
}

TeamStatus with_busy(TeamStatus status, std::uint64_t count) {
    status.syncing = count;
    if (count != 0) status.state = "syncing";
    return status;
}

std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace quorvy::team_drive::status
