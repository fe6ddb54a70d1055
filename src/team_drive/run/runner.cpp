/*
 * Keeps one team drive in sync on a thread of its own. DriveRunner::start creates the channel, the
 * slot for the held plan and a Worker, which then loops: run a pass if one is due, wait for a
 * message or the timeout, drain the queue, repeat. Wakes and the user's answers arrive as messages
 * and only change the worker's own fields, so passes never overlap. Other threads share just the
 * channel, the held slot and the cancel flag with it.
 */
#include "team_drive/run/runner.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>

#include "team_drive/exec/beneath.hpp"
#include "team_drive/exec/exec.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::runner {

namespace {

using actions::Action;
using pass::PassOutcome;

// A failure code that clears up by itself soon.
bool transient(std::string_view code) {
    return code == actions::kLocked || code == actions::kMovedAgain || code == actions::kNotStable ||
           code == actions::kReappeared;
}

// Returns a copy made under the lock, so the caller can work on it without holding the slot. A
// lock that fails reads the same as no hold.
std::optional<guard::Hold> held_now(const HeldSlot& slot) {
    auto lock = slot->lock("held pass");
    if (!lock) return std::nullopt;
    return **lock;
}

class Worker {
public:
    Worker(pass::DriveConfig config, sync::Connection conn, std::shared_ptr<remote::DriveRemote> remote,
           PassCallback on_pass, std::shared_ptr<Channel> channel, HeldSlot slot)
        : config_(std::move(config)), conn_(std::move(conn)), remote_(std::move(remote)),
          on_pass_(std::move(on_pass)), channel_(std::move(channel)), slot_(std::move(slot)) {}

    void run() {
        // Through the checked root only; a root that is missing or changed
        // is reported by the first pass.
        adopt();
        // Leftovers of an earlier run are dealt with before the index is loaded and the first scan
        // runs, so that scan sees the result. The bound root is valid only inside this block,
        // while opened lives.
        if (auto opened = pass::open_root(config_)) {
            const auto root = pass::bound_path(*opened);
            if (beneath::real_folder(root, ".quorvy/tmp")) (void)local_ops::sweep_temp(root);
            if (auto base = state::load_base(conn_, config_.team_id)) (void)exec::recover_parked(root, *base);
        }
        auto rows = state::load_local(conn_, config_.team_id);
        // If the rows cannot be loaded the index starts empty; the empty path queued next asks for
        // a full scan that fills it.
        index_ = scan::LocalIndex::from_entries(rows ? std::move(*rows) : std::map<std::string, model::LocalEntry>{});
        pending_.insert("");
        wait_ = config_.idle_wait;
        while (true) {
            if (run_flag_ && !pass_and_finish()) return;
            auto first = channel_->recv_for(wait_);
            // A timeout makes a pass due without adding paths. Such a pass pulls and plans but
            // does not scan, unless an earlier failure left paths pending.
            if (!first) {
                run_flag_ = true;
                continue;
            }
            if (!handle(*first)) return;
            // Everything already queued is taken in first, so a burst of wakes costs one pass
            // instead of one each.
            while (auto more = channel_->try_recv())
                if (!handle(*more)) return;
        }
    }

private:
    // False when the thread is to end.
    bool handle(Msg& m) {
        if (std::holds_alternative<Msg::Stop>(m.what)) return false;
        if (const auto* answer = std::get_if<guard::Answer>(&m.what)) {
            // The answer may free deletions, drop base rows or replace the folder, so the next
            // pass looks at the whole drive again.
            if (apply_answer(*answer, slot_, confirmed_, conn_, config_, index_)) {
                run_flag_ = true;
                pending_.insert("");
                // The root made again is another folder: it is kept as the chosen one.
                if (answer->kind == guard::Answer::Kind::Recreate) made_ = true;
            }
            return true;
        }
        auto& wake = std::get<Wake>(m.what);
        if (const auto* delta = std::get_if<Wake::StorageDelta>(&wake.cause)) {
            if (storage_delta_due(delta->max_seq, conn_, config_.team_id)) run_flag_ = true;
        } else if (std::holds_alternative<Wake::AccessChanged>(wake.cause)) {
            run_flag_ = true;
            relist_ = true;
        } else if (std::holds_alternative<Wake::Rejoined>(wake.cause)) {
            run_flag_ = true;
        } else {
            const auto& batch = std::get<Wake::Local>(wake.cause).batch;
            run_flag_ = true;
            if (batch.rescan_all) pending_.insert("");
            else pending_.insert(batch.paths.begin(), batch.paths.end());
        }
        return true;
    }

