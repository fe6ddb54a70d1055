/*
 * Holds one process-wide tray behind a mutex and passes refresh calls on to it.
 */
#include "team_drive/host/tray.hpp"

#include <mutex>

namespace quorvy::team_drive::tray {

namespace {
std::mutex g_mutex;
std::shared_ptr<DriveTray> g_tray;
}  // namespace

void register_tray(std::shared_ptr<DriveTray> tray) {
    std::lock_guard lock(g_mutex);
    g_tray = std::move(tray);
}

void refresh(framework::AppHandle& app) {
    std::shared_ptr<DriveTray> tray;
    {
        // Copied under the lock but called outside it, so a tray's refresh may itself call
        // register_tray without deadlock.
        std::lock_guard lock(g_mutex);
        tray = g_tray;
    }
    if (tray) tray->refresh(app);
}

}  // namespace quorvy::team_drive::tray
