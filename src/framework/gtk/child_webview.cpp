/*
 * Embeds a WebKit view in an application window and reports what its page does through the
 * handlers of its config. create() builds the object, connects the signals and starts the first
 * load; after that WebKit drives the static callbacks, which get the object back from their data
 * pointer, while the _impl methods act on the view at the program's request. Both sides share
 * view_, which becomes null once the widget is closed or destroyed, and window_, which becomes
 * null when the host window goes. A popup takes a separate path: on_create makes a related view,
 * and on_ready_to_show offers it to the opener's handler.
 */
#include "framework/gtk/child_webview.hpp"

#include <cmath>

#include "framework/gtk/gtk_window.hpp"
#include "framework/gtk/navigation_policy.hpp"

namespace quorvy::framework::gtk {

namespace {

// Returns a manager the caller owns and must unref. Scripts are added in list order and run in the
// top frame before the page's own scripts; the two null lists put no limit on the addresses they
// apply to.
WebKitUserContentManager* page_script_manager(const std::vector<std::string>& scripts) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    for (const auto& source : scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        // The manager holds its own reference to the script, so the one from the constructor is
        // dropped here.
        webkit_user_script_unref(script);
    }
    return manager;
}

// Rounds to the nearest pixel, halves away from zero: 10.5 becomes 11 and -0.5 becomes -1.
int px(double v) { return static_cast<int>(std::lround(v)); }

// about:srcdoc, blob: and data: documents, which pages make for their frames.
bool is_page_own_address(const std::string& url) {
    // Schemes are case-insensitive, so DATA:text/html matches as well. The length test comes first
    // so that a shorter address cannot count as a prefix match.
    auto starts = [&](std::string_view p) {
        return url.size() >= p.size() && g_ascii_strncasecmp(url.c_str(), p.data(), p.size()) == 0;
    };
    return starts("about:srcdoc") || starts("blob:") || starts("data:");
}
}  // namespace

// Runs when the last holder lets go, be it the ask, the request or a popup that took the view. An
// adopted view only loses this reference and lives on with its new owner.
PendingPopupView::~PendingPopupView() {
    if (!view) return;
    // Not adopted: the page's new window closes at once.
    if (!adopted) webkit_web_view_try_close(view);
    g_object_unref(view);
}

GtkChildWebview::GtkChildWebview(GtkBackend::State& state, GtkWebWindow& window, const WebviewConfig& config)
    : Webview(config.label, *state.app), state_(state), app_ref_(*state.app), window_(&window),
      handlers_(config.handlers), position_(config.position), size_(config.size) {}

std::shared_ptr<GtkChildWebview> GtkChildWebview::create(GtkBackend::State& state, GtkWebWindow& window,
                                                         const WebviewConfig& config) {
    // The constructor is private, which rules out make_shared. The shared_ptr has to exist before
    // popups are asked for, since on_create takes a weak_from_this() that would otherwise be
    // empty.
    std::shared_ptr<GtkChildWebview> child(new GtkChildWebview(state, window, config));
    child->build(config);
    // A plain pointer that owns nothing; the destructor erases it, so the list never outlives the
    // object it points to.
    state.children.push_back(child.get());
    return child;
}

GtkChildWebview::~GtkChildWebview() {
    std::erase(state_.children, this);
    if (!view_) return;
    // Disconnecting before the destroy keeps on_destroy from running on an object that is already
    // being torn down.
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(view_));
}

void GtkChildWebview::build(const WebviewConfig& c) {
    WebKitUserContentManager* content = page_script_manager(c.page_scripts);
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_.context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // Set without a destroy notify: the widget neither owns this object nor keeps it alive.
    g_object_set_data(G_OBJECT(view_), kChildKey, this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "destroy", G_CALLBACK(on_destroy), this);
    if (c.deny_permissions) {
        g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
        g_signal_connect(view_, "query-permission-state", G_CALLBACK(on_query_permission), this);
    }
    // The committed address, which the schemes and the channel read.
    connect_committed_uri(view_);
    window_->add_overlay_child(GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // The load comes last so that its first events already find the handlers connected and the
    // view placed in the window.
    webkit_web_view_load_uri(view_, c.url.c_str());
}

// Size is held to at least one pixel after rounding: a width of 0.4 rounds to 0 and is given as 1.
// The position is not limited and may be negative.
GtkAllocation GtkChildWebview::allocation() const {
    return GtkAllocation{px(position_.x), px(position_.y), std::max(1, px(size_.width)), std::max(1, px(size_.height))};
}

// Leaves the view itself alone. From here on position and size changes return an error and the
// window label is empty.
void GtkChildWebview::window_gone() { window_ = nullptr; }

void GtkChildWebview::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* me = static_cast<GtkChildWebview*>(self);
    // Redirects and commits are dropped, so the handler hears of a start and a finish but of
    // nothing in between.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    if (!me->handlers_.on_page_load) return;
    const char* uri = webkit_web_view_get_uri(view);
    me->handlers_.on_page_load(event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Phase::Started
                                                            : PageLoadEvent::Phase::Finished,
                               uri ? uri : "");
}

