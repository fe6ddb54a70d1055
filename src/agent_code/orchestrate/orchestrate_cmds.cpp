/*
 * Carries out the front end's orchestrator commands: arguments are checked, capped or reduced
 * here, then handed to orchestrate_run, orchestrate_context or the screen gate. Starting, waiting,
 * cancelling, clearing up after a deleted chat and building the agent catalogue go through
 * blocking, while the list, the saved parent context and the local run count are answered
 * directly. Delegate, result and cancel pass the owner "app", which marks the request as coming
 * from here and not from an MCP session. The catalogue and the local run count share the
 * orchestrator's locked state. register_commands ties the functions to their command names.
 */
#include "agent_code/orchestrate/orchestrate_cmds.hpp"

#include <algorithm>
#include <chrono>

#include "agent_code/orchestrate/orchestrate.hpp"
#include "agent_code/orchestrate/screen_gate.hpp"
#include "agent_code/files/unicode.hpp"
#include "browser/agent_commands.hpp"
#include "command/command_table.hpp"

namespace quorvy::agent_code::orchestrate_cmds {

namespace {

// Backslashes to "/", trailing "/" dropped, lower-cased.
std::string folder_key(std::string_view text) {
    // Separators are unified before the trailing ones are dropped, so a closing backslash goes
    // too: "C:\Work\App\" becomes "c:/work/app". A text of separators alone ends up empty.
    std::string s(text);
    for (char& c : s)
        if (c == '\\') c = '/';
    while (!s.empty() && s.back() == '/') s.pop_back();
    return unicode::lower(s);
}

}  // namespace

Json available() {
    Json agents = Json::array();
    for (auto kind : chat_cli::kAll) {
        Json a = Json::object();
        a["agent"] = std::string(chat_cli::word(kind));
        a["label"] = std::string(chat_cli::display_name(kind));
        a["installed"] = chat_cli::find(kind).has_value();
        agents.push_back(std::move(a));
    }
    std::size_t running = 0;
    {
        // The lock lasts only for this block and is released before the answer is put together. If
        // it cannot be had, running stays 0 and the catalogue is still returned.
        auto table = orchestrate::state::S().lock("orchestrator");
        if (table) running = (*table)->running();
    }
    Json out = Json::object();
    out["agents"] = std::move(agents);
    out["running"] = running;
    out["max_running"] = orchestrate::kMaxRunning;
    out["note"] = std::string(kModelNote);
    return out;
}

Json folders(const framework::AppHandle& app) {
    Json out = Json::array();
    for (const auto& r : load(app).roots) {
        Json f = Json::object();
        f["folder"] = r.id;
        f["name"] = r.name;
        out.push_back(std::move(f));
    }
    return out;
}

// The id must equal the text exactly as given, while name and path are compared through
// folder_key, so case, slash direction and surrounding blanks do not matter there. Roots are tried
// in stored order: when two share a name, the earlier one is returned.
std::optional<std::string> folder_id(const framework::AppHandle& app, std::string_view text) {
    const std::string key = folder_key(unicode::trim(text));
    for (const auto& r : load(app).roots)
        if (r.id == text || folder_key(r.name) == key || folder_key(r.path) == key) return r.id;
    return std::nullopt;
}

Result<Json> orchestrator_agents(App app) {
    return blocking(app, [] -> Result<Json> { return available(); });
}

// The id is checked before it becomes a key of the saved map. A second call for the same chat
// replaces both turns and brief, so leaving out the brief drops the earlier one.
Result<Json> orchestrator_parent_context(const std::string& chat_id, std::vector<orchestrate_context::Turn> turns,
                                         const std::optional<std::string>& brief) {
    if (!orchestrate_context::valid_chat_id(chat_id))
        return std::unexpected(std::string(orchestrate_context::kBadChatId));
    orchestrate_context::remember(chat_id, std::move(turns), brief);
    return Json(nullptr);
}

Result<Json> orchestrator_delegate(App app, orchestrate_run::Request request,
                                   const std::optional<std::string>& parent_chat_id, const std::string& parent_mode,
                                   const std::optional<common::RootId>& parent_root_id) {
    orchestrate::Parent parent;
    parent.mode = std::string(orchestrate::normalise(parent_mode));
    parent.label = "Quorvy";
    // A malformed chat id or an empty root id is left unset and does not refuse the delegation;
    // the child then starts without that link to its parent.
    if (parent_chat_id && orchestrate_context::valid_chat_id(*parent_chat_id)) parent.chat_id = parent_chat_id;
    if (parent_root_id && !parent_root_id->empty()) parent.root_id = parent_root_id;
    // Parent and request are moved into the closure because the work may outlive this call's
    // arguments. It is mutable so that it can move them on to start, which means it can run only
    // once with its data intact.
    return blocking(app, [app, parent = std::move(parent), request = std::move(request)]() mutable -> Result<Json> {
        return orchestrate_run::start(*app, std::move(parent), std::move(request), "app");
    });
}

Result<Json> orchestrator_result(App app, const std::string& task_id, std::optional<std::uint64_t> wait_s) {
    // The cap is applied while the value is still unsigned, before it becomes a signed duration:
    // 500 gives 60 s, and a missing value gives 0.
    const std::chrono::seconds timeout(std::min(wait_s.value_or(0), kMaxResultWaitS));
    return blocking(app, [task_id, timeout] { return orchestrate_run::wait(task_id, timeout, "app"); });
}

Result<Json> orchestrator_cancel(App app, const std::string& task_id) {
    return blocking(app, [app, task_id] { return orchestrate_run::cancel(*app, task_id, "app"); });
}

Result<Json> orchestrator_list(App) { return orchestrate_run::list(); }

Result<Json> orchestrator_chat_deleted(App app, const std::string& chat_id) {
    if (!orchestrate_context::valid_chat_id(chat_id))
        return std::unexpected(std::string(orchestrate_context::kBadChatId));
    // The screen gate is told first, outside the blocking work, so the chat's revocation does not
    // wait for its children to be cancelled.
    orchestrate::screen_gate::revoke_chat(*app, chat_id);
    return blocking(app, [app, chat_id] -> Result<Json> {
        Json out = Json::object();
        out["cancelled"] = orchestrate_run::chat_deleted(*app, chat_id);
        return out;
    });
}

// Stores the front end's own count in the shared state, held to 12, so a report of 40 is kept as
// 12. Unlike the catalogue, a failed lock is reported as an error here.
Result<Json> orchestrator_local_running(App, std::uint64_t count) {
    auto table = orchestrate::state::S().lock();
    if (!table) return std::unexpected(std::string(exec::kPoisoned));
    (*table)->local_running = std::min(count, kMaxLocalRunning);
    return Json(nullptr);
}

void register_commands(command::CommandTable& table) {
    // Hooks the closing of the agent browsers to the cancelling of every running child.
    quorvy::browser::agent::set_cancel_all([](framework::AppHandle& app) { orchestrate_run::cancel_all(app); });
    // The names in each list stand in the order of the function's parameters; a parameter added or
    // moved there needs the same change here.
    table.bind_fn("orchestrator_delegate", &orchestrator_delegate,
                  {"app", "request", "parentChatId", "parentMode", "parentRootId"});
    table.bind_fn("orchestrator_result", &orchestrator_result, {"app", "taskId", "waitS"});
    table.bind_fn("orchestrator_cancel", &orchestrator_cancel, {"app", "taskId"});
    table.bind_fn("orchestrator_list", &orchestrator_list, {"app"});
    table.bind_fn("orchestrator_chat_deleted", &orchestrator_chat_deleted, {"app", "chatId"});
    table.bind_fn("orchestrator_local_running", &orchestrator_local_running, {"app", "count"});
    table.bind_fn("orchestrator_agents", &orchestrator_agents, {"app"});
    table.bind_fn("orchestrator_parent_context", &orchestrator_parent_context, {"chatId", "turns", "brief"});
    table.bind_fn("cli_chat_start", &cli_chat_start,
                  {"app", "cli", "rootId", "mode", "model", "resume", "prompt", "chatId", "browserOwner", "attended"});
    table.bind_fn("claude_chat_start", &claude_chat_start,
                  {"app", "rootId", "mode", "model", "resume", "prompt", "chatId", "browserOwner", "attended"});
    table.bind_fn("agent_browser_call", &agent_browser_call, {"app", "tool", "args", "owner"});
}

}  // namespace quorvy::agent_code::orchestrate_cmds
