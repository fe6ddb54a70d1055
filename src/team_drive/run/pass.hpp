#pragma once
// One sync pass of a team drive: pull the change feed, rescan what changed,
// split off what selective sync excludes, plan, let the guard hold a
// dangerous plan, execute, and report the outcome; with the configuration a
// worker runs its passes under.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs_guard/fs_guard.hpp"
#include "sync/db/connection.hpp"
#include "team_drive/core/scan.hpp"
#include "team_drive/plan/actions.hpp"
#include "team_drive/remote/pull.hpp"
#include "team_drive/remote/remote.hpp"
#include "team_drive/run/guard.hpp"

namespace quorvy::team_drive::pass {

namespace fs = std::filesystem;
using remote::Control;

struct DriveConfig {
    std::string team_id;
    fs::path root;
    // The root as it was chosen. Every pass opens it and compares; a pass
    // without it opens the root as it is now (adopt_root gives it first
    // where one is set).
    std::optional<fs_guard::StoredRoot> stored_root;
    // Keeps a root as the chosen one: the folder a recreate made, or, given
    // none, the folder now at the root when its name is that folder itself
    // (fs_guard::open_named_root); the error is the user's text.
    std::function<std::expected<fs_guard::StoredRoot, std::string>(const std::optional<fs_guard::StoredRoot>& made)>
        adopt_root;
    std::vector<fs::path> app_roots;  // the application's own folders
    fs::path lost_dir;
    std::string label;  // made safe before planning
    std::chrono::nanoseconds settle = std::chrono::seconds(2);
    std::set<std::string> excluded;
    // Called with the number of planned transfers before they run, and 0 after.
    std::function<void(std::uint64_t)> busy;
    bool root_writable = true;
    std::uint8_t name_rules = 0;  // a names::TargetOs
    Control control;
    std::chrono::nanoseconds idle_wait = std::chrono::seconds(300);
    std::chrono::nanoseconds failed_wait = std::chrono::seconds(30);
    std::chrono::nanoseconds short_wait = std::chrono::seconds(3);
};

struct PassResult {
    pull::PullSummary pull;
    exec::Report report;
    std::vector<std::string> kept;  // files under unticked folders that stay on disk
    std::optional<guard::Hold> hold;
    bool left = false;  // the team was left completely
};

struct PassError {
    enum class Kind { RootMissing, RootChanged, Scan, Remote, Db };
    Kind kind = Kind::Db;
    std::string text;         // RootChanged, Scan, Db
    pull::PullError remote;   // Remote

    static PassError root_missing() { return {Kind::RootMissing, {}, {}}; }
    // The folder at the root is not the one that was chosen: nothing of it
    // is read, written, uploaded or removed, and the worker stops.
    static PassError root_changed(std::string text) { return {Kind::RootChanged, std::move(text), {}}; }
    static PassError scan(std::string text) { return {Kind::Scan, std::move(text), {}}; }
    static PassError of_remote(pull::PullError e) { return {Kind::Remote, {}, std::move(e)}; }
    static PassError db(std::string text) { return {Kind::Db, std::move(text), {}}; }
    // "root_missing", "root_changed", "scan", the pull's code ("protocol", "db" or the
    // transfer error's), "db".
    std::string code() const;
    std::string message() const;
};

using PassOutcome = std::expected<PassResult, PassError>;

// Today's UTC date, "YYYY-MM-DD".
std::string today();
// The UTC date of a time in seconds since 1970; before 1970 gives "1970-01-01".
std::string date_of(std::int64_t seconds);

// Whether a pull failure means the user no longer has the team.
bool team_refused(const pull::PullError& e);

// The root opened for one pass, checked against the chosen one: RootMissing
// when nothing is there, RootChanged when something else is.
std::expected<fs_guard::ReadFile, PassError> open_root(const DriveConfig& config);
// A name that leads to the opened folder itself, whatever its path names
// meanwhile: the pass reaches the drive's files through it.
fs::path bound_path(const fs_guard::ReadFile& root);
// The refusal of a root kept by name alone that leads through a link other
// than the home folder's own: held until the user locates the folder.
std::string linked_root_text(const fs::path& root);

// One pass over the dirty paths (the empty path: everything; none: no scan).
PassOutcome run_pass(sync::Connection& conn, remote::DriveRemote& remote, const DriveConfig& config,
                     scan::LocalIndex& index, const std::vector<std::string>& dirty, bool relist,
                     const std::set<std::string>& confirmed, const std::string& today);

}  // namespace quorvy::team_drive::pass
