// Agent program runs against the fake agent programs and the real MCP server
// on loopback (curl as a second client): command lines as the programs saw
// them, the MCP attachment and its token's life, Grok's prompt file, program
// status, quick answers and one-shot delegated runs, through the real shell
// on the headless backend.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "agent_code/agent_code.hpp"
#include "agent_code/cli/app_mcp.hpp"
#include "agent_code/cli/chat_cli.hpp"
#include "agent_code/cli/delegate.hpp"
#include "agent_code/cli/spawn.hpp"
#include "agent_code/processes/cli_input.hpp"
#include "agent_code/processes/exec.hpp"
#include "mcp/server/launch_tokens.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server/settings.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/headless_app.hpp"
#include "sync/db/db.hpp"
#include "temp_tree.hpp"
#include "terminal/env_guard.hpp"
#include "terminal/mcp_attach.hpp"
#include "support/console_start.hpp"
#include "support/free_port.hpp"

namespace fs = std::filesystem;
namespace ac = quorvy::agent_code;
namespace cc = quorvy::agent_code::chat_cli;
namespace exec = quorvy::agent_code::exec;
namespace app_mcp = quorvy::agent_code::app_mcp;
using cc::ChatCli;
using quorvy::common::json::Json;
using quorvy::testing::EnvGuard;
using quorvy::testing::FakeAgents;
using quorvy::testing::HeadlessApp;
using quorvy::testing::TempTree;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

namespace {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint16_t free_port() { return static_cast<std::uint16_t>(quorvy::testing::free_port()); }

// The HTTP status of an initialize posted with the token, as curl sees it.
std::string initialize_status(std::uint16_t port, const std::string& token) {
    const std::string command =
        "curl -s -o /dev/null --max-time 20 -w '%{http_code}' -H 'Content-Type: application/json' "
        "-H 'Accept: application/json, text/event-stream' -H 'Authorization: Bearer " + token + "' "
        "-d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
        "\"capabilities\":{},\"clientInfo\":{\"name\":\"curl\",\"version\":\"1\"}}}' http://127.0.0.1:" +
        std::to_string(port) + "/mcp";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 64> buf{};
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
        ::pclose(p);
    }
    return out;
}

// A variable of a running process's environment.
std::optional<std::string> env_of(pid_t pid, const std::string& name) {
    const std::string text = slurp("/proc/" + std::to_string(pid) + "/environ");
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        const std::string entry = text.substr(at, end - at);
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

bool process_gone(pid_t pid) {
    const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

// Some file below the folder holds the text.
std::optional<fs::path> file_holding(const fs::path& folder, const std::string& text) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && slurp(it->path()).find(text) != std::string::npos) return it->path();
    return std::nullopt;
}

class Cli : public ::testing::Test {
protected:
    EnvGuard env;
    HeadlessApp app;
    TempTree tree;
    FakeAgents fakes;
    fs::path record_file = tree / "record.json";
    const std::string uuid = "0b7e7a36-3f7b-4c1e-9d2a-5a6b7c8d9e0f";

