#pragma once
// One row of the hostile-peer table: what a client answered a hostile peer
// (endless, huge, silent or never reading), how long that took and how far
// resident memory rose above the program at rest while it ran.
//
// Memory is the kernel's count for this process: the peak is reset through
// /proc/self/clear_refs before the row and read as VmHWM after it, the rest is
// VmRSS before it. Under ASan the count includes redzones and the quarantine
// of freed blocks, so it is an upper bound of what the plain program uses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/time_scale.hpp"

namespace quorvy::testing {

inline constexpr std::size_t kPeakRiseLimit = std::size_t{256} << 20;

// A /proc/self/status value in bytes ("VmRSS", "VmHWM").
inline std::size_t status_bytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

struct RowOutcome {
    std::string error;  // the client's error text, empty when it succeeded
    std::chrono::milliseconds took{0};
    std::size_t peak_rise = 0;
};

// Runs the row's client call on a thread of its own. A call still running
// after hang_limit is a hang: it is reported and the program ends, since the
// thread cannot be taken back.
inline RowOutcome run_row(const std::string& name, std::chrono::milliseconds hang_limit,
                          std::function<std::string()> call) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    RowOutcome out;
    const std::size_t rest = status_bytes("VmRSS");
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    const auto started = std::chrono::steady_clock::now();
    std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
    if (answer.wait_for(scaled(hang_limit)) != std::future_status::ready) {
        ADD_FAILURE() << name << ": no answer after " << scaled(hang_limit).count() << " ms";
        std::fprintf(stderr, "%s hangs; ending the test program\n", name.c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    out.error = answer.get();
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const std::size_t peak = status_bytes("VmHWM");
    out.peak_rise = peak > rest ? peak - rest : 0;
    return out;
}

// The checks every row makes: its error (or its start, when error ends with
// "*"), its time against the client's limit and its memory against
// kPeakRiseLimit.
inline void expect_row(const std::string& name, const RowOutcome& got, const std::string& error,
                       std::chrono::milliseconds within) {
    const bool matches = error.ends_with('*') ? got.error.starts_with(std::string_view(error).substr(0, error.size() - 1))
                                              : got.error == error;
    EXPECT_TRUE(matches) << name << ": expected \"" << error << "\", got \"" << got.error.substr(0, 300) << "\"";
    EXPECT_LE(got.took.count(), scaled(within).count()) << name << " took " << got.took.count() << " ms";
    EXPECT_LT(got.peak_rise, kPeakRiseLimit) << name << " raised memory by " << (got.peak_rise >> 20) << " MiB";
    std::printf("row %-50s %6lld ms  +%4zu MiB  %s\n", name.c_str(), static_cast<long long>(got.took.count()),
                got.peak_rise >> 20, got.error.substr(0, 100).c_str());
}

}  // namespace quorvy::testing
