#pragma once
// The per-team drive worker: one thread that runs passes one after another
// and waits on its channel in between, and the handle the drive host keeps.
// Wakes that arrive during a pass are all taken after it, so several give one
// pass over the union of their paths.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/guarded.hpp"
#include "sync/db/connection.hpp"
#include "team_drive/run/guard.hpp"
#include "team_drive/run/pass.hpp"

namespace quorvy::team_drive::watcher {

// Local changes a drive folder's watcher collected.
struct DirtyBatch {
    std::vector<std::string> paths;
    bool rescan_all = false;
};

}  // namespace quorvy::team_drive::watcher

namespace quorvy::team_drive::runner {

struct Wake {
    struct StorageDelta {
        std::optional<std::uint64_t> max_seq;
    };
    struct AccessChanged {};
    struct Rejoined {};
    struct Local {
        watcher::DirtyBatch batch;
    };
    std::variant<StorageDelta, AccessChanged, Rejoined, Local> cause;
};

struct Msg {
    struct Stop {};
    std::variant<Wake, guard::Answer, Stop> what;
};

// The hold of the last pass that set one, shared with the drive host.
using HeldSlot = std::shared_ptr<common::Guarded<std::optional<guard::Hold>>>;
using PassCallback = std::function<void(const pass::PassOutcome&)>;

// An unbounded channel with many senders and one receiver.
class Channel {
public:
    // False once the receiver is gone.
    bool send(Msg m);
    // Waits up to `wait` for a message; none when it ran out.
    std::optional<Msg> recv_for(std::chrono::nanoseconds wait);
    std::optional<Msg> try_recv();
    void close();
    bool closed();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Msg> queue_;
    bool closed_ = false;
};

// Applies the user's answer against the published hold; true when a pass
// with a full rescan should run now. A recreate keeps the folder it made as
// the config's chosen root.
bool apply_answer(const guard::Answer& answer, const HeldSlot& slot, std::set<std::string>& confirmed,
                  sync::Connection& conn, pass::DriveConfig& config, scan::LocalIndex& index);

// The wait after a pass: the failure wait after a failed one, none after a
// team left or a conflict copy, the idle wait after a stop, the short wait
// after a transient failure, else the idle wait.
std::chrono::nanoseconds next_wait(const pass::PassOutcome& outcome, const pass::DriveConfig& config);
// A storage delta runs a pass unless its position is at or before the stored
// cursor (a cursor that cannot be read counts as 0).
bool storage_delta_due(std::optional<std::uint64_t> max_seq, sync::Connection& conn, std::string_view team);

// "team-drive-sync-" and the team id, cut to the 15 bytes Linux keeps.
std::string thread_name(std::string_view team_id);

class DriveRunner {
public:
    // Starts the worker; its control's cancel flag becomes the runner's.
    static std::expected<std::unique_ptr<DriveRunner>, std::string> start(pass::DriveConfig config,
                                                                          sync::Connection conn,
                                                                          std::shared_ptr<remote::DriveRemote> remote,
                                                                          PassCallback on_pass);
    // Sets the cancel flag, sends Stop and waits for the worker to end.
    ~DriveRunner();
    DriveRunner(const DriveRunner&) = delete;
    DriveRunner& operator=(const DriveRunner&) = delete;

    const std::string& team_id() const { return team_id_; }
    const HeldSlot& held() const { return slot_; }
    // False when the worker has ended.
    bool send(Msg m) const { return channel_->send(std::move(m)); }
    // The worker has ended (left its team, or found its root changed).
    bool ended() const { return channel_->closed(); }
    // A sink for the file watcher, callable from any thread.
    std::function<void(watcher::DirtyBatch)> local_sink() const;

private:
    DriveRunner() = default;
    std::string team_id_;
    std::shared_ptr<Channel> channel_;
    team_files::transfer::control::CancelFlag cancel_;
    HeldSlot slot_;
    std::thread thread_;
};

}  // namespace quorvy::team_drive::runner