    Cli() {
        const char* path = std::getenv("PATH");
        env.set("PATH", fakes.path_before(path ? path : ""));
        env.set("FAKE_AGENT_RECORD", record_file.string());
    }
    ~Cli() override {
        (void)app.invoke("mcp_stop");
        exec::stop_all();
        exec::clear_finished();
    }

    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto a = app.invoke(cmd, std::move(args));
        EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
        return a.value;
    }
    std::string refused(const std::string& cmd, Json args) {
        auto a = app.invoke(cmd, std::move(args));
        EXPECT_FALSE(a.ok) << cmd << ": " << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }

    // Signs in and starts the MCP server on a free port.
    std::uint16_t start_mcp() {
        ok("sync_set_auth", Json{{"token", "t"}, {"userId", "u1"}});
        const std::uint16_t port = free_port();
        EXPECT_TRUE(quorvy::mcp::settings::update(app.app(), [&](auto& s) { s.port = port; }));
        ok("mcp_generate_token");
        EXPECT_TRUE(ok("mcp_start")["running"].get<bool>());
        return port;
    }
    std::size_t tokens_held() {
        auto state = quorvy::mcp::state_of(app.app());
        auto tokens = state->lock_ignoring_poison()->launch_tokens;
        return tokens ? tokens->size() : 0;
    }

    Json record() {
        std::ifstream in(record_file);
        return Json::parse(in, nullptr, false);
    }
    Json record_when(const std::function<bool(const Json&)>& ready) {
        Json r;
        EXPECT_TRUE(eventually([&] {
            r = record();
            return !r.is_discarded() && ready(r);
        })) << r.dump();
        return r;
    }
    void forget_record() {
        std::error_code ec;
        fs::remove(record_file, ec);
    }

    ac::CliStarted spawn(ChatCli kind, const std::string& mode, const std::string& model,
                         const std::optional<std::string>& session, const std::string& prompt) {
        forget_record();
        auto started = ac::spawn_cli(app.app(), kind, *cc::find(kind), mode, model, session, tree.root(), "label",
                                     prompt, ac::run_key("claude-run:"));
        if (!started) {
            ADD_FAILURE() << started.error();
            return {};
        }
        return *started;
    }
    static std::string id_of(const exec::Handle& h) { return h->lock_ignoring_poison()->id; }
    static bool ended(const exec::Handle& h) { return h->lock_ignoring_poison()->status != exec::Status::Running; }
    fs::path local_data() { return *quorvy::sync::app_local_data_dir(app.app()); }
    std::string code_root() {
        auto roots = ac::add_picked(&app.app(), tree.dir("project"));
        return roots ? (*roots)[0]["id"].get<std::string>() : std::string();
    }
};

Words words(std::initializer_list<std::string_view> list) { return Words(list.begin(), list.end()); }

