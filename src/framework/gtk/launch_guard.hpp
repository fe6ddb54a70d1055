#pragma once
// The engine's process launcher ends the whole program (a GLib error, which
// aborts) when a web process it has just started dies before handing over its
// process id on a socket of its own: a second out-of-memory kill right after
// a first, or a supervisor's kill, would take every terminal and transfer with
// it. Inside a LaunchGuard, the program keeps its own hold on the child's end
// of that socket until the child lets go of it, having handed the id over.
// A child that dies first leaves the engine waiting, never reading an end of
// file; the guard says so, and the page is ended through the API instead.
#include <functional>

namespace quorvy::framework::gtk {

class LaunchGuard {
public:
    // On the event-loop thread, around a call that may start a web process.
    // `died` runs later on the same thread, once, if one started within the
    // guard dies before handing over its id.
    explicit LaunchGuard(std::function<void()> died);
    ~LaunchGuard();
    LaunchGuard(const LaunchGuard&) = delete;
    LaunchGuard& operator=(const LaunchGuard&) = delete;

private:
    LaunchGuard* outer_;
    std::function<void()> died_;
    std::function<void()>* outer_died_;
};

}  // namespace quorvy::framework::gtk
