#pragma once
// The drive's three tray menu items: a summary of all team drives, the pause
// switch and a shortcut to the drive folder; the summary also goes into the
// tray icon's tooltip. The shell registers a DriveTray as managed state
// (SharedTray); the drive host refreshes it after every published status.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/tray.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::team_drive::tray {

inline constexpr const char* kStatusItem = "drive_status";
inline constexpr const char* kPauseItem = "drive_pause";
inline constexpr const char* kOpenItem = "drive_open";
inline constexpr const char* kTrayId = "main-tray";

// What the items show.
struct Shown {
    std::string line;
    bool active = false;
    bool paused = false;
    bool operator==(const Shown&) const = default;
};

class DriveTray;
using SharedTray = std::shared_ptr<DriveTray>;

class DriveTray {
public:
    // The three items, disabled, before the first refresh.
    static SharedTray make(framework::AppHandle& app);

    framework::TrayMenuItem status_item;
    framework::TrayMenuItem pause_item;
    framework::TrayMenuItem open_item;

    std::vector<framework::TrayMenuItem> items() const { return {status_item, pause_item, open_item}; }
    // Stores next; false when it was already shown.
    bool take(const Shown& next);
    std::optional<Shown> shown() const;

private:
    mutable std::mutex mutex_;
    std::optional<Shown> shown_;
};

// The summary of the settings' paused flag, the enabled teams and the statuses.
struct TeamState {
    std::string state;
    std::uint64_t syncing = 0;
};
Shown summary(bool any_enabled, bool paused, const std::vector<TeamState>& statuses);

// Recomputes the summary and updates the items and the tooltip when it
// changed; nothing while no DriveTray is registered.
void refresh(framework::AppHandle& app);
// True when the id is one of the drive's items (the click is handled).
bool on_menu(framework::AppHandle& app, const std::string& item_id);

}  // namespace quorvy::team_drive::tray
