// Process metrics: the membership, category and rounding rules on a made-up
// table, and the real table of this test process beside what ps reports.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "process_metrics/process_metrics.hpp"

namespace pm = quorvy::process_metrics;
extern char** environ;

namespace {

pm::TableEntry process(std::uint32_t id, std::uint32_t parent, std::string name, std::uint64_t rss, std::uint64_t ticks = 0) {
    return pm::TableEntry{id, parent, false, std::move(name), rss, ticks};
}
pm::TableEntry thread(std::uint32_t id, std::uint32_t owner, std::string name, std::uint64_t rss, std::uint64_t ticks = 0) {
    return pm::TableEntry{id, owner, true, std::move(name), rss, ticks};
}

const pm::ProcessEntry* row(const pm::ProcessMetricsResponse& r, std::uint32_t id) {
    for (const auto& e : r.processes)
        if (e.pid == id) return &e;
    return nullptr;
}

TEST(ProcessMetrics, MembersCategoriesAndTotals) {
    pm::TableSample t;
    t.cpus = 4;
    t.machine_ticks = 1000;
    t.entries = {
        process(100, 1, "quorvy", 537234000),
        thread(101, 100, "worker-pool", 537234000),
        process(200, 100, "WebKitWebProces", 104857600),
        thread(201, 200, "pool-worker", 104857600),
        thread(202, 200, "WebViewGpuThread", 104857600),
        process(300, 200, "quorvy-gpu-helper", 1048576),
        process(301, 300, "quorvy-tab-network", 1048576),
        process(400, 1, "quorvy", 999999999),         // another copy of the program
        process(401, 1, "WebView-other-user", 5000000),  // not ours
        process(500, 1, "bash", 1000),
    };
    auto r = pm::build_response(100, t, nullptr, 0);
    EXPECT_EQ(r.app.pid, 100u);
    EXPECT_DOUBLE_EQ(r.app.memory_mb, 512.3462677001953);
    ASSERT_TRUE(row(r, 100));
    EXPECT_DOUBLE_EQ(row(r, 100)->memory_mb, 512.35);
    EXPECT_EQ(row(r, 100)->category, "App");
    EXPECT_TRUE(row(r, 101));   // own thread
    EXPECT_TRUE(row(r, 200));   // direct child, whatever its name
    EXPECT_EQ(row(r, 200)->category, "Other");
    EXPECT_FALSE(row(r, 201));  // a child's thread counts by name only
    ASSERT_TRUE(row(r, 202));
    EXPECT_EQ(row(r, 202)->category, "GPU");
    ASSERT_TRUE(row(r, 300));
    EXPECT_EQ(row(r, 300)->category, "GPU");
    ASSERT_TRUE(row(r, 301));
    EXPECT_EQ(row(r, 301)->category, "Network");
    EXPECT_FALSE(row(r, 400));
    EXPECT_FALSE(row(r, 401));
    EXPECT_FALSE(row(r, 500));
    EXPECT_EQ(r.cumulative.process_count, 6u);
    // Memory adds each process once; threads share their process's.
    EXPECT_DOUBLE_EQ(r.cumulative.total_memory_mb, 614.35);
    // Sorted by memory, equal memory in table order.
    ASSERT_GE(r.processes.size(), 2u);
    EXPECT_EQ(r.processes[0].pid, 100u);
    EXPECT_EQ(r.processes[1].pid, 101u);
    // The first request has no earlier sample: no processor figures.
    for (const auto& e : r.processes) EXPECT_EQ(e.cpu_percent, 0.0f);
}

TEST(ProcessMetrics, ProcessorFiguresAgainstThePreviousRequest) {
    pm::TableSample before, now;
    before.cpus = now.cpus = 2;
    before.machine_ticks = 1000;
    now.machine_ticks = 1200;  // 100 ticks per processor
    before.entries = {process(100, 1, "quorvy", 0, 50), thread(101, 100, "worker", 0, 20)};
    now.entries = {process(100, 1, "quorvy", 0, 80), thread(101, 100, "worker", 0, 45),
                   process(102, 100, "child", 0, 500)};  // new since: no figure yet
    auto r = pm::build_response(100, now, &before, 90);
    EXPECT_FLOAT_EQ(r.app.cpu_percent, 30.0f);
    EXPECT_EQ(r.app.uptime_sec, 90u);
    EXPECT_FLOAT_EQ(row(r, 101)->cpu_percent, 25.0f);
    EXPECT_FLOAT_EQ(row(r, 102)->cpu_percent, 0.0f);
    // The thread's time is inside its process's: counted once.
    EXPECT_FLOAT_EQ(r.cumulative.total_cpu_percent, 30.0f);
    // A counter that went backwards counts as no time.
    now.entries[0].cpu_ticks = 10;
    EXPECT_FLOAT_EQ(pm::build_response(100, now, &before, 0).app.cpu_percent, 0.0f);
    // Figures are written in their shortest 32-bit form.
    auto j = pm::to_json(pm::ProcessMetricsResponse{{1, 12.35f, 1.5, 0}, {1.5, 12.35f, 1}, {{1, "q", "App", 1.5, 12.35f}}});
    EXPECT_EQ(j.dump(), R"({"app":{"pid":1,"cpu_percent":12.35,"memory_mb":1.5,"uptime_sec":0},)"
                        R"("cumulative":{"total_memory_mb":1.5,"total_cpu_percent":12.35,"process_count":1},)"
                        R"("processes":[{"pid":1,"name":"q","category":"App","memory_mb":1.5,"cpu_percent":12.35}]})");
}

std::map<std::uint32_t, std::pair<std::string, std::uint64_t>> ps_threads() {
    std::map<std::uint32_t, std::pair<std::string, std::uint64_t>> out;
    FILE* p = popen("ps -eLo pid=,tid=,comm=,rss=", "r");
    if (!p) return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::uint32_t pid = 0, tid = 0;
        in >> pid >> tid;
        std::string rest;
        std::getline(in, rest);
        // comm may hold blanks: the last field is rss.
        auto end = rest.find_last_not_of(" \n");
        auto start = rest.find_last_of(' ', end);
        const std::uint64_t rss = std::stoull(rest.substr(start + 1, end - start));
        auto comm = rest.substr(0, start);
        comm = comm.substr(comm.find_first_not_of(' '));
        comm = comm.substr(0, comm.find_last_not_of(' ') + 1);
        out[tid] = {comm, rss};
    }
    pclose(p);
    return out;
}

