// The application's own origin and the application's custom schemes on each
// web context.
#include <memory>

#include "framework/gtk/scheme_request.hpp"

namespace quorvy::framework::gtk {

namespace {
struct SchemeBinding {
    GtkBackend::State* state;
    std::string scheme;
};

// Assets are decompressed on the blocking pool so a large file never holds up
// the event loop.
void refuse(const SchemeResponder& responder) {
    responder.respond(SchemeResponse{403, {{"Content-Type", "text/plain"}}, "refused"});
}

void serve_app_origin(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<GtkBackend::State*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    auto responder = responder_for(request);
    // The application's pages load only into an application window's own web view.
    if (!state->is_app_view(webkit_uri_scheme_request_get_web_view(request))) {
        refuse(responder);
        return;
    }
    auto origin = origin_of(uri);
    if (origin != kAppOrigin) {
        responder.respond(SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"});
        return;
    }
    App* app = state->app;
    app->runtime().spawn_blocking(
        [app, path = uri.substr(origin.size()), responder] { responder.respond(app->serve_asset(path)); });
}

// The application's schemes answer an application window's own web view
// while it shows the application's origin, or when the window itself opens
// an address of the scheme.
bool may_serve(WebKitURISchemeRequest* request, const GtkBackend::State& state) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (!state.is_app_view(view)) return false;
    if (shows_app_origin(view)) return true;
    const char* page = webkit_web_view_get_uri(view);
    const char* asked = webkit_uri_scheme_request_get_uri(request);
    return page && asked && std::string_view(page) == asked;
}

void serve_custom(WebKitURISchemeRequest* request, gpointer data) {
    auto* binding = static_cast<SchemeBinding*>(data);
    if (!may_serve(request, *binding->state)) {
        refuse(responder_for(request));
        return;
    }
    auto req = read_scheme_request(request, *binding->state);
    auto body = read_scheme_body(request);
    if (!body) {
        responder_for(request).respond(SchemeResponse{413, {{"Content-Type", "text/plain"}}, body.error()});
        return;
    }
    req.body = std::move(*body);
    binding->state->app->handle_scheme(binding->scheme, std::move(req), responder_for(request));
}
}  // namespace

void register_uri_schemes(GtkBackend::State& state, WebKitWebContext* context) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    const std::string app_scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), serve_app_origin, &state, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme.c_str());

    for (const auto& scheme : state.app->scheme_names()) {
        webkit_web_context_register_uri_scheme(
            context, scheme.c_str(), serve_custom, new SchemeBinding{&state, scheme},
            [](gpointer p) { delete static_cast<SchemeBinding*>(p); });
        // Secure, so the application's own (secure) pages may embed them
        // without a mixed-content block.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    }
}

}  // namespace quorvy::framework::gtk
