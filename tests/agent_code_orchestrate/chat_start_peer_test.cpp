// Agent chat start against the fake agent programs with the real MCP server on
// loopback, through the real shell on the headless backend: the run key, the
// label, the parent record, the attended turn and the browser-owner binding
// while the run lives and after it ends, and the refusals that start nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "agent_code/agent_code.hpp"
#include "agent_code/processes/exec.hpp"
#include "agent_code/orchestrate/orchestrate.hpp"
#include "browser/owner.hpp"
#include "mcp/server/settings.hpp"
#include "screen_capture/screen_capture.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/headless_app.hpp"
#include "temp_tree.hpp"
#include "terminal/env_guard.hpp"
#include "support/free_port.hpp"

namespace fs = std::filesystem;
namespace ac = quorvy::agent_code;
namespace orch = quorvy::agent_code::orchestrate;
namespace exec = quorvy::agent_code::exec;
namespace owner = quorvy::browser::owner;
namespace sc = quorvy::screen_capture;
using quorvy::common::json::Json;
using quorvy::testing::EnvGuard;
using quorvy::testing::FakeAgents;
using quorvy::testing::HeadlessApp;
using quorvy::testing::TempTree;
using namespace std::chrono_literals;

namespace {

// Polls every 50 ms. The condition is tested before the deadline, so it runs at least once even
// with a limit of zero, and one that comes true during the last sleep still counts.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::uint16_t free_port() { return static_cast<std::uint16_t>(quorvy::testing::free_port()); }

// Returns a copy made under the lock, so a test can search it without holding the lock while an
// ending run removes its entry.
std::map<std::string, orch::Parent> parents() { return orch::state::S().lock_ignoring_poison()->parents; }

// env is declared first and so destroyed last, after the app and the fake programs. The
// constructor body runs when all four members exist.
class ChatStart : public ::testing::Test {
protected:
    EnvGuard env;
    HeadlessApp app;
    TempTree tree;
    FakeAgents fakes;

    ChatStart() {
        const char* path = std::getenv("PATH");
        // The fakes go in front of the inherited PATH, so they are found before a real agent
        // program of the same name. An unset PATH counts as empty.
        env.set("PATH", fakes.path_before(path ? path : ""));
        env.set("FAKE_AGENT_IGNORE_EOF", "1");
        // The constructor uses EXPECT because the ASSERT macros return from the function, which
        // does not compile in a constructor.
        EXPECT_TRUE(app.invoke("sync_set_auth", Json{{"token", "t"}, {"userId", "u1"}}).ok);
        // The port has to be in the settings before mcp_start, which takes no arguments of its own
        // here.
        const std::uint16_t port = free_port();
        EXPECT_TRUE(quorvy::mcp::settings::update(app.app(), [&](auto& s) { s.port = port; }));
        EXPECT_TRUE(app.invoke("mcp_generate_token").ok);
        EXPECT_TRUE(app.invoke("mcp_start").ok);
        // The map is shared by the whole process; it is emptied so that only_key() can count on a
        // single entry.
        orch::state::S().lock_ignoring_poison()->parents.clear();
    }
    ~ChatStart() override {
        (void)app.invoke("mcp_stop");
        // Stop first, then clear: in the other order, runs that end through the stop would stay
        // behind in the finished list.
        exec::stop_all();
        exec::clear_finished();
    }

