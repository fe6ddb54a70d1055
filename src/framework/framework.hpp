#pragma once
// Our web-view application framework: the application builder, managed state,
// command routing, events, custom URI schemes, windows and the async runtime.
// Modules see AppHandle and Window only; the gtk/ and headless/ backends
// implement the platform side behind Backend.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "framework/context.hpp"
#include "framework/runtime.hpp"
#include "framework/state.hpp"
#include "framework/tray.hpp"

namespace quorvy::framework {

using json = common::json::Json;

// The application's own origin and the command channel's origin. Pages are
// served only from the custom scheme here; the http form of the origin is
// never ours (the content policy text alone still names it).
inline constexpr std::string_view kAppScheme = "quorvy-app";
inline constexpr std::string_view kAppOrigin = "quorvy-app://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";
inline constexpr std::string_view kIpcHttpOrigin = "http://ipc.localhost";

// True for the application's own origin (and the development server when the
// program was built for development).
bool is_app_origin(std::string_view origin);
// The origin part (scheme://host[:port]) of a URL; empty when it has none.
std::string origin_of(std::string_view url);

class AppHandle;

// ---- custom URI schemes ------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    std::string webview_label;
    std::optional<std::string> header(std::string_view name) const;
};

struct SchemeResponse {
    int status = 200;
    Headers headers;
    std::string body;
};

// Takes exactly one response, from any thread; later ones are ignored.
class SchemeResponder {
public:
    using Sink = std::function<void(SchemeResponse)>;
    explicit SchemeResponder(Sink sink);
    void respond(SchemeResponse response) const;
    bool answered() const;

private:
    struct Once;
    std::shared_ptr<Once> once_;
};

using SchemeHandler = std::function<void(AppHandle&, SchemeRequest, SchemeResponder)>;

// ---- commands ----------------------------------------------------------------

struct InvokeRequest {
    std::string cmd;
    json args = json::object();
    bool bytes_payload = false;  // the page sent raw bytes instead of JSON
    std::string bytes;
    std::string webview_label;
    std::string window_label;
    bool from_window_webview = true;  // false for a child web view inside a window
    std::string origin;               // as the engine reported it
};

// Answers a call once: resolve with a JSON value or reject with an error value.
class Resolver {
public:
    using Sink = std::function<void(bool ok, json value)>;
    explicit Resolver(Sink sink);
    void resolve(json value) const;
    void reject(json value) const;
    bool answered() const;

private:
    struct Once;
    std::shared_ptr<Once> once_;
};

// Returns true when the name is known (answered now or later); false drops it.
using InvokeHandler = std::function<bool(AppHandle&, InvokeRequest&, const Resolver&)>;

// ---- hooks -------------------------------------------------------------------

struct PageLoadEvent {
    enum class Phase { Started, Finished };
    std::string webview_label;
    std::string url;
    Phase phase = Phase::Started;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved, ScaleFactorChanged, ThemeChanged };
    std::string label;
    Kind kind = Kind::CloseRequested;
    // For CloseRequested: set to keep the window open.
    std::shared_ptr<std::atomic<bool>> close_prevented = std::make_shared<std::atomic<bool>>(false);
    void prevent_close() const { close_prevented->store(true); }
};

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    std::optional<int> code;  // ExitRequested: the code asked for, none when the last window closed
    std::shared_ptr<std::atomic<bool>> exit_prevented = std::make_shared<std::atomic<bool>>(false);
    void prevent_exit() const { exit_prevented->store(true); }
};

// A top-level or frame navigation that a web view is about to make.
struct NavigationRequest {
    std::string webview_label;
    std::string url;
    bool main_frame = true;
    bool by_program = false;  // asked for through Window::navigate, not by the page
};

enum class NavigationDecision { Allow, Deny };

// ---- windows -----------------------------------------------------------------

struct Size {
    double width = 0, height = 0;
};

struct Position {
    double x = 0, y = 0;
};

struct Monitor {
    std::string name;
    Position position;
    Size size;
    Position work_position;
    Size work_size;
    double scale_factor = 1;
};

