#pragma once
// The drive host: one sync worker and one file watcher per team drive that is
// switched on, and the last status of every team. apply brings the running
// workers in line with the settings file. Lock order: the host lock first;
// under it the sinks and the statuses may be taken briefly, never the reverse.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fs_guard/fs_guard.hpp"
#include "team_drive/host/settings.hpp"
#include "team_drive/host/status.hpp"
#include "team_drive/host/watcher.hpp"
#include "team_drive/run/runner.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::team_drive::host {

// What a running worker depends on; the worker restarts when it changes.
struct Key {
    std::filesystem::path db_path;
    std::filesystem::path root;
    std::string label;  // as stored, may be empty
    std::set<std::string> excluded;
    std::optional<fs_guard::StoredRoot> root_check;
    // Paths compare component by component.
    bool operator==(const Key& other) const;
};

struct Slot {
    std::unique_ptr<runner::DriveRunner> runner;
    Key key;
};

struct Inner {
    watcher::DriveWatchers watchers;
    std::map<std::string, Slot> slots;
    // Teams whose folder is being moved: no worker runs for them.
    std::set<std::string> moving;
};

struct Statuses {
    std::mutex mutex;
    std::map<std::string, status::TeamStatus> by_team;
};
using SharedStatuses = std::shared_ptr<Statuses>;

class DriveHost {
public:
    explicit DriveHost(watcher::Debounce debounce = {});
    ~DriveHost();

    watcher::SharedSinks sinks = std::make_shared<watcher::Sinks>();
    SharedStatuses statuses = std::make_shared<Statuses>();
    std::mutex inner_mutex;
    Inner inner;

    // Runs fn on a thread the host joins when it shuts down; nothing once it has.
    void spawn(std::function<void()> fn);
    // Waits for the host threads started so far (the apply after an account
    // switch); for callers that must see their outcome before going on.
    void settle();
    // Stops every worker and watcher and waits for the host's own threads;
    // apply does nothing afterwards.
    void shutdown(framework::AppHandle& app);
    bool closing() const { return closing_.load(); }

private:
    std::atomic<bool> closing_{false};
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

// Registered by the shell as std::shared_ptr<DriveHost>.
using SharedHost = std::shared_ptr<DriveHost>;
DriveHost* find(const framework::AppHandle& app);

// Finishes or undoes the folder moves a killed run left (their records), then
// brings the workers in line with the settings; a team whose move record
// stands gets no worker.
void apply(framework::AppHandle& app);
std::vector<status::TeamStatus> statuses(const framework::AppHandle& app);
void set_status(framework::AppHandle& app, const SharedStatuses& statuses, const status::TeamStatus& status);
void stop_team(framework::AppHandle& app, const std::string& team_id);
// Stops the team's worker and keeps apply from starting one until end_move;
// false, and nothing changed, when a move of the team is already under way.
bool begin_move(framework::AppHandle& app, const std::string& team_id);
void end_move(framework::AppHandle& app, const std::string& team_id);
// The last step of a move: the settings name the new root (other entries as
// saved meanwhile), kept as the folder the move left there (moved_to), then
// the move record goes. Without moved_to (a record of an older version) the
// root is taken only when the name is that folder itself, reached through no link.
std::expected<void, std::string> finish_move(framework::AppHandle& app, const std::string& team_id,
                                             const std::filesystem::path& to, const std::filesystem::path& record,
                                             const std::optional<fs_guard::StoredRoot>& moved_to);
void stop_all(framework::AppHandle& app);
void restart_for_account(framework::AppHandle& app);
bool poke(framework::AppHandle& app, const std::string& team_id, runner::Wake wake);
bool answer(framework::AppHandle& app, const std::string& team_id, guard::Answer answer);
void dismiss(framework::AppHandle& app, const std::string& team_id, const std::string& what);

// The pass-outcome callback of a team's worker.
runner::PassCallback start(framework::AppHandle& app, std::string team_id, SharedStatuses statuses);
// The worker's configuration as the host builds it.
pass::DriveConfig drive_config(const std::filesystem::path& home, const settings::DriveSettings& settings,
                               const std::string& team_id, const Key& key);

// Registers the host and its purge interface (app_files::TeamDriveHostRef).
void install(framework::AppHandle& app);

}  // namespace quorvy::team_drive::host
