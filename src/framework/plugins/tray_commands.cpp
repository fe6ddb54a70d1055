// The tray core module: tray icons the page creates or finds by id, with a
// menu of the menu module. Events on the icon go to the page's handler.
#include "framework/plugins/menu_model.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework::plugins {

namespace {
using menus::ItemKind;

// A tray icon as a resource: found again by id, since the application owns it.
class TrayEntry final : public Resource {
public:
    explicit TrayEntry(std::string id) : id(std::move(id)) {}
    std::string id;
};

// A tray during one command. control points into the object that icon owns, so it must not be kept
// longer than icon.
struct HeldTray {
    std::shared_ptr<TrayIcon> icon;
    TrayControl* control = nullptr;
};

// Goes from the resource id to the tray id and then to the application's icon, anew for each
// command. An id of another kind of resource fails the cast and reads as invalid, like an unknown
// one. Since only the tray id is stored, an old resource id works again once a tray with the same
// id is created.
common::Result<HeldTray> tray_arg(PluginCall& call) {
    auto rid = call.arg<std::uint64_t>("rid");
    if (!rid) return std::unexpected(rid.error());
    auto entry = std::dynamic_pointer_cast<TrayEntry>(call.router().resource(*rid));
    if (!entry) return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
    auto icon = call.app().tray_by_id(entry->id);
    if (!icon) return std::unexpected("the tray icon `" + entry->id + "` was removed");
    auto* control = dynamic_cast<TrayControl*>(icon.get());
    if (!control) return std::unexpected("the tray icon `" + entry->id + "` cannot be changed");
    // Moving the shared pointer leaves the icon where it is, so control stays valid.
    return HeldTray{std::move(icon), control};
}

// Makes a command of a function that needs a tray: the "rid" argument is resolved first, and fn
// runs only when that succeeds. The HeldTray lives until fn returns, which keeps the icon alive
// meanwhile.
SyncCommand on_tray(std::function<Answer(PluginCall&, HeldTray&)> fn) {
    return [fn = std::move(fn)](PluginCall& call) -> Answer {
        auto tray = tray_arg(call);
        if (!tray) return std::unexpected(tray.error());
        return fn(call, *tray);
    };
}

json event_json(const std::string& id, const TrayIconEvent& e) {
    // Both tables are indexed by the enum values, so their order and length must follow the enums
    // of TrayIconEvent.
    static const char* kinds[] = {"Click", "DoubleClick", "Enter", "Move", "Leave"};
    static const char* buttons[] = {"Left", "Right", "Middle"};
    json out{{"type", kinds[static_cast<int>(e.kind)]}, {"id", id}};
    if (e.kind == TrayIconEvent::Kind::Click || e.kind == TrayIconEvent::Kind::DoubleClick)
        out["button"] = buttons[static_cast<int>(e.button)];
    // A left click on the tray "main" gives type "Click", id "main", button "Left" and buttonState
    // "Up". A double click has the button but no state; the other kinds have just type and id.
    if (e.kind == TrayIconEvent::Kind::Click) out["buttonState"] = "Up";
    return out;
}

// The PNG of an image argument; an empty one for null.
common::Result<std::vector<std::uint8_t>> icon_png(PluginCall& call, const json& value) {
    if (value.is_null()) return std::vector<std::uint8_t>{};
    // The key "icon" serves the set_icon commands and tray|new alike, because a declared
    // "options.icon" matches it by its ending.
    auto image = image_value(call, value, "icon");
    if (!image) return std::unexpected(image.error());
    return png_from_rgba(*image);
}

// A menu reference of a tray: a Menu or a Submenu.
common::Result<std::shared_ptr<menus::MenuEntry>> tray_menu(PluginCall& call, const json& value) {
    auto menu = menus::entry_ref(call, value);
    if (!menu) return std::unexpected(menu.error());
    if (!(*menu)->has_items())
        return std::unexpected("resource id " + std::to_string((*menu)->rid) + " is a " + menus::kind_name((*menu)->kind) +
                               ", not a Menu or Submenu");
    return menu;
}

// Sets or takes away a tray's menu, keeping the record in MenuState and the drawn menu in step.
// The record is what tells a later redraw which menu belongs to this tray, so both must change
// together.
void show_menu(PluginCall& call, const std::string& tray_id, TrayControl& control,
               const std::shared_ptr<menus::MenuEntry>& menu) {
    auto& state = call.router().menu_state();
    if (!menu) {
        state.tray_menus.erase(tray_id);
        // No menu at all, which differs from a menu without items.
        control.set_menu(std::nullopt, {});
        return;
    }
    // Replaces the tray's former menu, if it had one; the record holds the resource id, not the
    // entry itself.
    state.tray_menus[tray_id] = menu->rid;
    // render takes a snapshot, so later changes of the entries show only after the menu is drawn
    // again.
    control.set_menu(menus::render(*menu, call.app().context().config.product_name),
                     menus::chooser(call.app(), call.router()));
}

// The folder of the icon's image files, none for the default one: refused
// outside the file scopes as the file commands' paths are, made when missing
// and opened now without following a link, so that the tray writes beneath
// the folder that was checked. Refusals are reasons for an argument error.
common::Result<std::shared_ptr<const fs_guard::ReadFile>> temp_dir(PluginCall& call,
                                                                   const std::optional<common::LocalPath>& path) {
    // A null pointer is a success here and stands for the default folder; callers test it apart
    // from the error.
    if (!path) return nullptr;
    if (!std::filesystem::path(*path).is_absolute())
        return std::unexpected("the temporary folder must be an absolute path: " + *path);
    if (permissions::has_parent_component(*path)) return std::unexpected(std::string(permissions::kTraversalReason));
    // Checked with the grants of this very call, so the same folder can be accepted for one
    // command and refused for another.
    auto checked = call.router().file_access(call.app()).check(*path, call.grants());
    if (!checked) return std::unexpected(checked.error());
    // The folder must exist before it can be opened below, and it is made only after the scopes
    // have accepted it.
    if (auto made = make_folders(*checked); !made)
        return std::unexpected("failed to create directory at path: " + checked->string() +
                               " with error: " + made.error().text);
    auto opened = fs_guard::open_named_root(*checked, {});
    if (!opened) return std::unexpected(opened.error());
    // Shared and const, so the tray can hold the open folder after the command has ended.
    return std::make_shared<const fs_guard::ReadFile>(std::move(*opened));
}

template <class T>
common::Result<T> option(const json& options, std::string_view name) {
    return common::read_field<T>(options, name);
}
}  // namespace

