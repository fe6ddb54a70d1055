// The shell's own synchronous commands: the window and notification
// commands, process metrics and the quit for an update.
#include <chrono>
#include <thread>

#include "autostart/autostart.hpp"
#include "content_link/content_link.hpp"
#include "lib/run.hpp"
#include "lib/shell_state.hpp"
#include "process_metrics/process_metrics.hpp"

namespace quorvy::lib {

namespace {
using framework::AppHandle;
using Result = std::expected<void, std::string>;

// The flag is atomic, so no lock is needed; handle_window_event reads it afresh at each close
// request, and a change counts from the next one.
void set_close_to_tray(State<CloseToTray> state, bool enabled) { state.value.enabled.store(enabled); }

Result webview_print(CallingWindow window) { return window.window->act(framework::WindowAction::Print); }

// The unused parameters keep the command's argument list the same as on the platform that has it;
// here each call ends in the error.
std::expected<void, std::string> show_chat_notification(std::string, std::string, std::optional<std::string>,
                                                        std::optional<json>) {
    return std::unexpected(std::string("show_chat_notification is Windows-only"));
}

Result set_taskbar_badge(CallingWindow window, std::uint32_t count, std::optional<std::string>, AppHandle* app) {
    // Zero means no badge, not a badge that reads 0: a count of 0 becomes nullopt, a count of 3
    // becomes 3.
    const std::optional<std::int64_t> badge = count == 0 ? std::nullopt : std::optional<std::int64_t>(count);
    // The installed desktop entry is named after the application identifier.
    const std::string desktop_id = app->context().config.identifier + ".desktop";
    // Starts out as success and is overwritten inside the lambda. The lambda holds references to
    // these locals, so the call must not return before the lambda has run.
    Result out;
    const std::string label = window.window->label();
    // The window layer runs on the event loop; the command already does.
    app->run_on_main_sync([&] {
        // The cast is not checked at run time; it relies on the handle being a framework::App.
        out = static_cast<framework::App&>(*app).backend().set_launcher_badge(label, badge, desktop_id);
    });
    return out;
}

bool launch_at_login_status(AppHandle* app) { return autostart::effective(*app); }

std::expected<bool, std::string> set_launch_at_login(AppHandle* app, bool enabled) {
    return autostart::set_launch_at_login(*app, enabled);
}

// This and the next two do nothing here, yet stay bound so that a page calling them gets success
// instead of an unknown command.
void reposition_traffic_lights(CallingWindow, std::optional<double>, std::optional<double>) {}
void enable_modern_window_style(CallingWindow, std::optional<double>, std::optional<double>, std::optional<double>) {}
void enable_rounded_corners(CallingWindow, std::optional<double>, std::optional<double>) {}



json get_process_metrics() { return process_metrics::to_json(process_metrics::get_process_metrics()); }

// Answers at once; the exit follows 700 ms later.
void quit_for_update(State<CloseToTray> state, AppHandle* app) {
    // Cleared first, so that a close request during the delay closes the window instead of hiding
    // it in the tray.
    state.value.enabled.store(false);
    // The sleep sits on a blocking worker, which lets the command return at once. The lambda keeps
    // the bare app pointer, so the application must outlive the delay.
    app->runtime().spawn_blocking([app] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        app->exit(0);
    });
}

// Hands the page the content links that arrived before it listened, once.
Answer take_pending_links(Call& call) {
    auto inbox = call.state<content_link::Inbox>("inbox");
    if (!inbox) return std::unexpected(inbox.error());
    std::vector<content_link::ContentLink> taken;
    {
        auto links = (*inbox)->links.lock_ignoring_poison();
        // Swapping empties the inbox in one step under the lock, and the JSON is built after the
        // lock is gone. With two links waiting, the first call returns both and the next returns
        // an empty array.
        taken.swap(*links);
    }
    json out = json::array();
    for (const auto& link : taken) out.push_back(link.to_json());
    return out;
}

}  // namespace

// The names given to bind_fn follow the function's parameters one for one, including those that
// are not plain values, such as state, window and app. Adding or reordering a parameter means
// changing its list too.
void register_shell_commands(CommandTable& table) {
    table.bind("deep_link_take_pending", &take_pending_links);
    table.bind_fn("set_close_to_tray", &set_close_to_tray, {"state", "enabled"});
    table.bind_fn("webview_print", &webview_print, {"webview"});
    table.bind_fn("show_chat_notification", &show_chat_notification, {"title", "body", "icon", "channelId"});
    table.bind_fn("set_taskbar_badge", &set_taskbar_badge, {"window", "count", "iconPngBase64", "app"});
    table.bind_fn("launch_at_login_status", &launch_at_login_status, {"app"});
    table.bind_fn("set_launch_at_login", &set_launch_at_login, {"app", "enabled"});
    table.bind_fn("reposition_traffic_lights", &reposition_traffic_lights, {"window", "offsetX", "offsetY"});
    table.bind_fn("enable_modern_window_style", &enable_modern_window_style,
                  {"window", "cornerRadius", "offsetX", "offsetY"});
    table.bind_fn("enable_rounded_corners", &enable_rounded_corners, {"window", "offsetX", "offsetY"});
    // Bound all the same, so the page gets this fixed error text.
    table.bind("open_devtools", [](Call&) -> Answer { return std::unexpected(std::string("devtools_disabled_in_release")); });
    table.bind_fn("get_process_metrics", &get_process_metrics, {});
    table.bind_fn("quit_for_update", &quit_for_update, {"state", "app"});
}

}  // namespace quorvy::lib
