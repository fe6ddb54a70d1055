// The approval commands: the user answers, stops, takes over and auto-allows
// the agents through the gate. None emits an event: the asking side does.
#include "browser/agent_commands.hpp"

#include <algorithm>
#include <mutex>

#include "browser/agent_gate.hpp"
#include "browser/agent_tabs.hpp"
#include "browser/browser.hpp"
#include "command/command_table.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::browser::agent {

namespace {

using Fail = std::unexpected<std::string>;
using agent_tabs::Found;

// Guards g_cancel_all, which set_cancel_all writes and browser_agent_close_all copies.
std::mutex g_cancel_mutex;
CancelAll g_cancel_all;

// Ten minutes in milliseconds: both the upper limit of keepMs and the value used when it is
// absent.
constexpr std::uint64_t kKeepMax = 600000;
constexpr std::string_view kNoPage = "This browser has no page open.";

// A chat or a run; the user and text that does not parse are "bad owner".
std::expected<Owner, std::string> agent_owner(const std::string& text) {
    auto owner = Owner::parse(text);
    if (!owner || owner->is_user()) return Fail(std::string(owner::kBadOwner));
    return *owner;
}

// The owner's tab with a live web view, or the refusal's text.
std::expected<Found, std::string> found_view(framework::AppHandle& app, const Owner& owner,
                                             const std::optional<std::string>& tab) {
    // Two kinds of failure meet here: a refusal becomes the error text, while a Found without a
    // view is passed on as it is, so a caller that needs the view must test for it.
    auto found = agent_tabs::view_of(app, owner, tab);
    if (auto* refusal = std::get_if<tabs::TabRefusal>(&found)) return Fail(std::string(tabs::refusal_text(*refusal)));
    return std::get<Found>(found);
}

Json browser_agent_list(framework::AppHandle* app) {
    // The lock lasts for this statement only, so the loop calls browser_of without holding the tab
    // table.
    const auto owners = tabs::TABS().lock_ignoring_poison()->agent_owners();
    Json out = Json::array();
    for (const auto& [owner, used] : owners) out.push_back(agent_tabs::browser_of(*app, owner).to_json());
    return out;
}

std::expected<Json, std::string> browser_agent_tabs(framework::AppHandle* app, std::string owner_text) {
    auto owner = agent_owner(owner_text);
    if (!owner) return Fail(owner.error());
    return agent_tabs::browser_of(*app, *owner).to_json();
}

std::expected<void, std::string> browser_agent_select(framework::AppHandle* app, std::string owner_text,
                                                      std::string tab) {
    auto owner = agent_owner(owner_text);
    if (!owner) return Fail(owner.error());
    // The table's lock is released once set_current has returned, before the refusal text is made
    // or emit_tabs runs.
    if (auto refused = tabs::TABS().lock_ignoring_poison()->set_current(*owner, tab))
        return Fail(std::string(tabs::refusal_text(*refused)));
    agent_tabs::emit_tabs(*app, *owner);
    return {};
}

std::expected<Json, std::string> browser_agent_show(framework::AppHandle* app, std::string owner_text,
                                                    std::optional<std::string> tab, Bounds bounds) {
    auto owner = agent_owner(owner_text);
    if (!owner) return Fail(owner.error());
    // Three results are possible: an error, a value for the front end, or success with nothing in
    // it, which is answered as null.
    auto shown = agent_tabs::display(*app, *owner, tab, bounds);
    if (!shown) return Fail(shown.error());
    return *shown ? Json(**shown) : Json(nullptr);
}

std::expected<void, std::string> browser_agent_set_bounds(framework::AppHandle* app, Bounds bounds) {
    // Only the displayed tab is moved. Having none, or finding no view for its id, counts as
    // success because there is nothing to place.
    auto id = agent_tabs::displayed();
    if (!id) return {};
    auto view = browser::view_of(*app, *id);
    if (!view) return {};
    return place(*view, bounds);
}

std::expected<void, std::string> browser_agent_hide(framework::AppHandle* app, std::optional<std::string> owner_text) {
    std::optional<Owner> owner;
    // An absent owner is passed on as empty, while a text that does not parse is refused and never
    // treated as absent.
    if (owner_text) {
        auto parsed = agent_owner(*owner_text);
        if (!parsed) return Fail(parsed.error());
        owner = *parsed;
    }
    agent_tabs::undisplay_of(*app, owner);
    return {};
}

std::expected<void, std::string> browser_agent_nav(framework::AppHandle* app, std::string owner_text,
                                                   std::optional<std::string> tab, std::string action) {
    auto owner = agent_owner(owner_text);
    if (!owner) return Fail(owner.error());
    auto found = found_view(*app, *owner, tab);
    if (!found) return Fail(found.error());
    // found holds a value here, but that value may itself be empty; the dereference below needs
    // this test.
    if (!*found) return Fail(std::string(kNoPage));
    auto& view = (*found)->second;
    // Back and forward run as script in the page, while reload is asked of the web view itself.
    // Any other word is an error that names the action.
    if (action == "back")
        view->eval("history.back()");
    else if (action == "forward")
        view->eval("history.forward()");
    else if (action == "reload")
        view->reload();
    else
        return Fail(std::string(kUnknownAction) + action);
    return {};
}

// The engine here offers no page capture: the answer is always null.
std::expected<Json, std::string> browser_agent_capture(framework::AppHandle* app, std::string owner_text) {
    auto owner = agent_owner(owner_text);
    if (!owner) return Fail(owner.error());
    // The lookup is still made so that a bad owner or a refused tab is reported as an error
    // instead of null.
    auto found = found_view(*app, *owner, std::nullopt);
    if (!found) return Fail(found.error());
    return Json(nullptr);
}

std::expected<void, std::string> browser_agent_close(framework::AppHandle* app, std::string owner_text) {
    auto owner = agent_owner(owner_text);
    if (!owner) return Fail(owner.error());
    agent_tabs::close_owner(*app, *owner, false, "closed");
    return {};
}

std::expected<void, std::string> browser_agent_release(framework::AppHandle* app, std::string owner_text,
                                                       std::optional<std::uint64_t> keep_ms) {
    auto owner = agent_owner(owner_text);
    if (!owner) return Fail(owner.error());
    // No keepMs gives 600000, 900000 is cut to 600000, and 5000 stays 5000.
    agent_tabs::release(*app, *owner, std::min(keep_ms.value_or(kKeepMax), kKeepMax));
    return {};
}

void browser_agent_close_all(framework::AppHandle* app) {
    // The agents' browsers are signed out first and the delegated tasks are cancelled after that.
    agent_tabs::sign_out(*app);
    CancelAll cancel;
    {
        // The callback is copied under the lock and called outside it, so it may take its time or
        // call set_cancel_all itself without a deadlock.
        std::lock_guard lock(g_cancel_mutex);
        cancel = g_cancel_all;
    }
    if (cancel) cancel(*app);
}

void browser_agent_signed_in() { owner::sessions().set_signed_out(false); }

void browser_agent_settings(std::uint64_t idle_minutes) {
    // Larger values are cut to the maximum; smaller ones, 0 included, are stored as sent.
    agent_tabs::IDLE_MINUTES().store(std::min(idle_minutes, agent_tabs::kIdleMinutesMax));
}

// False means that the answer had no effect: the id is unknown, or its question was already
// answered, ran out or was cut by a stop.
bool browser_agent_respond(std::string id, bool allow) { return GATE().respond(id, allow); }

std::expected<void, std::string> browser_agent_stop(std::optional<std::string> owner_text) {
    auto owner = owner_arg(owner_text);
    if (!owner) return std::unexpected(owner.error());
    const auto key = owner->key();
    // The auto-allow window closes before the gate refuses the waiting questions. In the other
    // order, an agent that got its refusal could ask again at once and pass through the open
    // window.
    set_auto(key, 0);
    GATE().stop(key);
    return {};
}

std::expected<void, std::string> browser_agent_take_over(std::string owner_text, bool on) {
    auto owner = Owner::parse(owner_text);
    if (!owner || owner->is_user()) return std::unexpected(std::string(owner::kBadOwner));
    // Turning this on also refuses the owner's waiting questions. Turning it off only lifts the
    // pause; approvals given earlier still hold.
    GATE().set_paused(owner->key(), on);
    return {};
}

std::expected<void, std::string> browser_agent_auto_allow(std::uint64_t seconds, std::optional<std::string> owner_text) {
    auto owner = owner_arg(owner_text);
    if (!owner) return std::unexpected(owner.error());
    // The seconds replace any open window and are capped in set_auto; 0 closes the window.
    set_auto(owner->key(), seconds);
    return {};
}

}  // namespace

