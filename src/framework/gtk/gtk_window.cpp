#include "framework/gtk/gtk_window.hpp"

#include <algorithm>
#include <chrono>

#include <cairo.h>

#include "common/child_env.hpp"
#include "common/log.hpp"
#include "framework/gtk/child_webview.hpp"
#include "framework/gtk/launch_guard.hpp"
#include "framework/gtk/menu_render.hpp"
#include "framework/gtk/navigation_policy.hpp"

namespace quorvy::framework::gtk {

namespace {
auto log() { return common::logger("quorvy::framework::gtk"); }

// A page whose web process ends is loaded again after a short wait, longer
// after each end (so that a cause that ends the new one too, a second
// out-of-memory kill, has gone by), up to this many times within the window
// below; past that it stays down until the user asks.
constexpr std::size_t kReloadsAllowed = 3;
constexpr auto kFirstReloadWait = std::chrono::milliseconds(250);
constexpr auto kReloadWindow = std::chrono::seconds(60);
// How long the line saying the page was loaded again stays.
constexpr guint kRestartNoticeSeconds = 15;
enum NoticeResponse : gint { kLoadAgain = 1, kCloseWindow = 2 };

const char* ending(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "ran out of memory";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended";
        default: return "crashed";
    }
}

constexpr const char* kEndedAtStart = "ended as it started";

// The bridge goes into the top frame of our own pages only: frames and pages
// of any other origin never see it.
WebKitUserContentManager* bridge_content_manager() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    const std::string app = std::string(kAppOrigin) + "/*";
    const gchar* allow[] = {app.c_str(), nullptr};
    const std::string source(bridge_script());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    return manager;
}

void set_icon(GtkWindow* window, const std::vector<std::uint8_t>& rgba) {
    if (rgba.size() != 32 * 32 * 4) return;
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
}
}  // namespace

GtkWebWindow::GtkWebWindow(GtkBackend::State& state, const WindowConfig& config)
    : Window(config.label, *state.app), state_(state), app_ref_(*state.app),
      min_{config.min_width.value_or(0), config.min_height.value_or(0)} {}

GtkWebWindow::GtkWebWindow(GtkBackend::State& state, const PopupConfig& config)
    : Window(config.label, *state.app), state_(state), app_ref_(*state.app), serves_app_(false),
      popup_navigation_(config.on_navigation) {}

GtkWebWindow::~GtkWebWindow() {
    for (auto* c : state_.children)
        if (c->window() == this) c->window_gone();
    if (!window_) return;
    // The application is going away: destroy quietly, without raising events.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    std::erase(state_.windows, this);
    if (notice_timer_) g_source_remove(notice_timer_);
    gtk_widget_destroy(window_);
}

std::shared_ptr<GtkWebWindow> GtkWebWindow::create(GtkBackend::State& state, const WindowConfig& config) {
    std::shared_ptr<GtkWebWindow> window(new GtkWebWindow(state, config));
    if (config.offscreen)
        window->build_offscreen(config);
    else
        window->build(config);
    state.windows.push_back(window.get());
    return window;
}

std::shared_ptr<GtkWebWindow> GtkWebWindow::create_popup(GtkBackend::State& state, const PopupConfig& config) {
    std::shared_ptr<GtkWebWindow> window(new GtkWebWindow(state, config));
    window->build_popup(config);
    state.windows.push_back(window.get());
    return window;
}

// Off screen: drawn into a buffer of its own, so its pages keep rendering and
// running, and never on any screen. It has no web view of its own.
void GtkWebWindow::build_offscreen(const WindowConfig& c) {
    serves_app_ = false;
    window_ = gtk_offscreen_window_new();
    gtk_window_set_title(GTK_WINDOW(window_), c.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(c.width), static_cast<int>(c.height));
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    overlay_ = gtk_overlay_new();
    GtkWidget* base = gtk_fixed_new();
    gtk_widget_set_size_request(base, static_cast<int>(c.width), static_cast<int>(c.height));
    gtk_container_add(GTK_CONTAINER(overlay_), base);
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    gtk_widget_show_all(window_);
}

