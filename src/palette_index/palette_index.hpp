#pragma once
// The palette search index: a trigram index of requests, collections and
// extension records inside the open account database, kept up to date by one
// background worker ("palette-index") that drains the change queue the
// triggers fill, backfills titles and document bodies, and checks the index
// against its sources.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "palette_index/backfill.hpp"
#include "palette_index/sql.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::palette_index {

inline constexpr std::string_view kProgressEvent = "palette-index:progress";
inline constexpr std::string_view kReadyEvent = "palette-index:ready";

// part: "titles" or "bodies".
struct Progress {
    std::string part;
    std::int64_t done = 0;
    std::int64_t total = 0;
};
struct Ready {
    std::string part;
};
using Event = std::variant<Progress, Ready>;

struct TickOutcome {
    bool busy = false;
    std::vector<Event> events;
};

enum class Probe { NotRun, Passed, Failed };

// The worker's view of the open account database; fresh on every switch.
struct WorkerState {
    std::optional<std::filesystem::path> db_path;
    backfill::CountCheck count_check;
    Probe probe = Probe::NotRun;
};

// The most urgent piece of index work, about 20 ms of it, with the account
// database lock held by the caller. A stop request ends it before its next step.
Result<TickOutcome> tick(sync::Connection& conn, WorkerState& state, std::stop_token stop = {});

// The database as far as a tick can see it change: this connection's row
// changes (those of triggers too), commits through other connections or
// processes, and the schema. Two equal marks on a tagged connection mean that
// a tick in between would find what the earlier one found. Taking the mark
// tags the connection; none when the connection cannot be read.
struct IdleMark {
    bool tagged = false;
    std::int64_t changes = 0;
    std::int64_t data_version = 0;
    std::int64_t schema_version = 0;
    bool operator==(const IdleMark&) const = default;
};
std::optional<IdleMark> idle_mark(sync::Connection& conn);

// Whether the connection is the one `mark` was taken on and has changed no
// rows since: what the mark holds of this connection, read without touching
// the database.
bool unchanged_here(sync::Connection& conn, const IdleMark& mark);

// Writes to the database file and its write-ahead log, as the kernel sees
// them. Every commit, through any connection or process, writes one of them,
// so while the watch stays quiet after `arm` no other connection can have
// moved an idle mark taken after it. A watch that could not be set is never
// quiet.
class WriteWatch {
public:
    WriteWatch();
    ~WriteWatch();
    WriteWatch(const WriteWatch&) = delete;
    WriteWatch& operator=(const WriteWatch&) = delete;

    // Watches the connection's database file and its log anew and forgets
    // what came before.
    void arm(sync::Connection& conn);
    bool quiet();

private:
    void drop_watches();
    int fd_ = -1;
    int watches_[2] = {-1, -1};
    bool armed_ = false;
};

// The worker's waits between ticks.
inline constexpr auto kBusySleep = std::chrono::milliseconds(25);
inline constexpr auto kIdleSleep = std::chrono::milliseconds(500);
inline constexpr auto kFailedSleep = std::chrono::seconds(2);
inline constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// The worker's pacing of progress events on its own clock: the first is due
// at once, each later one kProgressInterval after the last that went out.
class ProgressPace {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    bool due(TimePoint now) {
        if (last_ && now - *last_ < kProgressInterval) return false;
        last_ = now;
        return true;
    }

private:
    std::optional<TimePoint> last_;
};

// Starts the worker thread once, owned by a managed state of the application;
// a thread that cannot be created is logged and the application goes on
// without it.
void start_worker(framework::AppHandle& app);
// Asks the worker to stop and joins it; nothing when it never started.
void stop_worker(framework::AppHandle& app);

}  // namespace quorvy::palette_index
