// Delegated children through the real dispatcher on the headless backend: the
// fake agent programs as all six kinds, git on a repository the test builds
// for the children's own worktrees, the watcher's outcome, worktree step and
// usage log, waiting, cancelling and the refusals that start nothing.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "agent_code/agent_code.hpp"
#include "agent_code/processes/exec.hpp"
#include "agent_code/orchestrate/orchestrate.hpp"
#include "agent_code/orchestrate/orchestrate_context.hpp"
#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "agent_code/worktree/worktree.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/headless_app.hpp"
#include "sync/db/db.hpp"
#include "temp_tree.hpp"
#include "terminal/env_guard.hpp"

namespace fs = std::filesystem;
namespace ac = quorvy::agent_code;
namespace orch = quorvy::agent_code::orchestrate;
namespace run = quorvy::agent_code::orchestrate_run;
namespace exec = quorvy::agent_code::exec;
using quorvy::common::json::Json;
using quorvy::testing::EnvGuard;
using quorvy::testing::FakeAgents;
using quorvy::testing::HeadlessApp;
using namespace std::chrono_literals;

namespace {

// The deadline is checked after a failed try, so done() runs at least once even with a zero limit,
// and a condition that turns true late still counts if that try sees it. It runs on the calling
// thread and may take the table's lock, as the limit test does.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Runs the command through the shell and returns its output without the trailing newlines, so a
// caller can compare with "1" or "". A failing command is reported as a test failure, but its
// output is still returned.
std::string sh(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // pclose gives the wait status, which is 0 for a normal exit with code 0. It has to be EXPECT
    // here: a fatal ASSERT returns without a value and does not compile in a function that returns
    // a string.
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Members are built in the order they are declared, so HOME is read once env and app exist, and
// repo is derived from home. They go in reverse order after the destructor's body has run, so the
// children are stopped while app and the fake programs are still there.
class Delegation : public ::testing::Test {
protected:
    EnvGuard env;
    HeadlessApp app;
    FakeAgents fakes;
    // canonical resolves symbolic links and throws if the folder does not exist, so the paths
    // built from it have one spelling when they are compared.
    fs::path home = fs::canonical(std::getenv("HOME"));
    fs::path repo = home / "proj";
    std::string root_id;

    Delegation() {
        const char* path = std::getenv("PATH");
        // The old PATH is passed on because git must still be found through it. An unset PATH
        // becomes an empty string, since building a string from null is undefined.
        env.set("PATH", fakes.path_before(path ? path : ""));
        // Points git at the config file written below instead of the user's own. Both must be in
        // place before the first git command.
        env.set("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
        // Clears what the surrounding environment may hold for the fake programs, so a test starts
        // from their plain behaviour and sets just the variables it needs.
        for (const char* k : {"FAKE_AGENT_IGNORE_EOF", "FAKE_AGENT_FAIL", "FAKE_AGENT_EXIT", "FAKE_AGENT_RUN",
                              "FAKE_AGENT_ANSWER", "FAKE_AGENT_SIGNAL", "FAKE_AGENT_TURN_DELAY"})
            env.set(k, std::nullopt);
        // EXPECT is used throughout this constructor because gtest's ASSERT macros return from the
        // function, which a constructor does not allow.
        EXPECT_TRUE(app.invoke("sync_set_auth", Json{{"token", "t"}, {"userId", "u1"}}).ok);
        // Without a name and an email the commit below fails. The stream is a temporary that
        // closes at the end of this statement, so the file is complete before git reads it.
        std::ofstream(home / ".gitconfig") << "[user]\n\tname = Fixture\n\temail = fixture@example.test\n"
                                              "[safe]\n\tdirectory = *\n[init]\n\tdefaultBranch = main\n";
        fs::create_directories(repo);
        // The first commit matters: a child's worktree is a new branch, and that needs a commit to
        // start from.
        sh("cd '" + repo.string() + "' && git init -q && echo hi > README.md && git add -A && git commit -qm first");
        auto roots = ac::add_picked(&app.app(), repo);
        EXPECT_TRUE(roots) << roots.error();
        // The failed expectation above does not stop the constructor, so the value is read only
        // when there is one. Otherwise root_id stays empty.
        if (roots) root_id = (*roots)[0]["id"];
        run::set_watch_timing({100ms});
        *orch::state::S().lock_ignoring_poison() = orch::State{};
    }
    // The order matters. The programs are stopped first so that the watchers have an end to see,
    // then the watchers are finished, and after that the process records, the timing and the
    // process-wide table are put back for the next test.
    ~Delegation() override {
        exec::stop_all();
        run::finish_watchers();
        exec::clear_finished();
        run::set_watch_timing({});
        *orch::state::S().lock_ignoring_poison() = orch::State{};
    }

    // Fills in what the test does not care about. A key that is present is kept even when its
    // value is empty, so {"agent", ""} reaches the dispatcher as it is and can be refused there.
    HeadlessApp::Answer delegate(Json request, Json extra = Json::object()) {
        if (!request.contains("task")) request["task"] = "Fix the tests";
        if (!request.contains("agent")) request["agent"] = "codex";
        Json args = {{"request", std::move(request)}, {"parentMode", "auto"}, {"parentChatId", "chat-1"},
                     {"parentRootId", root_id}};
        // Copied last, so extra replaces the defaults above: {"parentChatId", "chat-2"} wins over
        // "chat-1".
        for (auto& [k, v] : extra.items()) args[k] = v;
        return app.invoke("orchestrator_delegate", std::move(args));
    }
    // For children that must be running when the start answers. The checks are not fatal, so the
    // answer is returned even if one of them fails.
    Json started(Json request, Json extra = Json::object()) {
        auto a = delegate(std::move(request), std::move(extra));
        EXPECT_TRUE(a.ok) << a.value.dump();
        EXPECT_EQ(a.value["status"], "running") << a.value.dump();
        return a.value;
    }
    // Returns a plain string error as it is and dumps other values as JSON, so an unexpected
    // answer shows up in the caller's comparison.
    std::string refused(Json request, Json extra = Json::object()) {
        auto a = delegate(std::move(request), std::move(extra));
        EXPECT_FALSE(a.ok) << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    // Lets the command itself wait up to 60 seconds for the end. A child that has already ended
    // can be asked again; the cancel test relies on that.
    Json finished(const std::string& task_id) {
        auto a = app.invoke("orchestrator_result", Json{{"taskId", task_id}, {"waitS", 60}});
        EXPECT_TRUE(a.ok) << a.value.dump();
        EXPECT_NE(a.value["status"], "running") << a.value.dump();
        return a.value;
    }
    // Searches the events gathered since the app was built and takes none out, so counts for a
    // child add up over a test: one "ended" after a cancel becomes two once the watcher has
    // reported.
    std::vector<Json> delegation_events(const std::string& task_id, const std::string& phase) {
        std::vector<Json> out;
        for (const auto& [name, payload] : app.events())
            if (name == "agent-delegation" && payload["task_id"] == task_id && payload["event"] == phase)
                out.push_back(payload);
        return out;
    }
    // Counts the app's own registry, not git's list, so tests that care about git ask it
    // separately through sh().
    std::size_t registered_worktrees() { return ac::worktree_cmds::registry(app.app()).worktrees.size(); }
    fs::path usage_log() { return *quorvy::sync::account_dir(app.app()) / "temp/ai/conversations/agent-usage.jsonl"; }
};

TEST_F(Delegation, UntouchedWorktreeIsRemovedAndUsageLogged) {
    // A model of blanks is treated as none given, hence "default" below. The title was not given
    // either and is taken from the task.
    const Json s = started({{"worktree", true}, {"model", "  "}});
    const std::string id = s["task_id"];
    EXPECT_TRUE(orch::valid_child_id(id));
    EXPECT_EQ(s["model"], "default");
    EXPECT_EQ(s["mode"], "auto");
    EXPECT_EQ(s["title"], "Fix the tests");
    EXPECT_EQ(s["parent_chat_id"], "chat-1");
    EXPECT_TRUE(s["process_id"].is_string());
    ASSERT_TRUE(s["branch"].is_string());
    // Copied now because the finished child's branch is null, and the name is needed later to show
    // that git no longer has it.
    const std::string branch = s["branch"];
    const fs::path folder = s["folder"].get<std::string>();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_NE(folder, repo);
    // The event is already there when the start answers, so no polling is needed.
    EXPECT_EQ(delegation_events(id, "started").size(), 1u);

    const Json done = finished(id);
    EXPECT_EQ(done["status"], "done");
    EXPECT_TRUE(done["branch"].is_null());
    const Json& result = done["result"];
    EXPECT_EQ(result["status"], "done");
    EXPECT_EQ(result["result"], "fake answer");
    EXPECT_EQ(result["worktree"], "removed: the child changed nothing");
    ASSERT_EQ(result["usage"].size(), 1u);
    const Json line = result["usage"][0];
    EXPECT_EQ(line["model"], "codex");
    EXPECT_EQ(line["input"], 10);
    EXPECT_EQ(line["output"], 5);
    // The usage line names the chat as "agent_" followed by the parent's chat id, here chat-1.
    EXPECT_EQ(line["chat"], "agent_chat-1");

    // Removal has to show in four places: the folder on disk, the app's registry, git's branches
    // and the code root named "wt:" plus the child's id.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(registered_worktrees(), 0u);
    // git branch --list exits with 0 and prints nothing when no branch matches, so the exit check
    // in sh() holds and an empty string means the branch is gone.
    EXPECT_EQ(sh("cd '" + repo.string() + "' && git branch --list '" + branch + "'"), "");
    EXPECT_FALSE(ac::root(app.app(), "wt:" + id));
    EXPECT_EQ(delegation_events(id, "ended").size(), 1u);

    run::finish_watchers();  // the log is written after the "ended" event
    std::ifstream in(usage_log());
    std::string logged;
    ASSERT_TRUE(std::getline(in, logged));
    EXPECT_EQ(Json::parse(logged), line);
}

TEST_F(Delegation, ChildThatCommitsKeepsItsWorktree) {
    // The child commits its work, so more.txt leaves no uncommitted change behind. It is the new
    // commit on the branch that must keep the worktree.
    env.set("FAKE_AGENT_RUN", "echo more > more.txt && git add -A && git commit -qm child");
    const Json s = started({{"worktree", true}, {"agent", "cursor"}});
    const Json done = finished(s["task_id"]);
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["branch"], s["branch"]);
    EXPECT_EQ(done["result"]["worktree"], "kept: its changes are on branch " + s["branch"].get<std::string>() +
                                              " in " + s["folder"].get<std::string>());
    EXPECT_TRUE(fs::exists(fs::path(s["folder"].get<std::string>()) / "more.txt"));
    EXPECT_EQ(registered_worktrees(), 1u);
}

TEST_F(Delegation, WorktreeStaysWhileATrackedCommandRunsInIt) {
    // Holds the child's turn back so that the command below is already running in the worktree
    // when the child ends. The child changes nothing, so without that command the worktree would
    // be removed as in the first test.
    env.set("FAKE_AGENT_TURN_DELAY", "3");
    const Json s = started({{"worktree", true}});
    const fs::path folder = s["folder"].get<std::string>();
    // The sleep is meant to outlast the child by far; the fixture's destructor ends it through
    // exec::stop_all().
    auto shell = exec::start(&app.app(), folder, "", "sleep 120");
    ASSERT_TRUE(shell) << shell.error();
    const Json done = finished(s["task_id"]);
    EXPECT_EQ(done["status"], "done");
    EXPECT_TRUE(done["result"]["worktree"].get<std::string>().starts_with("kept: its changes are on branch "));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(registered_worktrees(), 1u);
}

TEST_F(Delegation, EachKindsAnswerThroughItsProgram) {
    // field names the key of the result that must hold text: "result" for a child that is done,
    // "error" for one that failed.
    struct Case {
        const char* agent;
        std::vector<std::pair<const char*, const char*>> env;
        const char* status;
        const char* field;
        std::string text;
    };
    // Expected in the last row in place of the program's own words. The capitals in "NOT LOGGED
    // IN" show that the failure is recognised whatever its letter case.
    const std::string sign_in =
        "Codex is not signed in on this computer. Ask the user to run it once in a terminal and sign in.";
    // The same kind of ending is judged differently by agent: codex leaving with 2 after an answer
    // is done, while cursor leaving with 1 failed and its answer becomes the error text.
    const std::vector<Case> cases{
        {"claude", {}, "done", "result", "fake answer"},
        {"codex", {{"FAKE_AGENT_EXIT", "2"}}, "done", "result", "fake answer"},
        {"cursor", {{"FAKE_AGENT_EXIT", "1"}}, "failed", "error", "fake answer"},
        {"grokcli", {{"FAKE_AGENT_SIGNAL", "TERM"}}, "done", "result", "fake answer"},
        {"copilot", {{"FAKE_AGENT_FAIL", "denied"}}, "failed", "error", "denied"},
        {"antigravity", {{"FAKE_AGENT_ANSWER", "from agy"}}, "done", "result", "from agy"},
        {"codex", {{"FAKE_AGENT_FAIL", "Error: NOT LOGGED IN"}}, "failed", "error", sign_in},
    };
    // One child at a time: seven rows started together would run into the limit of three.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agent);
        for (const auto& [k, v] : c.env) env.set(k, v);
        const Json s = started({{"agent", c.agent}});
        const Json done = finished(s["task_id"]);
        EXPECT_EQ(done["status"], c.status);
        EXPECT_EQ(done["result"][c.field], c.text) << done.dump();
        // Undone before the next row, or the exit code 2 set for codex would still be there for a
        // later program that sets no exit code.
        for (const auto& [k, v] : c.env) env.set(k, std::nullopt);
    }
}

TEST_F(Delegation, LimitAndFailedStartLeaveNoWorktree) {
    ASSERT_TRUE(app.invoke("orchestrator_local_running", Json{{"count", 40}}).ok);
    // A count of 40 is stored as 12, which is still far above the limit of three, so the next
    // start is refused with no child in the table.
    EXPECT_EQ(orch::state::S().lock_ignoring_poison()->local_running, 12u);
    const std::string too_many(orch::kTooManyChildren);
    EXPECT_EQ(refused({{"worktree", true}}), too_many);
    ASSERT_TRUE(app.invoke("orchestrator_local_running", Json{{"count", 0}}).ok);

    // Keeps the programs running, so three children hold the three places and the fourth start is
    // refused.
    env.set("FAKE_AGENT_IGNORE_EOF", "1");
    for (int i = 0; i < 3; ++i) started({{"agent", "cursor"}});
    EXPECT_EQ(refused({{"worktree", true}}), too_many);
    EXPECT_EQ(registered_worktrees(), 0u);
    exec::stop_all();
    // Stopping the programs does not settle the table at once; the watchers do that a little
    // later. The places must be free before the next part, or its refusal would again be about the
    // limit.
    EXPECT_TRUE(eventually([] { return orch::state::S().lock_ignoring_poison()->running() == 0; }));

    // A program that is found but cannot be started.
    const fs::path broken = home / "broken-bin";
    fs::create_directories(broken);
    std::ofstream(broken / "cursor-agent") << "not a program\n";
    // Replaces the permissions, leaving no execute bit for anyone.
    fs::permissions(broken / "cursor-agent", fs::perms::owner_read | fs::perms::owner_write);
    // Goes in front of the PATH that already holds the fake programs, so this cursor-agent comes
    // first in the search.
    env.set("PATH", broken.string() + ":" + std::getenv("PATH"));
    const std::string why = refused({{"agent", "cursor"}, {"worktree", true}});
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(registered_worktrees(), 0u);
    // git lists the main checkout too, so one line means no other worktree.
    EXPECT_EQ(sh("cd '" + repo.string() + "' && git worktree list | wc -l"), "1");
    // The place taken for the child must be given back when its program does not start, or failed
    // starts would use up the limit.
    EXPECT_EQ(orch::state::S().lock_ignoring_poison()->running(), 0u);
}

TEST_F(Delegation, CancelStopsOnceAndOwnersSeeOnlyTheirOwn) {
    // A slow watcher, so the cancel is the first to settle the child.
    run::set_watch_timing({2s});
    env.set("FAKE_AGENT_IGNORE_EOF", "1");
    const Json s = started({{"agent", "cursor"}});
    const std::string id = s["task_id"];
    // Another owner gets the same "unknown_task" as for an id that does not exist, for waiting and
    // for cancelling alike.
    EXPECT_EQ(run::wait(id, 0s, "mcp:other").error(), "unknown_task");
    EXPECT_EQ(run::cancel(app.app(), id, "mcp:other").error(), "unknown_task");
    auto still = run::wait(id, 0s, "app");
    ASSERT_TRUE(still);
    EXPECT_EQ((*still)["next"], "Still working. Call task_result with task_id " + id +
                                    " again (wait_s up to 50); do not redo its work meanwhile.");

    auto c = app.invoke("orchestrator_cancel", Json{{"taskId", id}});
    ASSERT_TRUE(c.ok) << c.value.dump();
    EXPECT_EQ(c.value["status"], "stopped");
    // The whole object is compared: right after the cancel there is no usage and no worktree note.
    EXPECT_EQ(c.value["result"], (Json{{"status", "stopped"}, {"error", "Cancelled before it finished."}}));
    EXPECT_EQ(delegation_events(id, "ended").size(), 1u);
    // The second "ended" comes from the watcher, which notices the program's end on its slow 2 s
    // timing. The status stays "stopped".
    EXPECT_TRUE(eventually([&] { return delegation_events(id, "ended").size() == 2; }));
    const Json after = finished(id);
    EXPECT_FALSE(after["result"].contains("usage"));
    EXPECT_FALSE(after.contains("next"));
    // A finished child is answered unchanged, without an event.
    EXPECT_EQ(app.invoke("orchestrator_cancel", Json{{"taskId", id}}).value, after);
    EXPECT_EQ(delegation_events(id, "ended").size(), 2u);
}

TEST_F(Delegation, ClosingTheAgentBrowsersCancelsEveryRunningChild) {
    env.set("FAKE_AGENT_IGNORE_EOF", "1");
    const std::string a = started({{"agent", "cursor"}})["task_id"];
    // A different chat, to show that closing the browsers does not look at who the parent is.
    const std::string b = started({{"agent", "cursor"}}, {{"parentChatId", "chat-2"}})["task_id"];
    ASSERT_TRUE(app.invoke("browser_agent_close_all").ok);
    for (const auto& id : {a, b}) EXPECT_EQ(finished(id)["status"], "stopped");
}

TEST_F(Delegation, ChatDeletedCancelsItsRunningChildren) {
    ac::orchestrate_context::remember("c-del", {{"user", "hello"}}, std::string("brief"));
    env.set("FAKE_AGENT_ANSWER", "quick");
    const Json first = started({{"agent", "grokcli"}}, {{"parentChatId", "c-del"}});
    // Waited for because this child must not count as cancelled, and because its place is needed:
    // the three children started next fill the limit.
    EXPECT_EQ(finished(first["task_id"])["status"], "done");
    env.set("FAKE_AGENT_IGNORE_EOF", "1");
    started({{"agent", "cursor"}}, {{"parentChatId", "c-del"}});
    started({{"agent", "antigravity"}}, {{"parentChatId", "c-del"}});
    started({{"agent", "cursor"}}, {{"parentChatId", "other"}});

    auto a = app.invoke("orchestrator_chat_deleted", Json{{"chatId", "c-del"}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value, (Json{{"cancelled", 2}}));
    const Json all = app.invoke("orchestrator_list").value;
    ASSERT_EQ(all.size(), 4u);
    std::vector<std::string> states;
    for (const auto& c : all) states.push_back(c["status"]);
    // The list keeps the order of the starts. The done child keeps its status, and the child of
    // the other chat goes on running.
    EXPECT_EQ(states, (std::vector<std::string>{"done", "stopped", "stopped", "running"}));
    EXPECT_TRUE(ac::orchestrate_context::recall("c-del").turns.empty());
    EXPECT_FALSE(ac::orchestrate_context::recall("c-del").brief);
}

// The hook holds the start just after the program was launched, so the delegate call runs on
// another thread while this one cancels the child.
TEST_F(Delegation, CancelDuringTheStartEndsTheLaunchedProgram) {
    env.set("FAKE_AGENT_IGNORE_EOF", "1");
    // trimmed: the stopped child then leaves the table (30 ended children are kept) before the start looks.
    for (const bool trimmed : {false, true}) {
        SCOPED_TRACE(trimmed ? "gone from the table" : "stopped");
        std::promise<std::string> launched;
        std::promise<void> go;
        std::shared_future<void> gate = go.get_future().share();
        // The hook captures this round's locals by reference, so it must be taken out before they
        // go. The promise can be set once, which fits the one start in each round.
        run::test_hooks::set_after_launch([&](const std::string& id) {
            launched.set_value(id);
            gate.wait();
        });
        auto answer = std::async(std::launch::async, [&] { return delegate({{"worktree", true}, {"agent", "cursor"}}); });
        auto id_of = launched.get_future();
        // If the launch never comes, get() on this future would block for good. The result is kept
        // and asserted further down, after the cleanup.
        const bool reached = id_of.wait_for(60s) == std::future_status::ready;
        if (reached) {
            auto deleted = app.invoke("orchestrator_chat_deleted", Json{{"chatId", "chat-1"}});
            EXPECT_EQ(deleted.value, (Json{{"cancelled", 1}}));
            if (trimmed) {
                auto table = orch::state::S().lock_ignoring_poison();
                // Adds 31 ended children, all newer than the stopped one. The table keeps 30, so
                // the stopped child, as the oldest, is dropped by the last call.
                for (std::size_t i = 0; i <= orch::kFinishedKept; ++i) {
                    orch::Child done;
                    done.task_id = orch::new_child_id();
                    done.status = "done";
                    EXPECT_TRUE(table->reserve(std::move(done)));
                }
            }
        }
        // Set on every path, reached or not, since a start waiting in the hook would otherwise
        // block answer.get() forever.
        go.set_value();
        const auto a = answer.get();
        run::test_hooks::set_after_launch(nullptr);
        // Fatal only here, once the thread has ended and the hook is gone, so leaving early cannot
        // strand either of them.
        ASSERT_TRUE(reached);
        const std::string id = id_of.get();

        if (trimmed) {
            // With its entry gone the start has nothing to report on and fails with "gone"; with
            // the entry still there it succeeds and reports the child as "stopped".
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value, "gone");
        } else {
            ASSERT_TRUE(a.ok) << a.value.dump();
            EXPECT_EQ(a.value["status"], "stopped");
            EXPECT_EQ(finished(id)["status"], "stopped");
        }
        EXPECT_TRUE(delegation_events(id, "started").empty()) << "no start is announced after its end";
        // The cancel's end, then (for a child still in the table) its watcher's, with the worktree note.
        const std::size_t ends = trimmed ? 1 : 2;
        EXPECT_TRUE(eventually([&] { return delegation_events(id, "ended").size() == ends; }));
        const Json processes = app.invoke("agent_exec_list").value;
        // Without this the loop below would pass on an empty list and prove nothing.
        ASSERT_FALSE(processes.empty());
        for (const auto& p : processes) EXPECT_NE(p["status"], "running") << p.dump();
        // The untouched worktree goes once its program has ended.
        EXPECT_TRUE(eventually([&] { return registered_worktrees() == 0; }));
        *orch::state::S().lock_ignoring_poison() = orch::State{};
    }
}

TEST_F(Delegation, RefusalsStartNothing) {
    struct Case {
        Json request;
        Json extra;
        std::string error;
    };
    // An agent word with a blank at its end, or an empty one, is malformed, while "claude-code" is
    // well formed but names no agent. The empty folder needs an empty parentRootId as well, since
    // the parent's root otherwise serves as the folder.
    const std::vector<Case> cases{
        {{{"agent", "codex "}}, {}, "bad_agent"},
        {{{"agent", ""}}, {}, "bad_agent"},
        {{{"agent", "claude-code"}}, {}, "unknown_agent"},
        {{{"model", "a b"}}, {}, "bad_model"},
        {{{"model", "-x"}}, {}, "bad_model"},
        {{{"task", " \n "}}, {}, "task is required (at most 20000 characters)"},
        {{{"task", std::string(20001, 't')}}, {}, "task is required (at most 20000 characters)"},
        {{{"folder", ""}}, {{"parentRootId", ""}}, "folder_required: name a project folder (code root id)"},
        {{{"folder", "nope"}}, {}, "unknown_project_folder"},
    };
    for (const auto& c : cases) EXPECT_EQ(refused(c.request, c.extra), c.error) << c.request.dump();
    fs::create_directories(home / "plain");
    auto roots = ac::add_picked(&app.app(), home / "plain");
    ASSERT_TRUE(roots) << roots.error();
    // Index 1 is the plain folder; the fixture added the repository first.
    EXPECT_EQ(refused({{"worktree", true}, {"folder", (*roots)[1]["id"]}}), "not_a_git_repo");
    // Built by hand because delegate() would fill in the agent that is left out here.
    EXPECT_FALSE(app.invoke("orchestrator_delegate", Json{{"request", {{"task", "t"}}}, {"parentMode", "auto"}}).ok);

    // Not an error but an "unavailable" answer, so ok is true although no child exists. The dumps
    // are compared, which pins the order of the keys too.
    const auto copilot = delegate({{"agent", "copilot"}, {"mode", "plan"}}, {{"parentMode", "edits"}});
    ASSERT_TRUE(copilot.ok);
    EXPECT_EQ(copilot.value.dump(),
              Json({{"status", "unavailable"}, {"agent", "copilot"}, {"mode", "plan"}, {"error", run::kCopilotReadOnly}})
                  .dump());
    EXPECT_EQ(orch::state::S().lock_ignoring_poison()->children.size(), 0u);

    // Nine digits, letters that are not hexadecimal, and nothing at all: malformed ids get the
    // same answer as the well-formed but unknown id below.
    for (const std::string id : {"dlg-123456789", "dlg-zzzzzzzzzz", ""})
        EXPECT_EQ(app.invoke("orchestrator_result", Json{{"taskId", id}}).value, "unknown_task");
    EXPECT_EQ(app.invoke("orchestrator_cancel", Json{{"taskId", "dlg-0123456789"}}).value, "unknown_task");
    EXPECT_EQ(app.invoke("orchestrator_chat_deleted", Json{{"chatId", std::string(81, 'a')}}).value, "bad_chat_id");
    EXPECT_EQ(app.invoke("orchestrator_list").value, Json::array());
}

TEST_F(Delegation, StartReadsParentAndRequest) {
    // The text is 20004 characters long with its blanks and still accepted, so the limit of 20000
    // applies after trimming.
    const std::string task = "  " + std::string(20000, 'w') + "  ";
    const Json s = started({{"agent", "cursor"}, {"mode", "auto"}, {"task", task}, {"title", std::string(70, 't')}},
                           {{"parentMode", "EDITS"}, {"parentChatId", "has space"}});
    EXPECT_EQ(s["mode"], "manual") << "an unknown parent mode word counts as manual";
    // A parent chat id with a blank in it is dropped and the start goes ahead, unlike in
    // orchestrator_chat_deleted, where a bad id is refused.
    EXPECT_TRUE(s["parent_chat_id"].is_null());
    EXPECT_EQ(s["title"], std::string(60, 't'));
    EXPECT_EQ(s["agent_label"], "Cursor");
    EXPECT_EQ(s["folder"], ac::display_path(repo));
}

TEST_F(Delegation, FailedUsageAppendIsReported) {
    const fs::path account = *quorvy::sync::account_dir(app.app());
    // The log's path leads through a folder called temp, so a file of that name makes it
    // impossible to create.
    std::ofstream(account / "temp") << "a file where the folder goes";
    ::testing::internal::CaptureStderr();
    const Json s = started({});
    const Json done = finished(s["task_id"]);
    // The append happens after the child is reported as ended, so the captured text is complete
    // only once the watchers have finished.
    run::finish_watchers();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The lost log line does not touch the child: it is done, and its usage is still in the
    // result.
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["result"]["usage"].size(), 1u);
    EXPECT_NE(err.find("[usage] could not log a delegated child's usage: "), std::string::npos) << err;
}

}  // namespace
