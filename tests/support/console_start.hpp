#pragma once
// What the environment holds while the window starts its console's web
// process: the heap sizing added, on the event-loop thread. A child started on
// any other thread meanwhile must get the user's environment, without them.
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/child_env.hpp"

namespace quorvy::testing {

inline const std::vector<std::string> kConsoleSizing = {"JSC_forceRAMSize=1073741824", "JSC_largeHeapSize=8388608"};

// Runs fn on this thread while another holds the console's sizing in the
// process's environment.
inline void while_the_console_starts(const std::function<void()>& fn) {
    std::promise<void> added, done;
    auto held = done.get_future().share();
    std::thread loop([&] {
        common::with_added_environment(kConsoleSizing, [&] {
            added.set_value();
            held.wait();
        });
    });
    added.get_future().wait();
    struct Release {
        std::promise<void>& done;
        std::thread& loop;
        ~Release() {
            done.set_value();
            loop.join();
        }
    } release{done, loop};
    fn();
}

}  // namespace quorvy::testing
