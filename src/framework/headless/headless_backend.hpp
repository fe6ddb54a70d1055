#pragma once
// A backend without a display: windows are records, web views are listeners
// that tests read. Calls and scheme requests are fed in by tests and tools and
// go through the same App paths as the real window's.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <map>
#include <thread>

#include "framework/framework.hpp"

namespace quorvy::framework::headless {

struct Answer {
    bool ok = false;
    json value;
};

// A callback of a page as the back end ran it.
struct PageCallback {
    std::string window;
    std::uint32_t callback = 0;
    json payload;
};

// What the tray commands set on a tray icon.
struct TrayView {
    std::string tooltip, title;
    bool visible = true;
    std::size_t image_bytes = 0;
    std::shared_ptr<const fs_guard::ReadFile> temp_dir;  // none for the default folder
    std::optional<std::vector<MenuNode>> menu;
};

struct PopupView {
    std::string window;
    std::vector<MenuNode> menu;
    std::optional<Position> at;
};

// A child web view as the headless backend keeps it.
struct WebviewRecord {
    std::string window;
    Point position;
    Extent size;
    bool visible = true, focused = false;
    std::string url;
    double zoom = 1;
    int reloads = 0;
    std::vector<std::string> page_scripts;
    std::vector<std::string> scripts;  // evaluated so far
};

// A popup window as the headless backend made it.
struct PopupWindowRecord {
    std::string url, title;
    std::optional<Point> position;
    std::optional<Extent> size;
    bool related = false;
};

struct CallOrigin {
    std::string webview_label = "main";
    std::string window_label = "main";
    std::string origin = std::string(kAppOrigin);
    bool from_window_webview = true;
};

class HeadlessBackend final : public Backend {
public:
    using EventSink = std::function<void(const std::string& event, const json& payload)>;

    explicit HeadlessBackend(EventSink sink = {});

    std::expected<void, std::string> init(App& app) override;
    std::expected<std::shared_ptr<Window>, std::string> create_window(App& app, const WindowConfig& config) override;
    void run_loop(App& app) override;
    void quit_loop() override;
    void post_main(std::function<void()> fn) override;
    bool on_main_thread() const override;
    void emit_to_webviews(const std::string& event, const json& payload, EventKind kind) override;
    std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(App& app, TrayConfig config) override;
    std::expected<void, std::string> set_launcher_badge(const std::string& window_label, std::optional<std::int64_t> count,
                                                        const std::string& desktop_id) override;
    std::expected<void, std::string> open_external(const std::string& url) override;
    std::expected<void, std::string> set_window_menu(const std::string& window_label,
                                                     std::optional<std::vector<MenuNode>> menu,
                                                     MenuChosen chosen) override;
    std::expected<void, std::string> popup_menu(const std::string& window_label, std::vector<MenuNode> menu,
                                                std::optional<Position> at, MenuChosen chosen) override;
    void menu_choice(App& app, const std::string& item_id) override;
    void run_page_callback(const std::string& window_label, std::uint32_t callback, const json& payload) override;
    std::expected<std::shared_ptr<Window>, std::string> create_popup_window(App& app, const PopupConfig& config) override;

    // Child web views: what they hold, and the page events tests inject.
    std::optional<WebviewRecord> webview_record(App& app, const std::string& label);
    std::optional<PopupWindowRecord> popup_record(App& app, const std::string& label);
    // The page navigates itself; true when the handler let it (then it loads).
    bool webview_navigates(App& app, const std::string& label, const std::string& url);
    void webview_title_changes(App& app, const std::string& label, const std::string& title);
    // window.open; true when the page got a window.
    bool webview_opens_window(App& app, const std::string& label, const std::string& url, WindowFeatures features);
    // The page starts a download; true when it may go ahead.
    bool webview_downloads(App& app, const std::string& label, const std::string& url);
    // What a script evaluated with a callback answers (default: the JSON null).
    using ScriptAnswer = std::function<std::expected<std::string, std::string>(const std::string& label,
                                                                              const std::string& script)>;
    void set_script_answer(ScriptAnswer answer);
    std::expected<std::string, std::string> script_answer(const std::string& label, const std::string& script);
    void file_dialog(const FileDialogRequest& request, FileDialogDone done) override;