    // Fills in just the keys a case leaves out, so a wrong value such as a numeric mode reaches
    // the command unchanged.
    HeadlessApp::Answer start(Json args) {
        if (!args.contains("cli")) args["cli"] = "claudecode";
        // k is a char pointer; wrapping "mode" in a std::string makes this compare the text and
        // not the addresses.
        for (const char* k : {"mode", "model"})
            if (!args.contains(k)) args[k] = k == std::string("mode") ? "edits" : "";
        if (!args.contains("prompt")) args["prompt"] = "hello";
        return app.invoke("cli_chat_start", std::move(args));
    }
    // Gives a string error bare, without the quotes dump() would add. An unexpected success is
    // reported and the test goes on.
    std::string refused(Json args) {
        auto a = start(std::move(args));
        EXPECT_FALSE(a.ok) << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    // Null if the listing fails or has no entry with this id.
    Json process(const std::string& id) {
        auto list = app.invoke("agent_exec_list");
        if (list.ok)
            for (const auto& p : list.value)
                if (p["id"] == id) return p;
        return nullptr;
    }
    // The run key of the one parent registered since the fixture started.
    std::string only_key() {
        // EXPECT does not leave the function, so the empty map still has to be handled before
        // begin() is dereferenced.
        auto p = parents();
        EXPECT_EQ(p.size(), 1u);
        return p.empty() ? std::string() : p.begin()->first;
    }
};

TEST_F(ChatStart, EachKindRegistersItsRunUntilItEnds) {
    struct Case {
        const char* cli;
        const char* prefix;
        const char* label;
    };
    // Outer spaces, a line break, a multi-byte character and more than sixty characters, all to be
    // seen in the command title checked below.
    const std::string prompt = "  Fix the login form ✓ please\r\nthen add a test for it and also keep going beyond sixty  ";
    // Grok Build shares the claude-run: prefix and differs in its label alone, so the prefix does
    // not tell the agent kinds apart.
    for (const Case c : {Case{"claudecode", "claude-run:", "Claude Code"}, Case{"codex", "codex-run:", "Codex"},
                         Case{"grokcli", "claude-run:", "Grok Build"}}) {
        SCOPED_TRACE(c.cli);
        auto a = start(Json{{"cli", c.cli}, {"prompt", prompt}, {"chatId", "chat-1"}, {"attended", true}, {"mode", "Auto"}});
        ASSERT_TRUE(a.ok) << a.value.dump();
        EXPECT_EQ(a.value["status"], "running");
        const std::string id = a.value["process_id"];
        std::vector<std::string> keys;
        for (auto it = a.value.begin(); it != a.value.end(); ++it) keys.push_back(it.key());
        // The order counts too: this is not the alphabetical one, so the answer has to keep its
        // keys as they were inserted.
        EXPECT_EQ(keys, (std::vector<std::string>{"process_id", "status", "quorvy_tools_missing"}));
        if (std::string_view(c.cli) != "grokcli") EXPECT_TRUE(a.value["quorvy_tools_missing"].is_null()) << a.value.dump();

        const std::string key = only_key();
        EXPECT_TRUE(key.starts_with(c.prefix)) << key;
        // The part after the prefix is 36 characters long, so a claude-run: key has 11 + 36 = 47.
        EXPECT_EQ(key.size(), std::string_view(c.prefix).size() + 36);
        const auto parent = parents().at(key);
        // The mode "Auto" sent above is recorded as "manual". The last field is empty because no
        // rootId was given.
        EXPECT_EQ(parent, (orch::Parent{"manual", c.label, "chat-1", std::nullopt}));
        EXPECT_TRUE(sc::attended_turn(key));
        EXPECT_EQ(owner::session_owner(key), owner::Owner::chat("chat-1"));
        // The prompt is trimmed, the carriage return and the line feed each become a space, and
        // the text is cut at 60 characters. The ✓ counts as one of them although it takes three
        // bytes.
        EXPECT_EQ(process(id)["command"],
                  std::string(c.label) + " chat: Fix the login form ✓ please  then add a test for it and also");

        ASSERT_TRUE(app.invoke("agent_exec_stop", Json{{"id", id}}).ok);
        // The record goes away some time after the stop command has answered, hence the polling.
        // The next round needs an empty map as well, since only_key() expects exactly one entry.
        EXPECT_TRUE(eventually([&] { return parents().empty(); }));
        EXPECT_TRUE(eventually([&] { return !sc::attended_turn(key) && !owner::session_owner(key); }));
    }
}

TEST_F(ChatStart, OwnersAndChatIds) {
    struct Case {
        Json args;
        bool parent;
        std::optional<owner::Owner> bound;
    };
    // An accepted chat id gives a parent record and, by default, a chat owner; "a:b" gets the
    // record but no owner. An explicit run owner wins over the chat, while "user" does not. With a
    // chat id that is absent, 81 characters long, has a space or is not ASCII, the start still
    // succeeds without a record, and an explicit valid owner is bound all the same.
    const Case cases[] = {
        {Json{{"chatId", "a:b"}}, true, std::nullopt},
        {Json{{"chatId", "c-2"}, {"browserOwner", "user"}}, true, owner::Owner::chat("c-2")},
        {Json{{"chatId", "c-3"}, {"browserOwner", "run:r-1"}}, true, owner::Owner::run("r-1")},
        {Json{{"browserOwner", "run:other"}}, false, owner::Owner::run("other")},
        {Json{{"chatId", std::string(81, 'c')}}, false, std::nullopt},
        {Json{{"chatId", "has space"}, {"attended", true}}, false, std::nullopt},
        {Json{{"chatId", "é"}, {"browserOwner", "bogus"}}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto a = start(c.args);
        ASSERT_TRUE(a.ok) << a.value.dump();
        const std::string id = a.value["process_id"];
        if (c.parent) {
            const std::string key = only_key();
            EXPECT_EQ(owner::session_owner(key), c.bound);
            EXPECT_FALSE(sc::attended_turn(key));
            EXPECT_EQ(parents().at(key).root_id, std::nullopt);
        } else {
            EXPECT_TRUE(parents().empty());
            if (c.bound) {
                bool found = false;
                // With no parent record the run key is not known here, so the binding is looked
                // for by its owner among all sessions.
                for (const auto& [session, who] : owner::sessions().session_runs()) found = found || who == *c.bound;
                EXPECT_TRUE(found);
            }
        }
        ASSERT_TRUE(app.invoke("agent_exec_stop", Json{{"id", id}}).ok);
        EXPECT_TRUE(eventually([&] { return parents().empty(); }));
    }
}

TEST_F(ChatStart, RootedStartRecordsTheRoot) {
    auto roots = ac::add_picked(&app.app(), tree.dir("project"));
    ASSERT_TRUE(roots) << roots.error();
    const std::string root = (*roots)[0]["id"];
    // Calls claude_chat_start directly, without start() and its defaults. It names no cli, and a
    // null resume is accepted.
    auto a = app.invoke("claude_chat_start",
                        Json{{"rootId", root}, {"mode", "plan"}, {"model", ""}, {"prompt", "go"}, {"chatId", "c9"},
                             {"resume", nullptr}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    const std::string key = only_key();
    EXPECT_TRUE(key.starts_with("claude-run:"));
    EXPECT_EQ(parents().at(key), (orch::Parent{"plan", "Claude Code", "c9", root}));
    // The temporary folder may be reached through a symbolic link, so the expected path is
    // resolved before comparing.
    EXPECT_EQ(process(a.value["process_id"])["cwd"], fs::canonical(tree.dir("project")).string());
    ASSERT_TRUE(app.invoke("agent_exec_stop", Json{{"id", a.value["process_id"]}}).ok);
}

TEST_F(ChatStart, AFailedStartLeavesNothing) {
    // Apart from the model id with its space, the arguments would give a parent record, an
    // attended turn and an owner binding. The checks below look for each of the three.
    const std::string error =
        refused(Json{{"chatId", "c1"}, {"attended", true}, {"model", "bad model"}, {"browserOwner", "run:fail-1"}});
    EXPECT_EQ(error, "bad model id");
    EXPECT_TRUE(parents().empty());
    for (const auto& [session, who] : owner::sessions().session_runs()) EXPECT_NE(who, owner::Owner::run("fail-1"));
    EXPECT_TRUE(sc::attended_turns::T().lock_ignoring_poison()->empty());
}

TEST_F(ChatStart, RefusalsAndTheNotInstalledAnswer) {
    const std::string bad_prompt = "prompt is required (at most 200000 characters)";
    std::string big;
    // Each ü is two bytes, so this is 200,000 characters in 400,000 bytes. It is accepted further
    // down, and one more ü is refused: the limit counts characters.
    for (int i = 0; i < 200000; ++i) big += "ü";
    struct Case {
        Json args;
        std::string expected;
    };
    // The third case has a blank prompt and an unknown folder and expects the prompt error, so the
    // prompt is checked first.
    const Case cases[] = {
        {Json{{"prompt", " \n\t "}}, bad_prompt},
        {Json{{"prompt", big + "ü"}}, bad_prompt},
        {Json{{"prompt", " "}, {"rootId", "nope"}}, bad_prompt},
        {Json{{"rootId", "nope"}}, "unknown_project_folder"},
        {Json{{"cli", "gemini"}}, "cli is claudecode, codex, cursor, grokcli, copilot or antigravity"},
    };
    // The dump is shortened because one of the prompts is hundreds of kilobytes long.
    for (const auto& c : cases) EXPECT_EQ(refused(c.args), c.expected) << c.args.dump().substr(0, 80);
    EXPECT_FALSE(start(Json{{"mode", 3}}).ok);

    // From here on PATH names a single folder without agent programs, so the lookup finds neither
    // a fake nor a real one.
    env.set("PATH", tree.dir("empty-bin").string());
    auto roots = ac::add_picked(&app.app(), tree.dir("project"));
    ASSERT_TRUE(roots);
    auto a = start(Json{{"cli", "codex"}, {"prompt", big}, {"rootId", (*roots)[0]["id"]}, {"chatId", "c1"}});
    ASSERT_TRUE(a.ok) << a.value.dump().substr(0, 200);
    // A missing program is a successful answer with its own status, not a refusal. Comparing the
    // whole value also shows that no process_id is given.
    EXPECT_EQ(a.value, (Json{{"status", "not_installed"},
                             {"error", "Codex CLI is not installed on this computer (npm install -g @openai/codex)."}}));
    EXPECT_TRUE(parents().empty());

    // PATH is still the bare one, yet the result is this error and not not_installed, so without a
    // rootId the home folder is settled before the program lookup answers.
    env.set("HOME", std::nullopt);
    EXPECT_EQ(refused(Json::object()), "no home folder");
}

}  // namespace