    // Keeps the folder now at the root as the chosen one where none is kept
    // yet (a setting from an older version), and saves the folder a recreate
    // made; the refusal when the folder at the root may not be adopted.
    std::optional<std::string> adopt() {
        // config_.stored_root already names the new folder here, set by apply_answer. The flag is
        // cleared first, so saving it is tried once.
        if (made_) {
            made_ = false;
            // Unsaved, the worker still holds the folder it made; the next
            // start adopts it by name only if nothing was put in its place.
            if (config_.adopt_root) (void)config_.adopt_root(config_.stored_root);
            return std::nullopt;
        }
        if (config_.stored_root || !config_.adopt_root) return std::nullopt;
        struct stat st {};
        if (::stat(config_.root.c_str(), &st) != 0) return std::nullopt;  // the pass reports it missing
        auto adopted = config_.adopt_root(std::nullopt);
        if (!adopted) return adopted.error();
        config_.stored_root = std::move(*adopted);
        return std::nullopt;
    }

    // Runs one pass and finishes it; false when the team was left or its
    // root changed.
    bool pass_and_finish() {
        // The paths are taken out before the pass and put back if it fails; otherwise a change
        // seen by the watcher would not be scanned again.
        std::vector<std::string> dirty(pending_.begin(), pending_.end());
        pending_.clear();
        const std::string today = pass::today();
        PassOutcome outcome = std::unexpected(pass::PassError::db({}));
        if (auto refused = adopt()) outcome = std::unexpected(pass::PassError::root_changed(*refused));
        else outcome = pass::run_pass(conn_, *remote_, config_, index_, dirty, relist_, confirmed_, today);

        // Confirmations are good for one completed pass. They survive a failed one, so the user
        // need not answer twice.
        if (outcome) confirmed_.clear();
        else pending_.insert(dirty.begin(), dirty.end());

        std::optional<guard::Hold> hold;
        if (outcome) {
            hold = outcome->hold;
        } else if (outcome.error().kind == pass::PassError::Kind::RootMissing) {
            // A missing root fails the pass before the guard runs, so the hold is built here from
            // the base. An unreadable base gives a hold over no files, which can still be answered
            // with Recreate.
            auto base = state::load_base(conn_, config_.team_id);
            hold = guard::Hold::root_missing(base ? *base : std::vector<model::BaseEntry>{});
        } else {
            // Other failures say nothing about the held plan, so the earlier hold stays open for
            // its answer.
            hold = held_now(slot_);
        }
        // Stored before on_pass_ is called, so that the slot already matches the outcome being
        // reported.
        if (auto lock = slot_->lock("held pass")) **lock = std::move(hold);

        const bool left = outcome && outcome->left;
        const bool changed = !outcome && outcome.error().kind == pass::PassError::Kind::RootChanged;
        wait_ = next_wait(outcome, config_);

        run_flag_ = false;
        // A relist that was asked for stays due until a pass completes.
        if (outcome) relist_ = false;
        if (on_pass_) on_pass_(outcome);
        return !left && !changed;
    }

    pass::DriveConfig config_;
    sync::Connection conn_;
    std::shared_ptr<remote::DriveRemote> remote_;
    PassCallback on_pass_;
    std::shared_ptr<Channel> channel_;
    HeldSlot slot_;
    scan::LocalIndex index_;
    // Paths to scan in the next pass; the empty path stands for the whole drive.
    std::set<std::string> pending_;
    // Node ids whose deletion the user has confirmed.
    std::set<std::string> confirmed_;
    bool run_flag_ = true;
    bool relist_ = false;
    bool made_ = false;  // a recreate made the root, not saved as chosen yet
    std::chrono::nanoseconds wait_{};
};

}  // namespace

// The order of the tests decides. A stop outranks a conflict, so it waits idle_wait even if a
// conflict was made; a conflict alone gives zero and the next pass follows at once. Failures
// shorten the wait only if at least one has a transient code.
std::chrono::nanoseconds next_wait(const pass::PassOutcome& outcome, const pass::DriveConfig& config) {
    if (!outcome) return config.failed_wait;
    if (outcome->left) return std::chrono::nanoseconds::zero();
    if (outcome->report.stop) return config.idle_wait;
    if (outcome->report.conflict_made) return std::chrono::nanoseconds::zero();
    if (std::any_of(outcome->report.failed.begin(), outcome->report.failed.end(),
                    [](const auto& f) { return transient(f.second); }))
        return config.short_wait;
    return config.idle_wait;
}

// With the cursor at 41, a delta up to 41 is already known and starts nothing, while 42 does. A
// delta without a number counts as due, and an unreadable cursor counts as 0.
bool storage_delta_due(std::optional<std::uint64_t> max_seq, sync::Connection& conn, std::string_view team) {
    if (!max_seq) return true;
    auto cursor = state::cursor(conn, team);
    return *max_seq > (cursor ? cursor->since : 0);
}

