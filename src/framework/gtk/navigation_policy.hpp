#pragma once
// Private to the GTK backend: the navigation hooks asked from WebKit's
// policy decisions.
#include <string>

#include "framework/gtk/backend_state.hpp"

namespace quorvy::framework::gtk {

// Asks the application's navigation hooks before a web view shows a page.
void connect_navigation_policy(GtkBackend::State& state, WebKitWebView* view);
// The address of the document the web view shows: set when a load commits,
// so a provisional or refused load never changes it. Empty before the first.
// Only keeps the committed address (for web views with a policy of their own).
void connect_committed_uri(WebKitWebView* view);
std::string committed_uri(WebKitWebView* view);
// Marks a navigation that the program itself asked for (Window::navigate).
void note_program_navigation(WebKitWebView* view, const std::string& url);

}  // namespace quorvy::framework::gtk
