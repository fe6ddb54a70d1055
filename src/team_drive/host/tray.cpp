#include "team_drive/host/tray.hpp"

#include "framework/app_handle.hpp"
#include "team_drive/host/control.hpp"
#include "team_drive/host/host.hpp"

namespace quorvy::team_drive::tray {

SharedTray DriveTray::make(framework::AppHandle&) {
    auto t = std::make_shared<DriveTray>();
    t->status_item = {kStatusItem, "Drive: off", false};
    t->pause_item = {kPauseItem, "Pause syncing", false};
    t->open_item = {kOpenItem, "Open Quorvy Drive folder", false};
    return t;
}

bool DriveTray::take(const Shown& next) {
    std::lock_guard lock(mutex_);
    if (shown_ == next) return false;
    shown_ = next;
    return true;
}

std::optional<Shown> DriveTray::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

Shown summary(bool any_enabled, bool paused, const std::vector<TeamState>& statuses) {
    if (!any_enabled) return {"Drive: off", false, paused};
    if (paused) return {"Drive: paused", true, paused};
    std::uint64_t n = 0;
    bool busy = false;
    for (const auto& s : statuses) {
        if (s.state == "error" || s.state == "problem") return {"Drive: needs attention", true, paused};
        n += s.syncing;
        busy = busy || s.state == "syncing" || s.state == "starting";
    }
    if (n == 1) return {"Drive: syncing 1 file", true, paused};
    if (n > 1) return {"Drive: syncing " + std::to_string(n) + " files", true, paused};
    return {busy ? "Drive: syncing" : "Drive: up to date", true, paused};
}

void refresh(framework::AppHandle& app) {
    auto* registered = app.try_state<SharedTray>();
    if (!registered || !*registered) return;
    auto& t = **registered;
    const auto s = host::load(app);
    bool any_enabled = false;
    for (const auto& [id, team] : s.teams) any_enabled = any_enabled || team.enabled;
    std::vector<TeamState> states;
    for (const auto& st : host::statuses(app)) states.push_back({st.state, st.syncing});
    const auto next = summary(any_enabled, s.paused, states);
    if (!t.take(next)) return;
    auto icon = app.tray_by_id(kTrayId);
    if (!icon) return;
    icon->set_item_text(kStatusItem, next.line);
    icon->set_item_text(kPauseItem, next.paused ? "Resume syncing" : "Pause syncing");
    icon->set_item_enabled(kPauseItem, next.active);
    icon->set_item_enabled(kOpenItem, next.active);
    icon->set_tooltip(next.active ? "Quorvy \u2014 " + next.line : "Quorvy");
}

bool on_menu(framework::AppHandle& app, const std::string& item_id) {
    if (item_id == kOpenItem) {
        (void)commands::open_folder(app, std::nullopt, std::nullopt);
        return true;
    }
    if (item_id == kPauseItem) {
        (void)commands::set_paused(app, !host::load(app).paused);
        return true;
    }
    return item_id == kStatusItem;
}

}  // namespace quorvy::team_drive::tray
