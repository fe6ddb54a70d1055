#pragma once
// One file watcher per running team drive: changed paths below the root are
// collected until they calm down and handed to the team's worker as one batch.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "team_drive/run/runner.hpp"

namespace quorvy::file_watcher {
class RecursiveWatcher;
}

namespace quorvy::team_drive::watcher {

// The host's wake sinks by team id; the watchers look a team up on every batch.
using Sink = std::function<void(DirtyBatch)>;
struct Sinks {
    std::mutex mutex;
    std::map<std::string, Sink> by_team;
};
using SharedSinks = std::shared_ptr<Sinks>;

struct Debounce {
    std::chrono::nanoseconds quiet = std::chrono::seconds(2);
    std::chrono::nanoseconds longest = std::chrono::seconds(20);
    std::size_t most_paths = 10'000;
};

struct Msg {
    struct Event {
        std::vector<std::filesystem::path> paths;
        bool rescan = false;
    };
    struct Rescan {};
    struct Stop {};
    std::variant<Event, Rescan, Stop> what;
};

// An unbounded channel to one debounce thread.
class MsgChannel {
public:
    void send(Msg m);
    // Waits until the deadline (none: without limit); none when it passed.
    std::optional<Msg> recv(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Msg> queue_;
};

// ".quorvy", anything in it, and paths with a component the name rules ignore.
bool is_ignored_rel(std::string_view rel);
// Hands the pending paths over as one batch (nothing when there are none) and
// empties them.
void flush(const std::string& team_id, std::set<std::string>& pending, bool& full, const SharedSinks& sinks);

class TeamWatcher {
public:
    TeamWatcher(std::string team_id, std::filesystem::path root);
    // Stops delivery, then the debounce thread, and waits for it; pending paths are dropped.
    ~TeamWatcher();
    TeamWatcher(const TeamWatcher&) = delete;
    TeamWatcher& operator=(const TeamWatcher&) = delete;

    const std::string& team_id() const { return team_id_; }
    const std::filesystem::path& root() const { return root_; }

private:
    friend class DriveWatchers;
    std::string team_id_;
    std::filesystem::path root_;
    std::shared_ptr<MsgChannel> channel_;
    std::unique_ptr<file_watcher::RecursiveWatcher> fs_watcher_;
    std::thread thread_;
};

class DriveWatchers {
public:
    explicit DriveWatchers(Debounce debounce = {}) : debounce_(debounce) {}
    // Keeps the watchers of wanted (team id, root) pairs, stops the others and
    // starts the missing ones; the teams whose watcher did not start, with why.
    std::vector<std::pair<std::string, std::string>> set(
        const std::vector<std::pair<std::string, std::filesystem::path>>& wanted, const SharedSinks& sinks);
    void clear() { list_.clear(); }
    std::size_t size() const { return list_.size(); }

private:
    Debounce debounce_;
    std::vector<std::unique_ptr<TeamWatcher>> list_;
};

// "team-drive-watch-" and the team id, cut to the 15 bytes Linux keeps.
std::string thread_name(std::string_view team_id);

}  // namespace quorvy::team_drive::watcher