TEST(ProcessMetrics, RowsAgreeWithPs) {
    // A child process and a named thread of our own.
    pid_t child = 0;
    char sleep_arg[] = "sleep", secs[] = "30";
    char* argv[] = {sleep_arg, secs, nullptr};
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        pthread_setname_np(pthread_self(), "metrics-probe");
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto first = pm::get_process_metrics();
    EXPECT_EQ(first.app.uptime_sec, 0u);
    // ps reads before and after bracket the figures: resident memory of this
    // process grows while the reads run.
    const auto before = ps_threads();
    const auto r = pm::get_process_metrics();
    const auto ps = ps_threads();
    stop = true;
    busy.join();
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);

    const auto own = static_cast<std::uint32_t>(getpid());
    EXPECT_EQ(r.app.pid, own);
    bool saw_child = false, saw_thread = false;
    for (const auto& e : r.processes) {
        auto it = ps.find(e.pid);
        ASSERT_NE(it, ps.end()) << e.pid << " " << e.name;
        EXPECT_EQ(e.name, it->second.first) << e.pid;
        auto was = before.find(e.pid);
        ASSERT_NE(was, before.end()) << e.pid << " " << e.name;
        const auto [lo, hi] = std::minmax(was->second.second, it->second.second);
        EXPECT_GE(e.memory_mb, lo / 1024.0 - 4.0) << e.pid << " " << e.name;
        EXPECT_LE(e.memory_mb, hi / 1024.0 + 4.0) << e.pid << " " << e.name;
        saw_child = saw_child || e.pid == static_cast<std::uint32_t>(child);
        saw_thread = saw_thread || e.name == "metrics-probe";
    }
    EXPECT_TRUE(saw_child);
    EXPECT_TRUE(saw_thread);
    ASSERT_TRUE(row(r, own));
    EXPECT_GT(r.app.memory_mb, 1.0);
    EXPECT_LE(r.cumulative.process_count, r.processes.size());
    EXPECT_EQ(r.cumulative.process_count, r.processes.size());
}

}  // namespace