// What the framework's window commands read of a window, in one go.
struct WindowInfo {
    bool maximized = false, fullscreen = false, decorated = true, resizable = true;
    bool maximizable = true, minimizable = true, closable = true, always_on_top = false, enabled = true;
    Position inner_position, outer_position;
    Size outer_size;
    double scale_factor = 1;
    std::optional<std::string> theme;  // "light" or "dark"
};

enum class WindowAction { Maximize, Unmaximize, ToggleMaximize, StartDragging, Print };

// A window and its own web view, which share one label. Calls may come from
// any thread; the base runs the platform work on the event-loop thread.
class Window {
public:
    virtual ~Window() = default;
    const std::string& label() const { return label_; }

    void show();
    void hide();
    void set_focus();
    void unminimize();
    void minimize();
    void close();  // raises CloseRequested like the user's close button
    void destroy();
    void set_title(const std::string& title);
    bool is_visible();
    bool is_minimized();
    bool is_focused();
    std::string title();
    Size inner_size();
    Size min_size();
    // Web view of the window.
    void eval(const std::string& script);
    void navigate(const std::string& url);
    std::string url();
    // Saves a PNG of the web view's visible area.
    std::expected<void, std::string> snapshot_png(const std::filesystem::path& file);
    WindowInfo info();
    // Maximise, drag, print: the platform work of the framework's window commands.
    std::expected<void, std::string> act(WindowAction action);

protected:
    Window(std::string label, AppHandle& app) : app_(app), label_(std::move(label)) {}

    virtual void show_impl() = 0;
    virtual void hide_impl() = 0;
    virtual void set_focus_impl() = 0;
    virtual void unminimize_impl() = 0;
    virtual void minimize_impl() = 0;
    virtual void close_impl() = 0;
    virtual void destroy_impl() = 0;
    virtual void set_title_impl(const std::string& title) = 0;
    virtual bool is_visible_impl() = 0;
    virtual bool is_minimized_impl() = 0;
    virtual bool is_focused_impl() = 0;
    virtual std::string title_impl() = 0;
    virtual Size inner_size_impl() = 0;
    virtual Size min_size_impl() = 0;
    virtual void eval_impl(const std::string& script) = 0;
    virtual void navigate_impl(const std::string& url) = 0;
    virtual std::string url_impl() = 0;
    virtual std::expected<void, std::string> snapshot_png_impl(const std::filesystem::path& file) = 0;
    virtual WindowInfo info_impl();
    virtual std::expected<void, std::string> act_impl(WindowAction action);

    AppHandle& app_;

private:
    std::string label_;
};

// ---- the application ---------------------------------------------------------

using EventListener = std::function<void(const json& payload)>;
using ListenerId = std::uint64_t;

struct Paths {
    std::filesystem::path home;
    std::filesystem::path app_data;        // $XDG_DATA_HOME/<identifier>
    std::filesystem::path app_local_data;  // same folder on Linux
    std::filesystem::path app_config;      // $XDG_CONFIG_HOME/<identifier>
    std::filesystem::path app_cache;       // $XDG_CACHE_HOME/<identifier>
    std::filesystem::path app_log;         // app_local_data/logs
    std::filesystem::path temp;
    static Paths for_identifier(const std::string& identifier);
    // The folders the program owns: data, local data, config and cache.
    std::vector<std::filesystem::path> owned_folders() const {
        return {app_data, app_local_data, app_config, app_cache};
    }
};

