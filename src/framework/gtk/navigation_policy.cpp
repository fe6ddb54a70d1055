// Followed links and sent forms are checked before they load. Every other
// main-frame load is checked when its response arrives: that is the one point
// where WebKit tells a page apart from its frames, and it sees the final
// address after redirects. A refused load leaves the shown page in place.
#include "framework/gtk/navigation_policy.hpp"

#include <gio/gio.h>

#include <cstring>
#include <string_view>

#include "common/child_env.hpp"
#include "common/log.hpp"

namespace quorvy::framework::gtk {

namespace {
auto log() { return common::logger("quorvy::framework::gtk"); }

constexpr const char* kProgramTarget = "quorvy-program-navigation";
constexpr const char* kCommitted = "quorvy-committed-uri";

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    g_object_set_data_full(G_OBJECT(view), kCommitted, g_strdup(uri ? uri : ""), g_free);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* state = static_cast<GtkBackend::State*>(data);
    NavigationRequest request;
    request.webview_label = state->label_of(view);
    request.main_frame = true;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // A followed link or a sent form is refused before anything loads;
        // whether it came from a frame does not matter for those.
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const auto kind = webkit_navigation_action_get_navigation_type(action);
        if (kind != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && kind != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
            kind != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED)
            return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        request.url = uri ? uri : "";
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        request.url = uri ? uri : "";
    } else {
        return FALSE;
    }
    if (const char* asked = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kProgramTarget)))
        request.by_program = origin_of(asked) == origin_of(request.url);
    if (state->app->navigation_allowed(request)) return FALSE;
    log()->info("navigation of {} to {} refused", request.webview_label, origin_of(request.url));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}
}  // namespace

void connect_navigation_policy(GtkBackend::State& state, WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

void connect_committed_uri(WebKitWebView* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

std::string committed_uri(WebKitWebView* view) {
    const char* uri = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), kCommitted)) : nullptr;
    return uri ? uri : "";
}

void note_program_navigation(WebKitWebView* view, const std::string& url) {
    g_object_set_data_full(G_OBJECT(view), kProgramTarget, g_strdup(url.c_str()), g_free);
}

namespace {
// The desktop's opener starts with the user's environment, as every child does.
GAppLaunchContext* user_launch_context() {
    GAppLaunchContext* launch = g_app_launch_context_new();
    char** user = common::user_environ();
    auto name_of = [](std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); };
    gchar** now = g_get_environ();
    for (gchar** e = now; e && *e; ++e)
        if (!g_environ_getenv(user, name_of(*e).c_str())) g_app_launch_context_unsetenv(launch, name_of(*e).c_str());
    g_strfreev(now);
    for (char** e = user; e && *e; ++e)
        if (const char* eq = std::strchr(*e, '=')) g_app_launch_context_setenv(launch, name_of(*e).c_str(), eq + 1);
    return launch;
}
}  // namespace

std::expected<void, std::string> GtkBackend::open_external(const std::string& url) {
    GError* error = nullptr;
    GAppLaunchContext* launch = user_launch_context();
    const bool opened = g_app_info_launch_default_for_uri(url.c_str(), launch, &error);
    g_object_unref(launch);
    if (opened) return {};
    std::string message = error ? error->message : "cannot open the URL";
    if (error) g_error_free(error);
    return std::unexpected(message);
}

}  // namespace quorvy::framework::gtk
