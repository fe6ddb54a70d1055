#include "mcp_agents/mcp_agents.hpp"

#include <chrono>

#include "agent_attachments/agent_attachments.hpp"
#include "agent_code/orchestrate/orchestrate_cmds.hpp"
#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "common/log.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server/registry.hpp"

namespace quorvy::mcp::agents_tools {

namespace orch = agent_code::orchestrate;
namespace run = agent_code::orchestrate_run;
using native::NativeError;

namespace {

std::unexpected<NativeError> fail(std::string code, std::string message) {
    return std::unexpected(NativeError::failed(std::move(code), std::move(message)));
}
std::unexpected<NativeError> no_such_task() { return fail("unknown_task", "No such task."); }

const Json* field(const Json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}
std::optional<std::string> text(const Json& args, const char* key) {
    const Json* v = field(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}
std::optional<std::uint64_t> count(const Json& args, const char* key) {
    const Json* v = field(args, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

orch::McpCaller mcp_caller(const ToolCaller& caller) { return {caller.session, caller.agent}; }

}  // namespace

bool is_child_session(const std::optional<std::string>& session) {
    return session && session->size() >= 10 && session->starts_with(orch::kChildSessionPrefix);
}

std::string owner_key(const std::optional<std::string>& session) { return "mcp:" + session.value_or("main"); }

NativeError delegate_error(std::string_view t) {
    if (t == "children_cannot_delegate")
        return NativeError::failed("children_cannot_delegate",
                                   "You are a delegated sub-agent: do the work yourself; you cannot start other agents.");
    if (t == "unknown_agent" || t == "bad_agent")
        return NativeError::failed("unknown_agent",
                                   "agent must be one of agents_available's ids (claudecode, codex, cursor, grokcli, "
                                   "copilot, antigravity).");
    if (t == "bad_model")
        return NativeError::failed("bad_model", "model must be a plain model id (letters, digits, . - _ :).");
    if (t.starts_with("at_most_"))
        return NativeError::failed("too_many_children", "At most " + std::to_string(orch::kMaxRunning) +
                                                            " delegated agents run at once: wait for one "
                                                            "(task_result) or cancel one (task_cancel).");
    if (t.starts_with("folder_required") || t == "unknown_project_folder")
        return NativeError::failed("folder_required", "Name one of agents_available's folders (id or name).");
    if (t.starts_with("task is required")) return NativeError::failed("invalid_arguments", std::string(t));
    if (t == "no_commits" || t == "not_a_git_repo")
        return NativeError::failed("worktree_unavailable",
                                   "That folder is not a git repository with commits, so the child cannot get its own "
                                   "worktree; delegate without worktree.");
    common::logger("quorvy::mcp::agents_tools")->warn("[mcp] delegate_task failed: {}", t);
    return NativeError::failed("delegate_failed", "The agent could not be started.");
}

Json with_next(Json summary) {
    if (!summary.is_object()) return summary;
    auto status = summary.find("status");
    if (status == summary.end() || !status->is_string() || *status != "running" || summary.contains("next"))
        return summary;
    const auto id = summary.find("task_id");
    const std::string task = id != summary.end() && id->is_string() ? id->get<std::string>() : "";
    summary["next"] = "It runs in Quorvy. Call task_result with task_id " + task + " (wait_s up to " +
                      std::to_string(MAX_WAIT_S) + ") until status is not running; meanwhile do not redo its work.";
    return summary;
}

Result AgentsTools::call_from(std::string_view tool, Json args, const ToolCaller& caller) {
    const bool child = is_child_session(caller.session);
    const std::string owner = owner_key(caller.session);
    if (tool == "agents_available") return available();
    if (tool == "delegate_task") return delegate(args, caller, owner);
    if (tool == "task_result") return result(args, owner);
    if (tool == "task_cancel") return cancel(args, child, owner);
    if (tool == "chat_attach_file") return attach_file(args, caller);
    return fail("unknown_tool", "Unknown tool");
}

Result AgentsTools::available() {
    Json out = agent_code::orchestrate_cmds::available();
    out["folders"] = agent_code::orchestrate_cmds::folders(app_);
    if (!out["folders"].is_array()) out["folders"] = Json::array();
    return out;
}

Result AgentsTools::delegate(const Json& args, const ToolCaller& caller, const std::string& owner) {
    std::expected<orch::Parent, std::string> parent;
    {
        auto table = orch::state::S().lock("orchestrator");
        if (!table) return std::unexpected(NativeError::not_ready());
        parent = orch::may_delegate(mcp_caller(caller), (*table)->parents, orch::unattached_running(**table));
    }
    if (!parent) return std::unexpected(delegate_error(parent.error()));

    run::Request request;
    if (auto folder = text(args, "folder"); folder && !blank(*folder)) {
        auto id = agent_code::orchestrate_cmds::folder_id(app_, *folder);
        if (!id) return std::unexpected(delegate_error("unknown_project_folder"));
        request.folder = *id;
    }
    request.task = text(args, "task").value_or("");
    request.agent = text(args, "agent").value_or("");
    request.model = text(args, "model");
    request.mode = text(args, "permission");
    if (const Json* w = field(args, "worktree"); w && w->is_boolean()) request.worktree = w->get<bool>();
    request.title = text(args, "title");
    request.context = text(args, "context");
    request.budget_tokens = count(args, "context_budget_tokens");

    auto started = run::start(app_, *parent, std::move(request), owner);
    if (!started) return std::unexpected(delegate_error(started.error()));
    const auto id = started->is_object() ? started->find("task_id") : started->end();
    if (!started->is_object() || id == started->end() || !id->is_string()) return *started;

    if (text(args, "mode") == "sync") {
        const std::uint64_t seconds = std::min(count(args, "wait_s").value_or(MAX_WAIT_S), MAX_WAIT_S);
        auto waited = run::wait(id->get<std::string>(), std::chrono::seconds(seconds), owner);
        if (!waited) return no_such_task();
        return with_next(std::move(*waited));
    }
    return with_next(std::move(*started));
}

Result AgentsTools::result(const Json& args, const std::string& owner) {
    const std::uint64_t seconds = std::min(count(args, "wait_s").value_or(0), MAX_WAIT_S);
    auto waited = run::wait(text(args, "task_id").value_or(""), std::chrono::seconds(seconds), owner);
    if (!waited) return no_such_task();
    return with_next(std::move(*waited));
}

Result AgentsTools::cancel(const Json& args, bool child, const std::string& owner) {
    if (child) return fail("children_cannot_delegate", "A delegated sub-agent cannot cancel agents.");
    auto stopped = run::cancel(app_, text(args, "task_id").value_or(""), owner);
    if (!stopped) return no_such_task();
    return *stopped;
}

Result AgentsTools::attach_file(const Json& args, const ToolCaller& caller) {
    std::optional<std::string> chat;
    {
        auto table = orch::state::S().lock("orchestrator");
        if (!table) return std::unexpected(NativeError::not_ready());
        chat = orch::chat_of_session(caller.session, **table);
    }
    if (!chat)
        return fail("no_chat",
                    "chat_attach_file works in a turn of a Quorvy Agent chat only; this client is not one. Tell the "
                    "user where the file is instead.");
    auto attached =
        agent_attachments::attach_and_announce(
            app_, *chat, registry::path_argument("chat_attach_file", args, "path").value_or(common::LocalPath()),
            text(args, "caption"));
    if (!attached) return fail(attached.error().code, attached.error().message);
    Json out = Json::object();
    out["attached"] = true;
    out["name"] = attached->name;
    out["size"] = attached->size;
    out["kind"] = attached->kind;
    out["next"] =
        "The user sees it in the chat now as a card they can open, also on the web and on their phone. Do not print "
        "its path; refer to it by name.";
    return out;
}

void install() {
    set_agents_host([](framework::AppHandle& app) -> std::shared_ptr<NativeHost> {
        return std::make_shared<AgentsTools>(app);
    });
}

}  // namespace quorvy::mcp::agents_tools
