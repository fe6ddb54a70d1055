#pragma once
// The page scripts of the built-in browser's tabs and the scripts the browser
// evaluates in a page. Each initialization script checks its flag on window
// first, so it acts once per document, and never throws into the page.
#include <string>
#include <string_view>

namespace quorvy::browser::page_scripts {

// Every tab: Ctrl, Meta and middle clicks and target=_blank on http(s) links
// become window.open(url, "_blank"), which the new-window hook turns into a tab.
std::string_view new_tab_links();
// Every tab: thin scrollbars at zero specificity, so the page's own style wins.
std::string_view scrollbars();
// User tabs: hands passkey requests to the application only where the page
// has a chrome.webview channel; WebKitGTK offers none, so it returns at once.
std::string_view passkey_bridge();
// Agent tabs: credentials, capture, clipboard reads, location and
// notifications refused, in every window the page can reach.
std::string_view agent_lockdown();
// Scheduled runs' tabs: alert does nothing, confirm is false, prompt is null.
std::string_view headless_dialogs();

// The icon discovery script; its result is "<light url> <dark url>".
std::string_view icon_finder();

// window.find for the text, or clearing the selection for empty text.
std::string find_script(std::string_view text, bool backwards);

}  // namespace quorvy::browser::page_scripts