void GtkWebWindow::build_popup(const PopupConfig& c) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, c.title.c_str());
    if (c.size) gtk_window_set_default_size(w, static_cast<int>(c.size->width), static_cast<int>(c.size->height));
    if (c.position) gtk_window_move(w, static_cast<int>(c.position->x), static_cast<int>(c.position->y));
    set_icon(w, app_ref_.context().default_window_icon);
    auto pending = std::static_pointer_cast<PendingPopupView>(c.related);
    if (pending && pending->view) {
        view_ = pending->view;
        pending->adopted = true;
    } else {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_.context,
                                             "user-content-manager", content, nullptr));
        g_object_unref(content);
    }
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_popup_policy), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_popup_close), this);
    connect_committed_uri(view_);
    if (!pending) webkit_web_view_load_uri(view_, c.url.c_str());
    gtk_widget_show_all(window_);
    gtk_window_present(w);
}

gboolean GtkWebWindow::on_popup_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer self) {
    auto* me = static_cast<GtkWebWindow*>(self);
    if (!me->popup_navigation_) return FALSE;
    std::string url;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const auto kind = webkit_navigation_action_get_navigation_type(action);
        if (kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
            kind != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED)
            return FALSE;
        url = uri ? uri : "";
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        url = uri ? uri : "";
    } else {
        return FALSE;
    }
    if (me->popup_navigation_(url)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page closed its own window (window.close).
void GtkWebWindow::on_popup_close(WebKitWebView*, gpointer self) {
    auto* me = static_cast<GtkWebWindow*>(self);
    if (me->window_) gtk_widget_destroy(me->window_);
}

void GtkWebWindow::add_overlay_child(GtkWidget* child) {
    if (!overlay_) return;
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), child);
    gtk_widget_queue_resize(overlay_);
}

void GtkWebWindow::remove_overlay_child(GtkWidget* child) {
    if (overlay_) gtk_container_remove(GTK_CONTAINER(overlay_), child);
}

void GtkWebWindow::place_overlay_child(GtkWidget*) {
    if (overlay_) gtk_widget_queue_resize(overlay_);
}

gboolean GtkWebWindow::on_child_position(GtkOverlay*, GtkWidget* widget, GtkAllocation* allocation, gpointer) {
    auto* child = static_cast<GtkChildWebview*>(g_object_get_data(G_OBJECT(widget), kChildKey));
    if (!child) return FALSE;
    *allocation = child->allocation();
    return TRUE;
}

std::expected<std::shared_ptr<Webview>, std::string> GtkWebWindow::add_webview_impl(const WebviewConfig& config) {
    if (!window_ || !overlay_) return std::unexpected("the window `" + label() + "` cannot hold web views");
    return std::shared_ptr<Webview>(GtkChildWebview::create(state_, *this, config));
}

void GtkWebWindow::build(const WindowConfig& c) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, c.title.c_str());
    gtk_window_set_default_size(w, static_cast<int>(c.width), static_cast<int>(c.height));
    if (c.min_width || c.min_height) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(min_.width);
        geometry.min_height = static_cast<int>(min_.height);
        gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (c.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w, c.decorations);
    gtk_window_set_resizable(w, c.resizable);
    gtk_window_set_deletable(w, c.closable);
    gtk_window_set_focus_on_map(w, c.focus);
    gtk_window_set_accept_focus(w, c.focusable);
    gtk_window_set_keep_above(w, c.always_on_top);
    gtk_window_set_keep_below(w, c.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
    if (c.visible_on_all_workspaces) gtk_window_stick(w);
    if (c.maximized) gtk_window_maximize(w);
    if (c.fullscreen) gtk_window_fullscreen(w);
    set_icon(w, app_ref_.context().default_window_icon);
    if (c.transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
            gtk_widget_set_visual(window_, rgba);
        gtk_widget_set_app_paintable(window_, TRUE);
    }

    // The console's web process starts (at the view or at its first load) with
    // the console's heap sizing; nothing else does.
    WebKitUserContentManager* content = bridge_content_manager();
    common::with_added_environment(state_.console_env, [&] {
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_.console_context,
                                             "user-content-manager", content, "is-ephemeral",
                                             c.incognito ? TRUE : FALSE, nullptr));
    });
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, !c.javascript_disabled);
    // The application's own pages are flat documents: painted without the GL
    // compositor, their web process keeps no layer tiles, textures or compiled
    // shaders (over 100 MB of them on a software GL).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (c.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    // Child web views go over the window's own, each only over its bounds,
    // so input beside them still reaches the window's page.
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
    g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
    gtk_box_pack_end(GTK_BOX(box_), overlay_, TRUE, TRUE, 0);
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_show(overlay_);
    gtk_widget_show(box_);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_ended), this);
    connect_navigation_policy(state_, view_);

    page_url_ = std::string(kAppOrigin) + "/" + c.url;
    page_draws_frame_ = !c.decorations;
    load_page_again();
    if (c.visible) gtk_widget_show(window_);
}

