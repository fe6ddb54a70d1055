#pragma once
// The state of one browser tab as the front end gets it: "browser-state" for
// user tabs, "browser-agent-state" for agent tabs (which carry an owner key).
#include <optional>
#include <string>

#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::browser {

struct BrowserState {
    std::string tab_id;
    std::optional<std::string> url;   // null when the event does not report it
    std::optional<std::string> title;
    std::optional<bool> loading;
    // Each left out when absent.
    std::optional<std::string> favicon, favicon_dark, favicon_for, load_error, owner;

    // tabId, url, title, loading, then the present ones of favicon,
    // faviconDark, faviconFor, loadError and owner, in that order.
    common::json::Json to_json() const;
};

inline constexpr const char* kStateEvent = "browser-state";
inline constexpr const char* kAgentStateEvent = "browser-agent-state";

// Sends the state to the main window; the event follows the owner key.
void emit_state(framework::AppHandle& app, const BrowserState& state);

}  // namespace quorvy::browser
