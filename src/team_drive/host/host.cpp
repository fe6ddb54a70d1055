/*
 * Keeps one worker per team in step with the saved settings. After a settings change apply reads
 * the file, works out which teams should run, drops the workers that no longer fit and starts
 * those that are lacking. Workers report through callbacks that update a shared status map and
 * emit the change to the app. inner_mutex guards the slots, the watchers and the set of moving
 * teams; the statuses and the sinks have their own locks, which are taken after it and not the
 * other way round. A folder move runs between begin_move and end_move, and its record on disk lets
 * a later apply finish or undo it.
 */
#include "team_drive/host/host.hpp"

#include "app_files/team_drive_host.hpp"
#include "common/log.hpp"
#include "common/step_hook.hpp"
#include "framework/app_handle.hpp"
#include "sync/db/crypto.hpp"
#include "sync/db/db.hpp"
#include "sync/db/open.hpp"
#include "team_drive/host/commands.hpp"
#include "team_drive/host/place.hpp"
#include "team_drive/host/sidebar.hpp"
#include "team_drive/host/signout.hpp"
#include "team_drive/host/tray.hpp"
#include "team_drive/preview/preview.hpp"
#include "team_drive/remote/live_remote.hpp"
#include "team_files/commands.hpp"

namespace quorvy::team_drive::host {

namespace fs = std::filesystem;

namespace {

auto log() { return common::logger("quorvy::team_drive::host"); }

// Without a path apply wants no worker for any team. That is the case with no account database, an
// owner that is not a user, or a database with encryption enabled.
std::optional<fs::path> database_path(framework::AppHandle& app) {
    auto db = sync::account_db(app);
    if (!db) return std::nullopt;
    auto current = (*db)->current_owner_and_path();
    if (!current || !current->first.is_user()) return std::nullopt;
    if (sync::crypto::encryption_enabled(current->second)) return std::nullopt;
    return current->second;
}

// Answers a copy, so the caller can build the next status without holding the lock. A team without
// an entry, as after stop_all, begins again at "starting".
status::TeamStatus current_or_starting(const SharedStatuses& statuses, const std::string& team_id) {
    std::lock_guard lock(statuses->mutex);
    auto it = statuses->by_team.find(team_id);
    return it != statuses->by_team.end() ? it->second : status::TeamStatus::make(team_id, "starting");
}

void remove_sink(DriveHost& host, const std::string& team_id) {
    std::lock_guard lock(host.sinks->mutex);
    host.sinks->by_team.erase(team_id);
}

// The settings entry of a team that was left: switched off, without root or
// exclusions; then the worker stops and the host applies the settings again.
void leave_in_settings(framework::AppHandle& app, const std::string& team_id) {
    if (auto path = settings_path(app)) {
        auto s = settings::load_from(*path);
        if (auto it = s.teams.find(team_id); it != s.teams.end()) {
            it->second.enabled = false;
            it->second.root.reset();
            it->second.excluded.clear();
        }
        if (auto saved = settings::save_to(*path, s); !saved)
            log()->warn("team-drive: settings of left team {} not saved: {}", team_id, saved.error());
    }
    stop_team(app, team_id);
    apply(app);
}

// The purge's view of the host.
class PurgeHost final : public app_files::NoTeamDrive {
public:
    explicit PurgeHost(std::vector<fs::path> app_roots) : app_roots_(std::move(app_roots)) {}
    void stop_all(framework::AppHandle& app) override { host::stop_all(app); }
    std::optional<fs::path> home(framework::AppHandle& app) override { return host::home(app); }
    app_files::DriveRemoved remove_folders(const fs::path& account_folder, const fs::path& home) override {
        return signout::remove_folders(account_folder, home, app_roots_);
    }
    // The registry of open previews empties too, so no token outlives its copy.
    bool clear_cache(const fs::path& folder) override { return preview::clear_cache(folder); }
    // Syncs against default settings instead of the stored ones, so the saved teams play no part
    // in what is shown.
    void clear_sidebar(framework::AppHandle& app, const fs::path& home) override {
        sidebar::sync(app, settings::DriveSettings{}, home);
    }

private:
    std::vector<fs::path> app_roots_;  // the application's own folders
};

// A move record that a run cut short: the copy is complete (or the folder was
// renamed) and the settings are made to name the new root; or the old folder
// is still whole and the partial copy goes. Answers whether the record was
// resolved.
bool resume_move(framework::AppHandle& app, const std::string& team_id, const fs::path& record) {
    // An unreadable record cannot tell which folder is whole, so nothing is touched. The false
    // answer keeps the team out of apply's wanted list, and the record is tried again at the next
    // apply.
    auto m = place::read_move_record(record);
    if (!m) {
        log()->error("team-drive: {} stays stopped: its move record {} is unreadable", team_id, record.string());
        return false;
    }
    const auto team = load(app).team(team_id);
    std::error_code ec;
    // symlink_status looks at the name itself, so a link standing there counts as present even
    // when its target is gone.
    const bool from_there = fs::exists(fs::symlink_status(m->from, ec));
    const bool to_there = fs::exists(fs::symlink_status(m->to, ec));
    // The settings' spelling of the root, looked up in the record's form.
    const auto named = [](const fs::path& p, const fs::path& recorded) {
        return place::same_path(place::record_path(p), recorded);
    };
    // Tells which folder the stored id belongs to. While the settings still name the old folder,
    // root_check holds its id and can guard the removal below; once they name the new root, that
    // id is the new folder's and must not be used for the old one.
    const bool root_is_from =
        team.root && (named(*team.root, m->from) || (team.root_check && named(team.root_check->path, m->from)));
    if (!team.root || !(root_is_from || named(*team.root, m->to))) {
        log()->warn("team-drive: {}: move record {} names neither the team's root; dropped", team_id, record.string());
    } else if (m->copied || (!from_there && to_there)) {
        if (m->copied && from_there)
            if (auto removed = place::remove_old_folder(
                    m->from, root_is_from && team.root_check ? std::optional(team.root_check->id) : std::nullopt);
                !removed)
                log()->warn("team-drive: {} moved to {}, but the old folder {} is left: {}", team_id,
                            m->to.string(), m->from.string(), removed.error());
        // The folder the whole copy made, or the renamed root itself.
        std::optional<fs_guard::FileId> moved_id = m->copied ? m->to_id : std::nullopt;
        // A rename keeps the folder's identity, so the id stored for the old root still fits at
        // the new path. A copy is a new folder, and there just the id in the record will do. With
        // neither known, finish_move looks the folder up by name.
        if (!moved_id && !m->copied && team.root_check) moved_id = team.root_check->id;
        const auto moved_to = moved_id ? std::optional(fs_guard::StoredRoot{m->to, *moved_id}) : std::nullopt;
        if (auto saved = finish_move(app, team_id, m->to, record, moved_to); !saved) {
            log()->error("team-drive: {} stays stopped: the settings naming {} were not saved: {}", team_id,
                         m->to.string(), saved.error());
            // The old folder may be gone by now while the settings still name it. The record is
            // kept, so the next apply tries the save again and no worker starts on the old root.
            return false;
        }
        log()->info("team-drive: {}: the move to {} cut short was finished", team_id, m->to.string());
        return true;
    } else if (from_there) {
        // Nothing of the old folder went: the partial copy goes, and only the
        // folder the move made and recorded. Cut short before it was recorded,
        // what stands there is not known to be the move's (at most an empty
        // folder of its own, which the next move to that place clears).
        std::string left;
        if (to_there && !m->to_id) {
            left = "it may not be the move's";
        } else if (to_there) {
            // Removal is tied to the recorded id. ESTALE means that another folder stands at the
            // name: it stays, and the move still counts as undone, since the old root is whole.
            if (auto removed = fs_guard::remove_tree(m->to, m->to_id); !removed && removed.error().code == ESTALE) {
                left = "it is not the folder the move made";
            } else if (!removed) {
                log()->error("team-drive: {} stays stopped: the partial copy {} was not removed: {}", team_id,
                             m->to.string(), removed.error().text);
                // The record is the one note of the partial copy, so it stays until a later apply
                // can remove that copy.
                return false;
            }
        }
        if (left.empty()) log()->info("team-drive: {}: the move to {} cut short was undone", team_id, m->to.string());
        else log()->warn("team-drive: {}: the move to {} cut short was undone; the folder there stays: {}", team_id,
                         m->to.string(), left);
    }
    // Reached when the move was undone, when the record fits no root, or when neither folder
    // stands and nothing was copied. A finished move has returned above, as finish_move removes
    // the record itself. If the record cannot be removed, the team stays stopped.
    fs::remove(record, ec);
    return !ec;
}

// The teams whose move record stands after the records were resumed.
std::set<std::string> resume_moves(framework::AppHandle& app, const std::set<std::string>& moving) {
    std::set<std::string> left;
    auto path = settings_path(app);
    if (!path) return left;
    std::error_code ec;
    // Records lie beside the settings file as moves/<team id>.json. A missing folder sets ec at
    // once, so the loop does not run and no team is held back.
    for (fs::directory_iterator it(path->parent_path() / "moves", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path record = it->path();
        if (record.extension() != ".json") continue;
        const std::string team_id = record.stem().string();
        // A move that is still running owns its record; resuming it here would undo or finish work
        // in progress.
        if (moving.contains(team_id)) continue;
        if (!resume_move(app, team_id, record)) left.insert(team_id);
    }
    return left;
}

}  // namespace

std::expected<void, std::string> finish_move(framework::AppHandle& app, const std::string& team_id,
                                             const fs::path& to, const fs::path& record,
                                             const std::optional<fs_guard::StoredRoot>& moved_to) {
    // The settings are saved before the record goes. Cut short between the two, the next start
    // finds settings that already name the new root along with the record, and resume_move can
    // finish once more. The other way round, the settings would name the old folder with nothing
    // left to correct them. On a failed save the record stays for the same reason.
    auto path = settings_path(app);
    if (!path) return std::unexpected(path.error());
    // Settings saved by other commands while the folder moved are kept.
    auto now = settings::load_from(*path);
    auto entry = now.team(team_id);
    entry.root = to;
    // The folder the move left is the chosen one, whatever is at its name
    // now: a folder swapped in since is refused at its first use.
    if (moved_to) {
        entry.root_check = *moved_to;
    } else {
        auto named = fs_guard::named_root(to, fs_guard::app_owned_roots(app.paths().owned_folders()));
        // If the lookup refuses the folder, the entry has a root without an id, and apply then has
        // stored_root try to adopt it.
        entry.root_check = named ? std::optional(std::move(*named)) : std::nullopt;
    }
    now.teams[team_id] = entry;
    if (auto saved = settings::save_to(*path, now); !saved) return saved;
    common::step(place::kStepMoveSaved);
    std::error_code ec;
    fs::remove(record, ec);
    return {};
}

// Decides whether a running worker still fits the settings: any difference makes apply replace it.
// Paths are compared with same_path, so two spellings of one folder need not cause a restart. The
// bandwidth is left out because it changes through the shared throttle.
bool Key::operator==(const Key& o) const {
    return place::same_path(db_path, o.db_path) && place::same_path(root, o.root) && label == o.label &&
           excluded == o.excluded && root_check == o.root_check;
}

DriveHost::DriveHost(watcher::Debounce debounce) : inner{watcher::DriveWatchers(debounce), {}} {}

// Destroying a joinable std::thread ends the program, so threads that no settle has taken are
// joined here.
DriveHost::~DriveHost() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// An exception that leaves a thread's function would end the program, so it is logged inside the
// thread. Work is dropped without a word once the host is closing, and with a warning if no thread
// can be started. Finished threads stay in the list until they are joined.
void DriveHost::spawn(std::function<void()> fn) {
    std::lock_guard lock(threads_mutex_);
    if (closing_) return;
    try {
        threads_.emplace_back([fn = std::move(fn)] {
            try {
                fn();
            } catch (const std::exception& e) {
                log()->warn("team-drive: host thread failed: {}", e.what());
            }
        });
    } catch (const std::system_error& e) {
        log()->warn("team-drive: host thread not started: {}", e.what());
    }
}

// The list is swapped out under the lock and joined without it, so a function that is being waited
// for can itself call spawn without a deadlock. For that reason settle must not be called from a
// thread of the host: it would join itself.
void DriveHost::settle() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void DriveHost::shutdown(framework::AppHandle& app) {
    // Set before settle takes the lock, so a later spawn adds nothing that would go unjoined.
    // Waiting before stop_all keeps an apply on a host thread from starting workers after the
    // slots were cleared.
    closing_ = true;
    settle();
    stop_all(app);
}

DriveHost* find(const framework::AppHandle& app) {
    auto* shared = app.try_state<SharedHost>();
    return shared ? shared->get() : nullptr;
}

// Fills in what follows from the settings and the key; apply adds the app's own folders, the
// callbacks and a cancel flag where none is set. The throttle is the one team files use, so the
// workers of different teams share one limit with them.
pass::DriveConfig drive_config(const fs::path& home, const settings::DriveSettings& s, const std::string& team_id,
                               const Key& key) {
    pass::DriveConfig c;
    c.team_id = team_id;
    c.root = key.root;
    c.stored_root = key.root_check;
    c.lost_dir = settings::lost_dir_of(home, s.team(team_id), team_id);
    c.label = key.label.empty() ? "me" : key.label;
    c.settle = std::chrono::seconds(2);
    c.excluded = key.excluded;
    c.root_writable = true;
    c.name_rules = 2;
    c.control = remote::Control::defaults();
    c.control.shared_throttle = team_files::commands::registry().throttle;
    c.idle_wait = std::chrono::seconds(300);
    c.failed_wait = std::chrono::seconds(30);
    c.short_wait = std::chrono::seconds(3);
    return c;
}

void set_status(framework::AppHandle& app, const SharedStatuses& statuses, const status::TeamStatus& s) {
    {
        std::lock_guard lock(statuses->mutex);
        statuses->by_team.insert_or_assign(s.team_id, s);
    }
    // Emitted after the lock is released, so a listener or the tray may read the statuses again
    // without a deadlock.
    app.emit(std::string(status::kEvent), s.to_json());
    tray::refresh(app);
}

runner::PassCallback start(framework::AppHandle& app, std::string team_id, SharedStatuses statuses) {
    return [&app, team_id = std::move(team_id), statuses](const pass::PassOutcome& outcome) {
        auto next = status::after_pass(current_or_starting(statuses, team_id), outcome, status::now_ms());
        set_status(app, statuses, next);
        if (outcome && outcome->left) {
            // Leaving erases the team's slot and with it the runner that is making this call, so
            // it is handed to a thread of the host.
            if (auto* host = find(app)) host->spawn([&app, team_id] { leave_in_settings(app, team_id); });
        }
    };
}

// Can be called again at any time: a worker that still runs under an equal key is left alone. Say
// A, B and C run, B's exclusions changed, C was switched off and D is new. Then B and C are
// stopped, B and D are started, and C's status becomes "off".
void apply(framework::AppHandle& app) {
    auto* host = find(app);
    if (!host || host->closing()) return;
    // Held to the end, so two applies run one after the other, and a poke, an answer or a move
    // sees the slots before or after the change but not halfway.
    std::lock_guard inner_lock(host->inner_mutex);
    const auto unfinished = resume_moves(app, host->inner.moving);
    // An entry of an older version keeps its root's id from its first use on,
    // adopted here rather than by its worker, whose save could cross a
    // command's. A refusal is the worker's to report.
    for (const auto& [id, team] : load(app).teams)
        if (team.enabled && team.root && !team.root_check && !host->inner.moving.contains(id) &&
            !unfinished.contains(id) && fs::is_directory(*team.root))
            (void)commands::stored_root(app, id);
    // Read under the host lock, so the last apply follows the last saved file.
    const auto s = load(app);
    const auto db_path = database_path(app);
    const auto home_dir = home(app);
    // 2^54 KiB times 1024 is 2^64, one more than the type holds, so from there on the rate is the
    // largest value. The last product that fits is (2^54 - 1) * 1024 = 2^64 - 1024.
    const auto rate = s.bandwidth_kib >= (std::uint64_t{1} << 54) ? std::numeric_limits<std::uint64_t>::max()
                                                                  : s.bandwidth_kib * 1024;
    team_files::commands::registry().throttle->set_rate(rate);

    // Stays empty while paused or without a database, which makes the loop below stop every
    // running worker.
    std::map<std::string, Key> wanted;
    if (db_path && !s.paused)
        for (const auto& [id, team] : s.teams)
            if (team.enabled && team.root && !host->inner.moving.contains(id) && !unfinished.contains(id))
                wanted.emplace(id, Key{*db_path, *team.root, s.user_label, team.excluded, team.root_check});

    auto& slots = host->inner.slots;
    // Collected first, because erasing a slot inside the loop over the map would invalidate its
    // iterator.
    std::vector<std::string> to_stop;
    for (const auto& [id, slot] : slots) {
        auto it = wanted.find(id);
        // A worker that ended by itself starts again, and checks its root again.
        if (it == wanted.end() || !(it->second == slot.key) || slot.runner->ended()) to_stop.push_back(id);
    }
    for (const auto& id : to_stop) {
        slots.erase(id);
        remove_sink(*host, id);
    }

    for (const auto& [id, key] : wanted) {
        if (slots.contains(id)) continue;
        // A team that fails gets no slot, so the next apply tries it again, and the other teams go
        // on. Its error stays visible because the status loop below skips wanted teams.
        auto fail = [&](std::string why) {
            auto st = status::TeamStatus::make(id, "error");
            st.error = std::move(why);
            set_status(app, host->statuses, st);
        };
        if (!home_dir) {
            fail("home_unknown");
            continue;
        }
        auto conn = sync::open_sync_db(key.db_path);
        if (!conn) {
            log()->warn("team-drive: database of {} not opened: {}", id, conn.error());
            fail("db");
            continue;
        }
        auto config = drive_config(*home_dir, s, id, key);
        config.app_roots = fs_guard::app_owned_roots(app.paths().owned_folders());
        // These callbacks outlive this call and the wanted map, so they hold copies of the id and
        // of the pointer to the statuses. app is held by reference and has to outlive the runners.
        config.adopt_root = [&app, id](const std::optional<fs_guard::StoredRoot>& made) {
            return commands::stored_root(app, id, made);
        };
        auto statuses = host->statuses;
        config.busy = [&app, id, statuses](std::uint64_t count) {
            set_status(app, statuses, status::with_busy(current_or_starting(statuses, id), count));
        };
        // Stopping the runner (sign-out, exit) also ends its feed and folder calls.
        if (!config.control.cancel) config.control.cancel = std::make_shared<std::atomic<bool>>(false);
        auto remote = std::make_shared<live_remote::LiveRemote>(app, id, config.control.cancel);
        // Published before the worker's thread runs, so that its first pass's
        // status is never overwritten by this one.
        set_status(app, host->statuses, status::TeamStatus::make(id, "starting"));
        auto started = runner::DriveRunner::start(std::move(config), std::move(*conn), remote, start(app, id, statuses));
        if (!started) {
            fail("io: " + started.error());
            continue;
        }
        {
            // Put in place before the watchers are set below, so that a new watcher finds the sink
            // of its team.
            std::lock_guard lock(host->sinks->mutex);
            host->sinks->by_team.insert_or_assign(id, (*started)->local_sink());
        }
        slots.emplace(id, Slot{std::move(*started), key});
    }

    for (const auto& [id, team] : s.teams) {
        if (wanted.contains(id) || slots.contains(id) || host->inner.moving.contains(id)) continue;
        std::optional<status::TeamStatus> left;
        {
            std::lock_guard lock(host->statuses->mutex);
            auto it = host->statuses->by_team.find(id);
            if (it != host->statuses->by_team.end() && it->second.state == "left") left = it->second;
        }
        // A "left" status carries the notice of lost access, so it is sent again as it is and not
        // replaced by "off"; dismiss ends it.
        if (left) {
            set_status(app, host->statuses, *left);
            continue;
        }
        // Without a database an enabled team shows "off", even if the drive is paused too.
        const bool paused = team.enabled && db_path && s.paused;
        set_status(app, host->statuses, status::TeamStatus::make(id, paused ? "paused" : "off"));
    }

    std::vector<std::pair<std::string, fs::path>> watched;
    for (const auto& [id, slot] : slots) watched.emplace_back(id, slot.key.root);
    // Takes the whole list of running roots each time. A root without a watcher is logged, and its
    // worker keeps its slot.
    for (const auto& [id, why] : host->inner.watchers.set(watched, host->sinks))
        log()->info("team-drive: no watcher for {}: {}", id, why);

    sidebar::sync(app, s, home_dir);
}

std::vector<status::TeamStatus> statuses(const framework::AppHandle& app) {
    std::vector<status::TeamStatus> out;
    auto* host = find(app);
    if (!host) return out;
    std::lock_guard lock(host->statuses->mutex);
    for (const auto& [id, s] : host->statuses->by_team) out.push_back(s);
    return out;
}

// Changes neither settings nor status: the next apply starts the team again if the settings still
// want it.
void stop_team(framework::AppHandle& app, const std::string& team_id) {
    auto* host = find(app);
    if (!host) return;
    {
        std::lock_guard lock(host->inner_mutex);
        host->inner.slots.erase(team_id);
    }
    remove_sink(*host, team_id);
}

bool begin_move(framework::AppHandle& app, const std::string& team_id) {
    auto* host = find(app);
    if (!host) return true;
    {
        std::lock_guard lock(host->inner_mutex);
        // Marked and stopped under one lock, so no apply can start the worker again in between.
        // False means that another move of the team is under way and nothing was changed. After
        // true the caller must call end_move, or apply goes on passing the team over.
        if (!host->inner.moving.insert(team_id).second) return false;
        host->inner.slots.erase(team_id);
    }
    remove_sink(*host, team_id);
    return true;
}

void end_move(framework::AppHandle& app, const std::string& team_id) {
    auto* host = find(app);
    if (!host) return;
    std::lock_guard lock(host->inner_mutex);
    // Lifts the mark but starts nothing; the worker comes back with the next apply.
    host->inner.moving.erase(team_id);
}

void stop_all(framework::AppHandle& app) {
    auto* host = find(app);
    if (!host) return;
    {
        std::lock_guard lock(host->inner_mutex);
        host->inner.slots.clear();
        host->inner.watchers.clear();
        std::lock_guard sinks(host->sinks->mutex);
        host->sinks->by_team.clear();
    }
    {
        std::lock_guard lock(host->statuses->mutex);
        // Cleared after the runners, so a status that one of them set while it was stopping goes
        // too. The set of moving teams is kept, as a move may still be running.
        host->statuses->by_team.clear();
    }
    tray::refresh(app);
}

void restart_for_account(framework::AppHandle& app) {
    auto* host = find(app);
    if (!host) return;
    // The old account's slots are gone when this returns; the new workers start later on a host
    // thread.
    stop_all(app);
    host->spawn([&app] { apply(app); });
}

bool poke(framework::AppHandle& app, const std::string& team_id, runner::Wake wake) {
    auto* host = find(app);
    if (!host) return false;
    std::lock_guard lock(host->inner_mutex);
    auto it = host->inner.slots.find(team_id);
    // True says that the team has a slot, not that the wake was taken, since the result of send is
    // ignored. The lock keeps the runner from being dropped during the call.
    if (it == host->inner.slots.end()) return false;
    (void)it->second.runner->send(runner::Msg{std::move(wake)});
    return true;
}

bool answer(framework::AppHandle& app, const std::string& team_id, guard::Answer a) {
    auto* host = find(app);
    if (!host) return false;
    std::lock_guard lock(host->inner_mutex);
    auto it = host->inner.slots.find(team_id);
    if (it == host->inner.slots.end()) return false;
    (void)it->second.runner->send(runner::Msg{std::move(a)});
    return true;
}

void dismiss(framework::AppHandle& app, const std::string& team_id, const std::string& what) {
    auto* host = find(app);
    if (!host) return;
    status::TeamStatus copy;
    {
        std::lock_guard lock(host->statuses->mutex);
        auto it = host->statuses->by_team.find(team_id);
        if (it == host->statuses->by_team.end()) return;
        auto& s = it->second;
        if (what == "conflicts")
            s.conflicts.clear();
        else if (what == "access_loss")
            s.access_loss.reset();
        else
            return;
        // "left" lasts as long as its access loss notice: dismissing "access_loss" turns it to
        // "off", while dismissing "conflicts" leaves it if the notice is still there. An unknown
        // word has already returned without an event.
        if (s.state == "left" && !s.access_loss) s.state = "off";
        copy = s;
    }
    app.emit(std::string(status::kEvent), copy.to_json());
}

void install(framework::AppHandle& app) {
    // Makes the host known to find but starts no worker; that takes an apply. The app's own
    // folders are read once here for the purge, whereas apply reads them anew for each worker it
    // starts.
    app.manage(std::make_shared<DriveHost>());
    app.manage(app_files::TeamDriveHostRef{
        std::make_shared<PurgeHost>(fs_guard::app_owned_roots(app.paths().owned_folders()))});
}

}  // namespace quorvy::team_drive::host