void GtkWebWindow::on_web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    static_cast<GtkWebWindow*>(self)->page_ended(reason);
}

void GtkWebWindow::page_ended(WebKitWebProcessTerminationReason reason) {
    if (!window_ || !view_ || state_.quit_requested.load()) return;
    ended_launch_ = launches_;
    const std::string why = ended_at_start_ ? kEndedAtStart : ending(reason);
    ended_at_start_ = false;
    page_down_ = true;
    // The page was the title bar: the window manager's frame stands in for it
    // (move, close) until a page is back.
    if (page_draws_frame_) gtk_window_set_decorated(GTK_WINDOW(window_), TRUE);
    const auto now = std::chrono::steady_clock::now();
    while (!reloads_.empty() && now - reloads_.front() > kReloadWindow) reloads_.pop_front();
    if (gave_up_ || reloads_.size() >= kReloadsAllowed) {
        gave_up_ = true;
        cancel_reload();
        log()->error("window {}: the page's web process {} again ({} times within {} s); not loaded again",
                     label(), why, reloads_.size() + 1, kReloadWindow.count());
        show_notice("The page stopped: its web process " + why + " " + std::to_string(reloads_.size() + 1) +
                        " times within a minute, so it is not loaded again on its own.",
                    true);
        return;
    }
    reloads_.push_back(now);
    const auto wait = kFirstReloadWait * (1 << (reloads_.size() - 1));
    log()->warn("window {}: the page's web process {}; loading the page again in {} ms", label(), why, wait.count());
    show_notice("The page stopped: its web process " + why + ". It is loaded again in a moment.", false);
    // From the loop, once the engine has let go of the process, and after the wait.
    cancel_reload();
    auto* weak = new std::weak_ptr<GtkWebWindow>(weak_from_this());
    reload_timer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
        [](gpointer data) -> gboolean {
            auto me = static_cast<std::weak_ptr<GtkWebWindow>*>(data)->lock();
            if (!me) return G_SOURCE_REMOVE;
            me->reload_timer_ = 0;
            if (!me->window_ || !me->page_down_ || me->gave_up_) return G_SOURCE_REMOVE;
            const std::string why = me->last_end_;
            me->load_page_again();
            me->show_notice("The page was restarted: its web process " + why + ".", false);
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<GtkWebWindow>*>(data); });
    last_end_ = why;
}

void GtkWebWindow::cancel_reload() {
    if (reload_timer_) g_source_remove(reload_timer_);
    reload_timer_ = 0;
}

// The new web process starts at this load, with the window pages' sizing. One
// that dies before it has handed the engine its process id would leave the
// page waiting for it: the page is ended, and counted as any other end.
void GtkWebWindow::load_page_again() {
    if (!view_) return;
    const unsigned launch = ++launches_;
    LaunchGuard guard([weak = weak_from_this(), launch] {
        auto me = weak.lock();
        if (!me || !me->view_ || me->launches_ != launch || me->ended_launch_ == launch) return;
        me->ended_at_start_ = true;
        webkit_web_view_terminate_web_process(me->view_);
    });
    common::with_added_environment(state_.console_env, [&] { webkit_web_view_load_uri(view_, page_url_.c_str()); });
}

// A page has a web process again.
void GtkWebWindow::page_back() {
    page_down_ = false;
    if (page_draws_frame_ && window_) gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
}

