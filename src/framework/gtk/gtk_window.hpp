#pragma once
// A GTK window filled by one web view; both carry the window's label.
#include <chrono>
#include <deque>
#include <memory>

#include "framework/gtk/backend_state.hpp"

namespace quorvy::framework::gtk {

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
public:
    // On the event-loop thread.
    static std::shared_ptr<GtkWebWindow> create(GtkBackend::State& state, const WindowConfig& config);
    // A page's popup window (its view adopted from the opener's request, or a new one).
    static std::shared_ptr<GtkWebWindow> create_popup(GtkBackend::State& state, const PopupConfig& config);
    ~GtkWebWindow() override;

    // None for an off-screen host.
    WebKitWebView* web_view() const { return view_; }
    // An application window: its view shows the application's own pages.
    bool serves_app() const { return serves_app_; }
    bool can_hold_children() const { return overlay_ != nullptr; }
    // Child web views, as overlay children placed at their own bounds.
    void add_overlay_child(GtkWidget* child);
    void remove_overlay_child(GtkWidget* child);
    void place_overlay_child(GtkWidget* child);
    // The menu bar above the web view; none removes it. On the event-loop thread.
    void set_menu_bar(std::optional<std::vector<MenuNode>> menu, MenuChosen chosen);

protected:
    void show_impl() override;
    void hide_impl() override;
    void set_focus_impl() override;
    void focus_web_view_impl() override;
    void unminimize_impl() override;
    void minimize_impl() override;
    void request_user_attention_impl(std::optional<UserAttention> kind) override;
    void close_impl() override;
    void destroy_impl() override;
    void set_title_impl(const std::string& title) override;
    bool is_visible_impl() override;
    bool is_minimized_impl() override;
    bool is_focused_impl() override;
    std::string title_impl() override;
    Size inner_size_impl() override;
    Size min_size_impl() override;
    void eval_impl(const std::string& script) override;
    void navigate_impl(const std::string& url) override;
    std::string url_impl() override;
    std::expected<void, std::string> snapshot_png_impl(const std::filesystem::path& file) override;
    WindowInfo info_impl() override;
    std::expected<void, std::string> act_impl(WindowAction action) override;
    std::expected<std::shared_ptr<Webview>, std::string> add_webview_impl(const WebviewConfig& config) override;

private:
    GtkWebWindow(GtkBackend::State& state, const WindowConfig& config);
    GtkWebWindow(GtkBackend::State& state, const PopupConfig& config);
    void build(const WindowConfig& config);
    void build_offscreen(const WindowConfig& config);
    void build_popup(const PopupConfig& config);
    void connect_window_signals();
    static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GtkAllocation* allocation, gpointer self);
    static gboolean on_popup_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_popup_close(WebKitWebView*, gpointer self);
    void raise(WindowEvent::Kind kind);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_notice_response(GtkInfoBar*, gint response, gpointer self);

    // The window's own page lost its web process: loaded again in a new one,
    // unless it keeps ending; then a notice in the window offers to load it.
    void page_ended(WebKitWebProcessTerminationReason reason);
    void load_page_again();
    void cancel_reload();
    void page_back();
    void show_notice(const std::string& text, bool gave_up);
    void hide_notice();

    GtkBackend::State& state_;
    App& app_ref_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* box_ = nullptr;  // the menu bar, when there is one, above the web view
    GtkWidget* overlay_ = nullptr;  // the web view, with child web views over it
    bool serves_app_ = true;
    std::function<bool(const std::string&)> popup_navigation_;
    GtkWidget* bar_ = nullptr;
    GtkAccelGroup* accel_ = nullptr;
    Size min_;
    int last_x_ = -1, last_y_ = -1, last_w_ = -1, last_h_ = -1;
    std::string page_url_;  // the page the window was built with
    bool page_draws_frame_ = false;  // the page is the window's title bar and buttons
    bool page_down_ = false;  // between its web process ending and the new page's commit
    bool gave_up_ = false;  // ended too often: loaded again only when the user asks
    std::deque<std::chrono::steady_clock::time_point> reloads_;
    guint reload_timer_ = 0;  // the wait before the next automatic load
    std::string last_end_;  // how the page's last web process ended, for the notice
    unsigned launches_ = 0;  // loads that may start a web process
    unsigned ended_launch_ = 0;  // the load whose web process last ended
    bool ended_at_start_ = false;  // the page being ended died before it started
    GtkWidget* notice_ = nullptr;  // a native bar above the page, which works without it
    GtkWidget* notice_text_ = nullptr;
    GtkWidget* notice_retry_ = nullptr;
    GtkWidget* notice_close_ = nullptr;
    guint notice_timer_ = 0;
};

}  // namespace quorvy::framework::gtk
