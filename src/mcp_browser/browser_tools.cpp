/*
 * Routes browser tool calls from MCP callers to the functions that carry them out, and decides
 * whose browser a call may touch. call_from settles the owner and hands the call to the agent
 * gate; install registers call_as with that gate as the way back to the tool bodies. Those bodies
 * get no owner argument, and tabs_list reads the caller through owner::caller::read(). Errors are
 * converted at both crossings by from_tool and to_tool. Session lookups and screen capture come
 * from one process-wide Seam behind a mutex; until set_seam fills it, lookups find nothing and
 * screen_capture answers not ready.
 */
#include "mcp_browser/mcp_browser.hpp"

#include <mutex>

#include "browser/agent_gate.hpp"
#include "browser/browser.hpp"
#include "browser/tabs.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "framework/webview.hpp"
#include "mcp_browser/browser_act.hpp"
#include "mcp_browser/browser_fields.hpp"
#include "mcp_browser/browser_login.hpp"
#include "mcp_browser/browser_shot/browser_shot.hpp"
#include "mcp_browser/browser_upload/upload.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server/redact.hpp"

namespace quorvy::mcp::browser_tools {

using browser::owner::Owner;
namespace owner = browser::owner;

namespace {

constexpr std::string_view kChildRun = "child-run:";

std::mutex& seam_mutex() {
    static std::mutex m;
    return m;
}
// Hands out a reference, so a caller must hold seam_mutex() for as long as it uses it; set_seam
// and seam both do.
orchestrator::Seam& installed_seam() {
    static orchestrator::Seam s;
    return s;
}

// Works on the copy from seam(), so the installed function runs without the mutex held and may
// itself call seam(). With no function installed the result is empty, the same as for a session
// without information.
std::optional<orchestrator::SessionInfo> session_info(const std::optional<std::string>& session) {
    auto s = orchestrator::seam();
    return s.session ? s.session(session) : std::nullopt;
}


// Undoes to_tool: the kNotReady code becomes the not-ready kind of NativeError again instead of an
// ordinary failure that happens to carry that code.
Result from_tool(browser::agent::ToolResult r) {
    if (r) return std::move(*r);
    if (r.error().code == browser::agent::kNotReady) return std::unexpected(NativeError::not_ready());
    return std::unexpected(fail(r.error().code, r.error().message));
}

// Not ready must be sorted out first, because the last line dereferences the error's code.
browser::agent::ToolResult to_tool(Result r) {
    if (r) return std::move(*r);
    if (r.error().is_not_ready())
        return std::unexpected(browser::agent::ToolError{std::string(browser::agent::kNotReady),
                                                         std::string(browser::agent::kNotAvailable)});
    return std::unexpected(browser::agent::ToolError{*r.error().code, r.error().message});
}

}  // namespace

// A name that is blank after trimming counts as absent. With known "  " and client " Foo " the
// label is "External MCP client (claims: Foo)": the client's own name is marked as a claim, while
// a known label is shown bare.
std::string client_label(const std::optional<std::string>& known, const std::optional<std::string>& client) {
    if (known && !common::trim(*known).empty()) return std::string(common::trim(*known));
    if (client && !common::trim(*client).empty()) return "External MCP client (claims: " + std::string(common::trim(*client)) + ")";
    return "unknown";
}

// Replaces the whole set of functions at once. A caller that already took a copy from seam() goes
// on with the old set.
void orchestrator::set_seam(Seam s) {
    std::lock_guard lock(seam_mutex());
    installed_seam() = std::move(s);
}

// Returns a copy, so the functions can be called after the mutex is released and a concurrent
// set_seam cannot change them midway.
orchestrator::Seam orchestrator::seam() {
    std::lock_guard lock(seam_mutex());
    return installed_seam();
}

// The order of the checks decides the owner. An owner recorded for the session wins over
// everything derived from its name, even for a child run; no session at all means the user. The
// chat lookup comes before the terminal pane test, and a session that matches nothing is refused
// rather than given the user's browser.
std::expected<Owner, NativeError> BrowserTools::owner_of(const ToolCaller& caller) {
    if (caller.session)
        if (auto recorded = owner::session_owner(caller.session)) return *recorded;
    if (!caller.session) return Owner::user();
    if (caller.session->starts_with(kChildRun))
        return std::unexpected(fail(
            "no_browser", "This sub-agent has no browser of its own. Ask the agent that started you to do the browser part."));
    // For chat "42" the text parsed is "chat:42". When there is no chat, or the text does not
    // parse, control falls through to the pane test.
    if (auto info = session_info(caller.session); info && info->chat)
        if (auto parsed = Owner::parse("chat:" + *info->chat)) return *parsed;
    if (owner::is_terminal_pane(caller.session)) return Owner::user();
    return std::unexpected(fail("no_browser", "This session has no browser of its own in Quorvy."));
}

// Describes the caller for a screen capture. Unlike owner_of it refuses nobody: an unknown session
// still gets a label, at worst "unknown", and a session key.
CaptureCaller BrowserTools::capture_caller(const ToolCaller& caller) {
    const bool sub_agent = caller.session && caller.session->starts_with(kChildRun);
    const bool pane = owner::is_terminal_pane(caller.session);
    std::optional<orchestrator::SessionInfo> info;
    // A terminal pane is not looked up, so its chat, mode and parent label stay unset and its
    // label can only be the name the client claims.
    if (!pane) info = session_info(caller.session);
    std::optional<std::string> known;
    // The sub-agent wording takes precedence over the parent's label, so a delegated run is not
    // shown under its parent's name.
    if (sub_agent)
        known = (caller.agent ? *caller.agent : std::string("Agent")) + " (delegated sub-agent)";
    else if (info && info->parent)
        known = info->parent->label;
    if (pane) known.reset();
    CaptureCaller out;
    out.label = client_label(known, caller.agent);
    out.session_key = caller.session ? "mcp:" + *caller.session : "mcp-main";
    if (info) {
        out.chat_id = info->chat;
        if (info->parent) out.mode = info->parent->mode;
    }
    out.sub_agent = sub_agent;
    // Whether someone attends the turn is asked only for callers that are neither a pane nor a
    // sub-agent; without an installed attended_turn the answer is false.
    if (!pane && !sub_agent) {
        auto s = orchestrator::seam();
        out.attended = s.attended_turn ? s.attended_turn(caller.session) : false;
    }
    return out;
}

Result BrowserTools::call_from(std::string_view tool, Json args, const ToolCaller& caller) {
    // Handled before owner_of, so a caller without a browser, such as a child run, can still reach
    // screen capture.
    if (tool == "screen_capture") {
        auto s = orchestrator::seam();
        if (!s.screen_capture) return std::unexpected(NativeError::not_ready());
        return s.screen_capture(app_, args, capture_caller(caller));
    }
    auto chosen = owner_of(caller);
    if (!chosen) return std::unexpected(chosen.error());
    return from_tool(browser::agent::with_caller(*chosen, app_, std::string(tool), args));
}

// Picks the tool body by name and checks no ownership itself. An unknown name is reported as not
// ready, so a new tool needs its line here.
Result BrowserTools::call_as(framework::AppHandle& app, std::string_view tool, const Json& args) {
    if (tool == "browser_tabs_list") return tabs_list(app);
    if (tool == "browser_read_page") return read_page(app, args);
    if (tool == "browser_navigate") return browser_act::navigate(app, args);
    if (tool == "browser_click") return browser_act::click(app, args);
    if (tool == "browser_type") return browser_act::type_text(app, args);
    if (tool == "browser_wait") return browser_act::wait(app, args);
    if (tool == "browser_read_field") return browser_fields::read(app, args);
    if (tool == "browser_edit_field") return browser_fields::edit(app, args);
    if (tool == "browser_scroll") return browser_fields::scroll(app, args);
    // This path passes no_question; the separate screenshot hook set in install is the one that
    // chooses between each_time and gate.
    if (tool == "browser_screenshot") return browser_shot::run(app, args, browser_shot::AskMode::no_question);
    if (tool == "browser_upload_file") return browser_upload::upload(app, args);
    if (tool == "browser_login_options") return browser_login::options(app, args);
    if (tool == "browser_fill_login") return browser_login::fill(app, args);
    return std::unexpected(NativeError::not_ready());
}

// Refuses a paused browser first and a blocked one second, as tab_and_view_for does, but with the
// shorter closed text.
Result tabs_list(framework::AppHandle& app) {
    const auto caller = owner::caller::read();
    if (browser::agent::GATE().is_paused(caller.key())) return std::unexpected(fail("user_took_over", kTookOver));
    if (owner::is_blocked(caller)) return std::unexpected(fail("browser_closed", kClosedList));
    std::vector<std::string> ids;
    std::optional<std::string> current;
    {
        // The tab table is locked only while ids are copied. The web views are fetched after the
        // block ends, so the app is not called with the table locked.
        auto tabs = browser::tabs::TABS().lock_ignoring_poison();
        for (const auto& id : tabs->order)
            if (tabs->owner_of(id) == caller) ids.push_back(id);
        auto resolved = tabs->resolve(caller, std::nullopt);
        // A refusal from resolve leaves current empty, and then no tab is marked active.
        if (auto* id = std::get_if<std::optional<std::string>>(&resolved)) current = *id;
    }
    Json list = Json::array();
    for (const auto& id : ids) {
        auto view = app.get_webview(browser::tabs::label_of(id));
        // A tab can be gone, or have no view, by the time the lock is released; it is left out of
        // the list.
        if (!view) continue;
        Json tab = Json::object();
        tab["tab_id"] = id;
        tab["url"] = redact::scrub(view->url());
        tab["active"] = current == id;
        list.push_back(std::move(tab));
    }
    return Json{{"tabs", std::move(list)}};
}

// Out-of-range values are pulled to the nearest bound: 100 gives 500 and 250000 gives 100000. A
// negative or non-integer value counts as absent in count_arg and gives 20000.
std::uint64_t text_limit(const Json& args) {
    if (auto n = count_arg(args, "max_chars")) return std::clamp<std::uint64_t>(*n, 500, 100000);
    return 20000;
}

Result read_page(framework::AppHandle& app, const Json& args) {
    auto open = tab_and_view_for(app, args);
    if (!open) return std::unexpected(open.error());
    if (!*open)
        return std::unexpected(
            fail("browser_not_open", "This browser has no page open yet. Use browser_navigate to open one."));
    auto answer = eval_json(*(*open)->view, call_text(kSnapshotScript, {Json(text_limit(args)), Json(200)}));
    if (!answer) return answer;
    // Redaction runs on the page's answer before tab_id is added, so the id reaches the caller as
    // it is.
    redact::scrub_value(*answer);
    if (answer->is_object()) (*answer)["tab_id"] = tab_id_for(args);
    return answer;
}

// Connects both directions: the gate receives the tool functions, and the MCP side receives a
// factory that makes a new BrowserTools for each request for a host. Until this has run, neither
// side has these functions.
void install() {
    browser::agent::Tools tools;
    // The owner parameter is left unnamed because call_as does not take one.
    tools.call_as = [](framework::AppHandle& app, const std::string& tool, const Json& args, const Owner&) {
        return to_tool(BrowserTools::call_as(app, tool, args));
    };
    tools.screenshot = [](framework::AppHandle& app, const Json& args, bool caller_is_user) {
        return to_tool(browser_shot::run(app, args,
                                         caller_is_user ? browser_shot::AskMode::each_time : browser_shot::AskMode::gate));
    };
    browser::agent::set_tools(std::move(tools));
    set_browser_host([](framework::AppHandle& app) -> std::shared_ptr<NativeHost> {
        return std::make_shared<BrowserTools>(app);
    });
}

}  // namespace quorvy::mcp::browser_tools
