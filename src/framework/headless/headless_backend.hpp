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
    void emit_to_webviews(const std::string& event, const json& payload) override;
    std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray(App& app, TrayConfig config) override;
    std::expected<void, std::string> open_external(const std::string& url) override;

    // A navigation the page itself starts in a web view; true when it went ahead.
    bool page_navigates(App& app, const std::string& label, const std::string& url, bool main_frame = true);
    // A choice in the menu of a tray icon, or an event on the icon, as the desktop reports it.
    void tray_menu(App& app, const std::string& tray_id, const std::string& item_id);
    void tray_icon_event(App& app, const std::string& tray_id, TrayIconEvent event);
    // The tray's menu as it stands, and the URLs handed to the desktop.
    std::vector<TrayMenuItem> tray_items(const std::string& tray_id);
    std::vector<std::string> opened_externally();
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
    std::map<std::string, std::shared_ptr<TrayIcon>> trays_;
};

}  // namespace quorvy::framework::headless
