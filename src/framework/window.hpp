#pragma once
// A window and its web view, as modules and backends see it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"
#include "framework/webview.hpp"

namespace quorvy::framework {

using json = common::json::Json;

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

// How strongly a window asks for the user: Critical until the user turns to
// it, Informational as a passing mark, where the desktop tells them apart.
enum class UserAttention { Critical, Informational };

// A window and its own web view, which share one label. Calls may come from
// any thread; the base runs the platform work on the event-loop thread.
class Window {
public:
    virtual ~Window() = default;
    const std::string& label() const { return label_; }

    void show();
    void hide();
    void set_focus();
    // Keyboard focus to the window's own web view (away from its child web views).
    void focus_web_view();
    void unminimize();
    void minimize();
    // Marks the window as wanting the user (the taskbar entry is flagged); none takes the mark back.
    void request_user_attention(std::optional<UserAttention> kind);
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
    // A child web view over the window's own, at its bounds; labels are unique
    // among windows and web views.
    std::expected<std::shared_ptr<Webview>, std::string> add_webview(const WebviewConfig& config);
    // Popup and off-screen windows: the application ends when the last other window goes.
    bool auxiliary() const { return auxiliary_; }
    void set_auxiliary(bool on) { auxiliary_ = on; }

protected:
    Window(std::string label, AppHandle& app) : app_(app), label_(std::move(label)) {}

    virtual void show_impl() = 0;
    virtual void hide_impl() = 0;
    virtual void set_focus_impl() = 0;
    virtual void focus_web_view_impl() { set_focus_impl(); }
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
    virtual std::expected<std::shared_ptr<Webview>, std::string> add_webview_impl(const WebviewConfig& config);
    virtual void request_user_attention_impl(std::optional<UserAttention> kind);

    AppHandle& app_;

private:
    std::string label_;
    bool auxiliary_ = false;
};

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
inline void Window::request_user_attention(std::optional<UserAttention> kind) {
    app_.run_on_main_sync([&] { request_user_attention_impl(kind); });
}
inline WindowInfo Window::info_impl() { return {}; }
inline void Window::request_user_attention_impl(std::optional<UserAttention>) {}
inline std::expected<std::shared_ptr<Webview>, std::string> Window::add_webview_impl(const WebviewConfig&) {
    return std::unexpected(std::string("this window cannot hold child web views"));
}
inline std::expected<void, std::string> Window::act_impl(WindowAction) {
    return std::unexpected(std::string("not supported by this window"));
}

}  // namespace quorvy::framework
