#pragma once
// The seam between the drive host and the tray: the host refreshes the tray
// after every published status; the tray's drive items register here.
#include <memory>

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::team_drive::tray {

class DriveTray {
public:
    virtual ~DriveTray() = default;
    virtual void refresh(framework::AppHandle& app) = 0;
};

// Replaces the registered tray (none: refreshing does nothing again).
void register_tray(std::shared_ptr<DriveTray> tray);
// Refreshes the registered tray's drive items; nothing while none is registered.
void refresh(framework::AppHandle& app);

}  // namespace quorvy::team_drive::tray