    // Menus as they stand, and a choice in them as the user makes it.
    std::optional<std::vector<MenuNode>> window_menu(const std::string& window_label);
    std::optional<PopupView> last_popup();
    std::optional<TrayView> tray_view(const std::string& tray_id);
    void choose_window_menu_item(const std::string& window_label, std::uint64_t key);
    void choose_popup_item(std::uint64_t key);
    void choose_tray_menu_item(const std::string& tray_id, std::uint64_t key);
    // The page callbacks run so far.
    std::vector<PageCallback> page_callbacks();

    // A navigation the page itself starts in a web view; true when it went ahead.
    bool page_navigates(App& app, const std::string& label, const std::string& url, bool main_frame = true);
    // A choice in the menu of a tray icon, or an event on the icon, as the desktop reports it.
    void tray_menu(App& app, const std::string& tray_id, const std::string& item_id);
    void tray_icon_event(App& app, const std::string& tray_id, TrayIconEvent event);
    // The tray's menu as it stands, and the URLs handed to the desktop.
    std::vector<TrayMenuItem> tray_items(const std::string& tray_id);
    std::vector<std::string> opened_externally();
    // What the launcher badge was last sent: the desktop id and the count (none hides it).
    struct Badge {
        std::string desktop_id;
        std::optional<std::int64_t> count;
    };
    std::optional<Badge> launcher_badge();
    // How the user answers the next file dialogs (none: each is cancelled), and
    // the last dialog shown.
    using FileDialogAnswer = std::function<std::optional<std::vector<std::filesystem::path>>(const FileDialogRequest&)>;
    void answer_file_dialogs(FileDialogAnswer answer);
    std::optional<FileDialogRequest> last_file_dialog();
    // Message dialogs: each is kept, told to the watcher when one is set (on
    // the loop's thread, before it is answered) and dismissed.
    void message_dialog(const MessageDialogRequest& request, MessageDialogDone done) override;
    using MessageDialogWatch = std::function<void(const MessageDialogRequest&)>;
    void watch_message_dialogs(MessageDialogWatch watch);
    std::vector<MessageDialogRequest> message_dialogs();
    // Makes create_tray refuse, as a desktop without an indicator service does.
    void set_tray_available(bool available);

    // A call as the page would make it; answered through the dispatcher.
    std::future<Answer> invoke(App& app, std::string cmd, json args, CallOrigin from = {});
    std::future<Answer> invoke_bytes(App& app, std::string cmd, std::string bytes, CallOrigin from = {});
    std::future<SchemeResponse> scheme_request(App& app, std::string scheme, SchemeRequest request);
    // Waits until the loop has run loop_ready.
    void wait_ready();

private:
    std::future<Answer> submit(App& app, InvokeRequest req);

    EventSink sink_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    bool ready_ = false;
    std::thread::id main_id_ = std::this_thread::get_id();
    bool tray_available_ = true;
    std::vector<std::string> opened_;
    std::optional<Badge> badge_;
    std::map<std::string, std::shared_ptr<TrayIcon>> trays_;
    std::map<std::string, std::pair<std::vector<MenuNode>, MenuChosen>> window_menus_;
    std::optional<std::pair<PopupView, MenuChosen>> popup_;
    std::vector<PageCallback> page_callbacks_;
    ScriptAnswer script_answer_;
    FileDialogAnswer file_dialog_answer_;
    std::optional<FileDialogRequest> last_file_dialog_;
    MessageDialogWatch message_dialog_watch_;
    std::vector<MessageDialogRequest> message_dialogs_;
};

}  // namespace quorvy::framework::headless
