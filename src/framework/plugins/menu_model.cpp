#include "framework/plugins/menu_model.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"

namespace quorvy::framework::plugins::menus {

namespace {
const std::vector<std::string_view> kKinds = {"Menu", "MenuItem", "Predefined", "Submenu", "Check", "Icon"};

const std::vector<std::string_view> kPredefined = {
    "Separator", "Copy",  "Cut",         "Paste",    "SelectAll", "Undo",        "Redo",
    "Minimize",  "Maximize", "Fullscreen", "Hide",   "HideOthers", "ShowAll",    "CloseWindow",
    "Quit",      "About", "Services",    "BringAllToFront"};

// Items that only macOS has; kept, but not drawn on this desktop.
bool mac_only(const std::string& predefined) {
    return predefined == "Hide" || predefined == "HideOthers" || predefined == "ShowAll" || predefined == "Services" ||
           predefined == "BringAllToFront";
}

std::string default_text(const std::string& predefined, const std::string& product) {
    static const std::map<std::string, std::string> texts = {
        {"Copy", "Copy"},       {"Cut", "Cut"},         {"Paste", "Paste"},
        {"SelectAll", "Select All"}, {"Undo", "Undo"},  {"Redo", "Redo"},
        {"Minimize", "Minimize"}, {"Maximize", "Maximize"}, {"Fullscreen", "Toggle Full Screen"},
        {"HideOthers", "Hide Others"}, {"ShowAll", "Show All"}, {"CloseWindow", "Close Window"},
        {"Services", "Services"}, {"BringAllToFront", "Bring All to Front"}};
    if (predefined == "Quit") return "Quit " + product;
    if (predefined == "About") return "About " + product;
    if (predefined == "Hide") return "Hide " + product;
    auto it = texts.find(predefined);
    return it == texts.end() ? std::string() : it->second;
}

template <class T>
common::Result<T> field(const json& options, std::string_view name) {
    if (!options.is_object()) return common::read_field<T>(json::object(), name);
    auto r = common::read_field<T>(options, name);
    if (!r) return std::unexpected(r.error());
    return r;
}

// Kinds of new items given by options alone, as the front end's menu classes send them.
ItemKind inferred_kind(const json& options) {
    if (options.contains("item")) return ItemKind::Predefined;
    if (options.contains("checked")) return ItemKind::Check;
    if (options.contains("icon")) return ItemKind::Icon;
    if (options.contains("items")) return ItemKind::Submenu;
    return ItemKind::MenuItem;
}

common::Result<std::optional<std::uint32_t>> handler_of(const json& options) {
    return field<std::optional<std::uint32_t>>(options, "handler");
}

// A predefined item: "Separator", "Copy", ... or {"About": metadata}.
common::Result<std::pair<std::string, json>> read_predefined(const json& value) {
    if (value.is_object() && value.size() == 1) {
        auto name = common::read_variant(json(value.begin().key()), kPredefined);
        if (!name) return std::unexpected(name.error());
        if (*name != "About") return std::unexpected("invalid type: map, expected a string for the item `" + *name + "`");
        const json& meta = value.begin().value();
        if (!meta.is_null() && !meta.is_object())
            return std::unexpected("invalid type: " + common::describe_json(meta) + ", expected the About metadata map");
        return std::pair{*name, meta.is_null() ? json::object() : meta};
    }
    if (!value.is_string())
        return std::unexpected("invalid type: " + common::describe_json(value) + ", expected a predefined menu item");
    auto name = common::read_variant(value, kPredefined);
    if (!name) return std::unexpected(name.error());
    return std::pair{*name, json::object()};
}

bool may_nest(const MenuEntry& parent, const MenuEntry& child, std::string& why) {
    if (child.kind == ItemKind::Menu) {
        why = "a Menu cannot be an item of another menu";
        return false;
    }
    if (child.holds(parent)) {
        why = "a submenu cannot contain itself";
        return false;
    }
    return true;
}
}  // namespace

std::string kind_name(ItemKind kind) { return std::string(kKinds[static_cast<std::size_t>(kind)]); }

common::Result<ItemKind> read_kind(const json& value) {
    auto name = common::read_variant(value, kKinds);
    if (!name) return std::unexpected(name.error());
    const auto at = std::find(kKinds.begin(), kKinds.end(), *name) - kKinds.begin();
    return static_cast<ItemKind>(at);
}

bool MenuEntry::holds(const MenuEntry& other) const {
    if (this == &other) return true;
    return std::any_of(items.begin(), items.end(), [&](const auto& i) { return i->holds(other); });
}

json MenuEntry::reference() const { return json::array({rid, id, kind_name(kind)}); }

common::Result<std::string> gtk_accelerator(const std::string& text) {
    const std::string bad = "invalid accelerator " + json(text).dump() + ": ";
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto plus = text.find('+', start);
        // A "+" right after a separator is the key itself ("Ctrl++").
        if (plus == start && plus != std::string::npos && plus + 1 == text.size()) {
            parts.push_back("+");
            break;
        }
        parts.push_back(text.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    std::string mods;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto m = common::ascii_lower(parts[i]);
        if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" ||
            m == "commandorctrl")
            mods += "<Control>";
        else if (m == "shift")
            mods += "<Shift>";
        else if (m == "alt" || m == "option")
            mods += "<Alt>";
        else if (m == "super" || m == "cmd" || m == "command" || m == "meta")
            mods += "<Super>";
        else
            return std::unexpected(bad + "unknown modifier " + json(parts[i]).dump());
    }
    const std::string key = parts.back();
    if (key.empty()) return std::unexpected(bad + "no key");
    const auto k = common::ascii_lower(key);
    static const std::map<std::string, std::string> named = {
        {"enter", "Return"},     {"return", "Return"},      {"space", "space"},      {"tab", "Tab"},
        {"backspace", "BackSpace"}, {"delete", "Delete"},   {"del", "Delete"},       {"escape", "Escape"},
        {"esc", "Escape"},       {"up", "Up"},              {"down", "Down"},        {"left", "Left"},
        {"right", "Right"},      {"arrowup", "Up"},         {"arrowdown", "Down"},   {"arrowleft", "Left"},
        {"arrowright", "Right"}, {"home", "Home"},          {"end", "End"},          {"pageup", "Page_Up"},
        {"pagedown", "Page_Down"}, {"insert", "Insert"},    {"plus", "plus"},        {"minus", "minus"},
        {"comma", "comma"},      {"period", "period"},      {"equal", "equal"},      {"slash", "slash"},
        {"+", "plus"},           {"-", "minus"},            {",", "comma"},          {".", "period"},
        {"=", "equal"},          {"/", "slash"},            {";", "semicolon"},      {"'", "apostrophe"},
        {"[", "bracketleft"},    {"]", "bracketright"},     {"\\", "backslash"},     {"`", "grave"}};
    std::string gtk_key;
    if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
        gtk_key = k;
    } else if (auto it = named.find(k); it != named.end()) {
        gtk_key = it->second;
    } else if (k.size() >= 2 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit) && k.size() <= 3) {
        const int n = std::stoi(k.substr(1));
        if (n < 1 || n > 24) return std::unexpected(bad + "unknown key " + json(key).dump());
        gtk_key = "F" + std::to_string(n);
    } else {
        return std::unexpected(bad + "unknown key " + json(key).dump());
    }
    return mods + gtk_key;
}