Words joined(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Cli, EveryKindGetsItsCommandLineAndItsPrompt) {
    const Words claude = words({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                "--include-partial-messages", "--replay-user-messages"});
    const Words copilot = words({"--output-format", "json", "--no-auto-update", "--no-color", "--no-ask-user"});
    const Words copilot_manual = words({"--allow-all-tools", "--deny-tool=write", "--deny-tool=shell",
                                        "--deny-tool=url", "--disable-builtin-mcps"});
    const std::string prompt = "look at \"this\"\nand that";
    const std::string notice = app_mcp::claude_notice(quorvy::mcp::why_unavailable(app.app()));
    struct Case {
        ChatCli kind;
        std::string mode, model;
        std::optional<std::string> session;
        Words argv;  // "<prompt file>" stands for Grok's file
    } cases[] = {
        {ChatCli::ClaudeCode, "plan", "opus", uuid,
         joined(claude, words({"--model", "opus", "--resume", uuid, "--permission-mode", "plan", "--allowedTools",
                               cc::kPlanTools}))},
        {ChatCli::ClaudeCode, "unknown", "custom-model-1", std::nullopt,
         joined(claude, words({"--permission-mode", "default", "--allowedTools", cc::kManualTools}))},
        {ChatCli::ClaudeCode, "edits", "default", std::nullopt,
         joined(claude, words({"--permission-mode", "acceptEdits", "--allowedTools", cc::kEditsTools}))},
        {ChatCli::Codex, "edits", "gpt-5", "S1",
         words({"exec", "--json", "--skip-git-repo-check", "-m", "gpt-5", "-s", "workspace-write", "resume", "S1", "-"})},
        {ChatCli::Codex, "auto", "", std::nullopt,
         words({"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", "-"})},
        {ChatCli::Cursor, "manual", "sonnet-4", "r-1",
         words({"-p", "--output-format", "stream-json", "--stream-partial-output", "--trust", "--model", "sonnet-4",
                "--resume", "r-1", "--mode", "ask"})},
        {ChatCli::Cursor, "edits", "", std::nullopt,
         words({"-p", "--output-format", "stream-json", "--stream-partial-output", "--trust", "--approve-mcps"})},
        {ChatCli::GrokCli, "auto", "grok-4", "g1",
         words({"--output-format", "streaming-messages-json", "--include-partial-messages", "--prompt-file",
                "<prompt file>", "-m", "grok-4", "-r", "g1", "--permission-mode", "bypassPermissions"})},
        {ChatCli::Copilot, "plan", "gpt-5", "c1",
         joined(joined(copilot, words({"--model=gpt-5", "--resume=c1"})),
                joined(copilot_manual, words({"--mode", "plan"})))},
        {ChatCli::Copilot, "edits", "", std::nullopt, joined(copilot, words({"--allow-all-tools", "--deny-tool=shell"}))},
        {ChatCli::Antigravity, "Auto", "gemini-3", "a1",
         words({"--input-format", "stream-json", "--output-format", "stream-json", "--model", "gemini-3",
                "--conversation", "a1", "--mode", "plan"})},
        {ChatCli::Antigravity, "edits", "", std::nullopt,
         words({"--input-format", "stream-json", "--output-format", "stream-json", "--mode", "accept-edits"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(cc::word(c.kind)) + " " + c.mode);
        auto started = spawn(c.kind, c.mode, c.model, c.session, prompt);
        ASSERT_TRUE(started.proc);
        const Json seen = record_when([](const Json& r) { return !r["input"].empty(); });
        if (c.kind == ChatCli::ClaudeCode) ac::cli_input::close(id_of(started.proc));
        ASSERT_TRUE(eventually([&] { return ended(started.proc); }));

        Words argv = seen["argv"].get<Words>();
        if (c.kind == ChatCli::GrokCli) {
            const fs::path file = argv.at(4);
            EXPECT_EQ(file.parent_path(), local_data() / "cli-prompts");
            EXPECT_EQ(file.extension(), ".txt");
            argv[4] = "<prompt file>";
        }
        EXPECT_EQ(argv, c.argv);
        EXPECT_EQ(seen["cwd"], fs::canonical(tree.root()).string());
        EXPECT_EQ(seen["pgid"], seen["pid"]) << "the program leads its own process group";
        const auto names = seen["env_names"].get<Words>();
        EXPECT_EQ(std::count(names.begin(), names.end(), "QUORVY_MCP_TOKEN"), 0) << "the server is off";

        const std::string input = seen["input"][0];
        switch (c.kind) {
            case ChatCli::ClaudeCode:
                EXPECT_EQ(input, ac::cli_input::user_line(ac::turn_note(notice) + prompt));
                EXPECT_EQ(started.notice, notice);
                break;
            case ChatCli::Codex:
                EXPECT_EQ(input, prompt);
                EXPECT_EQ(started.notice, app_mcp::codex_notice(quorvy::mcp::why_unavailable(app.app())));
                break;
            case ChatCli::GrokCli:
                EXPECT_EQ(input, prompt) << "read from the prompt file";
                EXPECT_EQ(seen["stdin"], "/dev/null");
                EXPECT_FALSE(started.notice);
                break;
            case ChatCli::Antigravity:
                EXPECT_EQ(input, cc::stream_json_prompt(prompt));
                EXPECT_FALSE(started.notice);
                break;
            default:
                EXPECT_EQ(input, prompt);
                EXPECT_FALSE(started.notice);
        }
    }
}

TEST_F(Cli, ClaudeCodeReachesTheServerWithATokenOnlyInItsEnvironment) {
    const std::uint16_t port = start_mcp();
    env.set("FAKE_AGENT_MCP_PROBE", "1");
    // The input closes after the first turn; the program stays until it is stopped.
    env.set("FAKE_AGENT_IGNORE_EOF", "1");
    auto started = spawn(ChatCli::ClaudeCode, "plan", "", std::nullopt, "hello");
    ASSERT_TRUE(started.proc);
    EXPECT_FALSE(started.notice);
    const Json seen = record_when([](const Json& r) { return r.contains("mcp") && !r["input"].empty(); });
    EXPECT_EQ(seen["mcp"]["status"], 200) << seen["mcp"].dump();
    EXPECT_EQ(seen["mcp"]["url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");

    const Words argv = seen["argv"].get<Words>();
    const auto at = std::find(argv.begin(), argv.end(), "--mcp-config");
    ASSERT_NE(at, argv.end());
    const fs::path config = *(at + 1);
    EXPECT_EQ(slurp(config), quorvy::terminal::mcp_attach::config_content(port, {}));
    EXPECT_EQ(config.filename(), "claude-" + std::to_string(port) + ".json");
    EXPECT_EQ(argv.back(),
              "mcp__claude_ai_Claude_Docs,mcp__quorvy,CronCreate,CronDelete,CronList,RemoteTrigger,ScheduleWakeup,"
              "Skill(schedule),Skill(loop)");
    EXPECT_EQ(*(argv.end() - 2), "--disallowedTools");
    EXPECT_EQ(*(at - 1),
              "mcp__quorvy_app__boards_list,mcp__quorvy_app__board_read,mcp__quorvy_app__documents_tree,"
              "mcp__quorvy_app__document_read");
    EXPECT_EQ(seen["input"][0], ac::cli_input::user_line(app_mcp::preamble({}) + "hello"));

    const auto token = env_of(seen["pid"].get<pid_t>(), "QUORVY_MCP_TOKEN");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    for (const auto& word : argv) EXPECT_EQ(word.find(*token), std::string::npos) << word;
    EXPECT_FALSE(file_holding(app.app().paths().home, *token)) << "no file holds the token";
    EXPECT_FALSE(file_holding(tree.root(), *token));
    EXPECT_EQ(initialize_status(port, *token), "200");

    // Other kinds get no token, whatever the server's state.
    auto cursor = spawn(ChatCli::Cursor, "auto", "", std::nullopt, "q");
    EXPECT_FALSE(cursor.notice);
    const auto names = record_when([](const Json& r) { return !r["input"].empty(); })["env_names"].get<Words>();
    EXPECT_EQ(std::count(names.begin(), names.end(), "QUORVY_MCP_TOKEN"), 0);

    ASSERT_TRUE(exec::stop(nullptr, id_of(started.proc)));
    EXPECT_TRUE(eventually([&] { return initialize_status(port, *token) == "401"; }))
        << "the stopped run's token is revoked";
}

// An outside agent gets the user's environment, with its token set over it
// (Claude Code, the server on) or as it is (Cursor), also while the window
// starts its console's web process with the heap sizing added.
TEST_F(Cli, AnOutsideAgentGetsTheUsersEnvironmentWithoutTheConsolesSizing) {
    (void)start_mcp();
    env.set("FAKE_AGENT_IGNORE_EOF", "1");
    for (const ChatCli kind : {ChatCli::ClaudeCode, ChatCli::Cursor}) {
        SCOPED_TRACE(std::string(cc::word(kind)));
        forget_record();
        std::optional<ac::CliStarted> started;
        quorvy::testing::while_the_console_starts(
            [&] { started = spawn(kind, kind == ChatCli::Cursor ? "auto" : "plan", "", std::nullopt, "hi"); });
        ASSERT_TRUE(started && started->proc);
        const Json seen = record_when([](const Json& r) { return !r["input"].empty(); });
        const auto names = seen["env_names"].get<Words>();
        EXPECT_EQ(std::count(names.begin(), names.end(), "JSC_forceRAMSize"), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "JSC_largeHeapSize"), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "PATH"), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "QUORVY_MCP_TOKEN"), kind == ChatCli::ClaudeCode ? 1 : 0);
        exec::stop(nullptr, id_of(started->proc));
        ASSERT_TRUE(eventually([&] { return ended(started->proc); }));
    }
}

