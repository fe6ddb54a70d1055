#pragma once
// The platform side that the gtk/ and headless/ backends implement, with the
// dialog and menu shapes they draw.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/event_kind.hpp"
#include "framework/window.hpp"

namespace quorvy::fs_guard {
class ReadFile;
}

namespace quorvy::framework {

using json = common::json::Json;

class App;

// Native dialogs of the dialog plug-in.
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogRequest {
    bool save = false;
    bool directory = false;
    bool multiple = false;
    std::string title;
    std::optional<std::filesystem::path> default_path;
    std::vector<DialogFilter> filters;
    std::string window_label;
};
// The picked paths; none when the user cancelled.
using FileDialogDone = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

struct MessageDialogRequest {
    std::string title;
    std::string message;
    std::string kind = "info";  // info, warning, error
    std::vector<std::string> buttons;  // first is the default
    std::string window_label;
};
// The label of the button pressed; none when the dialog was dismissed.
using MessageDialogDone = std::function<void(std::optional<std::string>)>;

// Native menus of the menu and tray commands, as the backends draw them.
struct MenuNode {
    enum class Kind { Item, Check, Icon, Separator, Predefined, Submenu };
    Kind kind = Kind::Item;
    std::uint64_t key = 0;  // reported when the user chooses the item
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::string accelerator;  // GTK form ("<Control><Shift>n"); empty for none
    // Straight RGBA rows; empty for none.
    std::string icon_rgba;
    std::uint32_t icon_width = 0, icon_height = 0;
    std::string predefined;  // Predefined: "Copy", "Quit", "About", ...
    json about;              // Predefined "About": the dialog's metadata
    std::vector<MenuNode> children;  // Submenu
};
// The user chose the item of this key; on the event-loop thread.
using MenuChosen = std::function<void(std::uint64_t key)>;

// What the tray commands change on a tray icon beyond the TrayIcon calls.
// Both backends' tray icons implement it.
class TrayControl {
public:
    virtual ~TrayControl() = default;
    // A PNG file; empty for no image.
    virtual void set_image(std::vector<std::uint8_t> png) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void set_visible(bool visible) = 0;
    // Replaces the menu; none leaves the icon without one.
    virtual void set_menu(std::optional<std::vector<MenuNode>> menu, MenuChosen chosen) = 0;
    // Where the icon's image files go: a folder opened when it was chosen,
    // written beneath its descriptor; none for the default folder.
    virtual void set_temp_dir(std::shared_ptr<const fs_guard::ReadFile> dir) = 0;
};

// The platform side. gtk/ and headless/ implement it.
class Backend {
public:
    virtual ~Backend() = default;
    // Called once by build, before any window exists.
    virtual std::expected<void, std::string> init(App& app) = 0;
    // Creates a window with its web view (on the event-loop thread).
    virtual std::expected<std::shared_ptr<Window>, std::string> create_window(App& app, const WindowConfig& config) = 0;
    // Runs the event loop until quit_loop; calls app.loop_ready() once it runs.
    virtual void run_loop(App& app) = 0;
    virtual void quit_loop() = 0;  // any thread
    virtual void post_main(std::function<void()> fn) = 0;  // any thread
    virtual bool on_main_thread() const = 0;
    // Delivers an event to the page listeners of every own-origin web view.
    virtual void emit_to_webviews(const std::string& event, const json& payload, EventKind kind) = 0;

    // Desktop services of the framework's plug-ins, on the event-loop thread.
    // The defaults are for a backend without a desktop.
    virtual std::vector<Monitor> monitors() { return {}; }
    virtual std::optional<Position> cursor_position() { return std::nullopt; }
    virtual std::expected<std::string, std::string> clipboard_read_text() {
        return std::unexpected(std::string("no clipboard"));
    }
    virtual std::expected<void, std::string> clipboard_write_text(const std::string&) {
        return std::unexpected(std::string("no clipboard"));
    }
    // Answers through done, possibly later, on the event-loop thread.
    virtual void file_dialog(const FileDialogRequest&, FileDialogDone done) { done(std::nullopt); }
    virtual void message_dialog(const MessageDialogRequest&, MessageDialogDone done) { done(std::nullopt); }
    // The launcher entry's count: none hides it.
    virtual std::expected<void, std::string> set_launcher_badge(const std::string& window_label,
                                                                std::optional<std::int64_t> count,
                                                                const std::string& desktop_id) {
        (void)window_label, (void)count, (void)desktop_id;
        return {};
    }
    // On the event-loop thread. Backends without a tray refuse.
    virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(App&, TrayConfig) {
        return std::unexpected(std::string("this backend has no tray"));
    }
    virtual std::expected<void, std::string> open_external(const std::string&) {
        return std::unexpected(std::string("this backend cannot open URLs"));
    }
    // The menu bar of a window; none removes it. On the event-loop thread.
    virtual std::expected<void, std::string> set_window_menu(const std::string& window_label,
                                                             std::optional<std::vector<MenuNode>> menu,
                                                             MenuChosen chosen) {
        (void)window_label, (void)menu, (void)chosen;
        return std::unexpected(std::string("this backend has no menus"));
    }
    // A context menu over a window, at a point of its web view or under the pointer.
    virtual std::expected<void, std::string> popup_menu(const std::string& window_label, std::vector<MenuNode> menu,
                                                        std::optional<Position> at, MenuChosen chosen) {
        (void)window_label, (void)menu, (void)at, (void)chosen;
        return std::unexpected(std::string("this backend has no menus"));
    }
    // Hands a choice made in any menu to the menu handlers of every tray icon.
    virtual void menu_choice(App& app, const std::string& item_id) { (void)app, (void)item_id; }
    // A popup window of a page (on the event-loop thread).
    virtual std::expected<std::shared_ptr<Window>, std::string> create_popup_window(App&, const PopupConfig&) {
        return std::unexpected(std::string("this backend has no popup windows"));
    }
    // Calls the page's callback (registered with transformCallback) in the
    // window's web view while it shows the application's own origin.
    virtual void run_page_callback(const std::string& window_label, std::uint32_t callback, const json& payload) {
        (void)window_label, (void)callback, (void)payload;
    }
};

}  // namespace quorvy::framework
