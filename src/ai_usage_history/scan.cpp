// The scan of both agents' log folders, with a cache of each file's entries
// that holds while the file's modification time and length stay the same.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <istream>
#include <unordered_map>

#include <ext/stdio_filebuf.h>

#include "ai_usage_history/ai_usage_history.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::ai_usage_history {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMaxDays = 120;
// The root is depth 1, so logs are found up to four folders below it.
constexpr int kWalkDepth = 5;
constexpr std::size_t kReadBuffer = 64 * 1024;

struct Cached {
    FileTime modified;
    std::uint64_t length = 0;
    std::vector<parse::Entry> entries;
};

// Guards the map returned by cache(), which takes no lock itself; callers hold the mutex for as
// long as they use the map or an iterator into it.
std::mutex cache_mutex;
std::map<std::string, Cached>& cache() {
    static std::map<std::string, Cached> c;
    return c;
}

struct LogFile {
    fs::path path;
    FileTime modified;
    std::uint64_t length = 0;
};

// Adds to out the .jsonl files changed at or after the cutoff. A folder that cannot be opened or
// read further ends its own loop quietly, and what was found so far stays.
void walk(const fs::path& folder, int depth, const FileTime& cutoff, std::vector<LogFile>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code kind_ec;
        // Looks at the entry itself and not at a link's target, so links are skipped and cannot
        // lead the walk in circles or out of the root.
        const fs::file_status st = it->symlink_status(kind_ec);
        if (kind_ec) continue;
        if (fs::is_directory(st)) {
            if (depth < kWalkDepth) walk(it->path(), depth + 1, cutoff, out);
            continue;
        }
        if (!fs::is_regular_file(st) || it->path().extension() != ".jsonl") continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        const FileTime modified{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
        // A log last changed before the window is left out unopened, which keeps old history
        // cheap.
        if (modified.sec < cutoff.sec || (modified.sec == cutoff.sec && modified.nsec < cutoff.nsec)) continue;
        out.push_back({it->path(), modified, static_cast<std::uint64_t>(info.st_size)});
    }
}

// Works in two passes: first it gathers entries from all files under the root and merges repeats,
// then it sums them by hour and model. The merge must come first, as a message may recur in
// another file.
void add_root(const fs::path& root, std::string_view agent, bool codex, const FileTime& cutoff,
              const std::string& cutoff_hour, std::set<std::string>& seen, std::vector<UsageRow>& out) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    std::vector<LogFile> files;
    walk(root, 1, cutoff, files);
    std::vector<parse::Entry> kept;
    std::unordered_map<std::uint64_t, std::size_t> first_of;
    for (const LogFile& f : files) {
        // Marks the file as present so that scan keeps its cache entry.
        seen.insert(f.path.string());
        for (parse::Entry& e : entries_of(f.path, f.modified, f.length, codex)) {
            if (e.id_key != 0) {
                // Maps an id to the index of its first entry in kept. An index stays valid when
                // the vector grows, which a pointer would not.
                auto [it, fresh] = first_of.try_emplace(e.id_key, kept.size());
                if (!fresh) {
                    parse::Entry& first = kept[it->second];
                    // Repeats of one message are not added up; the largest value of each count is
                    // kept. Output counts of 5 and then 120 give 120, as one turn, under the first
                    // entry's hour and model.
                    first.input = std::max(first.input, e.input);
                    first.output = std::max(first.output, e.output);
                    first.cache_read = std::max(first.cache_read, e.cache_read);
                    first.cache_write = std::max(first.cache_write, e.cache_write);
                    continue;
                }
            }
            kept.push_back(std::move(e));
        }
    }
    std::map<std::pair<std::string, std::string>, UsageRow> rows;
    for (const parse::Entry& e : kept) {
        // The fixed-width hour keys sort as text in time order, so a plain string comparison is
        // enough.
        if (e.hour < cutoff_hour) continue;
        UsageRow& row = rows[{e.hour, e.model}];
        // A row the map has just created has no turns yet, which marks it as needing its labels.
        if (row.turns == 0) {
            row.hour = e.hour;
            row.agent = std::string(agent);
            row.model = e.model;
        }
        row.input += e.input;
        row.output += e.output;
        row.cache_read += e.cache_read;
        row.cache_write += e.cache_write;
        ++row.turns;
    }
    // The map's order makes the rows come out by hour and then by model.
    for (auto& [key, row] : rows) out.push_back(std::move(row));
}

}  // namespace

