// The menu and tray commands on the headless backend: menus the page builds,
// shown as window menus, context menus and tray menus; choices and icon
// events coming back to the page's callbacks; bad arguments and their refusals.
#include <gtest/gtest.h>

#include "fs_guard/fs_guard.hpp"
#include "plugin_app.hpp"

namespace fw = quorvy::framework;
using json = quorvy::common::json::Json;
using quorvy::testing::PluginApp;
using namespace std::chrono_literals;

namespace {

// Asks f up to 200 times with 10 ms between, so about two seconds plus the time f itself takes,
// and once more after the last sleep so that a change during it still counts. It serves results
// that may turn up only after the call that caused them has returned, such as page callbacks.
template <class F>
bool eventually(F&& f) {
    for (int i = 0; i < 200; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

// For commands that should succeed. A refusal is recorded as a test failure with the command and
// its text, but the test goes on and the caller gets the refusal as if it were the answer.
json ok(PluginApp& app, const std::string& cmd, json args = json::object()) {
    auto a = app.invoke(cmd, std::move(args));
    EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
    return a.value;
}

// Searches depth first and returns a pointer into the given vector, so the result is valid only as
// long as that vector. A temporary menu may be searched only where the pointer is used up within
// the same statement, as in a comparison with null.
const fw::MenuNode* node_by_text(const std::vector<fw::MenuNode>& nodes, const std::string& text) {
    for (const auto& n : nodes) {
        // A node is compared before its children, so with equal labels the outer one is found
        // first.
        if (n.text == text) return &n;
        if (auto* inner = node_by_text(n.children, text)) return inner;
    }
    return nullptr;
}

// The steps build on each other: later checks use the positions of this menu's items (build 0,
// wrap 1, separator 2, More 3) and count the page callbacks since the start.
TEST(MenuCommands, APageMenuBecomesTheWindowMenuAndChoicesComeBack) {
    PluginApp app;
    // The entries do not name their kind, it follows from their keys: `checked` gives a Check,
    // `item` a Predefined, `items` a Submenu, and plain text a MenuItem. The handler numbers 7 and
    // 8 stand for page callbacks and come back unchanged when the items are chosen.
    const auto made = ok(app, "plugin:menu|new",
                         {{"kind", "Menu"},
                          {"options",
                           {{"items",
                             json::array({
                                 {{"id", "build"}, {"text", "Build"}, {"accelerator", "CmdOrCtrl+Shift+B"}, {"handler", 7}},
                                 {{"id", "wrap"}, {"text", "Wrap lines"}, {"checked", true}, {"handler", 8}},
                                 {{"item", "Separator"}},
                                 {{"text", "More"}, {"items", json::array({{{"id", "deep"}, {"text", "Deep"}}})}},
                             })}}}});
    // A made menu is answered as a pair: first the resource id that later commands take as `rid`,
    // then its text id.
    const auto menu = made[0].get<std::uint64_t>();

    // Each row is resource id, text id and kind. Only the menu's own level is listed, so the
    // nested Deep does not count and the size is 4, not 5.
    const auto items = ok(app, "plugin:menu|items", {{"rid", menu}, {"kind", "Menu"}});
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0][1], "build");
    EXPECT_EQ(items[0][2], "MenuItem");
    EXPECT_EQ(items[1][2], "Check");
    EXPECT_EQ(items[2][2], "Predefined");
    EXPECT_EQ(items[3][2], "Submenu");
    // The lookup by id goes down into submenus: `deep` lies inside More yet is found from the top
    // menu. An id that nothing carries answers null and is not a refusal.
    const auto deep = ok(app, "plugin:menu|get", {{"rid", menu}, {"kind", "Menu"}, {"id", "deep"}});
    EXPECT_EQ(deep[1], "deep");
    EXPECT_EQ(ok(app, "plugin:menu|get", {{"rid", menu}, {"kind", "Menu"}, {"id", "none"}}), nullptr);

    // Null says that the window had no menu before. The call names no window, and the menu lands
    // on `main`, where the next line reads it.
    EXPECT_EQ(ok(app, "plugin:menu|set_as_window_menu", {{"rid", menu}}), nullptr);
    auto shown = app.backend().window_menu("main");
    // Must stop the test on failure, since the lines below dereference the menu and index its
    // entries.
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->size(), 4u);
    // The page's accelerator text is turned into GTK's notation: CmdOrCtrl+Shift+B becomes
    // <Control><Shift>b, with the key in lower case.
    EXPECT_EQ((*shown)[0].accelerator, "<Control><Shift>b");
    EXPECT_EQ((*shown)[1].kind, fw::MenuNode::Kind::Check);
    EXPECT_TRUE((*shown)[1].checked);
    EXPECT_EQ((*shown)[2].kind, fw::MenuNode::Kind::Separator);
    // Deep sits one level down, so it takes the recursive search and not an index.
    ASSERT_NE(node_by_text(*shown, "Deep"), nullptr);

