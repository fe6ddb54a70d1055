// The agent delegation tools over the real orchestrator state in the real
// shell: who may delegate, the owner key each task is kept under, the folder
// lookup, waiting, the refusal table and the chat a file goes to.
#include <fstream>

#include <gtest/gtest.h>

#include "agent_code/agent_code.hpp"
#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "mcp/agents_tools/agents_tools.hpp"
#include "support/headless_app.hpp"

namespace {

namespace at = quorvy::mcp::agents_tools;
namespace orch = quorvy::agent_code::orchestrate;
namespace fs = std::filesystem;
using Json = quorvy::common::json::Json;
using quorvy::mcp::ToolCaller;

std::string code_of(const at::Result& r) { return r ? "ok" : r.error().code.value_or("<not ready>"); }

TEST(AgentsToolsRules, OwnerKeyChildSessionsAndHints) {
    EXPECT_EQ(at::owner_key(std::nullopt), "mcp:main");
    EXPECT_EQ(at::owner_key("s-1"), "mcp:s-1");
    EXPECT_FALSE(at::is_child_session("child-run"));
    EXPECT_TRUE(at::is_child_session("child-run:"));
    EXPECT_TRUE(at::is_child_session("child-run:dlg-0123456789"));
    EXPECT_FALSE(at::is_child_session(std::nullopt));

    struct Case {
        Json in;
        bool hinted;
    };
    const std::vector<Case> cases = {
        {{{"task_id", "dlg-1"}, {"status", "running"}}, true},
        {{{"task_id", 5}, {"status", "running"}}, true},
        {{{"task_id", "dlg-1"}, {"status", "running"}, {"next", nullptr}}, false},
        {{{"task_id", "dlg-1"}, {"status", "running"}, {"next", "Still working."}}, false},
        {{{"task_id", "dlg-1"}, {"status", "done"}}, false},
        {Json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.dump());
        Json out = at::with_next(c.in);
        if (!c.hinted) {
            EXPECT_EQ(out, c.in);
            continue;
        }
        const std::string id = c.in["task_id"].is_string() ? c.in["task_id"].get<std::string>() : "";
        EXPECT_EQ(out["next"], "It runs in Quorvy. Call task_result with task_id " + id +
                                   " (wait_s up to 50) until status is not running; meanwhile do not redo its work.");
    }
}

TEST(AgentsToolsRules, OrchestratorTextsMapToCodes) {
    struct Case {
        std::string text, code, message;
    };
    const std::string unknown =
        "agent must be one of agents_available's ids (claudecode, codex, cursor, grokcli, copilot, antigravity).";
    const std::string folder = "Name one of agents_available's folders (id or name).";
    const std::string worktree =
        "That folder is not a git repository with commits, so the child cannot get its own worktree; delegate "
        "without worktree.";
    const std::vector<Case> cases = {
        {"children_cannot_delegate", "children_cannot_delegate",
         "You are a delegated sub-agent: do the work yourself; you cannot start other agents."},
        {"unknown_agent", "unknown_agent", unknown},
        {"bad_agent", "unknown_agent", unknown},
        {"unknown_agent: x", "delegate_failed", "The agent could not be started."},
        {"bad_model", "bad_model", "model must be a plain model id (letters, digits, . - _ :)."},
        {std::string(orch::kTooManyChildren), "too_many_children",
         "At most 3 delegated agents run at once: wait for one (task_result) or cancel one (task_cancel)."},
        {"folder_required: name a project folder (code root id)", "folder_required", folder},
        {"unknown_project_folder", "folder_required", folder},
        {"task is required (at most 20000 characters)", "invalid_arguments",
         "task is required (at most 20000 characters)"},
        {"no_commits", "worktree_unavailable", worktree},
        {"not_a_git_repo", "worktree_unavailable", worktree},
        {"GitHub Copilot cannot run read-only", "delegate_failed", "The agent could not be started."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto e = at::delegate_error(c.text);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
    }
}

// The orchestrator's runs as installed for the tests: every call recorded,
// tasks kept per owner as the orchestrator keeps them.
class AgentsTools : public ::testing::Test {
protected:
    struct Call {
        std::string what, owner;
        std::uint64_t seconds = 0;
        at::Request request;
        orch::Parent parent;
    };
    AgentsTools() : tools(app.app()) {
        at::Runs r;
        r.start = [this](quorvy::framework::AppHandle&, const orch::Parent& parent, const at::Request& req,
                         const std::string& owner) -> std::expected<Json, std::string> {
            calls.push_back({"start", owner, 0, req, parent});
            if (start_refusal) return std::unexpected(*start_refusal);
            tasks["dlg-" + std::to_string(tasks.size())] = owner;
            return Json{{"task_id", "dlg-" + std::to_string(tasks.size() - 1)}, {"status", "running"}};
        };
        r.wait = [this](const std::string& id, std::uint64_t s, const std::string& owner)
            -> std::expected<Json, std::string> {
            calls.push_back({"wait", owner, s, {}, {}});
            auto it = tasks.find(id);
            if (it == tasks.end() || it->second != owner) return std::unexpected(std::string("unknown_task"));
            return Json{{"task_id", id}, {"status", "done"}, {"result", "ok"}};
        };
        r.cancel = [this](quorvy::framework::AppHandle&, const std::string& id, const std::string& owner)
            -> std::expected<Json, std::string> {
            calls.push_back({"cancel", owner, 0, {}, {}});
            auto it = tasks.find(id);
            if (it == tasks.end() || it->second != owner) return std::unexpected(std::string("unknown_task"));
            return Json{{"task_id", id}, {"status", "stopped"}};
        };
        at::set_runs(std::move(r));
    }
    ~AgentsTools() override {
        at::set_runs({});
        for (const auto& key : remembered) quorvy::agent_code::orchestrate_run::forget_parent(key);
    }
    at::Result call(const std::string& tool, Json args, ToolCaller caller = {}) {
        return tools.call_from(tool, std::move(args), caller);
    }
    void remember(const std::string& key, orch::Parent parent) {
        quorvy::agent_code::orchestrate_run::remember_parent(key, std::move(parent));
        remembered.push_back(key);
    }

    quorvy::testing::HeadlessApp app;
    at::AgentsTools tools;
    std::vector<Call> calls;
    std::map<std::string, std::string> tasks;  // task id -> owner
    std::optional<std::string> start_refusal;
    std::vector<std::string> remembered;
};

TEST_F(AgentsTools, AvailableCarriesTheFolders) {
    auto r = call("agents_available", Json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["folders"], Json::array());
    EXPECT_EQ((*r)["max_running"], 3);
    EXPECT_EQ((*r)["agents"].size(), 6u);

    const fs::path project = app.app().paths().home / "project";
    fs::create_directories(project);
    auto roots = quorvy::agent_code::load(app.app());
    auto id = roots.add(project);
    ASSERT_TRUE(id);
    ASSERT_TRUE(quorvy::agent_code::save(app.app(), roots));
    r = call("agents_available", Json::object());
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)["folders"].size(), 1u);
    EXPECT_EQ((*r)["folders"][0]["folder"], *id);
}

