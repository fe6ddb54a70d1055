// The agent delegation tools over the real orchestrator state in the real
// shell: who may delegate, the owner key each task is kept under, the folder
// lookup, waiting, the refusal table and the chat a file goes to.
#include <fstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "agent_code/agent_code.hpp"
#include "agent_code/processes/exec.hpp"
#include "common/log.hpp"
#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "terminal/env_guard.hpp"
#include "mcp_agents/mcp_agents.hpp"
#include "support/headless_app.hpp"

namespace {

namespace at = quorvy::mcp::agents_tools;
namespace orch = quorvy::agent_code::orchestrate;
namespace fs = std::filesystem;
using Json = quorvy::common::json::Json;
using quorvy::mcp::ToolCaller;
using quorvy::testing::EnvGuard;
using quorvy::testing::FakeAgents;
namespace ac = quorvy::agent_code;
namespace run = quorvy::agent_code::orchestrate_run;
namespace exec = quorvy::agent_code::exec;
using namespace std::chrono_literals;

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
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    sink->set_pattern("%v");
    auto logger = quorvy::common::logger("quorvy::mcp::agents_tools");
    logger->sinks().push_back(sink);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto e = at::delegate_error(c.text);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
    }
    std::erase(logger->sinks(), sink);
    // Only the unforeseen texts are logged, whole.
    EXPECT_EQ(sink->last_formatted(),
              (std::vector<std::string>{"[mcp] delegate_task failed: unknown_agent: x\n",
                                        "[mcp] delegate_task failed: GitHub Copilot cannot run read-only\n"}));
}

// The real orchestrator with the fake agent programs first on PATH, a git
// repository as the one code root and a folder without commits beside it.
class AgentsTools : public ::testing::Test {
protected:
    AgentsTools() : tools(app.app()) {
        const char* path = std::getenv("PATH");
        env.set("PATH", fakes.path_before(path ? path : ""));
        env.set("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
        for (const char* k : {"FAKE_AGENT_IGNORE_EOF", "FAKE_AGENT_FAIL", "FAKE_AGENT_EXIT", "FAKE_AGENT_RUN",
                              "FAKE_AGENT_ANSWER", "FAKE_AGENT_SIGNAL", "FAKE_AGENT_TURN_DELAY"})
            env.set(k, std::nullopt);
        EXPECT_TRUE(app.invoke("sync_set_auth", Json{{"token", "t"}, {"userId", "u1"}}).ok);
        std::ofstream(home / ".gitconfig") << "[user]\n\tname = Fixture\n\temail = fixture@example.test\n"
                                              "[safe]\n\tdirectory = *\n[init]\n\tdefaultBranch = main\n";
        fs::create_directories(repo);
        const std::string init = "cd '" + repo.string() +
                                 "' && git init -q && echo hi > README.md && git add -A && git commit -qm first";
        EXPECT_EQ(std::system(init.c_str()), 0);
        fs::create_directories(bare);
        const std::string empty = "cd '" + bare.string() + "' && git init -q";
        EXPECT_EQ(std::system(empty.c_str()), 0);
        EXPECT_TRUE(ac::add_picked(&app.app(), repo));
        EXPECT_TRUE(ac::add_picked(&app.app(), bare));
        run::set_watch_timing({100ms});
        *orch::state::S().lock_ignoring_poison() = orch::State{};
    }
    ~AgentsTools() override {
        exec::stop_all();
        run::finish_watchers();
        exec::clear_finished();
        run::set_watch_timing({});
        for (const auto& key : remembered) run::forget_parent(key);
        *orch::state::S().lock_ignoring_poison() = orch::State{};
    }
    at::Result call(const std::string& tool, Json args, ToolCaller caller = {}) {
        return tools.call_from(tool, std::move(args), caller);
    }
    // An async delegation to the repository; its summary.
    Json started(Json extra = Json::object(), ToolCaller caller = {}) {
        Json args = {{"task", "Fix the tests"}, {"agent", "codex"}, {"folder", "proj"}};
        args.update(extra);
        auto r = call("delegate_task", args, caller);
        EXPECT_TRUE(r) << code_of(r) << " " << (r ? "" : r.error().message);
        return r ? *r : Json::object();
    }
    void remember(const std::string& key, orch::Parent parent) {
        run::remember_parent(key, std::move(parent));
        remembered.push_back(key);
    }

    EnvGuard env;
    quorvy::testing::HeadlessApp app;
    FakeAgents fakes;
    fs::path home = fs::canonical(std::getenv("HOME"));
    fs::path repo = home / "proj";
    fs::path bare = home / "fresh";
    at::AgentsTools tools;
    std::vector<std::string> remembered;
};

TEST_F(AgentsTools, AvailableCarriesTheFolders) {
    auto r = call("agents_available", Json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["max_running"], 3);
    EXPECT_EQ((*r)["running"], 0);
    EXPECT_EQ((*r)["agents"].size(), 6u);
    ASSERT_EQ((*r)["folders"].size(), 2u);
    EXPECT_EQ((*r)["folders"][0]["name"], "proj");

    ASSERT_TRUE(ac::save(app.app(), ac::CodeRoots{}));
    r = call("agents_available", Json::object());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["folders"], Json::array());
}

