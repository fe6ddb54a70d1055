#pragma once
// A child web view: an overlay child over a window's own web view, so input
// beside it still reaches the window's page. Its page scripts live in a
// content manager of its own on the pages' web context (not the console's).
#include <memory>

#include "framework/gtk/backend_state.hpp"

namespace quorvy::framework::gtk {

class GtkWebWindow;

class GtkChildWebview final : public Webview, public std::enable_shared_from_this<GtkChildWebview> {
public:
    // On the event-loop thread.
    static std::shared_ptr<GtkChildWebview> create(GtkBackend::State& state, GtkWebWindow& window,
                                                   const WebviewConfig& config);
    ~GtkChildWebview() override;

    WebKitWebView* web_view() const { return view_; }
    GtkWebWindow* window() const { return window_; }
    const WebviewHandlers& handlers() const { return handlers_; }
    // Where the overlay puts it.
    GtkAllocation allocation() const;
    // The window it was in is going away.
    void window_gone();

protected:
    std::string window_label_impl() override;
    std::expected<void, std::string> set_position_impl(Point position) override;
    std::expected<void, std::string> set_size_impl(Extent size) override;
    void show_impl() override;
    void hide_impl() override;
    void set_focus_impl() override;
    void close_impl() override;
    std::expected<void, std::string> move_to_impl(Window& window) override;
    std::expected<void, std::string> navigate_impl(const std::string& url) override;
    void reload_impl() override;
    std::expected<void, std::string> set_zoom_impl(double factor) override;
    std::string url_impl() override;
    void eval_impl(const std::string& script, ScriptDone done) override;

private:
    GtkChildWebview(GtkBackend::State& state, GtkWebWindow& window, const WebviewConfig& config);
    void build(const WebviewConfig& config);

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_title(WebKitWebView*, GParamSpec*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
    static gboolean on_query_permission(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer self);

    GtkBackend::State& state_;
    App& app_ref_;
    GtkWebWindow* window_;
    WebKitWebView* view_ = nullptr;
    WebviewHandlers handlers_;
    Point position_;
    Extent size_;
};

// A view a page asked for with window.open, made related to its opener and
// kept until a popup window adopts it or the request ends.
struct PendingPopupView {
    WebKitWebView* view = nullptr;  // one reference held
    bool adopted = false;
    ~PendingPopupView();
};

}  // namespace quorvy::framework::gtk
