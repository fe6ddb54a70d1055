#include "process_metrics/process_metrics.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <unicode/unistr.h>

#include "fs_guard/path_text.hpp"

namespace quorvy::process_metrics {

namespace {
namespace fs = std::filesystem;
using Json = common::json::Json;

constexpr double kMiB = 1048576.0;

double round2(double v) { return std::round(v * 100.0) / 100.0; }
float round2f(float v) { return std::round(v * 100.0f) / 100.0f; }

// A 32-bit figure as the shortest decimal that reads back to it.
Json float_json(float v) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return Json(static_cast<double>(v));
    return Json(std::strtod(std::string(buf, end).c_str(), nullptr));
}

std::string lower(const std::string& utf8) {
    std::string out;
    icu::UnicodeString::fromUTF8(utf8).toLower().toUTF8String(out);
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Fields of a stat line after the name: state ppid ... utime(14) stime(15) ... rss(24).
struct StatLine {
    std::string name;
    std::uint32_t ppid = 0;
    std::uint64_t ticks = 0;
    std::uint64_t rss_pages = 0;
};

std::optional<StatLine> parse_stat(const std::string& text) {
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    StatLine s;
    s.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> f;
    for (std::string w; rest >> w;) f.push_back(w);
    // f[0] is field 3 (state).
    if (f.size() < 22) return std::nullopt;
    try {
        s.ppid = static_cast<std::uint32_t>(std::stoul(f[1]));
        s.ticks = std::stoull(f[11]) + std::stoull(f[12]);
        s.rss_pages = static_cast<std::uint64_t>(std::max<long long>(0, std::stoll(f[21])));
    } catch (...) {
        return std::nullopt;
    }
    return s;
}

std::uint64_t machine_ticks() {
    std::istringstream in(read_file("/proc/stat"));
    std::string cpu;
    in >> cpu;
    std::uint64_t total = 0, v = 0;
    for (int i = 0; i < 8 && in >> v; ++i) total += v;  // user .. steal; guest is inside user
    return total;
}

std::uint32_t parse_id(const std::string& s) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

struct Key {
    std::uint32_t id;
    bool thread;
    auto operator<=>(const Key&) const = default;
};

bool matches_word(const std::string& lower_name) {
    return lower_name.find("webview") != std::string::npos || lower_name.find("msedge") != std::string::npos ||
           lower_name.find("quorvy") != std::string::npos;
}
}  // namespace

Json to_json(const ProcessMetricsResponse& r) {
    Json app;
    app["pid"] = r.app.pid;
    app["cpu_percent"] = float_json(r.app.cpu_percent);
    app["memory_mb"] = r.app.memory_mb;
    app["uptime_sec"] = r.app.uptime_sec;
    Json cumulative;
    cumulative["total_memory_mb"] = r.cumulative.total_memory_mb;
    cumulative["total_cpu_percent"] = float_json(r.cumulative.total_cpu_percent);
    cumulative["process_count"] = r.cumulative.process_count;
    Json rows = Json::array();
    for (const auto& e : r.processes) {
        Json row;
        row["pid"] = e.pid;
        row["name"] = e.name;
        row["category"] = e.category;
        row["memory_mb"] = e.memory_mb;
        row["cpu_percent"] = float_json(e.cpu_percent);
        rows.push_back(std::move(row));
    }
    Json out;
    out["app"] = std::move(app);
    out["cumulative"] = std::move(cumulative);
    out["processes"] = std::move(rows);
    return out;
}

TableSample read_process_table() {
    TableSample t;
    t.machine_ticks = machine_ticks();
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    t.cpus = cpus > 0 ? static_cast<unsigned>(cpus) : 1u;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::uint32_t pid = parse_id(it->path().filename().string());
        if (!pid) continue;
        auto st = parse_stat(read_file(it->path() / "stat"));
        if (!st) continue;  // ended meanwhile
        TableEntry p;
        p.id = pid;
        if (st->ppid) p.parent = st->ppid;
        p.name = st->name;
        p.resident_bytes = st->rss_pages * page;
        p.cpu_ticks = st->ticks;
        t.entries.push_back(p);
        std::error_code tec;
        for (fs::directory_iterator task(it->path() / "task", tec), tend; !tec && task != tend; task.increment(tec)) {
            const std::uint32_t tid = parse_id(task->path().filename().string());
            if (!tid || tid == pid) continue;
            auto ts = parse_stat(read_file(task->path() / "stat"));
            if (!ts) continue;
            TableEntry th;
            th.id = tid;
            th.parent = pid;
            th.thread = true;
            th.name = ts->name;
            th.resident_bytes = p.resident_bytes;
            th.cpu_ticks = ts->ticks;
            t.entries.push_back(th);
        }
    }
    return t;
}