void GtkChildWebview::on_title(WebKitWebView* view, GParamSpec*, gpointer self) {
    auto* me = static_cast<GtkChildWebview*>(self);
    if (!me->handlers_.on_title) return;
    const char* title = webkit_web_view_get_title(view);
    me->handlers_.on_title(title ? title : "");
}

// Followed links and sent forms are asked before they load, every other
// top-level load when its response arrives (after any redirect).
gboolean GtkChildWebview::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer self) {
    auto* me = static_cast<GtkChildWebview*>(self);
    // FALSE leaves the decision to WebKit's default handling, here and below; without a handler
    // nothing is restricted.
    if (!me->handlers_.on_navigation) return FALSE;
    std::string url;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const auto kind = webkit_navigation_action_get_navigation_type(action);
        // Loads begun by the program, reloads and history moves pass at this stage and are judged
        // at their response instead.
        if (kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
            kind != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED)
            return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        url = uri ? uri : "";
        // A link may target a frame, which WebKit does not tell apart here:
        // addresses a page makes for its own frames are judged only when they
        // reach the top level, at their response.
        if (is_page_own_address(url)) return FALSE;
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Images, scripts and frame documents pass unasked. A followed link that loads at the top
        // level does arrive here after its first check, so the handler can be asked twice for one
        // navigation, the second time with the address after redirects.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        url = uri ? uri : "";
    } else {
        // Requests for a new window are not judged here; they go on to on_create.
        return FALSE;
    }
    if (me->handlers_.on_navigation(url)) return FALSE;
    // Ignoring the decision cancels the load, and TRUE stops the signal before the default handler
    // could decide otherwise.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

namespace {
// What on_create hands over to on_ready_to_show, which frees it. The opener is a bare pointer and
// may be used only while alive can be locked; pending keeps the new view in existence until then.
struct PopupAsk {
    GtkChildWebview* opener;
    std::weak_ptr<Webview> alive;
    std::string url;
    std::shared_ptr<PendingPopupView> pending;
};

// The page's window features are known only once WebKit has made the new
// page: the handler is asked then, and a view no popup adopted is closed.
void on_ready_to_show(WebKitWebView* view, gpointer data) {
    std::unique_ptr<PopupAsk> ask(static_cast<PopupAsk*>(data));
    // The data is freed on return, so the handler must not stay connected to it.
    g_signal_handlers_disconnect_by_data(view, data);
    // Holds the opener through the handler call below. If it is already gone, returning drops the
    // ask and with it the pending view, which then closes.
    auto keep = ask->alive.lock();
    if (!keep) return;
    WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
    GdkRectangle g{};
    webkit_window_properties_get_geometry(props, &g);
    NewWindowRequest request;
    request.url = ask->url;
    request.opener_label = ask->opener->label();
    // WebKit fills the geometry from the opener's window when the page named
    // no size: only a size other than that window's was asked for.
    int ow = 0, oh = 0;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(ask->opener->web_view()));
    if (GTK_IS_WINDOW(top)) gtk_window_get_size(GTK_WINDOW(top), &ow, &oh);
    // With an opener window of 1200 by 800, a geometry of 400 by 300 counts as asked for and 1200
    // by 800 does not. If the opener is in no window, ow and oh stay 0 and any positive size
    // counts.
    const bool given = g.width > 0 && g.height > 0 && (g.width != ow || g.height != oh);
    // A position is passed on only along with a size, and 0,0 is read as no position named.
    if (given && (g.x != 0 || g.y != 0)) request.features.position = Point{double(g.x), double(g.y)};
    if (given) request.features.size = Extent{double(g.width), double(g.height)};
    request.related = ask->pending;
    const bool taken = ask->opener->handlers().on_new_window(request);
    // A refusal overrides any adoption made during the call, so the view closes when the last
    // reference to pending goes.
    if (!taken) ask->pending->adopted = false;
    request.related.reset();
}
}  // namespace

GtkWidget* GtkChildWebview::on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
    auto* me = static_cast<GtkChildWebview*>(self);
    // Returning null tells WebKit to open no window.
    if (!me->handlers_.on_new_window) return nullptr;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A popup gets no page scripts of its opener.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // WebKit requires the view returned from this signal to be related to the one that asked.
    auto* popup = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // A new widget starts with a floating reference; sinking it gives the real one that
    // PendingPopupView later releases.
    g_object_ref_sink(popup);
    auto pending = std::make_shared<PendingPopupView>();
    pending->view = popup;
    auto* ask = new PopupAsk{me, me->weak_from_this(), uri ? uri : "", pending};
    g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_ready_to_show), ask);
    // WebKit takes its own reference on the returned view for the page.
    return GTK_WIDGET(popup);
}

