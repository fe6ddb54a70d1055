#include "agent_code/orchestrate/orchestrate_cmds.hpp"

#include "agent_code/orchestrate/orchestrate.hpp"
#include "agent_code/unicode.hpp"
#include "command/command_table.hpp"

namespace quorvy::agent_code::orchestrate_cmds {

namespace {

// Backslashes to "/", trailing "/" dropped, lower-cased.
std::string folder_key(std::string_view text) {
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

std::optional<std::string> folder_id(const framework::AppHandle& app, std::string_view text) {
    const std::string key = folder_key(unicode::trim(text));
    for (const auto& r : load(app).roots)
        if (r.id == text || folder_key(r.name) == key || folder_key(r.path) == key) return r.id;
    return std::nullopt;
}

Result<Json> orchestrator_agents(App app) {
    return blocking(app, [] -> Result<Json> { return available(); });
}

Result<Json> orchestrator_parent_context(const std::string& chat_id, std::vector<orchestrate_context::Turn> turns,
                                         const std::optional<std::string>& brief) {
    if (!orchestrate_context::valid_chat_id(chat_id))
        return std::unexpected(std::string(orchestrate_context::kBadChatId));
    orchestrate_context::remember(chat_id, std::move(turns), brief);
    return Json(nullptr);
}

void register_commands(command::CommandTable& table) {
    table.bind_fn("orchestrator_agents", &orchestrator_agents, {"app"});
    table.bind_fn("orchestrator_parent_context", &orchestrator_parent_context, {"chatId", "turns", "brief"});
    table.bind_fn("cli_chat_start", &cli_chat_start,
                  {"app", "cli", "rootId", "mode", "model", "resume", "prompt", "chatId", "browserOwner", "attended"});
    table.bind_fn("claude_chat_start", &claude_chat_start,
                  {"app", "rootId", "mode", "model", "resume", "prompt", "chatId", "browserOwner", "attended"});
    table.bind_fn("agent_browser_call", &agent_browser_call, {"app", "tool", "args", "owner"});
}

}  // namespace quorvy::agent_code::orchestrate_cmds