std::string category_for(const std::string& n) {
    static const std::pair<const char*, const char*> table[] = {
        {"gpu", "GPU"},         {"utility", "Utility"}, {"renderer", "Browser"}, {"webview", "Browser"},
        {"msedge", "Browser"},  {"network", "Network"}, {"tab", "Tab"},          {"quorvy", "App"},
        {"app.exe", "App"},
    };
    for (const auto& [word, category] : table)
        if (n.find(word) != std::string::npos) return category;
    return "Other";
}

ProcessMetricsResponse build_response(std::uint32_t own, const TableSample& now, const TableSample* previous,
                                      std::uint64_t uptime_sec) {
    std::map<Key, std::uint64_t> before;
    std::uint64_t machine_before = 0;
    if (previous) {
        for (const auto& e : previous->entries) before[{e.id, e.thread}] = e.cpu_ticks;
        machine_before = previous->machine_ticks;
    }
    const double interval = now.machine_ticks > machine_before ? double(now.machine_ticks - machine_before) : 1.0;
    auto cpu_of = [&](const TableEntry& e) -> float {
        if (!previous) return 0.0f;
        auto it = before.find({e.id, e.thread});
        if (it == before.end()) return 0.0f;
        const double used = e.cpu_ticks > it->second ? double(e.cpu_ticks - it->second) : 0.0;
        return static_cast<float>(used / (interval / now.cpus) * 100.0);
    };

    // Descendants of the own process: only they count by name.
    std::map<std::uint32_t, std::uint32_t> parent_of;
    for (const auto& e : now.entries)
        if (!e.thread && e.parent) parent_of[e.id] = *e.parent;
    auto descends = [&](std::uint32_t pid) {
        std::set<std::uint32_t> seen;
        while (pid && seen.insert(pid).second) {
            if (pid == own) return true;
            auto it = parent_of.find(pid);
            if (it == parent_of.end()) return false;
            pid = it->second;
        }
        return false;
    };

    ProcessMetricsResponse r;
    r.app.pid = own;
    r.app.uptime_sec = uptime_sec;
    for (const auto& e : now.entries)
        if (!e.thread && e.id == own) {
            r.app.memory_mb = double(e.resident_bytes) / kMiB;
            r.app.cpu_percent = cpu_of(e);
        }

    double memory_total = 0;
    float cpu_total = 0;
    for (const auto& e : now.entries) {
        const std::string name = fs_guard::lossy_text(e.name);
        const std::string low = lower(name);
        const bool member = (!e.thread && e.id == own) || (e.parent && *e.parent == own) ||
                            (matches_word(low) && (e.thread ? e.parent && descends(*e.parent) : descends(e.id)));
        if (!member) continue;
        const double m = double(e.resident_bytes) / kMiB;
        const float c = cpu_of(e);
        r.processes.push_back(ProcessEntry{e.id, name, category_for(low), round2(m), round2f(c)});
        // Threads share their process's memory and are inside its processor time.
        if (!e.thread) {
            memory_total += m;
            cpu_total += c;
        }
        ++r.cumulative.process_count;
    }
    std::stable_sort(r.processes.begin(), r.processes.end(),
                     [](const ProcessEntry& a, const ProcessEntry& b) { return a.memory_mb > b.memory_mb; });
    r.cumulative.total_memory_mb = round2(memory_total);
    r.cumulative.total_cpu_percent = round2f(cpu_total);
    return r;
}

ProcessMetricsResponse get_process_metrics() {
    static std::once_flag start_once;
    static std::chrono::steady_clock::time_point start_time;
    static std::mutex mutex;
    static std::optional<TableSample> previous;

    TableSample now = read_process_table();
    // The uptime counts from the end of the first request's table reads, so
    // the first request answers 0 however long a busy machine takes to read.
    const auto read_at = std::chrono::steady_clock::now();
    std::call_once(start_once, [read_at] { start_time = read_at; });
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(read_at - start_time);
    std::lock_guard lock(mutex);
    auto r = build_response(static_cast<std::uint32_t>(getpid()), now, previous ? &*previous : nullptr,
                            static_cast<std::uint64_t>(uptime.count()));
    previous = std::move(now);
    return r;
}

}  // namespace quorvy::process_metrics