TEST_F(AgentsTools, SyncWaitsForTheAnswerAndAsyncAnswersAtOnce) {
    auto sync = call("delegate_task", {{"task", "Fix the tests"}, {"agent", "claudecode"}, {"folder", " PROJ/ "},
                                       {"mode", "sync"}, {"wait_s", 45}});
    ASSERT_TRUE(sync) << code_of(sync) << " " << sync.error().message;
    EXPECT_EQ((*sync)["status"], "done");
    EXPECT_EQ((*sync)["result"]["result"], "fake answer");
    EXPECT_FALSE(sync->contains("next"));

    env.set("FAKE_AGENT_TURN_DELAY", "2");
    const Json async = started({{"mode", "async"}, {"title", "Later"}});
    EXPECT_EQ(async["status"], "running");
    EXPECT_EQ(async["title"], "Later");
    const std::string id = async["task_id"];
    EXPECT_EQ(async["next"], "It runs in Quorvy. Call task_result with task_id " + id +
                                 " (wait_s up to 50) until status is not running; meanwhile do not redo its work.");
    // The orchestrator's own hint while it still runs is kept.
    auto now = call("task_result", {{"task_id", id}});
    ASSERT_TRUE(now);
    if ((*now)["status"] == "running") EXPECT_TRUE((*now)["next"].get<std::string>().starts_with("Still working."));
    auto done = call("task_result", {{"task_id", id}, {"wait_s", 50}});
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["status"], "done");
}

TEST_F(AgentsTools, TasksBelongToTheSessionThatStartedThem) {
    env.set("FAKE_AGENT_TURN_DELAY", "120");
    std::vector<std::string> ids;
    for (const char* agent : {"codex", "cursor", "grokcli"}) ids.push_back(started({{"agent", agent}})["task_id"]);
    auto fourth = call("delegate_task", {{"task", "one more"}, {"agent", "codex"}, {"folder", "proj"}});
    EXPECT_EQ(code_of(fourth), "too_many_children");
    EXPECT_EQ(fourth.error().message,
              "At most 3 delegated agents run at once: wait for one (task_result) or cancel one (task_cancel).");

    // Started without a session: another session neither sees nor stops it.
    const ToolCaller other{"s-other", "codex"};
    for (const char* tool : {"task_result", "task_cancel"}) {
        auto r = call(tool, {{"task_id", ids[0]}}, other);
        EXPECT_EQ(code_of(r), "unknown_task") << tool;
        EXPECT_EQ(r.error().message, "No such task.");
    }
    // A child session may not cancel, whatever the task.
    auto child = call("task_cancel", {{"task_id", ids[0]}}, {"child-run:" + ids[1], std::nullopt});
    EXPECT_EQ(code_of(child), "children_cannot_delegate");
    EXPECT_EQ(child.error().message, "A delegated sub-agent cannot cancel agents.");
    auto child_delegate = call("delegate_task", {{"task", "t"}, {"agent", "codex"}}, {"child-run:" + ids[1], "x"});
    EXPECT_EQ(code_of(child_delegate), "children_cannot_delegate");
    // So is an outside client that names itself like a running child's program.
    auto like_child = call("delegate_task", {{"task", "t"}, {"agent", "codex"}}, {std::nullopt, "cursor"});
    EXPECT_EQ(code_of(like_child), "children_cannot_delegate");

    for (const auto& id : ids) {
        auto stopped = call("task_cancel", {{"task_id", id}});
        ASSERT_TRUE(stopped) << code_of(stopped);
        EXPECT_EQ((*stopped)["status"], "stopped");
        EXPECT_FALSE(stopped->contains("next"));
    }
    EXPECT_EQ(code_of(call("task_result", {{"task_id", "dlg-zz"}})), "unknown_task");
}

TEST_F(AgentsTools, TheOrchestratorsRefusalsAsToolErrors) {
    struct Case {
        std::string what;
        Json args;
        ToolCaller caller;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"bad model", {{"model", "no spaces allowed"}}, {}, "bad_model"},
        {"unknown agent", {{"agent", "nobody"}}, {}, "unknown_agent"},
        {"bad agent", {{"agent", "a/b"}}, {}, "unknown_agent"},
        {"a folder without commits", {{"folder", "fresh"}, {"worktree", true}}, {}, "worktree_unavailable"},
        {"a folder that names no code root", {{"folder", "elsewhere"}}, {}, "folder_required"},
        {"no folder for an outside client", {{"folder", "   "}}, {}, "folder_required"},
        {"an empty task", {{"task", ""}}, {}, "invalid_arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json args = {{"task", "Fix the tests"}, {"agent", "codex"}, {"folder", "proj"}};
        args.update(c.args);
        auto r = call("delegate_task", args, c.caller);
        EXPECT_EQ(code_of(r), c.code) << (r ? r->dump() : r.error().message);
    }
    EXPECT_TRUE(orch::state::S().lock_ignoring_poison()->children.empty());
    // An answer without a task id (an agent that cannot run this way) comes back unchanged.
    auto unavailable = call("delegate_task", {{"task", "t"}, {"agent", "copilot"}, {"folder", "proj"}, {"mode", "sync"}},
                            {"s-plan", "client"});
    ASSERT_TRUE(unavailable) << code_of(unavailable);
    EXPECT_EQ((*unavailable)["status"], "unavailable");
    EXPECT_FALSE(unavailable->contains("next"));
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
