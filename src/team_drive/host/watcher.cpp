/*
 * Turns file system events below a team's root into debounced batches for that team's sink.
 * DriveWatchers::set gives each team a channel, a recursive watcher that sends into it and a
 * thread running debounce, which gathers relative paths until things are quiet and then calls
 * flush. Lost events, paths that cannot be expressed and too many paths turn the batch into a full
 * rescan. The debounce threads lock the sinks mutex and stopping a watcher joins its thread, so a
 * caller must not hold that mutex during set or clear.
 */
#include "team_drive/host/watcher.hpp"

#include <pthread.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "file_watcher/recursive_watcher.hpp"
#include "team_drive/core/names.hpp"
#include "team_drive/host/place.hpp"

namespace quorvy::team_drive::watcher {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

auto log() { return common::logger("quorvy::team_drive::watcher"); }

// The path relative to the root with "/" between components; none when it
// does not lie below the root or a component is not UTF-8.
std::optional<std::string> rel_of(const fs::path& root, const fs::path& path) {
    // Whole components are compared, so root /a/b does not match /a/bc, and a trailing slash or
    // "." makes no difference. Symlinks and ".." are not resolved.
    std::vector<std::string> r, p;
    for (const auto& c : root) if (!c.empty() && c != ".") r.push_back(c.native());
    for (const auto& c : path) if (!c.empty() && c != ".") p.push_back(c.native());
    // The root itself passes and gives an empty string, which flush takes as covering every other
    // path.
    if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
    std::string out;
    for (std::size_t i = r.size(); i < p.size(); ++i) {
        if (!common::is_valid_utf8(p[i])) return std::nullopt;
        if (!out.empty()) out += '/';
        out += p[i];
    }
    return out;
}

void debounce(std::shared_ptr<MsgChannel> channel, fs::path root, std::string team_id, Debounce settings,
              SharedSinks sinks) {
    std::set<std::string> pending;
    bool full = false;
    std::optional<Clock::time_point> first;
    for (;;) {
        std::optional<Clock::time_point> deadline;
        if (!pending.empty() || full) {
            auto now = Clock::now();
            // Each message moves the quiet limit on, but not past the first change plus longest:
            // with 2 s and 20 s, a change every second still gives a batch after about 20 s.
            deadline = std::min(now + settings.quiet, first ? *first + settings.longest : now);
        }
        auto msg = channel->recv(deadline);
        if (!msg) {
            flush(team_id, pending, full, sinks);
            first.reset();
            continue;
        }
        if (std::holds_alternative<Msg::Stop>(msg->what)) return;
        if (!first) first = Clock::now();
        if (std::holds_alternative<Msg::Rescan>(msg->what)) {
            full = true;
        } else {
            const auto& event = std::get<Msg::Event>(msg->what);
            if (event.rescan) full = true;
            for (const auto& path : event.paths) {
                auto rel = rel_of(root, path);
                if (!rel) {
                    full = true;
                    continue;
                }
                if (!is_ignored_rel(*rel)) pending.insert(std::move(*rel));
            }
        }
        if (pending.size() > settings.most_paths) full = true;
        if (pending.empty() && !full) {
            first.reset();  // only ignored paths: nothing waits
            continue;
        }
        // recv hands out a waiting message even past the deadline, so under a steady stream the
        // timeout branch might not be reached; this check flushes there.
        if (first && Clock::now() - *first >= settings.longest) {
            flush(team_id, pending, full, sinks);
            first.reset();
        }
    }
}

}  // namespace

void MsgChannel::send(Msg m) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(m));
    }
    ready_.notify_one();
}

std::optional<Msg> MsgChannel::recv(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (deadline) {
        if (!ready_.wait_until(lock, *deadline, [&] { return !queue_.empty(); })) return std::nullopt;
    } else {
        ready_.wait(lock, [&] { return !queue_.empty(); });
    }
    Msg m = std::move(queue_.front());
    queue_.pop_front();
    return m;
}

bool is_ignored_rel(std::string_view rel) {
    // This test matches at the root only. Deeper components go to names::is_ignored one at a time,
    // so a/b/c asks about a, b and c until one is ignored. The root's own empty path is not
    // ignored.
    if (rel == ".quorvy" || rel.starts_with(".quorvy/")) return true;
    std::size_t at = 0;
    for (;;) {
        auto slash = rel.find('/', at);
        auto part = rel.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (!part.empty() && names::is_ignored(part)) return true;
        if (slash == std::string_view::npos) return false;
        at = slash + 1;
    }
}