// Connected only when the config denies permissions. TRUE marks the request as handled, so no
// default handling follows.
gboolean GtkChildWebview::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean GtkChildWebview::on_query_permission(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer) {
    webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
    return TRUE;
}

// Reached when the widget is destroyed from outside, for example with its window; close_impl and
// the destructor disconnect it first.
void GtkChildWebview::on_destroy(GtkWidget*, gpointer self) {
    auto* me = static_cast<GtkChildWebview*>(self);
    g_signal_handlers_disconnect_by_data(me->view_, me);
    me->view_ = nullptr;
    // The label is copied and the task posted so that the app forgets the view after this emission
    // has ended, without touching this object, which may be gone by then.
    std::string label = me->label();
    App* app = &me->app_ref_;
    post_to_main([app, label] { app->forget_webview(label); });
}

std::string GtkChildWebview::window_label_impl() { return window_ ? window_->label() : std::string(); }

std::expected<void, std::string> GtkChildWebview::set_position_impl(Point position) {
    if (!view_ || !window_) return std::unexpected(std::string("the web view is closed"));
    // Stored before the overlay is asked to place the view, because allocation() works from the
    // stored values.
    position_ = position;
    window_->place_overlay_child(GTK_WIDGET(view_));
    return {};
}

std::expected<void, std::string> GtkChildWebview::set_size_impl(Extent size) {
    if (!view_ || !window_) return std::unexpected(std::string("the web view is closed"));
    size_ = size;
    window_->place_overlay_child(GTK_WIDGET(view_));
    return {};
}

void GtkChildWebview::show_impl() {
    if (view_) gtk_widget_show(GTK_WIDGET(view_));
}
void GtkChildWebview::hide_impl() {
    if (view_) gtk_widget_hide(GTK_WIDGET(view_));
}
void GtkChildWebview::set_focus_impl() {
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
}
void GtkChildWebview::close_impl() {
    if (!view_) return;
    WebKitWebView* view = view_;
    // With the handlers gone, on_destroy does not run and posts no forget_webview. Clearing view_
    // before the destroy means any call made during it already finds the view closed.
    g_signal_handlers_disconnect_by_data(view, this);
    view_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(view));
}

std::expected<void, std::string> GtkChildWebview::move_to_impl(Window& target) {
    if (!view_) return std::unexpected(std::string("the web view is closed"));
    auto* to = dynamic_cast<GtkWebWindow*>(&target);
    if (!to || !to->can_hold_children()) return std::unexpected("the window `" + target.label() + "` cannot hold web views");
    // Moving to the window it is already in succeeds and changes nothing.
    if (to == window_) return {};
    GtkWidget* widget = GTK_WIDGET(view_);
    // Removing the widget drops the container's reference, which may be the last one; this
    // temporary reference carries it over to the new window. position_ and size_ are kept, so it
    // has the same place there.
    g_object_ref(widget);
    if (window_) window_->remove_overlay_child(widget);
    window_ = to;
    to->add_overlay_child(widget);
    g_object_unref(widget);
    return {};
}

std::expected<void, std::string> GtkChildWebview::navigate_impl(const std::string& url) {
    if (!view_) return std::unexpected(std::string("the web view is closed"));
    // Asked here because on_decide_policy lets a program's load pass at its start; the handler is
    // asked again when the response arrives.
    if (handlers_.on_navigation && !handlers_.on_navigation(url))
        return std::unexpected(std::string("navigation refused"));
    webkit_web_view_load_uri(view_, url.c_str());
    return {};
}

void GtkChildWebview::reload_impl() {
    if (view_) webkit_web_view_reload(view_);
}

std::expected<void, std::string> GtkChildWebview::set_zoom_impl(double factor) {
    if (!view_) return std::unexpected(std::string("the web view is closed"));
    webkit_web_view_set_zoom_level(view_, factor);
    return {};
}

// Empty both when the view is closed and when it has no address yet.
std::string GtkChildWebview::url_impl() {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
}

// On a closed view done is called at once, before this returns; otherwise it runs later from the
// event loop. An empty done means the result is not wanted.
void GtkChildWebview::eval_impl(const std::string& script, ScriptDone done) {
    if (!view_) {
        if (done) done(std::unexpected(std::string("the web view is closed")));
        return;
    }
    if (!done) {
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return;
    }
    // A C callback cannot capture, so done moves to the heap and the callback frees it. The
    // callback uses nothing of this object, so the result may arrive after it is gone.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::string message = error ? error->message : "the script failed";
                if (error) g_error_free(error);
                (*done)(std::unexpected(message));
                return;
            }
            // Indent 0 gives compact JSON: an object with a set to 1 arrives as {"a":1}, and
            // undefined as null.
            gchar* text = jsc_value_to_json(value, 0);
            std::string json = text ? text : "null";  // undefined has no JSON form
            g_free(text);
            g_object_unref(value);
            (*done)(json);
        },
        new ScriptDone(std::move(done)));
}

}  // namespace quorvy::framework::gtk