Json to_json(const UsageRow& r) {
    Json j = Json::object();
    j["hour"] = r.hour;
    j["agent"] = r.agent;
    j["model"] = r.model;
    j["input"] = r.input;
    j["output"] = r.output;
    j["cacheRead"] = r.cache_read;
    j["cacheWrite"] = r.cache_write;
    j["turns"] = r.turns;
    return j;
}

std::string hour_key(Clock::time_point at) {
    std::time_t t = Clock::to_time_t(at);
    // Times before the epoch are treated as the epoch.
    if (t < 0) t = 0;
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H", &utc);
    return buf;
}

// Parsing runs without the lock, so a long log does not hold up other scans. Two scans may then
// read the same file at once, and the later one replaces the stored entry.
std::vector<parse::Entry> entries_of(const Path& log, FileTime modified, std::uint64_t length, bool codex) {
    const std::string key = log.string();
    {
        std::lock_guard held(cache_mutex);
        if (auto it = cache().find(key); it != cache().end() && it->second.modified == modified && it->second.length == length)
            return it->second.entries;
    }
    std::vector<parse::Entry> entries;
    // The walk met a regular file, not a link; whatever took its place since
    // is refused at the open rather than waited on. Read line by line, each
    // line within the parser's bound, whatever the file's size.
    if (auto fd = fs_guard::open_regular(AT_FDCWD, log, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
        // The buffer takes over the descriptor and closes it when it goes out of scope.
        __gnu_cxx::stdio_filebuf<char> file(*fd, std::ios::in, kReadBuffer);
        std::istream in(&file);
        entries = parse::log_entries(in, codex);
    }
    std::lock_guard held(cache_mutex);
    // Stored under the time and length the walk saw, not the state after reading. A log that grew
    // meanwhile shows another length at the next walk and is read again.
    cache()[key] = Cached{modified, length, entries};
    return entries;
}

std::vector<UsageRow> scan(const Path& home, std::uint32_t days, Clock::time_point now) {
    // 0 days becomes 1 and 500 becomes 120.
    const std::uint32_t capped = std::clamp<std::uint32_t>(days, 1, kMaxDays);
    const auto window = std::chrono::seconds(static_cast<std::int64_t>(capped) * 86400);
    Clock::time_point cutoff = now - window;
    // Keeps the value from going negative, so the split into seconds and nanoseconds below yields
    // no negative remainder.
    if (cutoff.time_since_epoch().count() < 0) cutoff = Clock::time_point{};
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
    const FileTime cut{since / 1000000000, since % 1000000000};
    // Rounds down to the full hour: with a cutoff at 09:30, entries from 09:05 that day still
    // count if their file passed the walk.
    const std::string cutoff_hour = hour_key(cutoff);
    std::set<std::string> seen;
    std::vector<UsageRow> out;
    add_root(home / ".claude" / "projects", "claudecode", false, cut, cutoff_hour, seen, out);
    add_root(home / ".codex" / "sessions", "codex", true, cut, cutoff_hour, seen, out);
    std::lock_guard held(cache_mutex);
    // Runs after both roots have filled seen; any earlier it would drop logs still in use. Files
    // that were deleted or fell outside this window leave the cache, so a later scan over more
    // days reads them afresh.
    std::erase_if(cache(), [&](const auto& item) { return !seen.contains(item.first); });
    return out;
}

}  // namespace quorvy::ai_usage_history