TEST_F(Cli, CodexGetsTheFourWordsAndLosesItsTokenWithTheRun) {
    const std::uint16_t port = start_mcp();
    env.set("FAKE_AGENT_MCP_PROBE", "1");
    env.set("FAKE_AGENT_IGNORE_EOF", "1");
    auto started = spawn(ChatCli::Codex, "plan", "", std::nullopt, "task");
    ASSERT_TRUE(started.proc);
    EXPECT_FALSE(started.notice);
    const Json seen = record_when([](const Json& r) { return r.contains("mcp") && !r["input"].empty(); });
    EXPECT_EQ(seen["mcp"]["status"], 200) << seen["mcp"].dump();
    EXPECT_EQ(seen["argv"].get<Words>(),
              words({"exec", "--json", "--skip-git-repo-check", "-s", "read-only", "-c",
                     "mcp_servers.quorvy_app.url=http://127.0.0.1:" + std::to_string(port) + "/mcp", "-c",
                     "mcp_servers.quorvy_app.bearer_token_env_var=QUORVY_MCP_TOKEN", "-"}));
    const auto token = env_of(seen["pid"].get<pid_t>(), "QUORVY_MCP_TOKEN");
    ASSERT_TRUE(token);
    EXPECT_FALSE(file_holding(app.app().paths().home, *token));
    EXPECT_FALSE(file_holding(tree.root(), *token));

    // A refused command line leaves no token behind.
    const std::size_t held = tokens_held();
    auto refused_start = ac::spawn_cli(app.app(), ChatCli::Codex, *cc::find(ChatCli::Codex), "plan", "gpt 5",
                                       std::nullopt, tree.root(), "label", "q", ac::run_key("codex-run:"));
    EXPECT_EQ(refused_start.error(), "bad model id");
    EXPECT_EQ(tokens_held(), held);

    ASSERT_TRUE(exec::stop(nullptr, id_of(started.proc)));
    EXPECT_TRUE(eventually([&] { return initialize_status(port, *token) == "401"; }));
}