    // A change of an item shows in the menu that holds it.
    const auto build = items[0][0].get<std::uint64_t>();
    // The change names only the item's resource id, not the menu that shows it, so the drawn menu
    // has to follow its items.
    ok(app, "plugin:menu|set_text", {{"rid", build}, {"kind", "MenuItem"}, {"text", "Build all"}});
    ok(app, "plugin:menu|set_enabled", {{"rid", build}, {"kind", "MenuItem"}, {"enabled", false}});
    // Fetched anew, so that the comparison is with the menu as drawn after both changes.
    shown = app.backend().window_menu("main");
    EXPECT_EQ((*shown)[0].text, "Build all");
    EXPECT_FALSE((*shown)[0].enabled);
    EXPECT_EQ(ok(app, "plugin:menu|text", {{"rid", build}, {"kind", "MenuItem"}}), "Build all");

    // Choices call the item's page callback with its id; a check item flips.
    app.backend().choose_window_menu_item("main", build);
    // Drawn items are chosen by resource id here. Build goes first and Wrap lines second, and the
    // checks on calls[0] and calls[1] rely on that order.
    app.backend().choose_window_menu_item("main", items[1][0].get<std::uint64_t>());
    // Waits for both callbacks before reading them and stops the test if one is missing, because
    // calls[1] would otherwise lie past the end.
    ASSERT_TRUE(eventually([&] { return app.backend().page_callbacks().size() == 2; }));
    const auto calls = app.backend().page_callbacks();
    // The callback number is the handler given in the item's options, and the payload is the
    // item's text id, not its resource id.
    EXPECT_EQ(calls[0].callback, 7u);
    EXPECT_EQ(calls[0].payload, "build");
    EXPECT_EQ(calls[0].window, "main");
    EXPECT_EQ(calls[1].callback, 8u);
    // Wrap lines was made with checked true, so one choice turns it to false. Here the item itself
    // is asked, and the next line looks at the drawn menu.
    EXPECT_EQ(ok(app, "plugin:menu|is_checked", {{"rid", items[1][0]}}), false);
    // Polled, since the drawn menu may follow the item's new state a little later.
    EXPECT_TRUE(eventually([&] { return !(*app.backend().window_menu("main"))[1].checked; }));

    // The second window menu answers the first.
    const auto other = ok(app, "plugin:menu|create_default");
    // The window already shows a menu, so the answer is the replaced one, as the same pair that
    // `new` gave for it. With its resource id the page can still work on that menu, as the
    // removals below do.
    const auto previous = ok(app, "plugin:menu|set_as_window_menu", {{"rid", other[0]}, {"window", "main"}});
    EXPECT_EQ(previous, json::array({menu, made[1]}));
    EXPECT_NE(node_by_text(*app.backend().window_menu("main"), "Edit"), nullptr);

