#pragma once
// Deadlines of tests that wait for an event, stretched on a slow machine: by
// QUORVY_TEST_TIME_SCALE (a factor, default 1; the under-load script raises
// it) and by the load the machine carries when the test program starts, so
// that a suite run beside other work waits as long as that work makes it.
#include <chrono>
#include <cstdlib>
#include <thread>

namespace quorvy::testing {

inline double time_scale() {
    static const double scale = [] {
        const char* v = std::getenv("QUORVY_TEST_TIME_SCALE");
        double s = v ? std::strtod(v, nullptr) : 1.0;
        if (!(s >= 1.0)) s = 1.0;
        double load = 0;
        const unsigned cores = std::thread::hardware_concurrency();
        if (cores > 0 && ::getloadavg(&load, 1) == 1 && load > 0) {
            const double by_load = 1.5 * load / cores;
            if (by_load > s) s = by_load;
        }
        return s;
    }();
    return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
    return std::chrono::milliseconds(
        static_cast<long long>(std::chrono::duration<double, std::milli>(d).count() * time_scale()));
}

}  // namespace quorvy::testing