void add_tray_commands(CommandSet& set) {
    // Creates a tray in two stages: every option is read and checked first, then the icon is
    // created and given what TrayConfig did not carry. A bad option therefore leaves no tray
    // behind, though a temporary folder may already have been made.
    set.add("tray|new", [](PluginCall& call) -> Answer {
        auto given = call.arg<std::optional<json>>("options");
        if (!given) return std::unexpected(given.error());
        auto handler = call.arg<std::optional<std::uint32_t>>("handler");
        if (!handler) return std::unexpected(handler.error());
        const json options = given->value_or(json::object());
        // Nested options have no argument of their own, so each refusal is reported under
        // "options" with the reason.
        auto bad = [&](const std::string& reason) { return std::unexpected(call.arg_error("options", reason)); };
        if (!options.is_object()) return bad("invalid type: " + common::describe_json(options) + ", expected the tray options map");

        auto id = option<std::optional<std::string>>(options, "id");
        if (!id) return bad(id.error());
        // An absent id gets a generated one further down; an empty text is refused rather than
        // treated as absent.
        if (*id && (*id)->empty()) return bad("a tray id cannot be empty");
        auto tooltip = option<std::optional<std::string>>(options, "tooltip");
        if (!tooltip) return bad(tooltip.error());
        auto title = option<std::optional<std::string>>(options, "title");
        if (!title) return bad(title.error());
        auto dir_text = option<std::optional<common::LocalPath>>(options, "tempDirPath");
        if (!dir_text) return bad(dir_text.error());
        auto dir = temp_dir(call, *dir_text);
        if (!dir) return bad(dir.error());
        // Only the types of these flags are checked; their values are not used.
        for (const char* flag : {"iconAsTemplate", "menuOnLeftClick", "showMenuOnLeftClick"})
            if (auto f = option<std::optional<bool>>(options, flag); !f) return bad(f.error());
        std::vector<std::uint8_t> png;
        // An absent icon and a null one both leave png empty.
        if (auto it = options.find("icon"); it != options.end()) {
            auto made = icon_png(call, *it);
            if (!made) return bad(made.error());
            png = std::move(*made);
        }
        std::shared_ptr<menus::MenuEntry> menu;
        if (auto it = options.find("menu"); it != options.end() && !it->is_null()) {
            auto found = tray_menu(call, *it);
            if (!found) return bad(found.error());
            menu = *found;
        }

        TrayConfig config;
        // The argument of value_or is evaluated even when an id was given, so the counter advances
        // for each tray: from 1, a tray named "main" uses up 1 and the next unnamed one becomes
        // "tray-2".
        config.id = id->value_or("tray-" + std::to_string(call.router().menu_state().next_id++));
        config.tooltip = tooltip->value_or("");
        // With a folder of its own the tray starts without an image, which is set below once the
        // folder is known; otherwise the file would first go to the default one.
        if (!*dir) config.png = png;
        if (*handler) {
            const menus::PageHandler to{call.request().window_label, **handler};
            // Captures copies of the window label, callback and tray id, because events arrive
            // after the call and its request are gone. The id is copied before config is moved
            // away below.
            config.on_icon = [to, tray_id = config.id](AppHandle& app, const TrayIconEvent& event) {
                static_cast<App&>(app).backend().run_page_callback(to.window, to.callback, event_json(tray_id, event));
            };
        }
        auto icon = call.app().create_tray(std::move(config));
        if (!icon) return std::unexpected(icon.error());
        const std::string tray_id = (*icon)->id();
        if (auto* control = dynamic_cast<TrayControl*>(icon->get())) {
            if (*dir) {
                // The folder must be set before the image, so that the image is written there.
                control->set_temp_dir(*dir);
                control->set_image(png);
            }
            // An absent title makes no call at all, whereas tray|set_title turns it into an empty
            // text.
            if (*title) control->set_title(**title);
            if (menu) show_menu(call, tray_id, *control, menu);
        }
        // The resource refers to the tray by id and does not own it.
        const auto rid = call.router().add_resource(std::make_shared<TrayEntry>(tray_id));
        return json::array({rid, tray_id});
    }, {.local_paths = {"options.icon", "options.tempDirPath"}});
    set.add("tray|get_by_id", [](PluginCall& call) -> Answer {
        auto id = call.arg<std::string>("id");
        if (!id) return std::unexpected(id.error());
        // An unknown id is answered with null, not an error, so the page can ask whether a tray
        // exists.
        if (!call.app().tray_by_id(*id)) return json(nullptr);
        // Each successful lookup registers a new resource, so several resource ids can name the
        // same tray.
        return json(call.router().add_resource(std::make_shared<TrayEntry>(*id)));
    });
    set.add("tray|remove_by_id", [](PluginCall& call) -> Answer {
        auto id = call.arg<std::string>("id");
        if (!id) return std::unexpected(id.error());
        // Drops the menu record with the tray, so that a new tray under the same id does not
        // inherit it. Resource ids of the removed tray stay registered, and tray_arg reports them
        // as removed.
        call.router().menu_state().tray_menus.erase(*id);
        call.app().remove_tray(*id);
        return json(nullptr);
    });

    set.add("tray|set_icon", on_tray([](PluginCall& call, HeldTray& tray) -> Answer {
                auto icon = call.arg<std::optional<json>>("icon");
                if (!icon) return std::unexpected(icon.error());
                // An absent icon is treated like null and hands the tray an empty image.
                auto png = icon_png(call, icon->value_or(json(nullptr)));
                if (!png) return std::unexpected(call.arg_error("icon", png.error()));
                tray.control->set_image(std::move(*png));
                return json(nullptr);
            }), {.local_paths = {"icon"}});
    // Template images are macOS's; the image itself still changes.
    set.add("tray|set_icon_with_as_template", on_tray([](PluginCall& call, HeldTray& tray) -> Answer {
                auto icon = call.arg<std::optional<json>>("icon");
                if (!icon) return std::unexpected(icon.error());
                // Read before the image is touched, so a missing or wrong flag leaves the icon
                // unchanged.
                auto as_template = call.arg<bool>("asTemplate");
                if (!as_template) return std::unexpected(as_template.error());
                auto png = icon_png(call, icon->value_or(json(nullptr)));
                if (!png) return std::unexpected(call.arg_error("icon", png.error()));
                tray.control->set_image(std::move(*png));
                return json(nullptr);
            }), {.local_paths = {"icon"}});
    set.add("tray|set_icon_as_template", on_tray([](PluginCall& call, HeldTray&) -> Answer {
                // The argument is still checked, so a malformed call fails although a valid one
                // changes nothing.
                auto as_template = call.arg<bool>("asTemplate");
                if (!as_template) return std::unexpected(as_template.error());
                return json(nullptr);
            }));
    set.add("tray|set_menu", on_tray([](PluginCall& call, HeldTray& tray) -> Answer {
                auto value = call.arg<std::optional<json>>("menu");
                if (!value) return std::unexpected(value.error());
                std::shared_ptr<menus::MenuEntry> menu;
                // An absent or null menu leaves the pointer null, which makes show_menu take the
                // current menu away.
                if (*value) {
                    auto found = tray_menu(call, **value);
                    if (!found) return std::unexpected(call.arg_error("menu", found.error()));
                    menu = *found;
                }
                show_menu(call, tray.icon->id(), *tray.control, menu);
                return json(nullptr);
            }));
    set.add("tray|set_tooltip", on_tray([](PluginCall& call, HeldTray& tray) -> Answer {
                auto tooltip = call.arg<std::optional<std::string>>("tooltip");
                if (!tooltip) return std::unexpected(tooltip.error());
                // Set on the icon itself, not through TrayControl; an absent or null tooltip
                // becomes an empty text.
                tray.icon->set_tooltip(tooltip->value_or(""));
                return json(nullptr);
            }));
    set.add("tray|set_title", on_tray([](PluginCall& call, HeldTray& tray) -> Answer {
                auto title = call.arg<std::optional<std::string>>("title");
                if (!title) return std::unexpected(title.error());
                tray.control->set_title(title->value_or(""));
                return json(nullptr);
            }));
    set.add("tray|set_visible", on_tray([](PluginCall& call, HeldTray& tray) -> Answer {
                // Required, unlike the text arguments above: a missing or null value is refused
                // instead of getting a default.
                auto visible = call.arg<bool>("visible");
                if (!visible) return std::unexpected(visible.error());
                tray.control->set_visible(*visible);
                return json(nullptr);
            }));
    set.add("tray|set_temp_dir_path", on_tray([](PluginCall& call, HeldTray& tray) -> Answer {
                auto path = call.arg<std::optional<common::LocalPath>>("path");
                if (!path) return std::unexpected(path.error());
                auto dir = temp_dir(call, *path);
                if (!dir) return std::unexpected(call.arg_error("path", dir.error()));
                // A null path passes a null folder, which returns the tray to the default one.
                // Unlike tray|new, no image is set afterwards.
                tray.control->set_temp_dir(std::move(*dir));
                return json(nullptr);
            }), {.local_paths = {"path"}});
    // The desktop's indicator service always opens the menu on a left click.
    set.add("tray|set_show_menu_on_left_click", on_tray([](PluginCall& call, HeldTray&) -> Answer {
                auto on_left = call.arg<bool>("onLeft");
                if (!on_left) return std::unexpected(on_left.error());
                return json(nullptr);
            }));
}

}  // namespace quorvy::framework::plugins