class Backend;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Managed state.
    template <class T>
    bool manage(T value) { return state_.manage(std::move(value)); }
    template <class T, class... A>
    bool manage_emplace(A&&... args) { return state_.emplace<T>(std::forward<A>(args)...); }
    template <class T>
    T* try_state() const { return state_.try_get<T>(); }
    const StateRegistry& states() const { return state_; }

    // Events go to native listeners first (on this thread, before emit returns),
    // then to every web view of the application's own origin. Never fails.
    void emit(const std::string& event, const json& payload);
    // An event raised by a page: it reaches the pages (and their own
    // listeners) only, never a native listener.
    void emit_to_pages(const std::string& event, const json& payload);
    ListenerId listen(const std::string& event, EventListener listener);
    void unlisten(ListenerId id);

    // Windows by label.
    std::shared_ptr<Window> get_window(const std::string& label) const;
    std::vector<std::shared_ptr<Window>> windows() const;
    std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowConfig& config);

    // Tray icons by id; the framework keeps each until the application ends.
    std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(TrayConfig config);
    std::shared_ptr<TrayIcon> tray_by_id(const std::string& id) const;
    // Lets go of the tray icon; false when there is none of that id.
    bool remove_tray(const std::string& id);

    // Opens a URL with the desktop's default application.
    std::expected<void, std::string> open_external(const std::string& url);

    Runtime& runtime() { return runtime_; }
    const Context& context() const { return context_; }
    const Paths& paths() const { return paths_; }
    const std::vector<std::string>& args() const { return args_; }

    // Runs fn on the event-loop thread (at once when already there).
    void run_on_main(std::function<void()> fn);
    // Same, waiting for it to finish.
    void run_on_main_sync(const std::function<void()>& fn);
    bool on_main_thread() const;

    // Asks the application to exit with the code; the run-event handler may
    // keep it running.
    void exit(int code);

protected:
    AppHandle(Context context, std::unique_ptr<Backend> backend, std::vector<std::string> args);

    StateRegistry state_;
    Context context_;
    Paths paths_;
    std::unique_ptr<Backend> backend_;
    std::vector<std::string> args_;

    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<Window>> windows_;
    std::map<std::string, std::shared_ptr<TrayIcon>> trays_;

    std::mutex listeners_mutex_;
    std::map<ListenerId, std::pair<std::string, EventListener>> listeners_;
    ListenerId next_listener_ = 1;

    Runtime runtime_;
    friend class Backend;
};

struct Plugin {
    std::string name;
    std::function<std::expected<void, std::string>(AppHandle&)> setup;
    // A navigation hook of the plug-in, asked with the builder's own.
    std::function<NavigationDecision(AppHandle&, const NavigationRequest&)> on_navigation;
};

class App;

class Builder {
public:
    Builder();

    template <class T>
    Builder& manage(T value) {
        pending_state_.push_back([v = std::make_shared<T>(std::move(value))](AppHandle& app) {
            app.manage<T>(std::move(*v));
        });
        return *this;
    }
    // Registers a default-constructed T (for types that cannot move).
    template <class T>
    Builder& manage_emplace() {
        pending_state_.push_back([](AppHandle& app) { app.manage_emplace<T>(); });
        return *this;
    }
    Builder& plugin(Plugin plugin);
    Builder& on_page_load(std::function<void(AppHandle&, const PageLoadEvent&)> hook);
    Builder& on_window_event(std::function<void(AppHandle&, const WindowEvent&)> hook);
    // Every hook must allow a navigation for it to go ahead.
    Builder& on_navigation(std::function<NavigationDecision(AppHandle&, const NavigationRequest&)> hook);
    Builder& register_uri_scheme(std::string scheme, SchemeHandler handler);
    Builder& invoke_handler(InvokeHandler handler);
    // Routes "plugin:" commands (the framework's core and plug-ins).
    Builder& plugin_invoke_handler(InvokeHandler handler);
    Builder& setup(std::function<std::expected<void, std::string>(AppHandle&)> step);
    Builder& args(std::vector<std::string> args);

    std::expected<std::unique_ptr<App>, std::string> build(Context context, std::unique_ptr<Backend> backend);

    const std::vector<std::string>& plugin_names() const;
    const std::vector<std::string>& scheme_names() const;

private:
    friend class App;
    std::vector<std::function<void(AppHandle&)>> pending_state_;
    std::vector<Plugin> plugins_;
    std::vector<std::string> plugin_names_, scheme_names_;
    std::vector<std::function<void(AppHandle&, const PageLoadEvent&)>> page_load_hooks_;
    std::vector<std::function<void(AppHandle&, const WindowEvent&)>> window_event_hooks_;
    std::vector<std::function<NavigationDecision(AppHandle&, const NavigationRequest&)>> navigation_hooks_;
    std::vector<std::pair<std::string, SchemeHandler>> schemes_;
    InvokeHandler invoke_handler_;
    InvokeHandler plugin_invoke_handler_;
    std::function<std::expected<void, std::string>(AppHandle&)> setup_;
    std::vector<std::string> args_;
};

