#pragma once
// The built-in browser's tab web views and the user's browser commands. A
// tab's web view is a child of its window labelled "quorvy-browser-<tab id>":
// user tabs live in the main window, agent tabs in the agent host window.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/owner.hpp"
#include "browser/page_scripts.hpp"
#include "browser_url/whatwg_url.hpp"
#include "common/json_read.hpp"
#include "framework/webview.hpp"

namespace quorvy::framework {
class AppHandle;
class Window;
}  // namespace quorvy::framework
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::browser {

using owner::Owner;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kMainWindowMissing = "main window not found";
inline constexpr std::string_view kNotOpen = "The browser is not open.";
inline constexpr std::string_view kBadTabId = "bad tab id";
inline constexpr std::string_view kCantOpen = "That address can't be opened here.";
inline constexpr std::string_view kUnknownAction = "unknown browser action: ";
inline constexpr std::string_view kNoDevtools = "DevTools are only in development builds.";
inline constexpr std::string_view kNoSnapshot = "not available on this platform";
inline constexpr std::string_view kTabOpenedEvent = "browser-tab-opened";
inline constexpr std::string_view kPopupPrefix = "browser-popup-";

// Where a tab sits in its window, in logical pixels from the client area's top left.
struct Bounds {
    double x = 0, y = 0, width = 0, height = 0;
};

using WebviewPtr = std::shared_ptr<framework::Webview>;

// A user tab in the main window.
std::expected<WebviewPtr, std::string> create(framework::AppHandle& app, const std::string& tab_id,
                                              const url::Url& url, const Bounds& bounds);
// Any tab: its page scripts and hooks follow the owner.
std::expected<WebviewPtr, std::string> create_in(framework::AppHandle& app, framework::Window& window,
                                                 const std::string& tab_id, const url::Url& url, const Bounds& bounds,
                                                 const Owner& owner);
// Position first, then a size of at least 1 x 1.
std::expected<void, std::string> place(framework::Webview& view, const Bounds& bounds);
WebviewPtr view_of(framework::AppHandle& app, std::string_view tab_id);
// The web view of the user's active tab.
WebviewPtr active_view(framework::AppHandle& app);
// The sign-in popup a user tab's page asked for with a window size.
std::expected<std::shared_ptr<framework::Window>, std::string> popup_window(framework::AppHandle& app,
                                                                            const std::string& url,
                                                                            const framework::NewWindowRequest& request);
using page_scripts::find_script;

// What the agent browsers add to the tabs' hooks and to browser_close; each
// left empty refuses or skips: agent popups are refused, nothing is moved back.
struct AgentLinks {
    // May this owner's pages open popups to the (lower-case) host?
    std::function<bool(const Owner& owner, const std::string& host)> may_open_popup;
    // Opens the address as a new tab of the owner's agent browser.
    std::function<std::expected<void, std::string>(framework::AppHandle& app, const Owner& owner,
                                                    const std::string& url)>
        open_tab_as;
    // Moves the agent browser shown in the main window back to its host window.
    std::function<void(framework::AppHandle& app)> return_shown;
    // Stops the approval gate for every owner.
    std::function<void()> stop_gate;
};
void set_agent_links(AgentLinks links);
AgentLinks agent_links();

// The user's browser commands and browser_site_icon.
void register_commands(command::CommandTable& table);

// Joins the icon threads; the exit sequence calls it.
void shutdown();

}  // namespace quorvy::browser

namespace quorvy::common {
template <>
struct FromJson<browser::Bounds> {
    static constexpr std::string_view expecting = "struct Bounds";
    static Result<browser::Bounds> read(const Json& v);
};
}  // namespace quorvy::common