TEST_F(AgentsTools, DelegateFillsTheRequestAndWaitsWhenSync) {
    const fs::path project = app.app().paths().home / "Project";
    fs::create_directories(project);
    auto roots = quorvy::agent_code::load(app.app());
    const std::string root_id = *roots.add(project);
    ASSERT_TRUE(quorvy::agent_code::save(app.app(), roots));

    auto async = call("delegate_task", {{"task", " fix it "}, {"agent", "codex"}, {"model", "gpt"},
                                        {"permission", "edits"}, {"folder", "project/"}, {"worktree", true},
                                        {"title", "T"}, {"context", "C"}, {"context_budget_tokens", 4000},
                                        {"mode", "async"}});
    ASSERT_TRUE(async) << code_of(async);
    EXPECT_TRUE((*async)["next"].get<std::string>().starts_with("It runs in Quorvy. Call task_result with task_id dlg-0"));
    ASSERT_EQ(calls.size(), 1u);
    const at::Request& req = calls[0].request;
    EXPECT_EQ(calls[0].owner, "mcp:main");
    EXPECT_EQ(req.task, " fix it ");
    EXPECT_EQ(req.agent, "codex");
    EXPECT_EQ(req.model, "gpt");
    EXPECT_EQ(req.mode, "edits");
    EXPECT_EQ(req.folder, root_id);
    EXPECT_EQ(req.worktree, true);
    EXPECT_EQ(req.budget_tokens, 4000u);
    // An outside client without a registered parent delegates under its own name.
    EXPECT_EQ(calls[0].parent.label, "MCP client");

    struct Case {
        Json extra;
        std::uint64_t seconds;
    };
    for (const auto& c : std::vector<Case>{{{{"mode", "sync"}}, 50},
                                          {{{"mode", "sync"}, {"wait_s", 80}}, 50},
                                          {{{"mode", "sync"}, {"wait_s", 3}}, 3},
                                          {{{"mode", "sync"}, {"wait_s", -1}}, 50},
                                          {{{"mode", "sync"}, {"wait_s", "3"}}, 50}}) {
        SCOPED_TRACE(c.extra.dump());
        calls.clear();
        Json args = {{"task", "t"}, {"agent", "codex"}, {"folder", "   "}, {"worktree", "yes"}};
        args.update(c.extra);
        auto r = call("delegate_task", args, {"s-1", "client"});
        ASSERT_TRUE(r) << code_of(r);
        EXPECT_EQ((*r)["status"], "done");
        EXPECT_FALSE(r->contains("next"));
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_FALSE(calls[0].request.folder);
        EXPECT_FALSE(calls[0].request.worktree);
        EXPECT_EQ(calls[0].parent.label, "client");
        EXPECT_EQ(calls[1].owner, "mcp:s-1");
        EXPECT_EQ(calls[1].seconds, c.seconds);
    }
}