void flush(const std::string& team_id, std::set<std::string>& pending, bool& full, const SharedSinks& sinks) {
    DirtyBatch batch;
    if (full) {
        batch.paths = {""};
        batch.rescan_all = true;
    } else {
        // A path is covered by a kept one equal to it or to one of its
        // ancestors; in byte order those come before it, though not always
        // right before it ("a", "a-b", "a/b").
        std::set<std::string_view> kept;
        // For a/b/c this looks up a/b/c, then a, then a/b. The kept views point into pending, so
        // pending may be cleared only after this block.
        auto covered = [&](std::string_view p) {
            if (kept.contains("") || kept.contains(p)) return true;
            for (auto cut = p.find('/'); cut != std::string_view::npos; cut = p.find('/', cut + 1))
                if (kept.contains(p.substr(0, cut))) return true;
            return false;
        };
        for (const auto& p : pending) {
            if (covered(p)) continue;
            kept.insert(p);
            batch.paths.push_back(p);
        }
    }
    pending.clear();
    full = false;
    if (batch.paths.empty()) return;
    // The sink is copied and then called outside the lock, so a slow one does not hold up other
    // teams. It can therefore still run once after its map entry was removed. Without an entry the
    // batch is dropped.
    Sink sink;
    {
        std::lock_guard lock(sinks->mutex);
        auto it = sinks->by_team.find(team_id);
        if (it == sinks->by_team.end()) return;
        sink = it->second;
    }
    sink(std::move(batch));
}

TeamWatcher::TeamWatcher(std::string team_id, fs::path root) : team_id_(std::move(team_id)), root_(std::move(root)) {}

TeamWatcher::~TeamWatcher() {
    // The file watcher goes first so that it queues nothing more behind Stop. The thread is not
    // joinable when set gave up before starting it; a running one must be joined, because
    // destroying a joinable std::thread terminates the process.
    fs_watcher_.reset();
    if (channel_) channel_->send(Msg{Msg::Stop{}});
    if (thread_.joinable()) thread_.join();
}

std::string thread_name(std::string_view team_id) {
    std::string name = "team-drive-watch-" + std::string(team_id);
    return name.substr(0, 15);
}

std::vector<std::pair<std::string, std::string>> DriveWatchers::set(
    const std::vector<std::pair<std::string, fs::path>>& wanted, const SharedSinks& sinks) {
    // A team whose root changed is dropped here too, so the loop below starts it afresh at the new
    // root. The destructor joins, so this can wait for a sink call in progress.
    std::erase_if(list_, [&](const std::unique_ptr<TeamWatcher>& w) {
        for (const auto& [id, root] : wanted)
            if (id == w->team_id() && place::same_path(root, w->root())) return false;
        return true;
    });
    std::vector<std::pair<std::string, std::string>> failures;
    for (const auto& [id, root] : wanted) {
        bool running = false;
        for (const auto& w : list_) running = running || w->team_id() == id;
        if (running) continue;
        std::error_code ec;
        // The error_code overload does not throw: a root that is a file or cannot be examined also
        // counts as root_missing.
        if (!fs::is_directory(root, ec)) {
            failures.emplace_back(id, "root_missing");
            continue;
        }
        auto w = std::make_unique<TeamWatcher>(id, root);
        auto channel = std::make_shared<MsgChannel>();
        w->channel_ = channel;
        auto created = file_watcher::RecursiveWatcher::create(
            [channel](const std::vector<fs::path>& paths) { channel->send(Msg{Msg::Event{paths, false}}); });
        if (!created) {
            failures.emplace_back(id, "watcher: " + created.error());
            continue;
        }
        (*created)->on_lost_events([channel] { channel->send(Msg{Msg::Rescan{}}); });
        if (auto watched = (*created)->watch(root, {".quorvy"}); !watched) {
            failures.emplace_back(id, "watch: " + watched.error());
            continue;
        }
        w->fs_watcher_ = std::move(*created);
        try {
            w->thread_ = std::thread([channel, root, id, settings = debounce_, sinks] {
                pthread_setname_np(pthread_self(), thread_name(id).c_str());
                // An exception leaving a thread function calls std::terminate; caught here, it
                // ends only this team's loop.
                try {
                    debounce(channel, root, id, settings, sinks);
                } catch (const std::exception& e) {
                    log()->warn("team-drive: watcher of {} ended: {}", id, e.what());
                }
            });
        } catch (const std::system_error& e) {
            failures.emplace_back(id, std::string("thread: ") + e.what());
            continue;
        }
        // Added only once everything has started, so a team that failed is tried again by the next
        // set.
        list_.push_back(std::move(w));
    }
    return failures;
}

}  // namespace quorvy::team_drive::watcher