TEST_F(Cli, GrokReadsAPrivatePromptFileThatGoesWithTheRun) {
    env.set("FAKE_AGENT_IGNORE_EOF", "1");
    auto started = spawn(ChatCli::GrokCli, "plan", "", std::nullopt, "the secret plan");
    ASSERT_TRUE(started.proc);
    const Json seen = record_when([](const Json& r) { return !r["input"].empty(); });
    EXPECT_EQ(seen["stdin"], "/dev/null");
    const fs::path file = seen["argv"][4].get<std::string>();
    EXPECT_EQ(slurp(file), "the secret plan");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_TRUE(exec::stop(nullptr, id_of(started.proc)));
    EXPECT_TRUE(eventually([&] { return !fs::exists(file); })) << "removed after the run";

    // A start that fails leaves no file behind.
    const fs::path not_a_program = tree.file("grok", "not a program");
    ::chmod(not_a_program.c_str(), 0644);
    auto failed = ac::spawn_cli(app.app(), ChatCli::GrokCli, not_a_program, "plan", "", std::nullopt, tree.root(),
                                "label", "q", ac::run_key("claude-run:"));
    EXPECT_TRUE(!failed && failed.error().starts_with("spawn_failed: "));
    EXPECT_TRUE(fs::is_empty(local_data() / "cli-prompts"));
}

TEST_F(Cli, ExitDoesTheRunEndWorkAtOnce) {
    env.set("FAKE_AGENT_IGNORE_EOF", "1");
    auto started = spawn(ChatCli::GrokCli, "plan", "", std::nullopt, "p");
    ASSERT_TRUE(started.proc);
    const fs::path file = record_when([](const Json& r) { return !r["input"].empty(); })["argv"][4].get<std::string>();
    exec::stop_all();
    app_mcp::finish_watchers();
    EXPECT_FALSE(fs::exists(file)) << "removed before the watchers were joined, not 2 s later";
}

