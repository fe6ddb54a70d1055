#pragma once
// Managed values of the shell itself.
#include <atomic>

namespace quorvy::lib {

// Whether closing the main window hides it to the tray. True at every start,
// never stored.
struct CloseToTray {
    std::atomic<bool> enabled{true};
};

}  // namespace quorvy::lib
