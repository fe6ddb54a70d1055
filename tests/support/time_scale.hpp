#pragma once
// Deadlines of tests that wait for an event, stretched on a slow machine by
// QUORVY_TEST_TIME_SCALE (a factor, default 1; the under-load script raises it).
#include <chrono>
#include <cstdlib>

namespace quorvy::testing {

inline double time_scale() {
    static const double scale = [] {
        const char* v = std::getenv("QUORVY_TEST_TIME_SCALE");
        double s = v ? std::strtod(v, nullptr) : 1.0;
        return s >= 1.0 ? s : 1.0;
    }();
    return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
    return std::chrono::milliseconds(
        static_cast<long long>(std::chrono::duration<double, std::milli>(d).count() * time_scale()));
}

}  // namespace quorvy::testing