TEST_F(AgentsTools, RefusalsAndOwnership) {
    // A folder that names no code root: nothing starts.
    auto unknown = call("delegate_task", {{"task", "t"}, {"agent", "codex"}, {"folder", "nowhere"}});
    EXPECT_EQ(code_of(unknown), "folder_required");
    // A child session: refused by the orchestrator's rule, nothing starts.
    auto child = call("delegate_task", {{"task", "t"}, {"agent", "codex"}}, {"child-run:dlg-0123456789", "x"});
    EXPECT_EQ(code_of(child), "children_cannot_delegate");
    EXPECT_TRUE(calls.empty());
    // The orchestrator's own refusal goes through the table.
    start_refusal = "bad_model";
    EXPECT_EQ(code_of(call("delegate_task", {{"task", "t"}, {"agent", "codex"}, {"model", "a b"}})), "bad_model");
    start_refusal.reset();

    // A task started without a session is found without one only.
    ASSERT_TRUE(call("delegate_task", {{"task", "t"}, {"agent", "codex"}}));
    const std::string id = tasks.begin()->first;
    auto mine = call("task_result", {{"task_id", id}});
    ASSERT_TRUE(mine);
    EXPECT_EQ(calls.back().seconds, 0u);
    auto foreign = call("task_result", {{"task_id", id}, {"wait_s", 70}}, {"s-2", std::nullopt});
    EXPECT_EQ(code_of(foreign), "unknown_task");
    EXPECT_EQ(foreign.error().message, "No such task.");
    EXPECT_EQ(calls.back().seconds, 50u);
    EXPECT_EQ(code_of(call("task_cancel", {{"task_id", id}}, {"s-2", std::nullopt})), "unknown_task");
    auto stopped = call("task_cancel", {{"task_id", id}});
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["status"], "stopped");

    // A child cannot cancel; the orchestrator is not asked.
    calls.clear();
    auto child_cancel = call("task_cancel", {{"task_id", id}}, {"child-run:" + id, std::nullopt});
    EXPECT_EQ(code_of(child_cancel), "children_cannot_delegate");
    EXPECT_EQ(child_cancel.error().message, "A delegated sub-agent cannot cancel agents.");
    EXPECT_TRUE(calls.empty());
    // Nine characters before the colon are no child session.
    EXPECT_EQ(code_of(call("task_cancel", {{"task_id", id}}, {"child-run", std::nullopt})), "unknown_task");

    auto other = call("task_list", Json::object());
    EXPECT_EQ(code_of(other), "unknown_tool");
    EXPECT_EQ(other.error().message, "Unknown tool");
}

TEST_F(AgentsTools, AttachGoesToTheSessionsChatOnly) {
    const fs::path home = app.app().paths().home;
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0\x90wS\xde", 33) +
                            std::string("\0\0\0\x0cIDATx\x9cc\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef", 24) +
                            std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    fs::create_directories(home / "shots");
    std::ofstream(home / "shots/shot.png", std::ios::binary) << png;
    const std::string file = (home / "shots/shot.png").string();

    auto outside = call("chat_attach_file", {{"path", file}}, {"s-outside", "some client"});
    EXPECT_EQ(code_of(outside), "no_chat");
    EXPECT_EQ(outside.error().message,
              "chat_attach_file works in a turn of a Quorvy Agent chat only; this client is not one. Tell the user "
              "where the file is instead.");
    EXPECT_EQ(code_of(call("chat_attach_file", {{"path", file}})), "no_chat");

    remember("s-chat", orch::Parent{"edits", "Codex chat", "chat-7", std::nullopt});
    auto shown = call("chat_attach_file", {{"path", file}, {"caption", "look"}}, {"s-chat", "codex"});
    ASSERT_TRUE(shown) << code_of(shown) << " " << shown.error().message;
    EXPECT_EQ(shown->dump(),
              R"({"attached":true,"name":"shot.png","size":)" + std::to_string(png.size()) +
                  R"(,"kind":"image","next":"The user sees it in the chat now as a card they can open, also on the )"
                  R"(web and on their phone. Do not print its path; refer to it by name."})");
    bool announced = false;
    for (const auto& [name, payload] : app.events())
        if (name == "agent-attachment" && payload.value("chatId", "") == "chat-7" && payload.value("caption", "") == "look")
            announced = true;
    EXPECT_TRUE(announced);

    // The attachments' own refusals pass through as they come.
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh/id_ed25519") << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (const std::string path : {(home / ".ssh/id_ed25519").string(), std::string()}) {
        SCOPED_TRACE(path);
        auto refused = call("chat_attach_file", {{"path", path}, {"caption", 3}}, {"s-chat", "codex"});
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().code.has_value());
        EXPECT_NE(refused.error().code, "no_chat");
        EXPECT_FALSE(refused.error().message.empty());
    }
}

}  // namespace
