#pragma once
// Menus and their items as resources of the menu commands: the page builds
// them by id, and the backends draw snapshots of them (MenuNode trees) in
// window menu bars, context menus and tray icons.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/plugins/plugins.hpp"

namespace quorvy::framework::plugins::menus {

enum class ItemKind { Menu, MenuItem, Predefined, Submenu, Check, Icon };

std::string kind_name(ItemKind kind);
common::Result<ItemKind> read_kind(const json& value);

// The page callback that hears of choices of an item or events of a tray icon.
struct PageHandler {
    std::string window;
    std::uint32_t callback = 0;
};

class MenuEntry final : public Resource {
public:
    ItemKind kind = ItemKind::MenuItem;
    std::uint64_t rid = 0;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;  // as the page gave it
    std::string gtk_accelerator;
    std::optional<RgbaImage> icon;
    std::string predefined;
    json about;
    std::vector<std::shared_ptr<MenuEntry>> items;
    std::optional<PageHandler> handler;

    bool has_items() const { return kind == ItemKind::Menu || kind == ItemKind::Submenu; }
    // True when this entry is other or holds it at any depth.
    bool holds(const MenuEntry& other) const;
    // [rid, id, kind] as item lists answer it.
    json reference() const;
};

// Where menus are shown: refreshed whenever an item changes.
class MenuState {
public:
    std::optional<std::uint64_t> app_menu;
    std::map<std::string, std::uint64_t> window_menus;  // by window label
    std::map<std::string, std::uint64_t> tray_menus;    // by tray id
    std::uint64_t next_id = 1;
};

// The accelerator in GTK's form ("CmdOrCtrl+Shift+N" gives "<Control><Shift>n").
common::Result<std::string> gtk_accelerator(const std::string& text);

// The entry behind "rid", checked against the kind given under "kind" when
// the call names one.
common::Result<std::shared_ptr<MenuEntry>> entry_arg(PluginCall& call);
// A menu reference [rid, kind] as a JSON value.
common::Result<std::shared_ptr<MenuEntry>> entry_ref(PluginCall& call, const json& value);

// A new entry of the kind from its options, registered as a resource; nested
// items are created or looked up the same way.
common::Result<std::shared_ptr<MenuEntry>> make_entry(PluginCall& call, ItemKind kind, const json& options,
                                                     std::optional<std::uint32_t> handler);
// The entries of an "items" list: references or options of new items.
common::Result<std::vector<std::shared_ptr<MenuEntry>>> make_items(PluginCall& call, const json& items);

// The menu's items as the backends draw them.
std::vector<MenuNode> render(const MenuEntry& menu, const std::string& product_name);
// What a choice in a drawn menu does: flips check items, calls the item's page
// handler and hands the id to the trays' menu handlers.
MenuChosen chooser(App& app, Router& router);
// Draws every window menu and tray menu again.
void refresh(App& app, Router& router);

}  // namespace quorvy::framework::plugins::menus
