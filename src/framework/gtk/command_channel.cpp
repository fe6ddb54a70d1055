// The command channel: the bridge's fetch POSTs to ipc://localhost/<command>.
// Who is calling comes from the engine only: the Origin header WebKit sets on
// the request and the current page of the web view that made it. Nothing in
// the body says who the caller is. The same channel carries the pages' pulls
// of their events.
#include <memory>

#include "framework/channel_call.hpp"
#include "framework/gtk/navigation_policy.hpp"
#include "framework/gtk/scheme_request.hpp"

namespace quorvy::framework::gtk {

namespace {

SchemeResponse answer(int status, const Headers& cors, std::string body, std::string type = "application/json") {
    SchemeResponse r{status, cors, std::move(body)};
    r.headers.emplace_back("Content-Type", std::move(type));
    return r;
}

// The caller's origin as the engine reports it. A page that is not ours calls
// as its own origin whatever the header says.
std::string caller_origin(const SchemeRequest& req, WebKitWebView* view) {
    if (!view) return {};
    const std::string page_origin = origin_of(committed_uri(view));
    if (!is_app_origin(page_origin)) return page_origin.empty() ? "null" : page_origin;
    return req.header("Origin").value_or("");
}

using WeakQueue = std::weak_ptr<PageEventQueue>;

void forget_view(WebKitWebView* view, WeakQueue* queue) {
    if (auto q = queue->lock()) q->forget(view);
}

void on_view_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // A page of our own origin pulls again under a new id; any other page never pulls.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!is_app_origin(origin_of(uri ? uri : ""))) forget_view(view, static_cast<WeakQueue*>(data));
}

void on_view_gone(WebKitWebView* view, gpointer data) { forget_view(view, static_cast<WeakQueue*>(data)); }

void on_view_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    forget_view(view, static_cast<WeakQueue*>(data));
}

void watch_view(WebKitWebView* view, const std::shared_ptr<PageEventQueue>& queue) {
    static constexpr const char* kWatched = "quorvy-page-events-watched";
    if (g_object_get_data(G_OBJECT(view), kWatched)) return;
    g_object_set_data(G_OBJECT(view), kWatched, GINT_TO_POINTER(1));
    auto connect = [&](const char* signal, GCallback callback) {
        g_signal_connect_data(view, signal, callback, new WeakQueue(queue),
                              [](gpointer data, GClosure*) { delete static_cast<WeakQueue*>(data); }, GConnectFlags(0));
    };
    connect("load-changed", G_CALLBACK(on_view_load_changed));
    connect("destroy", G_CALLBACK(on_view_gone));
    connect("web-process-terminated", G_CALLBACK(on_view_process_ended));
}

// A page's pull of its next batch of events: answered when there is one.
void pull_events(GtkBackend::State& state, WebKitWebView* view, std::string page,
                 const std::shared_ptr<PendingRequest>& pending, const Headers& cors) {
    if (!state.page_events || !shows_app_origin(view)) {
        pending->finish(answer(403, cors, "\"refused\""));
        return;
    }
    watch_view(view, state.page_events);
    state.page_events->pull(view, std::move(page), [pending, cors](std::string batch) {
        pending->finish(answer(200, cors, std::move(batch)));
    });
}

void handle_call(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<GtkBackend::State*>(data);
    SchemeRequest req = read_scheme_request(request, *state);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const std::string origin = caller_origin(req, view);
    auto pending = std::make_shared<PendingRequest>(request);

    // Only our own pages may read the answers.
    Headers cors;
    if (is_app_origin(origin)) cors = {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};

    // Child web views and popups have no channel: only an application
    // window's own web view reaches the program.
    if (!state->is_app_view(view)) {
        pending->finish(answer(403, cors, "\"refused\""));
        return;
    }
    const std::string prefix = std::string(kIpcOrigin) + "/";
    if (!req.url.starts_with(prefix)) {
        pending->finish(answer(404, cors, "\"not found\""));
        return;
    }
    if (req.method == "OPTIONS") {
        SchemeResponse r{204, cors, {}};
        if (!cors.empty()) {
            r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
            r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
            r.headers.emplace_back("Access-Control-Max-Age", "600");
        }
        pending->finish(std::move(r));
        return;
    }
    if (req.method != "POST") {
        pending->finish(answer(405, cors, "\"the command channel takes POST only\""));
        return;
    }
    auto body = read_scheme_body(request);
    if (!body) {
        pending->finish(answer(413, cors, json(body.error()).dump()));
        return;
    }
    req.body = std::move(*body);

    std::string_view path(req.url);
    path.remove_prefix(prefix.size());
    if (path == kPageEventsPath) {
        // Only the page itself, not a frame of another origin inside it.
        if (!is_app_origin(origin)) {
            pending->finish(answer(403, cors, "\"refused\""));
            return;
        }
        pull_events(*state, view, std::move(req.body), pending, cors);
        return;
    }
    auto call = channel_call(path, req.header("Content-Type").value_or(""), std::move(req.body));
    if (!call) {
        pending->finish(answer(400, cors, json(call.error()).dump()));
        return;
    }
    call->origin = origin;
    call->webview_label = req.webview_label;
    call->window_label = req.webview_label;
    call->from_window_webview = true;  // only a window's own web view gets here

    Resolver resolver([pending, cors](bool ok, json value) {
        if (ok && value.is_binary()) {
            const auto& bytes = value.get_binary();
            pending->finish(answer(200, cors, std::string(bytes.begin(), bytes.end()), "application/octet-stream"));
            return;
        }
        pending->finish(answer(ok ? 200 : 400, cors, value.dump(-1, ' ', false, json::error_handler_t::replace)));
    });
    state->app->handle_invoke(std::move(*call), resolver);
}
}  // namespace

void register_command_channel(GtkBackend::State& state, WebKitWebContext* context) {
    const std::string scheme(kIpcScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_call, &state, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quorvy::framework::gtk
