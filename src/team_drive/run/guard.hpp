#pragma once
// The pass guard: a plan that looks like an accident (the drive folder is
// missing or emptied while the team has files, or many files would be
// deleted at once) runs without its dangerous actions until the user
// confirms the deletions, restores the files or re-creates the folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/connection.hpp"
#include "team_drive/core/io_codes.hpp"
#include "team_drive/core/model.hpp"
#include "team_drive/plan/actions.hpp"

namespace quorvy::team_drive::guard {

enum class HoldReason : std::uint8_t { RootMissing = 0, RootEmpty = 1, MassDelete = 2 };

// "root_missing", "root_empty", "mass_delete".
std::string_view reason_text(HoldReason reason);

inline constexpr std::string_view kRootMissingToken = "root_missing";
inline constexpr std::size_t kSampleSize = 20;

struct Hold {
    HoldReason reason = HoldReason::RootMissing;
    std::uint64_t files = 0;
    std::uint64_t of = 0;
    std::vector<std::string> sample;
    std::vector<std::string> node_ids;  // sorted
    std::string token;
    bool operator==(const Hold&) const = default;

    static Hold root_missing(const std::vector<model::BaseEntry>& base);
    // {"reason", "files", "of", "sample", "node_ids", "token"}.
    common::json::Json to_json() const;
};

struct Answer {
    enum class Kind { Confirm, Restore, Recreate };
    Kind kind = Kind::Recreate;
    std::string token;  // Confirm and Restore

    static Answer confirm(std::string token) { return {Kind::Confirm, std::move(token)}; }
    static Answer restore(std::string token) { return {Kind::Restore, std::move(token)}; }
    static Answer recreate() { return {Kind::Recreate, {}}; }
};

// SHA-256 hex of the reason's name and the zero-separated node ids.
std::string token_of(HoldReason reason, const std::vector<std::string>& sorted_ids);

// The hold for the plan, if any: base and local count within the selection.
std::optional<Hold> check(const actions::Plan& plan, const std::vector<model::BaseEntry>& base,
                          std::size_t local_count, const std::set<std::string>& confirmed);
// The actions that still run while the pass is held.
actions::Plan without_held(const actions::Plan& plan, const Hold& hold);
// Forgets the base of the nodes and everything below them, so that the next
// pass downloads them again; the number forgotten.
std::expected<std::uint64_t, std::string> restore(sync::Connection& conn, std::string_view team,
                                                  const std::vector<std::string>& node_ids);
// Makes the drive folder again (fs_guard::make_root: never through a link
// put at its name) and forgets the team's stored state; the folder made is
// the chosen root from then on.
std::expected<fs_guard::StoredRoot, io_codes::IoError> recreate(sync::Connection& conn, std::string_view team,
                                                                const std::filesystem::path& root,
                                                                const std::vector<std::filesystem::path>& app_roots);

}  // namespace quorvy::team_drive::guard