void GtkWebWindow::show_notice(const std::string& text, bool gave_up) {
    if (!box_) return;
    if (!notice_) {
        notice_ = gtk_info_bar_new();
        gtk_widget_set_name(notice_, "page-notice");
        notice_text_ = gtk_label_new(nullptr);
        gtk_label_set_line_wrap(GTK_LABEL(notice_text_), TRUE);
        gtk_label_set_xalign(GTK_LABEL(notice_text_), 0);
        gtk_widget_set_name(notice_text_, "page-notice-text");
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice_))), notice_text_);
        notice_retry_ = gtk_info_bar_add_button(GTK_INFO_BAR(notice_), "_Load the page again", kLoadAgain);
        gtk_widget_set_name(notice_retry_, "page-notice-load");
        notice_close_ = gtk_info_bar_add_button(GTK_INFO_BAR(notice_), "_Close the window", kCloseWindow);
        gtk_widget_set_name(notice_close_, "page-notice-close");
        g_signal_connect(notice_, "response", G_CALLBACK(on_notice_response), this);
        gtk_box_pack_start(GTK_BOX(box_), notice_, FALSE, FALSE, 0);
        gtk_widget_show_all(notice_);
    }
    gtk_label_set_text(GTK_LABEL(notice_text_), text.c_str());
    gtk_info_bar_set_message_type(GTK_INFO_BAR(notice_), gave_up ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice_), !gave_up);
    gtk_widget_set_visible(notice_retry_, gave_up);
    gtk_widget_set_visible(notice_close_, gave_up);
    gtk_widget_show(notice_);
    if (notice_timer_) g_source_remove(notice_timer_);
    notice_timer_ = 0;
    if (gave_up) return;
    notice_timer_ = g_timeout_add_seconds(
        kRestartNoticeSeconds,
        [](gpointer self) -> gboolean {
            auto* me = static_cast<GtkWebWindow*>(self);
            me->notice_timer_ = 0;
            me->hide_notice();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkWebWindow::hide_notice() {
    if (notice_timer_) g_source_remove(notice_timer_);
    notice_timer_ = 0;
    if (notice_) gtk_widget_hide(notice_);
}

void GtkWebWindow::on_notice_response(GtkInfoBar*, gint response, gpointer self) {
    auto* me = static_cast<GtkWebWindow*>(self);
    if (response == kCloseWindow) {
        me->close_impl();
        return;
    }
    me->hide_notice();
    if (response != kLoadAgain || !me->gave_up_) return;
    me->gave_up_ = false;
    me->reloads_.clear();
    me->load_page_again();
}

void GtkWebWindow::set_menu_bar(std::optional<std::vector<MenuNode>> menu, MenuChosen chosen) {
    if (!window_ || !box_) return;
    if (!menu) {
        if (bar_) gtk_widget_destroy(bar_);
        bar_ = nullptr;
        return;
    }
    if (!accel_) {
        accel_ = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
        g_object_unref(accel_);  // the window holds it
    }
    if (!bar_) {
        bar_ = gtk_menu_bar_new();
        gtk_box_pack_start(GTK_BOX(box_), bar_, FALSE, FALSE, 0);
    }
    fill_menu_shell(state_, GTK_MENU_SHELL(bar_), *menu, std::move(chosen), accel_, label());
}

void GtkWebWindow::raise(WindowEvent::Kind kind) { app_ref_.window_event(WindowEvent{label(), kind}); }

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* me = static_cast<GtkWebWindow*>(self);
    WindowEvent event{me->label(), WindowEvent::Kind::CloseRequested};
    me->app_ref_.window_event(event);
    return event.close_prevented->load() ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* me = static_cast<GtkWebWindow*>(self);
    // Forgetting the window may drop the last owner: keep it alive until done.
    auto keep = me->shared_from_this();
    for (auto* c : me->state_.children)
        if (c->window() == me) c->window_gone();
    me->window_ = nullptr;
    me->view_ = nullptr;
    me->overlay_ = nullptr;
    me->box_ = me->bar_ = nullptr;
    me->accel_ = nullptr;
    me->notice_ = me->notice_text_ = me->notice_retry_ = me->notice_close_ = nullptr;
    if (me->notice_timer_) g_source_remove(me->notice_timer_);
    me->notice_timer_ = 0;
    std::erase(me->state_.windows, me);
    const std::string name = me->label();
    me->raise(WindowEvent::Kind::Destroyed);
    me->app_ref_.forget_window(name);
}

gboolean GtkWebWindow::on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer self) {
    // The user has turned to the window: its attention mark has done its work.
    if (event->in) gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    static_cast<GtkWebWindow*>(self)->raise(event->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
    return FALSE;
}

gboolean GtkWebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
    auto* me = static_cast<GtkWebWindow*>(self);
    const bool resized = event->width != me->last_w_ || event->height != me->last_h_;
    const bool moved = event->x != me->last_x_ || event->y != me->last_y_;
    me->last_w_ = event->width, me->last_h_ = event->height, me->last_x_ = event->x, me->last_y_ = event->y;
    if (resized) me->raise(WindowEvent::Kind::Resized);
    if (moved) me->raise(WindowEvent::Kind::Moved);
    return FALSE;
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* me = static_cast<GtkWebWindow*>(self);
    if (event == WEBKIT_LOAD_COMMITTED && me->page_down_) me->page_back();
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    me->app_ref_.page_load(PageLoadEvent{me->label(), uri ? uri : "",
                                         event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Phase::Started
                                                                      : PageLoadEvent::Phase::Finished});
}

