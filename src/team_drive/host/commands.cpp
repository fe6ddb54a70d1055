#include "team_drive/host/commands.hpp"

#include <future>

#include "command/command_table.hpp"
#include "common/local_path.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/db.hpp"
#include "team_drive/host/host.hpp"
#include "team_drive/host/layout.hpp"
#include "team_drive/host/place.hpp"
#include "team_drive/plan/selective.hpp"
#include "common/root_id.hpp"

namespace quorvy::team_drive::commands {

namespace fs = std::filesystem;

namespace {

auto log() { return common::logger("quorvy::team_drive::commands"); }

// Runs work on the blocking pool and waits; "worker_stopped" when it does not end normally.
template <class T>
std::expected<T, std::string> on_blocking_pool(framework::AppHandle& app, std::function<T()> work) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    app.runtime().spawn_blocking([done, work = std::move(work)] {
        try {
            done->set_value(work());
        } catch (...) {
            try {
                done->set_exception(std::current_exception());
            } catch (...) {
            }
        }
    });
    try {
        return result.get();
    } catch (...) {
        return std::unexpected(std::string(kWorkerStopped));
    }
}

std::expected<void, std::string> apply_on_pool(framework::AppHandle& app) {
    auto r = on_blocking_pool<bool>(app, [&app] {
        host::apply(app);
        return true;
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

// The first n Unicode scalar values.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < text.size() && count < n; ++count) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return std::string(text.substr(0, at));
}

std::expected<Json, std::string> root_json(const std::optional<fs::path>& root) {
    if (!root) return Json{{"root", nullptr}};
    return Json{{"root", root->string()}};
}

bool too_shallow(const fs::path& p) {
    for (const auto& c : p) {
        const auto& s = c.native();
        if (!s.empty() && s != "/" && s != "." && s != "..") return false;
    }
    return true;
}

// The files under the added folders that would stay on disk, walked beneath
// the team's root opened and compared with the chosen one: the root_changed
// text when the folder at the root is not that one, none for a missing root.
std::expected<std::vector<std::string>, std::string> unsynced(framework::AppHandle& app, const std::string& team_id,
                                                               const fs::path& root,
                                                               const std::set<std::string>& added) {
    auto dir = sync::account_dir(app);
    if (!dir) return std::vector<std::string>{};
    // A missing root holds no files to lose.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return std::vector<std::string>{};
    auto chosen = stored_root(app, team_id);
    if (!chosen) return std::unexpected(chosen.error());
    fs_guard::OsError unreadable;
    auto opened = fs_guard::open_root(*chosen, fs_guard::app_owned_roots(app.paths().owned_folders()), &unreadable);
    if (!opened) {
        // A root that cannot be read holds nothing that can be listed.
        if (unreadable.code || !fs::exists(fs::symlink_status(root, ec))) return std::vector<std::string>{};
        return std::unexpected(opened.error());
    }
    return selective::unsynced_for_account(*dir, team_id, opened->fd(), added);
}

}  // namespace

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::expected<void, std::string> check_root(framework::AppHandle& app, const settings::DriveSettings& s,
                                            const std::string& team_id, bool personal, const fs::path& chosen) {
    auto home = host::home(app);
    if (!home) return std::unexpected(std::string(kHomeUnknown));
    const auto lost = layout::lost_access_dir(*home);
    const auto app_roots = fs_guard::app_owned_roots(app.paths().owned_folders());
    auto refuse = [](std::string_view reason) {
        return std::unexpected("invalid_location: " + std::string(reason));
    };
    if (!chosen.is_absolute()) return refuse("relative");
    if (too_shallow(chosen)) return refuse("too_shallow");
    for (const auto& r : app_roots)
        if (place::overlaps(chosen, r)) return refuse("app_data");
    for (const auto& [id, team] : s.teams)
        if (id != team_id && team.root && place::overlaps(chosen, *team.root)) return refuse("overlaps_team");
    if (place::overlaps(chosen, lost)) return refuse("lost_access");
    if (auto reason = layout::check(chosen, *home, personal)) return refuse(*reason);
    return {};
}

std::expected<void, std::string> save(framework::AppHandle& app, const settings::DriveSettings& s) {
    auto path = host::settings_path(app);
    if (!path) return std::unexpected(path.error());
    return settings::save_to(*path, s);
}

std::expected<fs_guard::StoredRoot, std::string> stored_root(framework::AppHandle& app, const std::string& team_id,
                                                             const std::optional<fs_guard::StoredRoot>& made) {
    auto s = host::load(app);
    auto team = s.team(team_id);
    if (!team.root) return std::unexpected(std::string(kNotEnabled));
    if (team.root_check && !made) return *team.root_check;
    auto chosen = made;
    if (!chosen) {
        if (auto ok = check_root(app, s, team_id, team.personal, *team.root); !ok) return std::unexpected(ok.error());
        // An entry of an older version: adopted when its name is the folder, or
        // when the only link on its way is the home folder's own.
        auto named = fs_guard::named_root(*team.root, fs_guard::app_owned_roots(app.paths().owned_folders()),
                                          host::home(app));
        if (!named)
            return std::unexpected(named.error().starts_with(fs_guard::kRootChangedCode)
                                       ? pass::linked_root_text(*team.root)
                                       : named.error());
        chosen = std::move(*named);
    }
    // Saved over the file as it is now, so that nothing saved meanwhile is lost.
    auto path = host::settings_path(app);
    if (!path) return std::unexpected(path.error());
    auto now = settings::load_from(*path);
    auto entry = now.team(team_id);
    if (entry.root && place::same_path(*entry.root, *team.root) && entry.root_check == team.root_check) {
        entry.root_check = *chosen;
        now.teams[team_id] = entry;
        if (auto saved = settings::save_to(*path, now); !saved) return std::unexpected(saved.error());
    }
    return *chosen;
}

Answer team_drive_enable(framework::AppHandle* app, common::RootId team_id, std::string team_name,
                         std::string user_label, bool enabled, std::optional<common::LocalPath> location,
                         std::optional<bool> personal) {
    if (!valid_id(team_id)) return std::unexpected(std::string(kInvalidTeamId));
    auto s = host::load(*app);
    s.user_label = first_chars(user_label, 64);
    auto team = s.team(team_id);
    if (!team.root) team.personal = personal.value_or(false);
    team.team_name = team.personal ? "My files" : first_chars(team_name, 120);
    team.enabled = enabled;
    if (team.enabled && !team.root) {
        auto home = host::home(*app);
        if (!home) return std::unexpected(std::string(kHomeUnknown));
        std::optional<fs::path> where;
        if (location) where = fs::path(*location);
        auto root = layout::root_for(*home, team, team_id, where);
        if (auto ok = check_root(*app, s, team_id, team.personal, root); !ok) return std::unexpected(ok.error());
        // A folder already there (a link to another disk included) is taken as
        // Locate takes it; a missing one is made beneath its parent and kept by
        // its id, so a link put at its name as it appears is refused.
        auto made = fs_guard::take_or_make_root(root, fs_guard::app_owned_roots(app->paths().owned_folders()));
        if (!made) return std::unexpected("io: " + made.error().text);
        team.root = root;
        team.root_check = std::move(*made);
    }
    s.teams[team_id] = team;
    if (auto saved = save(*app, s); !saved) return std::unexpected(saved.error());
    if (auto applied = apply_on_pool(*app); !applied) return std::unexpected(applied.error());
    return root_json(team.root);
}

Answer team_drive_locate(framework::AppHandle* app, common::RootId team_id, common::LocalPath folder) {
    if (!valid_id(team_id)) return std::unexpected(std::string(kInvalidTeamId));
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::unexpected(std::string(kNotAFolder));
    auto s = host::load(*app);
    auto team = s.team(team_id);
    if (auto ok = check_root(*app, s, team_id, team.personal, folder); !ok) return std::unexpected(ok.error());
    auto chosen = fs_guard::choose_root(folder, fs_guard::app_owned_roots(app->paths().owned_folders()));
    if (!chosen) return std::unexpected(chosen.error());
    team.root = fs::path(folder);
    team.root_check = std::move(*chosen);
    s.teams[team_id] = team;
    if (auto saved = save(*app, s); !saved) return std::unexpected(saved.error());
    if (auto applied = apply_on_pool(*app); !applied) return std::unexpected(applied.error());
    return Json{{"root", folder}};
}

Answer team_drive_set_excluded(framework::AppHandle* app, common::RootId team_id, std::vector<std::string> excluded) {
    if (!valid_id(team_id)) return std::unexpected(std::string(kInvalidTeamId));
    for (const auto& id : excluded)
        if (!valid_id(id)) return std::unexpected(std::string(kInvalidNodeId));
    auto s = host::load(*app);
    auto team = s.team(team_id);
    std::set<std::string> wanted(excluded.begin(), excluded.end());
    std::set<std::string> added;
    for (const auto& id : wanted)
        if (!team.excluded.contains(id)) added.insert(id);
    if (!added.empty() && team.root) {
        auto listed = on_blocking_pool<std::expected<std::vector<std::string>, std::string>>(
            *app, [app, team_id, root = *team.root, added] { return unsynced(*app, team_id, root, added); });
        if (!listed) return std::unexpected(listed.error());
        if (!*listed) return std::unexpected(listed->error());
        const auto& found = *listed;
        if (!found->empty()) {
            Json paths = Json::array();
            for (std::size_t i = 0; i < found->size() && i < kUnsyncedSample; ++i) paths.push_back((*found)[i]);
            return Json{{"status", "unsynced"}, {"count", found->size()}, {"paths", std::move(paths)}};
        }
    }
    team.excluded = std::move(wanted);
    s.teams[team_id] = team;
    if (auto saved = save(*app, s); !saved) return std::unexpected(saved.error());
    if (auto applied = apply_on_pool(*app); !applied) return std::unexpected(applied.error());
    return Json{{"status", "done"}};
}

Answer team_drive_move(framework::AppHandle* app, common::RootId team_id, common::LocalPath location) {
    if (!valid_id(team_id)) return std::unexpected(std::string(kInvalidTeamId));
    auto s = host::load(*app);
    auto team = s.team(team_id);
    if (!team.root) return std::unexpected(std::string(kNotEnabled));
    auto home = host::home(*app);
    if (!home) return std::unexpected(std::string(kHomeUnknown));
    const fs::path from = *team.root;
    const auto to = layout::root_for(*home, team, team_id, fs::path(location));
    if (place::same_path(to, from)) return root_json(from);
    if (auto ok = check_root(*app, s, team_id, team.personal, to); !ok) return std::unexpected(ok.error());
    auto record = host::move_record_path(*app, team_id);
    if (!record) return std::unexpected(record.error());
    std::error_code ec;
    if (!fs::is_directory(from, ec)) return std::unexpected(std::string("root_missing"));
    auto chosen = stored_root(*app, team_id);
    if (!chosen) return std::unexpected(chosen.error());
    if (!host::begin_move(*app, team_id)) return std::unexpected(std::string(kMoveUnderWay));
    // No worker runs for the team until the settings name the folder that holds its files.
    const auto app_roots = fs_guard::app_owned_roots(app->paths().owned_folders());
    auto moved_to = std::make_shared<std::optional<fs_guard::StoredRoot>>();
    auto moved = on_blocking_pool<std::expected<void, std::string>>(
        *app, [root = *chosen, to, record = *record, app_roots, moved_to] {
            fs_guard::StoredRoot left;
            auto done = place::move_root(root, to, record, app_roots, &left);
            if (!left.path.empty()) *moved_to = std::move(left);
            return done;
        });
    // A move task that did not end may have emptied part of the old folder:
    // the team stays without a worker, and the next start finishes the move
    // from its record.
    if (!moved) return std::unexpected(moved.error());
    // Once the copy is complete the new place holds every file, while the old
    // folder may have lost some to the removal: the drive is the new place.
    const bool copied = *moved || moved->error().starts_with(kOldFolderLeft);
    if (!copied) {
        host::end_move(*app, team_id);
        host::apply(*app);
        return std::unexpected(moved->error());
    }
    if (!*moved)
        log()->warn("team-drive: {} moved to {}, but the old folder {} is left: {}", team_id, to.string(),
                    from.string(), moved->error());
    // Unsaved, the settings still name the old folder: the team stays without
    // a worker, and its move record has the next start finish the move.
    if (auto saved = host::finish_move(*app, team_id, to, *record, *moved_to); !saved) {
        log()->error("team-drive: {} stays stopped: the settings naming {} were not saved: {}", team_id,
                     to.string(), saved.error());
        return std::unexpected(saved.error());
    }
    host::end_move(*app, team_id);
    if (auto applied = apply_on_pool(*app); !applied) return std::unexpected(applied.error());
    if (!*moved) return std::unexpected(moved->error());
    return root_json(to);
}

void register_commands(command::CommandTable& table) {
    table.bind_fn("team_drive_enable", &team_drive_enable,
                  {"app", "teamId", "teamName", "userLabel", "enabled", "location", "personal"});
    table.bind_fn("team_drive_locate", &team_drive_locate, {"app", "teamId", "folder"});
    table.bind_fn("team_drive_set_excluded", &team_drive_set_excluded, {"app", "teamId", "excluded"});
    table.bind_fn("team_drive_move", &team_drive_move, {"app", "teamId", "location"});
}

}  // namespace quorvy::team_drive::commands
