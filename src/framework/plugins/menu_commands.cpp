// The menu core module: menus and items the page builds, shown as a window's
// menu bar, as the application menu (every window's bar) or as a context menu.
#include "framework/plugins/menu_model.hpp"

namespace quorvy::framework::plugins {

namespace {
using menus::ItemKind;
using menus::MenuEntry;
using EntryPtr = std::shared_ptr<MenuEntry>;

std::string a_kind(ItemKind kind) { return (kind == ItemKind::Icon ? "an " : "a ") + menus::kind_name(kind); }

// A command on the entry named by "rid" that only some kinds have.
SyncCommand on_entry(std::vector<ItemKind> kinds, std::string what, std::function<Answer(PluginCall&, MenuEntry&)> fn) {
    return [kinds = std::move(kinds), what = std::move(what), fn = std::move(fn)](PluginCall& call) -> Answer {
        auto entry = menus::entry_arg(call);
        if (!entry) return std::unexpected(entry.error());
        if (std::find(kinds.begin(), kinds.end(), (*entry)->kind) == kinds.end())
            return std::unexpected(a_kind((*entry)->kind) + " has no " + what);
        return fn(call, **entry);
    };
}

const std::vector<ItemKind> kWithItems = {ItemKind::Menu, ItemKind::Submenu};
const std::vector<ItemKind> kWithText = {ItemKind::MenuItem, ItemKind::Predefined, ItemKind::Submenu, ItemKind::Check,
                                         ItemKind::Icon};
const std::vector<ItemKind> kEnabling = {ItemKind::MenuItem, ItemKind::Submenu, ItemKind::Check, ItemKind::Icon};
const std::vector<ItemKind> kWithAccelerator = {ItemKind::MenuItem, ItemKind::Check, ItemKind::Icon};

// The new items for append, prepend and insert, checked against the menu.
common::Result<std::vector<EntryPtr>> new_items(PluginCall& call, MenuEntry& menu) {
    auto items = call.arg<json>("items");
    if (!items) return std::unexpected(items.error());
    auto made = menus::make_items(call, *items);
    if (!made) return std::unexpected(call.arg_error("items", made.error()));
    for (const auto& item : *made)
        if (item->holds(menu)) return std::unexpected(std::string("a submenu cannot contain itself"));
    return made;
}

Answer changed(PluginCall& call) {
    menus::refresh(call.app(), call.router());
    return json(nullptr);
}

json menu_reference(const MenuEntry* menu) {
    return menu ? json::array({menu->rid, menu->id}) : json(nullptr);
}

const MenuEntry* held_menu(PluginCall& call, std::optional<std::uint64_t> rid) {
    return rid ? dynamic_cast<const MenuEntry*>(call.router().resource(*rid).get()) : nullptr;
}

common::Result<std::optional<Position>> popup_position(PluginCall& call) {
    auto at = call.arg<std::optional<json>>("at");
    if (!at) return std::unexpected(at.error());
    if (!*at) return std::optional<Position>{};
    // {x, y}, or the front end's {Logical: {x, y}} / {Physical: {x, y}}.
    json p = **at;
    if (p.is_object() && p.size() == 1 && (p.contains("Logical") || p.contains("Physical"))) p = p.begin().value();
    auto x = p.is_object() ? common::read_field<double>(p, "x") : common::Result<double>(std::unexpected(
                                 "invalid type: " + common::describe_json(p) + ", expected a position {x, y}"));
    if (!x) return std::unexpected(call.arg_error("at", x.error()));
    auto y = common::read_field<double>(p, "y");
    if (!y) return std::unexpected(call.arg_error("at", y.error()));
    return std::optional<Position>(Position{*x, *y});
}

common::Result<std::string> window_label(PluginCall& call) {
    auto label = call.arg<std::optional<std::string>>("window");
    if (!label) return std::unexpected(label.error());
    const std::string name = label->value_or(call.request().window_label);
    if (!call.app().get_window(name)) return std::unexpected("window not found: " + name);
    return name;
}

json default_menu() {
    auto p = [](const char* name) { return json{{"item", name}}; };
    return {{"items",
             json::array({
                 {{"text", "File"}, {"items", json::array({p("CloseWindow"), p("Quit")})}},
                 {{"text", "Edit"},
                  {"items", json::array({p("Undo"), p("Redo"), p("Separator"), p("Cut"), p("Copy"), p("Paste"),
                                         p("Separator"), p("SelectAll")})}},
                 {{"text", "View"}, {"items", json::array({p("Fullscreen")})}},
                 {{"text", "Window"}, {"items", json::array({p("Minimize"), p("Maximize"), p("Separator"), p("CloseWindow")})}},
             })}};
}
}  // namespace

void add_menu_commands(CommandSet& set) {
    set.add("menu|new", [](PluginCall& call) -> Answer {
        auto kind_value = call.arg<json>("kind");
        if (!kind_value) return std::unexpected(kind_value.error());
        auto kind = menus::read_kind(*kind_value);
        if (!kind) return std::unexpected(call.arg_error("kind", kind.error()));
        auto options = call.arg<std::optional<json>>("options");
        if (!options) return std::unexpected(options.error());
        auto handler = call.arg<std::optional<std::uint32_t>>("handler");
        if (!handler) return std::unexpected(handler.error());
        auto entry = menus::make_entry(call, *kind, options->value_or(json::object()), *handler);
        if (!entry) return std::unexpected(call.arg_error("options", entry.error()));
        return json::array({(*entry)->rid, (*entry)->id});
    }, {.local_paths = {"options.icon", "options.items.icon"}});
    set.add("menu|create_default", [](PluginCall& call) -> Answer {
        auto entry = menus::make_entry(call, ItemKind::Menu, default_menu(), std::nullopt);
        if (!entry) return std::unexpected(entry.error());
        return json::array({(*entry)->rid, (*entry)->id});
    });

    set.add("menu|append", on_entry(kWithItems, "items", [](PluginCall& call, MenuEntry& menu) -> Answer {
                auto items = new_items(call, menu);
                if (!items) return std::unexpected(items.error());
                menu.items.insert(menu.items.end(), items->begin(), items->end());
                return changed(call);
            }), {.local_paths = {"items.icon"}});
    set.add("menu|prepend", on_entry(kWithItems, "items", [](PluginCall& call, MenuEntry& menu) -> Answer {
                auto items = new_items(call, menu);
                if (!items) return std::unexpected(items.error());
                menu.items.insert(menu.items.begin(), items->begin(), items->end());
                return changed(call);
            }), {.local_paths = {"items.icon"}});
    set.add("menu|insert", on_entry(kWithItems, "items", [](PluginCall& call, MenuEntry& menu) -> Answer {
                auto position = call.arg<std::uint32_t>("position");
                if (!position) return std::unexpected(position.error());
                if (*position > menu.items.size())
                    return std::unexpected("position " + std::to_string(*position) +
                                           " is past the end of the menu, which holds " +
                                           std::to_string(menu.items.size()) +
                                           (menu.items.size() == 1 ? " item" : " items"));
                auto items = new_items(call, menu);
                if (!items) return std::unexpected(items.error());
                menu.items.insert(menu.items.begin() + *position, items->begin(), items->end());
                return changed(call);
            }), {.local_paths = {"items.icon"}});
    set.add("menu|remove", on_entry(kWithItems, "items", [](PluginCall& call, MenuEntry& menu) -> Answer {
                auto value = call.arg<json>("item");
                if (!value) return std::unexpected(value.error());
                auto item = menus::entry_ref(call, *value);
                if (!item) return std::unexpected(call.arg_error("item", item.error()));
                auto it = std::find(menu.items.begin(), menu.items.end(), *item);
                if (it == menu.items.end())
                    return std::unexpected("resource id " + std::to_string((*item)->rid) + " is not an item of menu " +
                                           std::to_string(menu.rid));
                menu.items.erase(it);
                return changed(call);
            }));
    set.add("menu|remove_at", on_entry(kWithItems, "items", [](PluginCall& call, MenuEntry& menu) -> Answer {
                auto position = call.arg<std::uint32_t>("position");
                if (!position) return std::unexpected(position.error());
                if (*position >= menu.items.size()) return json(nullptr);
                auto gone = menu.items[*position];
                menu.items.erase(menu.items.begin() + *position);
                menus::refresh(call.app(), call.router());
                return gone->reference();
            }));
    set.add("menu|items", on_entry(kWithItems, "items", [](PluginCall&, MenuEntry& menu) -> Answer {
                json out = json::array();
                for (const auto& item : menu.items) out.push_back(item->reference());
                return out;
            }));
    set.add("menu|get", on_entry(kWithItems, "items", [](PluginCall& call, MenuEntry& menu) -> Answer {
                auto id = call.arg<std::string>("id");
                if (!id) return std::unexpected(id.error());
                std::function<const MenuEntry*(const MenuEntry&)> find = [&](const MenuEntry& m) -> const MenuEntry* {
                    for (const auto& item : m.items) {
                        if (item->id == *id) return item.get();
                        if (item->kind == ItemKind::Submenu)
                            if (auto* found = find(*item)) return found;
                    }
                    return nullptr;
                };
                const MenuEntry* found = find(menu);
                return found ? found->reference() : json(nullptr);
            }));
    set.add("menu|popup", on_entry(kWithItems, "items", [](PluginCall& call, MenuEntry& menu) -> Answer {
                auto label = window_label(call);
                if (!label) return std::unexpected(label.error());
                auto at = popup_position(call);
                if (!at) return std::unexpected(at.error());
                auto shown = call.app().backend().popup_menu(
                    *label, menus::render(menu, call.app().context().config.product_name), *at,
                    menus::chooser(call.app(), call.router()));
                if (!shown) return std::unexpected(shown.error());
                return json(nullptr);
            }));

    set.add("menu|set_as_app_menu", on_entry({ItemKind::Menu}, "place as the application menu",
                                             [](PluginCall& call, MenuEntry& menu) -> Answer {
                auto& state = call.router().menu_state();
                json previous = menu_reference(held_menu(call, state.app_menu));
                state.app_menu = menu.rid;
                menus::refresh(call.app(), call.router());
                return previous;
            }));
    set.add("menu|set_as_window_menu", on_entry({ItemKind::Menu}, "place as a window menu",
                                                [](PluginCall& call, MenuEntry& menu) -> Answer {
                auto label = window_label(call);
                if (!label) return std::unexpected(label.error());
                auto& state = call.router().menu_state();
                std::optional<std::uint64_t> before;
                if (auto it = state.window_menus.find(*label); it != state.window_menus.end()) before = it->second;
                auto shown = call.app().backend().set_window_menu(
                    *label, menus::render(menu, call.app().context().config.product_name),
                    menus::chooser(call.app(), call.router()));
                if (!shown) return std::unexpected(shown.error());
                state.window_menus[*label] = menu.rid;
                return menu_reference(held_menu(call, before));
            }));
    // The application's Help and Window menus of macOS; nothing on this desktop.
    auto mac_menu = on_entry({ItemKind::Submenu}, "place in the macOS menu bar",
                             [](PluginCall&, MenuEntry&) -> Answer { return json(nullptr); });
    set.add("menu|set_as_help_menu_for_nsapp", mac_menu);
    set.add("menu|set_as_windows_menu_for_nsapp", mac_menu);

    set.add("menu|text", on_entry(kWithText, "text", [](PluginCall&, MenuEntry& e) -> Answer { return json(e.text); }));
    set.add("menu|set_text", on_entry(kWithText, "text", [](PluginCall& call, MenuEntry& e) -> Answer {
                auto text = call.arg<std::string>("text");
                if (!text) return std::unexpected(text.error());
                e.text = *text;
                return changed(call);
            }));
    set.add("menu|is_enabled",
            on_entry(kEnabling, "enabled state", [](PluginCall&, MenuEntry& e) -> Answer { return json(e.enabled); }));
    set.add("menu|set_enabled", on_entry(kEnabling, "enabled state", [](PluginCall& call, MenuEntry& e) -> Answer {
                auto enabled = call.arg<bool>("enabled");
                if (!enabled) return std::unexpected(enabled.error());
                e.enabled = *enabled;
                return changed(call);
            }));
    set.add("menu|set_accelerator", on_entry(kWithAccelerator, "accelerator", [](PluginCall& call, MenuEntry& e) -> Answer {
                auto accel = call.arg<std::optional<std::string>>("accelerator");
                if (!accel) return std::unexpected(accel.error());
                std::string gtk;
                if (*accel) {
                    auto parsed = menus::gtk_accelerator(**accel);
                    if (!parsed) return std::unexpected(call.arg_error("accelerator", parsed.error()));
                    gtk = *parsed;
                }
                e.accelerator = *accel;
                e.gtk_accelerator = gtk;
                return changed(call);
            }));
    set.add("menu|is_checked",
            on_entry({ItemKind::Check}, "checked state", [](PluginCall&, MenuEntry& e) -> Answer { return json(e.checked); }));
    set.add("menu|set_checked", on_entry({ItemKind::Check}, "checked state", [](PluginCall& call, MenuEntry& e) -> Answer {
                auto checked = call.arg<bool>("checked");
                if (!checked) return std::unexpected(checked.error());
                e.checked = *checked;
                return changed(call);
            }));
    set.add("menu|set_icon", on_entry({ItemKind::Icon, ItemKind::Submenu}, "icon", [](PluginCall& call, MenuEntry& e) -> Answer {
                auto icon = call.arg<std::optional<json>>("icon");
                if (!icon) return std::unexpected(icon.error());
                if (!*icon) {
                    e.icon.reset();
                } else {
                    auto image = image_value(call, **icon, "icon");
                    if (!image) return std::unexpected(call.arg_error("icon", image.error()));
                    e.icon = std::move(*image);
                }
                return changed(call);
            }), {.local_paths = {"icon"}});
}

}  // namespace quorvy::framework::plugins