common::Result<std::shared_ptr<MenuEntry>> entry_arg(PluginCall& call) {
    auto rid = call.arg<std::uint64_t>("rid");
    if (!rid) return std::unexpected(rid.error());
    auto kind = call.arg<std::optional<json>>("kind");
    if (!kind) return std::unexpected(kind.error());
    std::optional<ItemKind> want;
    if (kind->has_value()) {
        auto k = read_kind(**kind);
        if (!k) return std::unexpected(call.arg_error("kind", k.error()));
        want = *k;
    }
    auto entry = std::dynamic_pointer_cast<MenuEntry>(call.router().resource(*rid));
    if (!entry) return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
    if (want && entry->kind != *want)
        return std::unexpected("resource id " + std::to_string(*rid) + " is a " + kind_name(entry->kind) + ", not a " +
                               kind_name(*want));
    return entry;
}

common::Result<std::shared_ptr<MenuEntry>> entry_ref(PluginCall& call, const json& value) {
    if (!value.is_array() || value.size() != 2)
        return std::unexpected("invalid type: " + common::describe_json(value) + ", expected a menu reference [rid, kind]");
    auto id = common::read_json<std::uint64_t>(value[0]);
    if (!id) return std::unexpected(id.error());
    auto kind = read_kind(value[1]);
    if (!kind) return std::unexpected(kind.error());
    const auto rid = *id;
    auto entry = std::dynamic_pointer_cast<MenuEntry>(call.router().resource(rid));
    if (!entry) return std::unexpected("resource id " + std::to_string(rid) + " is invalid");
    if (entry->kind != *kind)
        return std::unexpected("resource id " + std::to_string(rid) + " is a " + kind_name(entry->kind) + ", not a " +
                               kind_name(*kind));
    return entry;
}

