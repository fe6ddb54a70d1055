#pragma once
// Child web views: web pages placed over part of a window's client area, each
// with its own label, page scripts and handlers. They get no command channel,
// no events and none of the application's schemes: those answer only a
// window's own web view showing the application's origin.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/requests.hpp"

namespace quorvy::framework {

class Window;
class AppHandle;

struct Point {
    double x = 0, y = 0;
};
struct Extent {
    double width = 0, height = 0;
};

// Where a page asked its new window to be, in logical pixels; each part only
// when the page gave it.
struct WindowFeatures {
    std::optional<Point> position;
    std::optional<Extent> size;
};

// A page asked for a new window (window.open, a link with a target).
struct NewWindowRequest {
    std::string url;
    WindowFeatures features;
    std::string opener_label;
    // The engine's link to the opener: a popup window made from this request
    // (PopupConfig::related) shares the opener's process and session, and the
    // page's window.opener keeps working. Valid only during the handler.
    std::shared_ptr<void> related;
};

// Handlers of one child web view; each runs on the event-loop thread.
struct WebviewHandlers {
    // A top-level navigation, by the page or asked for with navigate; false refuses it.
    std::function<bool(const std::string& url)> on_navigation;
    std::function<void(PageLoadEvent::Phase phase, const std::string& url)> on_page_load;
    std::function<void(const std::string& title)> on_title;
    // True when the page gets the window, which the handler made with
    // create_popup_window from the request; false gives the page none.
    std::function<bool(const NewWindowRequest& request)> on_new_window;
    // A download the page started; false cancels it. Without a handler
    // downloads go ahead.
    std::function<bool(const std::string& url)> on_download;
};

struct WebviewConfig {
    std::string label;
    std::string url = "about:blank";  // absolute
    Point position;                   // logical pixels from the client area's top left; may be negative
    Extent size;                      // logical pixels; below 1 becomes 1
    // Run in the top-level document of every page, before the page's own scripts; not in frames.
    std::vector<std::string> page_scripts;
    WebviewHandlers handlers;
    // Every permission request of the page and its frames (camera, microphone,
    // screen, location, notifications, clipboard) is denied without asking.
    bool deny_permissions = false;
};

// A top-level window whose one web view is a page's popup (not the
// application's origin: no bridge, no channel, no schemes).
struct PopupConfig {
    std::string label;
    std::string url;
    std::string title;
    std::optional<Point> position;
    std::optional<Extent> size;
    std::shared_ptr<void> related;  // NewWindowRequest::related, or none for an unrelated popup
    std::function<bool(const std::string& url)> on_navigation;
};

// The JSON text of a script's result, or the engine's error text.
using ScriptDone = std::function<void(std::expected<std::string, std::string> result)>;

// A child web view. Calls may come from any thread; the base runs the
// platform work on the event-loop thread.
class Webview {
public:
    virtual ~Webview() = default;
    const std::string& label() const { return label_; }
    // The window it is in now.
    std::string window_label();

    std::expected<void, std::string> set_position(Point position);
    std::expected<void, std::string> set_size(Extent size);
    void show();
    void hide();
    void set_focus();
    // Closes the page and forgets the web view.
    void close();
    // Moves it, page and all, into another window, at the same bounds.
    std::expected<void, std::string> move_to(Window& window);
    // Refused when the web view's navigation handler refuses the address.
    std::expected<void, std::string> navigate(const std::string& url);
    void reload();
    std::expected<void, std::string> set_zoom(double factor);
    std::string url();
    void eval(const std::string& script);
    // done gets the JSON text of the result, on the event-loop thread.
    void eval(const std::string& script, ScriptDone done);

protected:
    Webview(std::string label, AppHandle& app) : app_(app), label_(std::move(label)) {}

    virtual std::string window_label_impl() = 0;
    virtual std::expected<void, std::string> set_position_impl(Point position) = 0;
    virtual std::expected<void, std::string> set_size_impl(Extent size) = 0;
    virtual void show_impl() = 0;
    virtual void hide_impl() = 0;
    virtual void set_focus_impl() = 0;
    virtual void close_impl() = 0;
    virtual std::expected<void, std::string> move_to_impl(Window& window) = 0;
    // Asks on_navigation first; a refusal is "navigation refused".
    virtual std::expected<void, std::string> navigate_impl(const std::string& url) = 0;
    virtual void reload_impl() = 0;
    virtual std::expected<void, std::string> set_zoom_impl(double factor) = 0;
    virtual std::string url_impl() = 0;
    virtual void eval_impl(const std::string& script, ScriptDone done) = 0;

    AppHandle& app_;

private:
    std::string label_;
};

}  // namespace quorvy::framework
