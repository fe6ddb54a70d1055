#pragma once
// The tray icon "main-tray" and its menu.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "framework/framework.hpp"

namespace quorvy::lib {

inline constexpr const char* kMainTray = "main-tray";

// The items of the tray's menu in order: "show" first, "quit" last, and what
// other subsystems add between them.
std::vector<framework::TrayMenuItem> main_tray_items(framework::AppHandle& app);
// Builds the tray; an error when an item, the menu or the icon cannot be made.
std::expected<void, std::string> build_tray(framework::AppHandle& app);
void handle_tray_menu(framework::AppHandle& app, const std::string& item_id);
void handle_tray_icon(framework::AppHandle& app, const framework::TrayIconEvent& event);
const std::vector<std::uint8_t>& tray_image_png();

}  // namespace quorvy::lib
