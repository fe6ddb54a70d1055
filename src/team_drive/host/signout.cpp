/*
 * Takes an account's enabled drive folders out of sync at sign-out, working from its settings file
 * and sync database. For each team, remove_folders opens and checks the root, loads the stored
 * index and runs the leave pass with an Offline remote. A team that fails is noted by id and the
 * loop moves on to the next. The check has to come before the leave pass, which works on the root
 * that was opened.
 */
#include "team_drive/host/signout.hpp"

#include "common/log.hpp"
#include "sync/db/open.hpp"
#include "team_drive/host/settings.hpp"
#include "team_drive/run/leave.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::signout {

namespace fs = std::filesystem;
using remote::TransferError;

namespace {
auto log() { return common::logger("quorvy::team_drive::signout"); }
// The one failure shared by the Offline methods: a leave pass that calls the remote gets an error
// at once and no request goes out.
TransferError signed_out() { return TransferError::network(std::string(kSignedOut)); }
}  // namespace

remote::Result<remote::Page> Offline::changes(std::uint64_t) { return std::unexpected(signed_out()); }
remote::Result<void> Offline::download(std::string_view, const fs::path&, const remote::Control&) {
    return std::unexpected(signed_out());
}
remote::Result<remote::Stored> Offline::upload(int, const remote::UploadTarget&, const remote::Control&) {
    return std::unexpected(signed_out());
}
remote::Result<remote::Stored> Offline::store_copy(std::string_view, std::string_view, const std::optional<std::string>&,
                                                   const remote::Control&) {
    return std::unexpected(signed_out());
}
remote::Result<model::RemoteNode> Offline::create_folder(const std::optional<std::string>&, std::string_view) {
    return std::unexpected(signed_out());
}
remote::Result<model::RemoteNode> Offline::move_node(std::string_view, const remote::NewParent&,
                                                     const std::optional<std::string>&) {
    return std::unexpected(signed_out());
}
remote::Result<void> Offline::trash(std::string_view) { return std::unexpected(signed_out()); }

Removed remove_folders(const fs::path& account_folder, const fs::path& home, const std::vector<fs::path>& app_roots) {
    Removed out;
    // The account's own folder is always one of the application's.
    std::vector<fs::path> own = app_roots;
    own.push_back(account_folder);
    // A missing or unparsable file gives the defaults, which hold no teams, so the loop below then
    // does nothing.
    const auto settings = settings::load_from(account_folder / "team-drive" / "settings.json");
    auto conn = sync::open_sync_db(account_folder / "quorvy.db");
    if (!conn) return out;
    Offline offline;
    for (const auto& [team_id, team] : settings.teams) {
        // Skipped teams appear neither in the folder count nor among the unfinished.
        if (!team.enabled || !team.root) continue;
        pass::DriveConfig config;
        config.team_id = team_id;
        config.root = *team.root;
        config.lost_dir = settings::lost_dir_of(home, team, team_id);
        config.label = settings.user_label.empty() ? "me" : settings.user_label;
        config.settle = std::chrono::seconds(2);
        config.root_writable = false;
        config.name_rules = 2;
        config.stored_root = team.root_check;
        config.app_roots = own;
        // Like a pass: the root is opened and compared with the one that was
        // chosen, and the leave pass reaches it only through that descriptor.
        // A changed root is refused and nothing of it is touched.
        auto opened = pass::open_root(config);
        if (!opened) {
            if (opened.error().kind == pass::PassError::Kind::RootMissing) {
                // Nothing left on disk: only the team's stored state goes.
                if (state::forget_team(*conn, team_id)) ++out.folders;
                else out.unfinished.push_back(team_id);
            } else {
                log()->warn("sign-out: team {} left as it is: {}", team_id, opened.error().message());
                out.unfinished.push_back(team_id);
            }
            continue;
        }
        // An entry without a stored root takes the identity of the root just opened. It lives in
        // config for this run only; nothing here writes it back to the settings.
        if (!config.stored_root)
            config.stored_root = fs_guard::StoredRoot{opened->path(), {opened->stat().st_dev, opened->stat().st_ino}};
        // Replaces the path from the settings, which open_root needed above. opened must stay
        // alive until leave_team returns, because this path depends on its descriptor.
        config.root = pass::bound_path(*opened);
        auto rows = state::load_local(*conn, team_id);
        // If the rows can't be loaded, the index is empty and the leave pass still runs.
        auto index = scan::LocalIndex::from_entries(rows ? std::move(*rows) : std::map<std::string, scan::LocalEntry>{});
        auto control = remote::Control::defaults();
        auto result = leave::leave_team(*conn, offline, config, index, pass::today(), control);
        if (!result) {
            out.unfinished.push_back(team_id);
            continue;
        }
        ++out.folders;
        // The report may carry no access loss, and then the file totals stay as they are. With 12
        // removed and 3 moved entries, files_deleted grows by 12 and files_kept by 3.
        if (const auto& loss = result->report.access_loss) {
            out.files_deleted += loss->removed.size();
            out.files_kept += loss->moved.size();
        }
        // A pass can return without error and still not have left. Such a team is in both folders
        // and unfinished, so the two don't add up to the number of teams.
        if (!result->left) out.unfinished.push_back(team_id);
    }
    return out;
}

}  // namespace quorvy::team_drive::signout
