#pragma once
// Private to the GTK backend: what its files share. Includes WebKitGTK.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/page_event_queue.hpp"

namespace quorvy::framework::gtk {

class GtkWebWindow;
class GtkChildWebview;

// The object data key under which a child web view's WebKitWebView points to it.
inline constexpr const char* kChildKey = "quorvy-child-webview";

struct GtkBackend::State {
    App* app = nullptr;
    // The application windows' own pages (the console) have a web context of
    // their own, whose web processes start with console_env added to the
    // environment; every other page (child web views, popups) is on `context`,
    // whose processes start with the user's environment as it is.
    WebKitWebContext* console_context = nullptr;
    WebKitWebContext* context = nullptr;
    std::vector<std::string> console_env;
    std::thread::id main_thread;
    std::atomic<bool> quit_requested{false};
    // Live windows, touched on the event-loop thread only.
    std::vector<GtkWebWindow*> windows;
    std::vector<GtkChildWebview*> children;
    // Events on their way to the application's windows (made at init).
    std::shared_ptr<PageEventQueue> page_events;

    // Label of the window or child web view this is; empty when it is none of ours.
    std::string label_of(WebKitWebView* view) const;
    // The own web view of an application window (not a popup's, not a child's):
    // the only web views the command channel and the schemes answer.
    bool is_app_view(WebKitWebView* view) const;
};

// Queues fn on the default main context; safe from any thread, and it always
// runs on the event-loop thread, never on the caller's.
void post_to_main(std::function<void()> fn);

// Offers the text as the clipboard's content, on the event-loop thread. The
// clipboard asks for it only when it is pasted, and a large text then goes
// out in pieces from the loop, so no key waits for a whole copy of it.
bool offer_clipboard_text(std::shared_ptr<const std::string> text);

// True when the web view's current page is on the application's own origin.
bool shows_app_origin(WebKitWebView* view);

// The custom schemes of a web context: the application's own origin, the
// command channel and every scheme the application registered.
void register_uri_schemes(GtkBackend::State& state, WebKitWebContext* context);
void register_command_channel(GtkBackend::State& state, WebKitWebContext* context);

// Stops the caret of focused page fields from blinking once the user's
// gtk-cursor-blink-timeout has passed without input, as GTK's own fields do,
// and takes the keyboard focus from the web views till the next input, which
// gives it back and starts the blink again. Once, after GTK is initialised.
void limit_caret_blink();

}  // namespace quorvy::framework::gtk