common::Result<std::shared_ptr<MenuEntry>> make_entry(PluginCall& call, ItemKind kind, const json& options,
                                                     std::optional<std::uint32_t> handler) {
    if (!options.is_null() && !options.is_object())
        return std::unexpected("invalid type: " + common::describe_json(options) + ", expected the item's options map");
    auto entry = std::make_shared<MenuEntry>();
    entry->kind = kind;
    auto id = field<std::optional<std::string>>(options, "id");
    if (!id) return std::unexpected(id.error());
    if (*id && (*id)->empty()) return std::unexpected(std::string("a menu id cannot be empty"));
    auto& state = call.router().menu_state();
    entry->id = id->value_or(std::to_string(state.next_id++));

    const bool has_text = kind != ItemKind::Menu && kind != ItemKind::Predefined;
    if (has_text) {
        auto text = field<std::string>(options, "text");
        if (!text) return std::unexpected(text.error());
        entry->text = *text;
        auto enabled = field<std::optional<bool>>(options, "enabled");
        if (!enabled) return std::unexpected(enabled.error());
        entry->enabled = enabled->value_or(true);
    }
    if (kind == ItemKind::MenuItem || kind == ItemKind::Check || kind == ItemKind::Icon) {
        auto accel = field<std::optional<std::string>>(options, "accelerator");
        if (!accel) return std::unexpected(accel.error());
        if (*accel) {
            auto gtk = gtk_accelerator(**accel);
            if (!gtk) return std::unexpected(gtk.error());
            entry->accelerator = **accel;
            entry->gtk_accelerator = *gtk;
        }
    }
    if (kind == ItemKind::Check) {
        auto checked = field<std::optional<bool>>(options, "checked");
        if (!checked) return std::unexpected(checked.error());
        entry->checked = checked->value_or(false);
    }
    if (kind == ItemKind::Icon || kind == ItemKind::Submenu) {
        if (options.is_object())
            if (auto it = options.find("icon"); it != options.end() && !it->is_null()) {
                auto image = image_value(call, *it, "icon");
                if (!image) return std::unexpected(image.error());
                entry->icon = std::move(*image);
            }
        // Named system images exist on macOS only.
        auto native = field<std::optional<std::string>>(options, "nativeIcon");
        if (!native) return std::unexpected(native.error());
    }
    if (kind == ItemKind::Predefined) {
        if (!options.is_object() || !options.contains("item")) return std::unexpected(common::missing_field("item"));
        auto item = read_predefined(options["item"]);
        if (!item) return std::unexpected(item.error());
        entry->predefined = item->first;
        entry->about = item->second;
        auto text = field<std::optional<std::string>>(options, "text");
        if (!text) return std::unexpected(text.error());
        entry->text = text->value_or(default_text(entry->predefined, call.app().context().config.product_name));
    }
    if (entry->has_items() && options.is_object())
        if (auto it = options.find("items"); it != options.end() && !it->is_null()) {
            auto items = make_items(call, *it);
            if (!items) return std::unexpected(items.error());
            for (const auto& child : *items) {
                std::string why;
                if (!may_nest(*entry, *child, why)) return std::unexpected(why);
            }
            entry->items = std::move(*items);
        }
    if (handler) entry->handler = PageHandler{call.request().window_label, *handler};
    entry->rid = call.router().add_resource(entry);
    return entry;
}