bool Channel::send(Msg m) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(std::move(m));
    }
    // The lock is already released, so the woken thread does not run straight into it.
    ready_.notify_one();
    return true;
}

std::optional<Msg> Channel::recv_for(std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so a queued message is returned even with a wait of
    // zero, and a spurious wakeup does not end the wait.
    ready_.wait_for(lock, wait, [&] { return !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    Msg m = std::move(queue_.front());
    queue_.pop_front();
    return m;
}

std::optional<Msg> Channel::try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    Msg m = std::move(queue_.front());
    queue_.pop_front();
    return m;
}

bool Channel::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Drops what is still queued and makes later sends return false.
void Channel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
}

// Runs on the worker's thread and changes its state directly; false means nothing is to be run.
// The token must match the current hold, so an answer to an older question, whose set of files may
// differ, is refused.
bool apply_answer(const guard::Answer& answer, const HeldSlot& slot, std::set<std::string>& confirmed,
                  sync::Connection& conn, pass::DriveConfig& config, scan::LocalIndex& index) {
    const std::optional<guard::Hold> hold = held_now(slot);
    if (!hold) return false;
    switch (answer.kind) {
        case guard::Answer::Kind::Confirm:
            if (answer.token != hold->token || hold->node_ids.empty()) return false;
            confirmed.insert(hold->node_ids.begin(), hold->node_ids.end());
            return true;
        case guard::Answer::Kind::Restore:
            if (answer.token != hold->token || hold->node_ids.empty()) return false;
            return guard::restore(conn, config.team_id, hold->node_ids).has_value();
        case guard::Answer::Kind::Recreate:
            // Recreate has no token, so it is tied to the reason instead: a folder that is merely
            // empty is not made again.
            if (hold->reason != guard::HoldReason::RootMissing) return false;
        {
            auto made = guard::recreate(conn, config.team_id, config.root, config.app_roots);
            if (!made) return false;
            config.stored_root = std::move(*made);
            // The new folder holds none of the indexed files, and guard::recreate has forgotten
            // the stored rows, so the index in memory must be emptied with them.
            index = scan::LocalIndex{};
            return true;
        }
    }
    return false;
}

std::string thread_name(std::string_view team_id) {
    std::string name = "team-drive-sync-" + std::string(team_id);
    // Linux takes thread names of at most 15 characters and refuses longer ones instead of cutting
    // them.
    name.resize(std::min<std::size_t>(name.size(), 15));
    return name;
}

std::expected<std::unique_ptr<DriveRunner>, std::string> DriveRunner::start(pass::DriveConfig config,
                                                                            sync::Connection conn,
                                                                            std::shared_ptr<remote::DriveRemote> remote,
                                                                            PassCallback on_pass) {
    std::unique_ptr<DriveRunner> r(new DriveRunner());
    r->team_id_ = config.team_id;
    r->channel_ = std::make_shared<Channel>();
    // A cancel flag given by the caller is kept and shared, and the destructor sets that same
    // flag. It has to be read here, before config is moved into the worker.
    if (!config.control.cancel) config.control.cancel = std::make_shared<std::atomic<bool>>(false);
    r->cancel_ = config.control.cancel;
    r->slot_ = std::make_shared<common::Guarded<std::optional<guard::Hold>>>();
    auto worker = std::make_shared<Worker>(std::move(config), std::move(conn), std::move(remote), std::move(on_pass),
                                           r->channel_, r->slot_);
    const std::string name = thread_name(r->team_id_);
    try {
        r->thread_ = std::thread([worker, channel = r->channel_, name] {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            // A worker that failed by an exception ends like a stopped one.
            try {
                worker->run();
            } catch (...) {
            }
            // Reached after a normal end and after an exception, so senders learn from send that
            // nobody is listening any more.
            channel->close();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return r;
}

// The cancel flag comes first because Stop is read only between passes; Stop then wakes a worker
// that may be waiting for minutes. The join means the runner must not be destroyed from within
// on_pass, which runs on the joined thread.
DriveRunner::~DriveRunner() {
    if (cancel_) cancel_->store(true);
    if (channel_) (void)channel_->send(Msg{Msg::Stop{}});
    if (thread_.joinable()) thread_.join();
}

// The sink holds the channel and not the runner, so it may outlive the runner; batches sent after
// the end are dropped.
std::function<void(watcher::DirtyBatch)> DriveRunner::local_sink() const {
    return [channel = channel_](watcher::DirtyBatch batch) {
        (void)channel->send(Msg{Wake{Wake::Local{std::move(batch)}}});
    };
}

}  // namespace quorvy::team_drive::runner