TEST_F(Cli, LeftoverPromptFilesAreCleanedAtStartUp) {
    const fs::path dir = local_data() / "cli-prompts";
    fs::create_directories(dir / "sub.txt");
    for (const char* name : {"a.txt", "a.TXT", "a.json"}) std::ofstream(dir / name) << "x";
    app_mcp::clean_prompt_files(app.app());
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    for (const char* name : {"a.TXT", "a.json", "sub.txt"}) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST_F(Cli, StatusFollowsThePath) {
    const fs::path bin = tree.dir("bin");
    env.set("PATH", bin.string());
    EXPECT_EQ(ok("cli_status").dump(),
              R"({"claudecode":false,"codex":false,"cursor":false,"grokcli":false,"copilot":false,"antigravity":false})");
    EXPECT_EQ(ok("claude_code_status").dump(), R"({"installed":false})");
    fs::create_symlink(fakes.program("codex"), bin / "codex");
    fs::create_symlink(fakes.program("claude"), bin / "claude");
    EXPECT_EQ(ok("cli_status").dump(),
              R"({"claudecode":true,"codex":true,"cursor":false,"grokcli":false,"copilot":false,"antigravity":false})");
    EXPECT_EQ(ok("claude_code_status").dump(), R"({"installed":true})");
}

TEST_F(Cli, QuickAnswerRunsCutOffInAPrivateFolder) {
    const Json answer = ok("claude_quick_answer", Json{{"prompt", "  what is 2+2?\n"}, {"model", "a b"}});
    EXPECT_EQ(answer["text"], "fake answer");
    EXPECT_TRUE(answer["ms"].is_number_unsigned() || answer["ms"].is_number_integer());
    const Json seen = record();
    EXPECT_EQ(seen["argv"].get<Words>(),
              words({"-p", "--model", "haiku", "--output-format", "json", "--strict-mcp-config", "--setting-sources",
                     "local", "--disable-slash-commands", "--no-session-persistence", "--tools", ""}));
    EXPECT_EQ(seen["input"][0], "what is 2+2?");
    EXPECT_EQ(fs::path(seen["cwd"].get<std::string>()), fs::canonical(local_data() / "quorvy-quick-answer"));
    struct stat st {};
    ASSERT_EQ(::stat(seen["cwd"].get<std::string>().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(seen["pgid"], seen["pid"]);

    // A grandchild holding the output open does not hold up the answer.
    env.set("FAKE_AGENT_GRANDCHILD", "1");
    EXPECT_EQ(ok("claude_quick_answer", Json{{"prompt", "q"}, {"model", "sonnet"}})["text"], "fake answer");
    EXPECT_EQ(record()["argv"][2], "sonnet");
    ::kill(record()["grandchild"].get<pid_t>(), SIGKILL);
    env.set("FAKE_AGENT_GRANDCHILD", std::nullopt);

    env.set("FAKE_AGENT_FAIL", std::string(1000, 'e'));
    EXPECT_EQ(refused("claude_quick_answer", Json{{"prompt", "q"}}), std::string(300, 'e'));
    env.set("FAKE_AGENT_FAIL", std::nullopt);
    env.set("FAKE_AGENT_RAW", "{\"result\": \"fine\"}\\n{\"result\": \"cut");
    EXPECT_TRUE(refused("claude_quick_answer", Json{{"prompt", "q"}}).starts_with("unreadable answer: "));
    env.set("FAKE_AGENT_RAW", "no json at all\\n");
    EXPECT_EQ(refused("claude_quick_answer", Json{{"prompt", "q"}}), "no answer");
    env.set("FAKE_AGENT_RAW", std::nullopt);

    std::string long_prompt;
    for (int i = 0; i < 20000; ++i) long_prompt += "\xc3\xa9";
    EXPECT_EQ(ok("claude_quick_answer", Json{{"prompt", long_prompt}})["text"], "fake answer");
    for (const std::string& bad : {std::string(" \n\t "), long_prompt + "e"})
        EXPECT_EQ(refused("claude_quick_answer", Json{{"prompt", bad}}), "prompt is required (at most 20000 characters)");
    env.set("PATH", tree.dir("empty").string());
    EXPECT_TRUE(refused("claude_quick_answer", Json{{"prompt", "q"}})
                    .starts_with("Claude Code is not installed on this computer ("));
}

TEST_F(Cli, QuickAnswerTimeOutKillsTheWholeGroup) {
    env.set("FAKE_AGENT_TURN_DELAY", "1000");
    env.set("FAKE_AGENT_GRANDCHILD", "1");
    EXPECT_EQ(refused("claude_quick_answer", Json{{"prompt", "q"}, {"timeoutS", 0}}), "timeout");
    const Json seen = record();
    EXPECT_TRUE(eventually([&] { return process_gone(seen["pid"].get<pid_t>()); }));
    EXPECT_TRUE(eventually([&] { return process_gone(seen["grandchild"].get<pid_t>()); })) << "the group is killed";
}

TEST_F(Cli, OneShotRunsAreSummarised) {
    const std::string root = code_root();
    const std::string notice = app_mcp::claude_notice(quorvy::mcp::why_unavailable(app.app()));
    env.set("FAKE_AGENT_COST", "0.0456");
    Json done = ok("agent_delegate_run", Json{{"rootId", root}, {"agent", "claude"}, {"task", "  fix it\n"}});
    ASSERT_TRUE(done["process_id"].is_string());
    const std::string id = done["process_id"];
    done.erase("process_id");
    EXPECT_EQ(done.dump(),
              R"({"agent":"Claude Code","result":"fake answer","is_error":false,"turns":3,"cost_usd_equivalent":0.05,"status":"done"})");
    Json seen = record();
    EXPECT_EQ(seen["argv"].get<Words>(), ac::delegate::args(ac::delegate::Agent::ClaudeCode, false));
    EXPECT_EQ(seen["input"][0], ac::turn_note(notice) + "fix it") << "plain text, then the end of the input";
    EXPECT_EQ(seen["cwd"], fs::canonical(tree / "project").string());
    EXPECT_EQ(ok("agent_exec_output", Json{{"id", id}})["command"], "Claude Code: fix it");

    env.set("FAKE_AGENT_COST", "0.125");
    EXPECT_EQ(ok("agent_delegate_run", Json{{"rootId", root}, {"agent", "claude_code"}, {"task", "t"},
                                            {"allowCommands", true}})["cost_usd_equivalent"],
              0.13);
    EXPECT_TRUE(record()["argv"].back().get<std::string>().ends_with(",Bash"));

    // A result printed right behind a lot of output, just before the exit, still counts.
    env.set("FAKE_AGENT_BIG", "400000");
    EXPECT_EQ(ok("agent_delegate_run", Json{{"rootId", root}, {"agent", "claude"}, {"task", "t"}})["status"], "done");
    env.set("FAKE_AGENT_BIG", std::nullopt);

    env.set("FAKE_AGENT_FAIL", "401 Unauthorized: Invalid API key");
    env.set("FAKE_AGENT_EXIT", "1");
    Json failed = ok("agent_delegate_run", Json{{"rootId", root}, {"agent", "codex"}, {"task", "t"}, {"cwd", ""}});
    failed.erase("process_id");
    EXPECT_EQ(failed.dump(),
              R"({"agent":"Codex","is_error":true,"error":"Codex is not signed in on this computer. Ask the user to run `codex login` in a terminal.","status":"failed"})");
    EXPECT_EQ(record()["argv"].get<Words>(), ac::delegate::args(ac::delegate::Agent::Codex, false));
}

TEST_F(Cli, OneShotStartThenResult) {
    const std::string root = code_root();
    env.set("FAKE_AGENT_TURN_DELAY", "3");
    const Json started = ok("agent_delegate_start", Json{{"rootId", root}, {"agent", "codex"}, {"task", "t"}});
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started["status"], "running");
    const std::string id = started["process_id"];
    const Json early = ok("agent_delegate_result", Json{{"processId", id}, {"agent", "codex"}});
    EXPECT_EQ(early["status"], "still_running");
    EXPECT_EQ(early["note"], "It is still working; read it later with process_output, stop it with process_stop.");
    // The result does not wait: ask once the run and its output have ended.
    auto proc = exec::get(id);
    ASSERT_TRUE(proc);
    EXPECT_TRUE(eventually([&] { return ended(*proc) && (*proc)->lock_ignoring_poison()->open_pumps == 0; }));
    const Json later = ok("agent_delegate_result", Json{{"processId", id}, {"agent", "codex"}});
    EXPECT_EQ(later.dump(), R"({"agent":"Codex","result":"fake answer","status":"done","process_id":")" + id + "\"}");

    env.set("FAKE_AGENT_TURN_DELAY", "1000");
    const std::string stopped_id =
        ok("agent_delegate_start", Json{{"rootId", root}, {"agent", "claude"}, {"task", "t"}})["process_id"];
    ok("agent_exec_stop", Json{{"id", stopped_id}});
    const Json stopped = ok("agent_delegate_result", Json{{"processId", stopped_id}, {"agent", "claude"}});
    EXPECT_EQ(stopped["status"], "stopped");
    EXPECT_EQ(stopped["error"], "Stopped by the user.");
    EXPECT_EQ(refused("agent_delegate_result", Json{{"processId", "nope"}, {"agent", "claude"}}), "unknown_process");
}

TEST_F(Cli, OneShotRefusalsStartNothing) {
    const std::string root = code_root();
    tree.file("project/notes.txt", "x");
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {Json{{"rootId", root}, {"agent", "Claude"}, {"task", "t"}}, "agent is claude or codex"},
        {Json{{"rootId", "nope"}, {"agent", "Codex"}, {"task", "t"}}, "agent is claude or codex"},
        {Json{{"rootId", root}, {"agent", "codex"}, {"task", " \n "}}, "task is required (at most 20000 characters)"},
        {Json{{"rootId", root}, {"agent", "codex"}, {"task", std::string(20001, 't')}},
         "task is required (at most 20000 characters)"},
        {Json{{"rootId", "nope"}, {"agent", "codex"}, {"task", "t"}}, "unknown_project_folder"},
        {Json{{"rootId", root}, {"agent", "codex"}, {"task", "t"}, {"cwd", "notes.txt"}}, "not_a_folder"},
        {Json{{"rootId", root}, {"agent", "codex"}, {"task", "t"}, {"cwd", "../.."}}, "path_outside_project"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refused("agent_delegate_run", c.args), c.error) << c.args.dump();
        EXPECT_EQ(refused("agent_delegate_start", c.args), c.error) << c.args.dump();
    }
    EXPECT_FALSE(app.invoke("agent_delegate_run", Json{{"rootId", root}, {"agent", "codex"}, {"task", "t"},
                                                       {"timeoutMin", -1}})
                     .ok);

    env.set("PATH", tree.dir("empty").string());
    const std::size_t before = exec::list().size();
    EXPECT_EQ(ok("agent_delegate_run", Json{{"rootId", root}, {"agent", "codex"}, {"task", "t"}}).dump(),
              R"({"agent":"Codex","status":"not_installed","error":"Codex CLI is not installed on this computer (npm install -g @openai/codex)."})");
    EXPECT_EQ(ok("agent_delegate_start", Json{{"rootId", root}, {"agent", "claude"}, {"task", "t"}})["status"],
              "not_installed");
    EXPECT_EQ(exec::list().size(), before);
}

}  // namespace
