/*
 * Turns drive commands into JSON answers. The two that change settings load them, change one field
 * and save before they touch the running drive, so a failed save leaves the workers as they were.
 * Waking, answering and dismissing go straight to the host and save nothing here. The folder
 * commands look up a stored root or a default folder and check that it exists before the system is
 * asked to open it.
 */
#include "team_drive/host/control.hpp"

#include <algorithm>
#include <limits>

#include "command/command_table.hpp"
#include "common/local_path.hpp"
#include "external_editors/external_editors.hpp"
#include "framework/app_handle.hpp"
#include "team_drive/core/scan.hpp"
#include "team_drive/host/commands.hpp"
#include "team_drive/host/host.hpp"
#include "team_drive/host/layout.hpp"
#include "team_drive/host/place.hpp"
#include "team_files/commands.hpp"
#include "common/root_id.hpp"

namespace quorvy::team_drive::commands {

namespace fs = std::filesystem;

namespace {

using Done = std::expected<void, std::string>;

// With the error code a failed lookup gives false instead of an exception, so a folder that cannot
// be read counts as missing.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

Done show(framework::AppHandle& app, const fs::path& folder) {
    if (auto opened = app.open_external(external_editors::file_url(folder)); !opened)
        return std::unexpected("open_failed: " + opened.error());
    return {};
}

Answer done_or(const Done& d) {
    if (!d) return std::unexpected(d.error());
    return Json(nullptr);
}

// Splits at '/' and refuses "." and ".." parts, so "a/../b" fails while "..a" passes. Backslash
// and colon are refused because Windows reads them as a separator and a drive mark. Empty parts
// pass: "" is valid, and so is "a/", whose last empty part is still looked at because the loop
// runs while at <= size.
bool valid_rel_path(std::string_view path) {
    if (path.starts_with('/')) return false;
    if (path.find_first_of("\\:") != std::string_view::npos) return false;
    std::size_t at = 0;
    while (at <= path.size()) {
        auto end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(at, end - at);
        if (part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

Answer team_drive_state(framework::AppHandle* app) {
    const auto s = host::load(*app);
    const auto home = host::home(*app);
    if (!home) return std::unexpected(std::string(kHomeUnknown));
    auto list = host::statuses(*app);
    // Sorted by id, so the answer's order does not rest on how the host keeps the statuses.
    std::ranges::sort(list, {}, &status::TeamStatus::team_id);
    auto settings_json = settings::to_json(s);
    if (!settings_json) return std::unexpected(settings_json.error());
    Json statuses = Json::array();
    for (const auto& st : list) statuses.push_back(st.to_json());
    Json out = Json::object();
    out["settings"] = std::move(*settings_json);
    out["statuses"] = std::move(statuses);
    out["defaultLocation"] = layout::teams_dir(*home).string();
    out["myFilesDefault"] = layout::my_files_dir(*home).string();
    return out;
}

Answer team_drive_set_paused(framework::AppHandle* app, bool paused) { return done_or(set_paused(*app, paused)); }

Answer team_drive_set_bandwidth(framework::AppHandle* app, std::uint64_t kib_per_sec) {
    auto s = host::load(*app);
    // 20,000,000 is stored as 10,000,000, which gives a rate of 10,240,000,000 below. The throttle
    // is the one the workers hold, so the new rate reaches them without an apply or a restart.
    s.bandwidth_kib = std::min(kib_per_sec, kMaxBandwidthKib);
    if (auto saved = save(*app, s); !saved) return std::unexpected(saved.error());
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const auto rate = s.bandwidth_kib > kMax / 1024 ? kMax : s.bandwidth_kib * 1024;
    team_files::commands::registry().throttle->set_rate(rate);
    return Json(nullptr);
}

Answer team_drive_open_folder(framework::AppHandle* app, std::optional<common::RootId> team_id,
                              std::optional<std::string> place) {
    return done_or(open_folder(*app, team_id, place));
}

Answer team_drive_reveal(framework::AppHandle* app, common::RootId team_id, common::LocalPath path) {
    if (!valid_id(team_id)) return std::unexpected(std::string(kInvalidTeamId));
    if (!valid_rel_path(path)) return std::unexpected(std::string(kInvalidPath));
    const auto s = host::load(*app);
    const auto team = s.team(team_id);
    if (!team.root) return std::unexpected(std::string(kNotEnabled));
    const fs::path root = *team.root;
    // The deepest existing folder on the path, never above the root.
    for (auto at = scan::abs_path(root, path);;) {
        // With "a/b/c.txt" under the root, the file is no folder, so a/b is shown if it exists,
        // else a, else the root. The walk ends with root_missing once the parent lies outside the
        // root; the test for a parent equal to its child ends it at the top of the file system.
        if (is_folder(at)) return done_or(show(*app, at));
        auto parent = at.parent_path();
        if (parent == at || !place::starts_with(parent, root)) return std::unexpected(std::string(kRootMissing));
        at = std::move(parent);
    }
}

Answer team_drive_poke(framework::AppHandle* app, common::RootId team_id, std::string kind,
                       std::optional<std::uint64_t> max_seq) {
    // max_seq counts for "storage_delta" alone. A team without a running worker is no error: the
    // answer is then false.
    runner::Wake wake;
    if (kind == "storage_delta")
        wake.cause = runner::Wake::StorageDelta{max_seq};
    else if (kind == "access_changed")
        wake.cause = runner::Wake::AccessChanged{};
    else if (kind == "rejoined")
        wake.cause = runner::Wake::Rejoined{};
    else
        return std::unexpected(std::string(kInvalidKind));
    return Json(host::poke(*app, team_id, std::move(wake)));
}

Answer team_drive_answer(framework::AppHandle* app, common::RootId team_id, std::string answer,
                         std::optional<std::string> token) {
    // "confirm" and "restore" need the token and count as invalid without it; "recreate" ignores
    // one that is given.
    std::optional<guard::Answer> a;
    if (answer == "confirm" && token)
        a = guard::Answer::confirm(*token);
    else if (answer == "restore" && token)
        a = guard::Answer::restore(*token);
    else if (answer == "recreate")
        a = guard::Answer::recreate();
    if (!a) return std::unexpected(std::string(kInvalidAnswer));
    return Json(host::answer(*app, team_id, std::move(*a)));
}

Answer team_drive_dismiss(framework::AppHandle* app, common::RootId team_id, std::string what) {
    host::dismiss(*app, team_id, what);
    return Json(nullptr);
}

}  // namespace

std::expected<void, std::string> set_paused(framework::AppHandle& app, bool paused) {
    // apply reads the settings from the file again, so the save has to come first. Without a host
    // the flag is just saved.
    auto s = host::load(app);
    s.paused = paused;
    if (auto saved = save(app, s); !saved) return saved;
    // Joined when the host shuts down, so no apply outlives the program.
    if (auto* h = host::find(app)) h->spawn([&app] { host::apply(app); });
    return {};
}

std::expected<void, std::string> open_folder(framework::AppHandle& app, const std::optional<std::string>& team_id,
                                             const std::optional<std::string>& place) {
    const auto s = host::load(app);
    const auto home = host::home(app);
    if (!home) return std::unexpected(std::string(kHomeUnknown));
    fs::path folder;
    if (team_id && place == "lost") {
        folder = settings::lost_dir_of(*home, s.team(*team_id), *team_id);
    } else if (team_id) {
        const auto team = s.team(*team_id);
        if (!team.root) return std::unexpected(std::string(kNotEnabled));
        folder = *team.root;
    } else {
        const auto drive = layout::drive_dir(*home);
        std::vector<fs::path> roots;
        for (const auto& [id, team] : s.teams)
            if (team.enabled && team.root) roots.push_back(*team.root);
        folder = drive;
        // With one enabled root the drive folder opens if it exists and holds that root; a single
        // root at another place opens itself. With none or several roots it is the drive folder,
        // whether or not the roots lie in it.
        if (roots.size() == 1 && !(is_folder(drive) && place::starts_with(roots[0], drive))) folder = roots[0];
    }
    if (!is_folder(folder)) return std::unexpected(std::string(kRootMissing));
    return show(app, folder);
}

void register_control_commands(command::CommandTable& table) {
    // The names stand in the order of the function's parameters; a new parameter needs its name at
    // the same position.
    table.bind_fn("team_drive_state", &team_drive_state, {"app"});
    table.bind_fn("team_drive_set_paused", &team_drive_set_paused, {"app", "paused"});
    table.bind_fn("team_drive_set_bandwidth", &team_drive_set_bandwidth, {"app", "kibPerSec"});
    table.bind_fn("team_drive_open_folder", &team_drive_open_folder, {"app", "teamId", "place"});
    table.bind_fn("team_drive_reveal", &team_drive_reveal, {"app", "teamId", "path"});
    table.bind_fn("team_drive_poke", &team_drive_poke, {"app", "teamId", "kind", "maxSeq"});
    table.bind_fn("team_drive_answer", &team_drive_answer, {"app", "teamId", "answer", "token"});
    table.bind_fn("team_drive_dismiss", &team_drive_dismiss, {"app", "teamId", "what"});
}

}  // namespace quorvy::team_drive::commands