// Shown again (from the tray, say) with its page down for good: the user
// wants it back, so it is loaded again.
void GtkWebWindow::show_impl() {
    if (!window_) return;
    gtk_widget_show(window_);
    if (gave_up_) on_notice_response(nullptr, kLoadAgain, this);
}
void GtkWebWindow::hide_impl() {
    if (window_) gtk_widget_hide(window_);
}
void GtkWebWindow::set_focus_impl() {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
}
void GtkWebWindow::focus_web_view_impl() {
    set_focus_impl();
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}
void GtkWebWindow::unminimize_impl() {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}
void GtkWebWindow::minimize_impl() {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}
// GTK 3 has one urgency hint, which both kinds set. A window the user already
// has in front of them is not marked: no focus change would take the mark back.
void GtkWebWindow::request_user_attention_impl(std::optional<UserAttention> kind) {
    if (!window_) return;
    gtk_window_set_urgency_hint(GTK_WINDOW(window_), kind && !gtk_window_is_active(GTK_WINDOW(window_)));
}
void GtkWebWindow::close_impl() {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
}
void GtkWebWindow::destroy_impl() {
    if (window_) gtk_widget_destroy(window_);
}
void GtkWebWindow::set_title_impl(const std::string& title) {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
}
bool GtkWebWindow::is_visible_impl() { return window_ && gtk_widget_get_visible(window_); }
bool GtkWebWindow::is_minimized_impl() {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}
bool GtkWebWindow::is_focused_impl() { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }
std::string GtkWebWindow::title_impl() {
    const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return t ? t : "";
}
Size GtkWebWindow::inner_size_impl() {
    if (!window_) return {};
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return Size{static_cast<double>(w), static_cast<double>(h)};
}
Size GtkWebWindow::min_size_impl() { return min_; }

void GtkWebWindow::eval_impl(const std::string& script) {
    if (view_)
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
}

void GtkWebWindow::navigate_impl(const std::string& url) {
    if (!view_) return;
    note_program_navigation(view_, url);
    webkit_web_view_load_uri(view_, url.c_str());
}

std::string GtkWebWindow::url_impl() {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
}

namespace {
struct Snapshot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
    ~Snapshot() {
        if (surface) cairo_surface_destroy(surface);
    }
};
}  // namespace

// Waits for WebKit's snapshot in a nested iteration of the main context; the
// shared record outlives a wait that times out.
std::expected<void, std::string> GtkWebWindow::snapshot_png_impl(const std::filesystem::path& file) {
    if (!view_) return std::unexpected(std::string("the window is gone"));
    auto snap = std::make_shared<Snapshot>();
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Snapshot>> holder(static_cast<std::shared_ptr<Snapshot>*>(data));
            auto& s = **holder;
            GError* error = nullptr;
            s.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) {
                s.error = error->message;
                g_error_free(error);
            }
            s.done = true;
        },
        new std::shared_ptr<Snapshot>(snap));
    // A ticking source keeps the blocking iteration from sleeping past the deadline.
    guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!snap->done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    if (!snap->done) return std::unexpected(std::string("the snapshot timed out"));
    if (!snap->surface) return std::unexpected("the snapshot failed: " + snap->error);
    if (auto status = cairo_surface_write_to_png(snap->surface, file.c_str()); status != CAIRO_STATUS_SUCCESS)
        return std::unexpected("cannot write " + file.string() + ": " + cairo_status_to_string(status));
    return {};
}

}  // namespace quorvy::framework::gtk
