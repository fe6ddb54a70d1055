/*
 * Decides whether a web view may follow a navigation and offers that decision as a plugin. Targets
 * outside the application's origin are denied in the main view, and web and mail addresses are
 * handed to the desktop instead.
 */
#include "nav_guard/nav_guard.hpp"

#include "common/log.hpp"

namespace quorvy::nav_guard {

namespace {
auto log() { return common::logger("quorvy::nav_guard"); }

// Only web addresses and mail go to the desktop; other schemes could start
// arbitrary handlers.
bool desktop_may_open(std::string_view url) {
    return url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:");
}
}  // namespace

framework::NavigationDecision decide(framework::AppHandle& app, const framework::NavigationRequest& request) {
    using framework::NavigationDecision;
    // Other web views, sub-frames and navigations the program itself started are not restricted
    // here.
    if (request.webview_label != "main" || !request.main_frame || request.by_program) return NavigationDecision::Allow;
    if (framework::is_app_origin(framework::origin_of(request.url))) return NavigationDecision::Allow;
    if (desktop_may_open(request.url)) {
        // A failed hand-over is only logged, with the origin rather than the full address; the
        // navigation is denied either way.
        if (auto opened = app.open_external(request.url); !opened)
            log()->warn("nav-guard: could not open {} in the browser: {}", framework::origin_of(request.url),
                        opened.error());
    } else {
        log()->info("nav-guard: refused a navigation of the main web view");
    }
    return NavigationDecision::Deny;
}

framework::Plugin plugin() { return framework::Plugin{"nav-guard", {}, decide}; }

}  // namespace quorvy::nav_guard
