// The user's browser commands and browser_site_icon. The dispatcher runs them
// on the blocking pool; the registry lock is held only for each registry step,
// never while a web view is touched.
#include <algorithm>
#include <array>

#include "browser/agent_commands.hpp"
#include "browser/browser.hpp"
#include "browser/favicon.hpp"
#include "browser/tabs.hpp"
#include "browser_url/url_guard.hpp"
#include "command/command_table.hpp"
#include "framework/app_handle.hpp"
#include "framework/window.hpp"

namespace quorvy::browser {

namespace {

using Json = common::json::Json;
using Fail = std::unexpected<std::string>;

// Turns one of the fixed message constants into an error that any of the commands' result types
// accepts.
Fail fail(std::string_view text) { return Fail(std::string(text)); }

// 1 to 6 ASCII digits, and not an agent's tab.
bool user_tab_id(const std::string& id) {
    // The empty check is needed because all_of is true for an empty string. "123456" passes,
    // "1234567" and "12a" do not. Only a well-formed id goes on to the registry and later into a
    // web view label.
    if (id.empty() || id.size() > 6 || !std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    return tabs::TABS().lock_ignoring_poison()->owner_of(id).is_user();
}

// Returns a copy of the ids in registry order, so callers can hide or close views after the lock
// is released.
std::vector<std::string> user_tabs() {
    auto registry = tabs::TABS().lock_ignoring_poison();
    std::vector<std::string> out;
    for (const auto& id : registry->order)
        if (registry->owner_of(id).is_user()) out.push_back(id);
    return out;
}

// The tab a command names, or the active user tab.
std::expected<WebviewPtr, std::string> target_view(framework::AppHandle& app, const std::optional<std::string>& tab) {
    // A bad id is an error of its own; it does not fall back to the active tab.
    if (tab && !user_tab_id(*tab)) return fail(kBadTabId);
    auto view = tab ? view_of(app, *tab) : active_view(app);
    if (!view) return fail(kNotOpen);
    return view;
}

// Hands out an id and nothing more; the web view is made by the first browser_show for it.
std::string browser_new_tab() { return tabs::TABS().lock_ignoring_poison()->next_id(); }

// Shows one user tab and hides the others, creating its web view if needed, and returns the tab's
// id. The tab is the named one, else the active one, else a new one.
std::expected<std::string, std::string> browser_show(framework::AppHandle* app, Bounds bounds,
                                                     std::optional<std::string> input, std::optional<std::string> tab) {
    std::optional<url::Url> address;
    if (input) {
        // Checked before any tab is hidden or activated, so an address that cannot be opened
        // leaves everything as it was.
        address = url_guard::from_input(*input);
        if (!address) return fail(kCantOpen);
    }
    std::string id;
    if (tab) {
        if (!user_tab_id(*tab)) return fail(kBadTabId);
        id = *tab;
    } else if (auto active = tabs::active_tab()) {
        id = *active;
    } else {
        id = tabs::TABS().lock_ignoring_poison()->next_id();
    }
    // The other views are hidden first, because they share the main window and could otherwise
    // cover the chosen one.
    for (const auto& other : user_tabs())
        if (other != id)
            if (auto view = view_of(*app, other)) view->hide();
    tabs::TABS().lock_ignoring_poison()->activate(id);
    // The tab already has a view: move it, show it, and navigate only if an address was given.
    // Without one the page stays as it is, so switching tabs does not reload.
    if (auto view = view_of(*app, id)) {
        if (auto placed = place(*view, bounds); !placed) return Fail(placed.error());
        view->show();
        if (address)
            if (auto went = view->navigate(address->href()); !went) return Fail(went.error());
        return id;
    }
    // A new view needs some address, so a tab opened without input starts blank. Parsing the
    // constant cannot fail, which is why the result is dereferenced unchecked.
    auto made = create(*app, id, address ? *address : *url::parse("about:blank"), bounds);
    if (!made) return Fail(made.error());
    return id;
}

std::expected<void, std::string> browser_set_bounds(framework::AppHandle* app, Bounds bounds) {
    auto view = active_view(*app);
    // Having no open tab is not an error here: a resize of the browser area simply has nothing to
    // move.
    if (!view) return {};
    return place(*view, bounds);
}

// The views are hidden, not closed, so their pages live on and browser_show can bring them back.
void browser_hide(framework::AppHandle* app) {
    for (const auto& id : user_tabs())
        if (auto view = view_of(*app, id)) view->hide();
    if (auto main = app->get_window(std::string(kMainWindow))) main->focus_web_view();
}

std::expected<void, std::string> browser_nav(framework::AppHandle* app, std::string action,
                                             std::optional<std::string> tab) {
    // The view is looked up before the action is checked, so with no tab open even an unknown
    // action reports that the browser is not open.
    auto view = target_view(*app, tab);
    if (!view) return Fail(view.error());
    if (action == "back")
        (*view)->eval("history.back()");
    else if (action == "forward")
        (*view)->eval("history.forward()");
    else if (action == "reload")
        (*view)->reload();
    else if (action == "stop")
        (*view)->eval("window.stop()");
    else
        return Fail(std::string(kUnknownAction) + action);
    return {};
}

std::expected<void, std::string> browser_zoom(framework::AppHandle* app, double level) {
    auto view = target_view(*app, std::nullopt);
    if (!view) return Fail(view.error());
    // Levels outside the range are pulled to its ends and not refused: 5.0 becomes 3.0 and 0.1
    // becomes 0.3.
    return (*view)->set_zoom(std::clamp(level, 0.3, 3.0));
}

// Searches the active user tab only. Success means the script was handed to the page; whether the
// text was found is not reported.
std::expected<void, std::string> browser_find(framework::AppHandle* app, std::string text, bool backwards) {
    auto view = target_view(*app, std::nullopt);
    if (!view) return Fail(view.error());
    (*view)->eval(find_script(text, backwards));
    return {};
}

std::expected<Json, std::string> browser_close_tab(framework::AppHandle* app, std::string tab) {
    if (!user_tab_id(tab)) return fail(kBadTabId);
    // A tab whose view was never made is still removed from the registry below.
    if (auto view = view_of(*app, tab)) view->close();
    // The id that remove() returns goes to the caller as JSON, or null when there is none.
    auto active = tabs::TABS().lock_ignoring_poison()->remove(tab);
    return active ? Json(*active) : Json(nullptr);
}

void browser_close(framework::AppHandle* app) {
    // One copy serves both calls, so they come from the same set of links even if the links are
    // replaced meanwhile.
    const auto agent = agent_links();
    // Must come before the views are closed, while the agent browser shown in the main window can
    // still be moved back.
    if (agent.return_shown) agent.return_shown(*app);
    // The whole order, agent tabs included, unlike user_tabs(). It is copied because the lock must
    // not be held while views are closed.
    std::vector<std::string> all = tabs::TABS().lock_ignoring_poison()->order;
    for (const auto& id : all)
        if (auto view = view_of(*app, id)) view->close();
    tabs::TABS().lock_ignoring_poison()->clear();
    if (agent.stop_gate) agent.stop_gate();
}

std::expected<void, std::string> browser_devtools() { return fail(kNoDevtools); }
std::expected<void, std::string> browser_snapshot() { return fail(kNoSnapshot); }

// Answers null both for an address that is not a public web address and for a site without an
// icon. A cache miss blocks on the network.
Json browser_site_icon(std::string address) {
    auto icon_url = favicon::site_icon_url(address);
    if (!icon_url) return nullptr;
    // No page host is passed, so the exception for a page's own local host does not apply here.
    auto icon = favicon::icon_for(*icon_url);
    return icon ? Json(*icon) : Json(nullptr);
}

}  // namespace

// The names are matched to the function's parameters by position, so the list must follow the
// parameter order. A name may differ from the parameter: browser_site_icon reads "url" into
// address.
void register_commands(command::CommandTable& table) {
    table.bind_fn("browser_new_tab", &browser_new_tab, {});
    table.bind_fn("browser_show", &browser_show, {"app", "bounds", "input", "tab"});
    table.bind_fn("browser_set_bounds", &browser_set_bounds, {"app", "bounds"});
    table.bind_fn("browser_hide", &browser_hide, {"app"});
    table.bind_fn("browser_nav", &browser_nav, {"app", "action", "tab"});
    table.bind_fn("browser_zoom", &browser_zoom, {"app", "level"});
    table.bind_fn("browser_find", &browser_find, {"app", "text", "backwards"});
    table.bind_fn("browser_close_tab", &browser_close_tab, {"app", "tab"});
    table.bind_fn("browser_close", &browser_close, {"app"});
    table.bind_fn("browser_devtools", &browser_devtools, {});
    table.bind_fn("browser_snapshot", &browser_snapshot, {});
    table.bind_fn("browser_site_icon", &browser_site_icon, {"url"});
    agent::register_commands(table);
}

}  // namespace quorvy::browser