class App final : public AppHandle {
public:
    using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

    // Enters the event loop on the calling thread until the application exits;
    // returns the exit code.
    int run(RunEventHandler on_run_event = {});

    // ---- called by backends (on the event-loop thread unless said) ----
    // The loop is ready: create the configured windows, then run the set-up step.
    void loop_ready();
    // One call over the command channel. Checks the origin, routes "plugin:"
    // names and answers unknown names with "Command <name> not found".
    void handle_invoke(InvokeRequest request, Resolver resolver);
    // One request of a registered custom scheme or of the application's own origin.
    void handle_scheme(const std::string& scheme, SchemeRequest request, SchemeResponder responder);
    bool has_scheme(const std::string& scheme) const;
    const std::vector<std::string>& scheme_names() const { return scheme_names_; }
    // An answer from the front-end asset table, with the CSP header on HTML.
    SchemeResponse serve_asset(std::string_view url_path) const;
    void page_load(const PageLoadEvent& event);
    void window_event(const WindowEvent& event);
    bool navigation_allowed(const NavigationRequest& request);
    // The last window closed or the desktop asked the program to end.
    void request_exit(std::optional<int> code);
    void register_window(std::shared_ptr<Window> window);
    void forget_window(const std::string& label);
    Backend& backend() { return *backend_; }
    int exit_code() const { return exit_code_; }

private:
    friend class Builder;
    App(Context context, std::unique_ptr<Backend> backend, std::vector<std::string> args);
    std::expected<void, std::string> finish_build(Builder& builder);

    std::vector<std::function<void(AppHandle&, const PageLoadEvent&)>> page_load_hooks_;
    std::vector<std::function<void(AppHandle&, const WindowEvent&)>> window_event_hooks_;
    std::vector<std::function<NavigationDecision(AppHandle&, const NavigationRequest&)>> navigation_hooks_;
    std::map<std::string, SchemeHandler> schemes_;
    std::vector<std::string> scheme_names_;
    InvokeHandler invoke_handler_;
    InvokeHandler plugin_invoke_handler_;
    std::function<std::expected<void, std::string>(AppHandle&)> setup_;
    RunEventHandler on_run_event_;
    std::atomic<int> exit_code_{0};
    bool ready_ = false;
};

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
    // Where the icon's image files go; empty for the default folder.
    virtual void set_temp_dir(const std::filesystem::path& dir) = 0;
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
    virtual void emit_to_webviews(const std::string& event, const json& payload) = 0;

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
    // Calls the page's callback (registered with transformCallback) in the
    // window's web view while it shows the application's own origin.
    virtual void run_page_callback(const std::string& window_label, std::uint32_t callback, const json& payload) {
        (void)window_label, (void)callback, (void)payload;
    }
};

inline bool AppHandle::remove_tray(const std::string& id) {
    std::shared_ptr<TrayIcon> gone;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = trays_.find(id);
        if (it == trays_.end()) return false;
        gone = std::move(it->second);
        trays_.erase(it);
    }
    // The icon goes away on the event-loop thread, where it was made.
    run_on_main([gone = std::move(gone)]() mutable { gone.reset(); });
    return true;
}

inline WindowInfo Window::info() {
    WindowInfo out;
    app_.run_on_main_sync([&] { out = info_impl(); });
    return out;
}
inline std::expected<void, std::string> Window::act(WindowAction action) {
    std::expected<void, std::string> out;
    app_.run_on_main_sync([&] { out = act_impl(action); });
    return out;
}
inline WindowInfo Window::info_impl() { return {}; }
inline std::expected<void, std::string> Window::act_impl(WindowAction) {
    return std::unexpected(std::string("not supported by this window"));
}

// The script injected at document start into the top frame of own-origin
// pages: window.__QUORVY__.invoke / listen / unlisten.
std::string_view bridge_script();

}  // namespace quorvy::framework