    // Removing an item takes it out of the drawn menu.
    const auto gone = ok(app, "plugin:menu|remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 0}});
    // remove_at answers with the removed item, again with the text id in second place.
    EXPECT_EQ(gone[1], "build");
    // Three items are left, so position 9 names none. Removal answers null for that, while
    // `insert` past the end is refused in the table of refusals further down.
    EXPECT_EQ(ok(app, "plugin:menu|remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 9}}), nullptr);
}

TEST(MenuCommands, APopupShowsAtThePointAndItsChoiceComesBack) {
    PluginApp app;
    // For a single item the handler stands beside `options`; for entries inside a menu's `items`
    // it stands within the entry. No id is given, so the command has to make one.
    const auto item = ok(app, "plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "Rename"}}}, {"handler", 3}});
    const auto menu = ok(app, "plugin:menu|new", {{"kind", "Menu"}});
    // An existing item is handed over as a pair of resource id and kind, the form the refusal
    // table also uses to provoke a mismatch of the two.
    ok(app, "plugin:menu|append", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", json::array({json::array({item[0], "MenuItem"})})}});
    // The point may be wrapped in its unit, as here, or given as bare x and y. The fraction in
    // 25.5 shows that coordinates are not cut to whole numbers.
    ok(app, "plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 40}, {"y", 25.5}}}}}});
    const auto popup = app.backend().last_popup();
    ASSERT_TRUE(popup);
    EXPECT_EQ(popup->window, "main");
    ASSERT_TRUE(popup->at);
    EXPECT_EQ(popup->at->x, 40);
    EXPECT_EQ(popup->at->y, 25.5);
    ASSERT_EQ(popup->menu.size(), 1u);
    // The key comes from the popup as it was shown, so this also proves that a drawn entry leads
    // back to the item behind it.
    app.backend().choose_popup_item(popup->menu[0].key);
    ASSERT_TRUE(eventually([&] { return app.backend().page_callbacks().size() == 1; }));
    // Compared with the id from the command's own answer, since the test gave the item none.
    EXPECT_EQ(app.backend().page_callbacks()[0].payload, item[1]);
}

TEST(TrayCommands, APageTrayShowsItsMenuAndReportsEvents) {
    PluginApp app;
    // The application's own tray handler hears choices made in any menu.
    std::vector<std::string> app_menu_choices;
    // Guards app_menu_choices, which the tray handler fills and the test reads, possibly on
    // different threads.
    std::mutex m;
    fw::TrayConfig main;
    main.id = "main-tray";
    // Receives the text id of the chosen item. The choice below is made in the menu of another
    // tray, `builds`, and must be heard here as well.
    main.on_menu = [&](fw::AppHandle&, const std::string& id) {
        std::lock_guard lock(m);
        app_menu_choices.push_back(id);
    };
    // Made through the application and not by a page command. Further down the page still finds it
    // by its id and changes it.
    ASSERT_TRUE(app.app().create_tray(std::move(main)));

    // One white opaque pixel: 1 x 1 x 4 bytes, red, green, blue and alpha, so the array has to
    // hold exactly four values.
    const auto icon = ok(app, "plugin:image|new", {{"rgba", json::array({255, 255, 255, 255})}, {"width", 1}, {"height", 1}});
    const auto menu = ok(app, "plugin:menu|new",
                         {{"kind", "Menu"}, {"options", {{"items", json::array({{{"id", "sync"}, {"text", "Sync now"}, {"handler", 11}}})}}}});
    // There are two handlers in play: 11 belongs to the menu item and hears its choice, 12 belongs
    // to the tray and hears events of the icon. The icon goes in as a resource id, the menu as a
    // pair of id and kind.
    const auto tray = ok(app, "plugin:tray|new",
                         {{"options", {{"id", "builds"}, {"icon", icon}, {"tooltip", "Builds"}, {"title", "3"},
                                       {"menu", json::array({menu[0], "Menu"})}, {"showMenuOnLeftClick", false}}},
                          {"handler", 12}});
    // As with menus, the answer is a pair of resource id and text id.
    EXPECT_EQ(tray[1], "builds");
    auto view = app.backend().tray_view("builds");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->tooltip, "Builds");
    EXPECT_EQ(view->title, "3");
    EXPECT_GT(view->image_bytes, 0u);  // a PNG made from the image resource
    ASSERT_TRUE(view->menu);
    ASSERT_EQ(view->menu->size(), 1u);

    // The menu choice comes before the icon click, and the checks below expect callback 11 before
    // 12.
    app.backend().choose_tray_menu_item("builds", (*view->menu)[0].key);
    app.backend().tray_icon_event(app.app(), "builds", {fw::TrayIconEvent::Kind::Click, fw::TrayIconEvent::Button::Left});
    ASSERT_TRUE(eventually([&] { return app.backend().page_callbacks().size() == 2; }));
    const auto calls = app.backend().page_callbacks();
    EXPECT_EQ(calls[0].callback, 11u);
    EXPECT_EQ(calls[0].payload, "sync");
    EXPECT_EQ(calls[1].callback, 12u);
    // The event above was given only a kind and a button. The page also receives the tray's id and
    // a buttonState, which is `Up` here.
    EXPECT_EQ(calls[1].payload, (json{{"type", "Click"}, {"id", "builds"}, {"button", "Left"}, {"buttonState", "Up"}}));
    {
        std::lock_guard lock(m);
        // The choice reaches both listeners, the item's page callback and the application's
        // handler, while the icon click adds nothing to the latter.
        EXPECT_EQ(app_menu_choices, std::vector<std::string>{"sync"});
    }

    // Found by id, changed, removed.
    const auto found = ok(app, "plugin:tray|get_by_id", {{"id", "main-tray"}});
    ok(app, "plugin:tray|set_tooltip", {{"rid", found}, {"tooltip", "Quorvy: syncing"}});
    EXPECT_EQ(app.backend().tray_view("main-tray")->tooltip, "Quorvy: syncing");
    ok(app, "plugin:tray|set_visible", {{"rid", tray[0]}, {"visible", false}});
    EXPECT_FALSE(app.backend().tray_view("builds")->visible);
    // A null menu takes the menu off the icon; the icon itself stays and can still be changed.
    ok(app, "plugin:tray|set_menu", {{"rid", tray[0]}, {"menu", nullptr}});
    EXPECT_FALSE(app.backend().tray_view("builds")->menu);
    // Only the null answer is checked here, not an effect on the icon.
    EXPECT_EQ(ok(app, "plugin:tray|set_icon_as_template", {{"rid", tray[0]}, {"asTemplate", true}}), nullptr);
    EXPECT_EQ(ok(app, "plugin:tray|remove_by_id", {{"id", "builds"}}), nullptr);
    // After the removal the id is free and finds nothing, which answers null and is not a refusal.
    EXPECT_EQ(ok(app, "plugin:tray|get_by_id", {{"id", "builds"}}), nullptr);
    // The old resource id is still recognised: the refusal names the removed tray, where an id
    // that was never a tray gets `resource id ... is invalid`.
    auto stale = app.invoke("plugin:tray|set_title", {{"rid", tray[0]}, {"title", "x"}});
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.value, "the tray icon `builds` was removed");
}

// The folder of the icon's image files is made in the file scopes and kept
// open; none goes back to the default folder.
TEST(TrayCommands, TheImageFolderIsMadeAndKeptOpen) {
    PluginApp app;
    // Lies under local-workspaces in the application's data folder, where the file scopes allow
    // it. The folder does not exist yet, so the command has to create it with its parents.
    const auto folder = app.app().paths().app_local_data / "local-workspaces/icons/tray";
    const auto tray = ok(app, "plugin:tray|new", {{"options", {{"id", "t"}, {"tempDirPath", folder.string()}}}});
    auto view = app.backend().tray_view("t");
    ASSERT_TRUE(view && view->temp_dir);
    // fs::canonical throws for a path that does not exist, so the comparison also proves that the
    // folder was made. It resolves links too, which matters if the temporary home is reached
    // through one.
    EXPECT_EQ(view->temp_dir->path(), std::filesystem::canonical(folder));
    EXPECT_TRUE(view->temp_dir->is_folder());

    // A new sibling, icons/other, which has to be created in the same way when the folder is
    // changed later.
    const auto other = folder.parent_path() / "other";
    ok(app, "plugin:tray|set_temp_dir_path", {{"rid", tray[0]}, {"path", other.string()}});
    view = app.backend().tray_view("t");
    ASSERT_TRUE(view->temp_dir);
    EXPECT_EQ(view->temp_dir->path(), std::filesystem::canonical(other));
    // Null ends the choice of a folder: the view then holds none, neither this one nor the first.
    ok(app, "plugin:tray|set_temp_dir_path", {{"rid", tray[0]}, {"path", nullptr}});
    EXPECT_FALSE(app.backend().tray_view("t")->temp_dir);
}

// The fixtures are chosen so that each refusal has one cause: `menu` stays empty, `sub` holds
// exactly `item`, `check` is of another kind than the row claims, and a tray `t` already exists.
TEST(MenuTrayCommands, BadArgumentsGetTheirRefusals) {
    PluginApp app;
    const auto menu = ok(app, "plugin:menu|new", {{"kind", "Menu"}})[0];
    const auto sub = ok(app, "plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "Sub"}}}})[0];
    const auto item = ok(app, "plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "A"}}}})[0];
    const auto check = ok(app, "plugin:menu|new", {{"kind", "Check"}, {"options", {{"text", "C"}}}})[0];
    // Makes `item` a child of `sub` and not of `menu`. The rows for inserting at position 5
    // (`holds 1 item`) and for removing from the wrong menu depend on it.
    ok(app, "plugin:menu|append", {{"rid", sub}, {"kind", "Submenu"}, {"items", json::array({json::array({item, "MenuItem"})})}});
    ok(app, "plugin:tray|new", {{"options", {{"id", "t"}}}});
    const auto tray = ok(app, "plugin:tray|get_by_id", {{"id", "t"}});
    // Refusals quote resource ids as text, and the ids are known only at run time, so the expected
    // messages are put together from these strings.
    const std::string rid = std::to_string(menu.get<std::uint64_t>());
    const std::string sub_rid = std::to_string(sub.get<std::uint64_t>());
    const std::string item_rid = std::to_string(item.get<std::uint64_t>());
    // A folder outside the file scopes, and a link inside them that leads there.
    const std::string outside = (app.home() / "elsewhere").string();
    const auto workspaces = app.app().paths().app_local_data / "local-workspaces";
    std::filesystem::create_directories(workspaces);
    // The target is never created, so the link dangles. A path through it must be refused all the
    // same, and the refusal quotes the path as given, not where it leads.
    std::filesystem::create_directory_symlink(outside, workspaces / "out");
    const std::string through_link = (workspaces / "out").string();

    // One refused call. `cmd` lacks the `plugin:` prefix, which the loop adds, and `refusal` is
    // the whole text and not just a part of it.
    struct Case {
        std::string cmd;
        json args;
        std::string refusal;
    };
    // All rows run in this order against the same application, so a row that succeeded by mistake
    // could change what later rows meet. A new row must leave the menus and trays as they are.
    const std::vector<Case> cases = {
        {"menu|new", json::object(), "invalid args `kind` for command `new`: command new missing required key kind"},
        {"menu|new", {{"kind", "Bar"}},
         "invalid args `kind` for command `new`: unknown variant `Bar`, expected one of `Menu`, `MenuItem`, "
         "`Predefined`, `Submenu`, `Check`, `Icon`"},
        {"menu|new", {{"kind", "MenuItem"}, {"options", json::object()}},
         "invalid args `options` for command `new`: missing field `text`"},
        {"menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "A"}, {"enabled", "yes"}}}},
         "invalid args `options` for command `new`: invalid type: string \"yes\", expected a boolean"},
        {"menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "A"}, {"accelerator", "Ctrl+Hyper+A"}}}},
         "invalid args `options` for command `new`: invalid accelerator \"Ctrl+Hyper+A\": unknown modifier \"Hyper\""},
        {"menu|new", {{"kind", "Check"}, {"options", {{"text", "A"}, {"accelerator", "Shift+"}}}},
         "invalid args `options` for command `new`: invalid accelerator \"Shift+\": no key"},
        {"menu|new", {{"kind", "Predefined"}, {"options", json::object()}},
         "invalid args `options` for command `new`: missing field `item`"},
        {"menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Pasta"}}}},
         "invalid args `options` for command `new`: unknown variant `Pasta`, expected one of `Separator`, `Copy`, "
         "`Cut`, `Paste`, `SelectAll`, `Undo`, `Redo`, `Minimize`, `Maximize`, `Fullscreen`, `Hide`, `HideOthers`, "
         "`ShowAll`, `CloseWindow`, `Quit`, `About`, `Services`, `BringAllToFront`"},
        {"menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "A"}}}, {"handler", -1}},
         "invalid args `handler` for command `new`: invalid value: integer `-1`, expected u32"},
        {"menu|new", {{"kind", "Menu"}, {"options", {{"items", json::array({json::array({item, "Check"})})}}}},
         "invalid args `options` for command `new`: resource id " + item_rid + " is a MenuItem, not a Check"},
        {"menu|append", {{"rid", item}, {"kind", "MenuItem"}, {"items", json::array()}}, "a MenuItem has no items"},
        {"menu|append", {{"rid", 999999}, {"kind", "Menu"}, {"items", json::array()}}, "resource id 999999 is invalid"},
        {"menu|append", {{"rid", menu}, {"kind", "Menu"}, {"items", "x"}},
         "invalid args `items` for command `append`: invalid type: string \"x\", expected a sequence of menu items"},
        {"menu|append", {{"rid", menu}, {"kind", "Menu"}, {"items", json::array({json::array({menu, "Menu"})})}},
         "invalid args `items` for command `append`: a Menu cannot be an item of another menu"},
        {"menu|append", {{"rid", sub}, {"kind", "Submenu"}, {"items", json::array({json::array({sub, "Submenu"})})}},
         "a submenu cannot contain itself"},
        {"menu|insert", {{"rid", sub}, {"kind", "Submenu"}, {"items", json::array()}, {"position", 5}},
         "position 5 is past the end of the menu, which holds 1 item"},
        {"menu|remove", {{"rid", menu}, {"kind", "Menu"}, {"item", json::array({item, "MenuItem"})}},
         "resource id " + item_rid + " is not an item of menu " + rid},
        {"menu|text", {{"rid", menu}, {"kind", "Menu"}}, "a Menu has no text"},
        {"menu|text", {{"rid", check}, {"kind", "MenuItem"}},
         "resource id " + std::to_string(check.get<std::uint64_t>()) + " is a Check, not a MenuItem"},
        {"menu|set_checked", {{"rid", item}, {"checked", true}}, "a MenuItem has no checked state"},
        {"menu|set_enabled", {{"rid", item}, {"enabled", 1}},
         "invalid args `enabled` for command `set_enabled`: invalid type: integer `1`, expected a boolean"},
        {"menu|set_accelerator", {{"rid", item}, {"accelerator", "Ctrl+Nope"}},
         "invalid args `accelerator` for command `set_accelerator`: invalid accelerator \"Ctrl+Nope\": unknown key \"Nope\""},
        {"menu|set_icon", {{"rid", item}, {"icon", nullptr}}, "a MenuItem has no icon"},
        {"menu|popup", {{"rid", menu}, {"kind", "Menu"}, {"window", "nowhere"}}, "window not found: nowhere"},
        {"menu|popup", {{"rid", menu}, {"kind", "Menu"}, {"at", {{"x", "left"}, {"y", 0}}}},
         "invalid args `at` for command `popup`: invalid type: string \"left\", expected f64"},
        {"menu|set_as_window_menu", {{"rid", sub}}, "a Submenu has no place as a window menu"},
        {"tray|new", {{"options", {{"id", ""}}}}, "invalid args `options` for command `new`: a tray id cannot be empty"},
        {"tray|new", {{"options", {{"id", "t"}}}}, "a tray icon with id `t` already exists"},
        {"tray|new", {{"options", {{"menu", json::array({item, "MenuItem"})}}}},
         "invalid args `options` for command `new`: resource id " + item_rid + " is a MenuItem, not a Menu or Submenu"},
        {"tray|new", {{"options", {{"tempDirPath", "rel/dir"}}}},
         "invalid args `options` for command `new`: the temporary folder must be an absolute path: rel/dir"},
        {"tray|new", {{"options", {{"tempDirPath", outside}}}},
         "invalid args `options` for command `new`: forbidden path: " + outside},
        {"tray|set_temp_dir_path", {{"rid", tray}, {"path", outside}},
         "invalid args `path` for command `set_temp_dir_path`: forbidden path: " + outside},
        {"tray|set_temp_dir_path", {{"rid", tray}, {"path", through_link}},
         "invalid args `path` for command `set_temp_dir_path`: forbidden path: " + through_link},
        {"tray|set_temp_dir_path", {{"rid", tray}, {"path", (workspaces / "a/../../..").string()}},
         "invalid args `path` for command `set_temp_dir_path`: cannot traverse directory, rewrite the path without "
         "the use of `../`"},
        {"tray|new", {{"options", {{"icon", json::object()}}}},
         "invalid args `options` for command `new`: invalid type: map, expected an image resource id, the bytes of an "
         "image or a path"},
        {"tray|set_visible", {{"rid", tray}, {"visible", "no"}},
         "invalid args `visible` for command `set_visible`: invalid type: string \"no\", expected a boolean"},
        {"tray|set_title", {{"rid", menu}, {"title", "x"}}, "resource id " + rid + " is invalid"},
        {"tray|set_menu", {{"rid", tray}, {"menu", json::array({sub, "Menu"})}},
         "invalid args `menu` for command `set_menu`: resource id " + sub_rid + " is a Submenu, not a Menu"},
        {"tray|set_show_menu_on_left_click", {{"rid", tray}},
         "invalid args `onLeft` for command `set_show_menu_on_left_click`: command set_show_menu_on_left_click missing "
         "required key onLeft"},
        {"tray|set_icon", {{"rid", tray}, {"icon", json::array({1, 2, 3})}},
         "invalid args `icon` for command `set_icon`: failed to decode the image: Unrecognized image file format"},
    };
    // Uses checks that do not stop the test, so one run reports every row that differs, each with
    // its command and arguments.
    for (const auto& c : cases) {
        auto a = app.invoke("plugin:" + c.cmd, c.args);
        EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.dump();
        EXPECT_EQ(a.value, c.refusal) << c.cmd << " " << c.args.dump();
    }
    // Neither the direct path nor the one through the link may have created the folder before it
    // was refused.
    EXPECT_FALSE(std::filesystem::exists(outside));
    // Nothing refused changed the menus.
    EXPECT_EQ(ok(app, "plugin:menu|items", {{"rid", menu}, {"kind", "Menu"}}), json::array());
    // The submenu still holds just the item added in the setup, so the refused self-insertion left
    // no trace.
    EXPECT_EQ(ok(app, "plugin:menu|items", {{"rid", sub}, {"kind", "Submenu"}}).size(), 1u);

    // macOS-only commands answer null without effect.
    EXPECT_EQ(ok(app, "plugin:menu|set_as_help_menu_for_nsapp", {{"rid", sub}}), nullptr);
    EXPECT_EQ(ok(app, "plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", sub}}), nullptr);
}

}  // namespace
