#pragma once
// The agent browsers: each chat's or run's tabs, kept in the tab registry with
// their owner. Their web views live in one hidden host window; at most one is
// moved into the main window while the user looks at it. Lock order: flip,
// then displayed, then the registry; every other lock is taken alone.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "browser/browser.hpp"
#include "browser/owner.hpp"
#include "browser/tabs.hpp"
#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
class Window;
}  // namespace quorvy::framework

namespace quorvy::browser::agent_tabs {

using owner::Owner;
using Json = common::json::Json;

inline constexpr std::string_view kHostLabel = "quorvy-browser-agents";
inline constexpr std::string_view kHostTitle = "agent-browser-host";
inline constexpr double kHostWidth = 1280, kHostHeight = 800;
inline constexpr std::size_t kTabLimit = 4, kRunLimit = 3, kChatLimit = 4;
inline constexpr std::string_view kNotAgent = "not an agent browser";
inline constexpr std::string_view kClosedForGood =
    "This browser is closed for good (its scheduled run ended, or the user signed out).";
inline constexpr std::string_view kNotSecured = "the agent browser could not be secured: ";
inline constexpr std::string_view kTabsEvent = "browser-agent-tabs";
inline constexpr std::string_view kClosedEvent = "browser-agent-closed";
inline constexpr std::uint64_t kIdleMinutesMax = 1440;

std::string tab_limit_text();
std::string run_limit_text();
std::string chat_limit_text();

struct AgentTab {
    std::string id;
    std::string url;
    bool current = false;
};
struct Ended {
    std::string url;
    std::uint64_t at = 0;
    std::string reason;
};
struct AgentBrowser {
    std::string owner;
    std::vector<AgentTab> tabs;
    std::optional<std::string> shown;
    bool paused = false;
    std::optional<Ended> ended;
    Json to_json() const;
};

// The idle limit of chat browsers in minutes; 0 means never.
std::atomic<std::uint64_t>& IDLE_MINUTES();

// Stamps the owner's agent browser as used now; nothing for the user.
void touch(const Owner& owner);
std::expected<std::shared_ptr<framework::Window>, std::string> host_window(framework::AppHandle& app);

using Found = std::optional<std::pair<std::string, WebviewPtr>>;
// The named tab or the owner's current one, with its live web view.
std::variant<Found, tabs::TabRefusal> view_of(framework::AppHandle& app, const Owner& owner,
                                              const std::optional<std::string>& tab_id);
// Counts, checks and registers under the caller's one hold of the registry lock.
std::expected<std::string, std::string> reserve_tab(tabs::Tabs& registry, const Owner& owner, bool make_current,
                                                    std::uint64_t now);
std::expected<std::pair<std::string, WebviewPtr>, std::string> open_tab_as(framework::AppHandle& app,
                                                                           const Owner& owner, const url::Url& address,
                                                                           bool make_current);
// A page's popup that the gate let through, as a new tab that becomes
// current only when the owner has none.
std::expected<void, std::string> open_popup_tab(framework::AppHandle& app, const Owner& owner,
                                                const std::string& address);
AgentBrowser browser_of(framework::AppHandle& app, const Owner& owner);
void emit_tabs(framework::AppHandle& app, const Owner& owner);

std::expected<std::optional<std::string>, std::string> display(framework::AppHandle& app, const Owner& owner,
                                                               const std::optional<std::string>& tab_id,
                                                               const Bounds& bounds);
void undisplay_of(framework::AppHandle& app, const std::optional<Owner>& owner);
std::optional<std::string> displayed();
bool is_displayed(const std::string& tab_id);
// The displayed tab's owner, or none when nothing is shown.
std::optional<Owner> displayed_owner();

void close_owner(framework::AppHandle& app, const Owner& owner, bool keep_record, const std::string& reason);
void release(framework::AppHandle& app, const Owner& owner, std::uint64_t keep_ms);
void sign_out(framework::AppHandle& app);

// Owners released with a keep time, and when the sweeper is to close them.
std::vector<std::pair<Owner, std::uint64_t>> releases();

}  // namespace quorvy::browser::agent_tabs

namespace quorvy::browser {
// A new tab for whoever calls: an agent caller's own tab, else a user tab the
// front end creates when it shows it.
std::expected<std::string, std::string> open_in_new_tab(framework::AppHandle& app, const url::Url& address);
}  // namespace quorvy::browser
