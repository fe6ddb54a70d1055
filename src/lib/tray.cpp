#include "lib/tray.hpp"

#include "content_link/content_link.hpp"
#include "lib/shell_state.hpp"
#include "team_drive/host/tray.hpp"

namespace quorvy::lib {

namespace {

std::vector<framework::TrayMenuItem> with_drive(const team_drive::tray::DriveTray& drive) {
    std::vector<framework::TrayMenuItem> items{{"show", "Show Quorvy", true}};
    for (auto& item : drive.items()) items.push_back(std::move(item));
    items.push_back({"quit", "Quit", true});
    return items;
}

}  // namespace

std::vector<framework::TrayMenuItem> main_tray_items(framework::AppHandle& app) {
    return with_drive(*team_drive::tray::DriveTray::make(app));
}

std::expected<void, std::string> build_tray(framework::AppHandle& app) {
    auto drive = team_drive::tray::DriveTray::make(app);
    framework::TrayConfig tray;
    tray.id = kMainTray;
    tray.tooltip = "Quorvy";
    tray.png = tray_image_png();
    tray.items = with_drive(*drive);
    tray.on_menu = handle_tray_menu;
    tray.on_icon = handle_tray_icon;
    auto made = app.create_tray(std::move(tray));
    if (!made) return std::unexpected(made.error());
    // Registered once the icon exists, so no refresh is spent before it can show.
    app.manage(drive);
    team_drive::tray::refresh(app);
    return {};
}

void handle_tray_menu(framework::AppHandle& app, const std::string& item_id) {
    if (team_drive::tray::on_menu(app, item_id)) return;
    if (item_id == "show") {
        content_link::focus_main(app);
    } else if (item_id == "quit") {
        if (auto* flag = app.try_state<CloseToTray>()) flag->enabled.store(false);
        app.exit(0);
    }
}

void handle_tray_icon(framework::AppHandle& app, const framework::TrayIconEvent& event) {
    using E = framework::TrayIconEvent;
    if (event.kind == E::Kind::DoubleClick && event.button == E::Button::Left) content_link::focus_main(app);
}

}  // namespace quorvy::lib