// Binds the approval commands too, so one call covers the whole set.
void register_commands(command::CommandTable& table) {
    register_approval_commands(table);
    table.bind_fn("browser_agent_list", &browser_agent_list, {"app"});
    table.bind_fn("browser_agent_tabs", &browser_agent_tabs, {"app", "owner"});
    table.bind_fn("browser_agent_select", &browser_agent_select, {"app", "owner", "tab"});
    table.bind_fn("browser_agent_show", &browser_agent_show, {"app", "owner", "tab", "bounds"});
    table.bind_fn("browser_agent_set_bounds", &browser_agent_set_bounds, {"app", "bounds"});
    table.bind_fn("browser_agent_hide", &browser_agent_hide, {"app", "owner"});
    table.bind_fn("browser_agent_nav", &browser_agent_nav, {"app", "owner", "tab", "action"});
    table.bind_fn("browser_agent_capture", &browser_agent_capture, {"app", "owner"});
    table.bind_fn("browser_agent_close", &browser_agent_close, {"app", "owner"});
    // The names in braces are matched to the parameters by position, so their order must follow
    // the function's signature; the spelling is that of the front end, as in keepMs for keep_ms.
    table.bind_fn("browser_agent_release", &browser_agent_release, {"app", "owner", "keepMs"});
    table.bind_fn("browser_agent_close_all", &browser_agent_close_all, {"app"});
    table.bind_fn("browser_agent_signed_in", &browser_agent_signed_in, {});
    table.bind_fn("browser_agent_settings", &browser_agent_settings, {"idleMinutes"});
    // Starts from the links already installed and changes four of them, so the others are kept
    // when the set is written back.
    auto links = agent_links();
    links.may_open_popup = may_open_popup;
    links.open_tab_as = agent_tabs::open_popup_tab;
    links.return_shown = [](framework::AppHandle& app) { agent_tabs::undisplay_of(app, std::nullopt); };
    // Without an owner the gate forgets all approvals and refuses all waiting questions; pauses
    // and auto-allow windows stay as they are.
    links.stop_gate = [] { GATE().stop(std::nullopt); };
    set_agent_links(std::move(links));
}

void set_cancel_all(CancelAll cancel) {
    // Replaces any earlier callback. An empty function is allowed: browser_agent_close_all then
    // skips the cancelling.
    std::lock_guard lock(g_cancel_mutex);
    g_cancel_all = std::move(cancel);
}

void register_approval_commands(command::CommandTable& table) {
    table.bind_fn("browser_agent_respond", &browser_agent_respond, {"id", "allow"});
    table.bind_fn("browser_agent_stop", &browser_agent_stop, {"owner"});
    table.bind_fn("browser_agent_take_over", &browser_agent_take_over, {"owner", "on"});
    table.bind_fn("browser_agent_auto_allow", &browser_agent_auto_allow, {"seconds", "owner"});
}

std::expected<Json, std::string> in_app_job(framework::AppHandle& app, std::string tool, Json args, Owner owner) {
    // Runs the tool on the current thread, because the in-app mark that as_in_app_agent sets is
    // thread-local.
    return as_in_app_agent(app, tool, args, owner);
}

}  // namespace quorvy::browser::agent
