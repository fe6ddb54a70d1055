#pragma once
// The first X window that `xdotool search` finds.
#include <chrono>
#include <string>
#include <thread>

#include "support/command_output.hpp"
#include "support/time_scale.hpp"

namespace quorvy::testing {

// `search` is xdotool search's arguments. The search gives up with BadWindow
// when another window goes away while it walks the tree (a popup of an
// earlier test closing), so it is asked again for a while; "" when nothing
// matched.
inline std::string first_x_window(const std::string& search) {
    const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(5));
    for (;;) {
        std::string id = command_output("xdotool search " + search + " 2>/dev/null | head -1");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        if (!id.empty() || std::chrono::steady_clock::now() >= end) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace quorvy::testing