common::Result<std::vector<std::shared_ptr<MenuEntry>>> make_items(PluginCall& call, const json& items) {
    if (!items.is_array())
        return std::unexpected("invalid type: " + common::describe_json(items) + ", expected a sequence of menu items");
    std::vector<std::shared_ptr<MenuEntry>> out;
    for (const auto& item : items) {
        if (item.is_array()) {
            auto entry = entry_ref(call, item);
            if (!entry) return std::unexpected(entry.error());
            if ((*entry)->kind == ItemKind::Menu) return std::unexpected(std::string("a Menu cannot be an item of another menu"));
            out.push_back(std::move(*entry));
        } else if (item.is_object()) {
            auto handler = handler_of(item);
            if (!handler) return std::unexpected(handler.error());
            auto entry = make_entry(call, inferred_kind(item), item, *handler);
            if (!entry) return std::unexpected(entry.error());
            out.push_back(std::move(*entry));
        } else {
            return std::unexpected("invalid type: " + common::describe_json(item) +
                                   ", expected a menu reference [rid, kind] or the options of a new item");
        }
    }
    return out;
}


std::vector<MenuNode> render(const MenuEntry& menu, const std::string& product_name) {
    std::vector<MenuNode> out;
    for (const auto& item : menu.items) {
        MenuNode node;
        node.key = item->rid;
        node.text = item->text;
        node.enabled = item->enabled;
        node.checked = item->checked;
        node.accelerator = item->gtk_accelerator;
        if (item->icon) {
            node.icon_rgba = item->icon->rgba;
            node.icon_width = item->icon->width;
            node.icon_height = item->icon->height;
        }
        switch (item->kind) {
            case ItemKind::Menu:
            case ItemKind::MenuItem: node.kind = MenuNode::Kind::Item; break;
            case ItemKind::Check: node.kind = MenuNode::Kind::Check; break;
            case ItemKind::Icon: node.kind = MenuNode::Kind::Icon; break;
            case ItemKind::Submenu:
                node.kind = MenuNode::Kind::Submenu;
                node.children = render(*item, product_name);
                break;
            case ItemKind::Predefined:
                if (mac_only(item->predefined)) continue;
                node.kind = item->predefined == "Separator" ? MenuNode::Kind::Separator : MenuNode::Kind::Predefined;
                node.predefined = item->predefined;
                node.about = item->about;
                if (node.predefined == "About" && !node.about.contains("name")) node.about["name"] = product_name;
                break;
        }
        out.push_back(std::move(node));
    }
    return out;
}

MenuChosen chooser(App& app, Router& router) {
    return [&app, &router](std::uint64_t key) {
        auto entry = std::dynamic_pointer_cast<MenuEntry>(router.resource(key));
        if (!entry) return;
        if (entry->kind == ItemKind::Check) {
            entry->checked = !entry->checked;
            // Other drawings of the same item follow; not from inside the menu's own signal.
            app.backend().post_main([&app, &router] { refresh(app, router); });
        }
        if (entry->handler) app.backend().run_page_callback(entry->handler->window, entry->handler->callback, json(entry->id));
        app.backend().menu_choice(app, entry->id);
    };
}

void refresh(App& app, Router& router) {
    auto& state = router.menu_state();
    const auto product = app.context().config.product_name;
    auto menu_of = [&](std::uint64_t rid) { return std::dynamic_pointer_cast<MenuEntry>(router.resource(rid)); };
    for (const auto& window : app.windows()) {
        std::optional<std::uint64_t> rid = state.app_menu;
        if (auto it = state.window_menus.find(window->label()); it != state.window_menus.end()) rid = it->second;
        if (!rid) continue;
        auto menu = menu_of(*rid);
        (void)app.backend().set_window_menu(window->label(),
                                            menu ? std::optional(render(*menu, product)) : std::nullopt,
                                            chooser(app, router));
    }
    for (auto it = state.tray_menus.begin(); it != state.tray_menus.end();) {
        auto tray = app.tray_by_id(it->first);
        auto* control = dynamic_cast<TrayControl*>(tray.get());
        if (!control) {
            it = state.tray_menus.erase(it);
            continue;
        }
        auto menu = menu_of(it->second);
        control->set_menu(menu ? std::optional(render(*menu, product)) : std::nullopt, chooser(app, router));
        ++it;
    }
}

}  // namespace quorvy::framework::plugins::menus
