#pragma once
// Processor and memory use of the application's processes and threads, read
// from the process table on each request.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quorvy::process_metrics {

struct AppMetrics {
    std::uint32_t pid = 0;
    float cpu_percent = 0;
    double memory_mb = 0;
    std::uint64_t uptime_sec = 0;
};

struct CumulativeMetrics {
    double total_memory_mb = 0;
    float total_cpu_percent = 0;
    std::uint64_t process_count = 0;
};

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string name;
    std::string category;
    double memory_mb = 0;
    float cpu_percent = 0;
};

struct ProcessMetricsResponse {
    AppMetrics app;
    CumulativeMetrics cumulative;
    std::vector<ProcessEntry> processes;
};

common::json::Json to_json(const ProcessMetricsResponse& response);

// One entry of the process table: a process, or a thread other than its
// process's main thread.
struct TableEntry {
    std::uint32_t id = 0;
    std::optional<std::uint32_t> parent;  // the owning process for a thread
    bool thread = false;
    std::string name;                      // raw bytes as the table gives them
    std::uint64_t resident_bytes = 0;      // a thread carries its process's
    std::uint64_t cpu_ticks = 0;           // user plus system time
};

struct TableSample {
    std::vector<TableEntry> entries;
    std::uint64_t machine_ticks = 0;  // processor time of the whole machine
    unsigned cpus = 1;
};

// Reads the machine's process table from /proc.
TableSample read_process_table();

// Builds the answer from this sample and the previous request's (none on the
// first request: every processor figure is then 0).
ProcessMetricsResponse build_response(std::uint32_t own_pid, const TableSample& now, const TableSample* previous,
                                      std::uint64_t uptime_sec);

// The category of an entry by its lower-cased name.
std::string category_for(const std::string& lower_name);

// The snapshot of the running process; the uptime counts from the first request.
ProcessMetricsResponse get_process_metrics();

}  // namespace quorvy::process_metrics
