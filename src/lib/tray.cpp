#include "lib/tray.hpp"

#include "content_link/content_link.hpp"
#include "lib/shell_state.hpp"

namespace quorvy::lib {

std::vector<framework::TrayMenuItem> main_tray_items(framework::AppHandle&) {
    // The drive host's three items go between these two.
    return {{"show", "Show Quorvy", true}, {"quit", "Quit", true}};
}

std::expected<void, std::string> build_tray(framework::AppHandle& app) {
    framework::TrayConfig tray;
    tray.id = kMainTray;
    tray.tooltip = "Quorvy";
    tray.png = tray_image_png();
    tray.items = main_tray_items(app);
    tray.on_menu = handle_tray_menu;
    tray.on_icon = handle_tray_icon;
    auto made = app.create_tray(std::move(tray));
    if (!made) return std::unexpected(made.error());
    return {};
}

void handle_tray_menu(framework::AppHandle& app, const std::string& item_id) {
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
