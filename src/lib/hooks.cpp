// The page-load hook and the window-event listener.
#include <algorithm>

#include "agent_code/processes/cli_input.hpp"
#include "lib/run.hpp"
#include "lib/shell_state.hpp"
#include "lib/tray.hpp"
#include "terminal/terminal.hpp"

namespace quorvy::lib {

namespace {
bool is_preview_label(std::string_view label) {
    constexpr std::string_view prefix = "preview-";
    if (!label.starts_with(prefix) || label.size() == prefix.size()) return false;
    return std::all_of(label.begin() + prefix.size(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_browser_popup_label(std::string_view label) { return label.starts_with("browser-popup-"); }
}  // namespace

void handle_page_load(framework::AppHandle& app, const framework::PageLoadEvent& event) {
    if (event.webview_label != "main" || event.phase != framework::PageLoadEvent::Phase::Started) return;
    // A reload of the front end: terminal process trees on a thread of their
    // own (the window must not wait), then the agent command-line inputs.
    terminal::stop_all_trees_in_background(app);
    agent_code::cli_input::close_all();
}

void handle_window_event(framework::AppHandle& app, const framework::WindowEvent& event) {
    if (event.kind != framework::WindowEvent::Kind::CloseRequested) return;
    if (is_preview_label(event.label) || is_browser_popup_label(event.label)) return;
    const auto* flag = app.try_state<CloseToTray>();
    if (!flag || !flag->enabled.load()) return;
    // Without a tray nothing could bring a hidden window back: let it close.
    if (!app.tray_by_id(kMainTray)) return;
    event.prevent_close();
    if (auto window = app.get_window(event.label)) window->hide();
}

}  // namespace quorvy::lib
